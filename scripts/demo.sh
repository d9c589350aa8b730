#!/usr/bin/env bash
# Builds the three tools, runs quibrel on the bundled sample image, shows
# what each stream is, puts an edited stream back and checks the result, in
# out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-packages.sh cmake:cmake g++:g++ make:make
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUIBREL_TESTS=OFF >/dev/null
cmake --build build --target quibrel quibrel-insert quibrel-info -j "$(nproc)" >/dev/null
rm -rf out && mkdir -p out/edits && cp samples/disc.img out/
cp samples/edit-00000000.pss out/edits/00000000.pss
cd out
../build/quibrel disc.img
echo "== out/disc.img.pos"
cat disc.img.pos
echo "== extracted files in out/"
ls -l ./*.pss
echo "== what each stream is, the file on the disc that holds it, and the bitrate that fills its slot (budget)"
../build/quibrel-info disc.img
echo "== the edit"
../build/quibrel-info edits/00000000.pss
echo "== putting back edits/00000000.pss, a shorter stream, as out/new.img"
../build/quibrel-insert -o new.img disc.img edits/00000000.pss
echo "== the new image, with the position file that quibrel-insert -o wrote beside it"
../build/quibrel-info new.img
