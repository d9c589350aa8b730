#!/usr/bin/env bash
# Builds quibrel and quibrel-insert, runs quibrel on the bundled sample image
# and puts an edited stream back, in out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-packages.sh cmake:cmake g++:g++ make:make
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUIBREL_TESTS=OFF >/dev/null
cmake --build build --target quibrel quibrel-insert -j "$(nproc)" >/dev/null
rm -rf out && mkdir -p out/edits && cp samples/disc.img out/
cp samples/edit-00000000.pss out/edits/00000000.pss
cd out
../build/quibrel disc.img
echo "== out/disc.img.pos"
cat disc.img.pos
echo "== extracted files in out/"
ls -l ./*.pss
echo "== putting back edits/00000000.pss, a shorter stream, as out/new.img"
../build/quibrel-insert -o new.img disc.img edits/00000000.pss
