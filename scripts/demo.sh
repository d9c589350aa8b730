#!/usr/bin/env bash
# The round trip on the bundled sample, in out/: builds the four tools,
# extracts samples/disc.img (an ISO 9660 image), shows what each movie is
# and what its picture may take, re-encodes the first movie's picture alone
# with ffmpeg, swaps it in with quibrel-mux (the sound kept byte for byte),
# puts it back with quibrel-insert and checks the new image.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-packages.sh cmake:cmake g++:g++ make:make ffmpeg:ffmpeg python3:python3
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUIBREL_TESTS=OFF >/dev/null
# The man pages too, so that the README's "cmake --install build" works after it.
cmake --build build --target quibrel quibrel-insert quibrel-info quibrel-mux quibrel-hardsub compressed_docs \
    -j "$(nproc)" >/dev/null
rm -rf out && mkdir -p out && cp samples/disc.img out/
cd out
../build/quibrel disc.img
echo "== out/disc.img.pos"
cat disc.img.pos
echo "== extracted files in out/"
ls -l ./*.pss
echo "== what each movie is, the file on the disc that holds it, and what its picture may take"
../build/quibrel-info disc.img 00000000.pss
read -r budget buffer < <(../build/quibrel-info --json disc.img 00000000.pss |
    python3 -c 'import json, sys; r = json.load(sys.stdin)[0]; print(r["video_budget"], r["video_buffer"])')
echo "== re-encoding the picture alone (mirrored, as an edit would change it) at ${budget} kbit/s"
ffmpeg -loglevel error -y -i 00000000.pss -an -vf hflip -c:v mpeg2video -b:v "${budget}k" \
    -maxrate "${budget}k" -bufsize "$((buffer * 8))" -f mpeg2video edit.m2v
echo "== the new picture with the original sound, in the original's frame"
../build/quibrel-mux 00000000.pss edit.m2v -o edit.pss
echo "== putting it back as out/new.img"
../build/quibrel-insert -o new.img disc.img 00000000.pss=edit.pss
echo "== the new image, with the position file that quibrel-insert -o wrote beside it"
../build/quibrel-info new.img
echo
echo "== subtitles into a movie in one command: samples/movies.img's /MOVIE/TITLE.PSS, in out/movies/"
mkdir -p movies && cp ../samples/movies.img ../samples/title.srt movies/
cd movies
../../build/quibrel movies.img
room=$(../../build/quibrel-info --json movies.img |
    python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["room"])')
echo "== burning title.srt (one line, one GOP touched) within the room of ${room} bytes"
../../build/quibrel-hardsub --max-size "$room" 00000000.pss title.srt -o title.pss
echo "== putting it back as out/movies/new.img"
../../build/quibrel-insert -o new.img movies.img 00000000.pss=title.pss
../../build/quibrel-info new.img
