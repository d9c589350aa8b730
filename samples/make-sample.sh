#!/usr/bin/env bash
# Makes the committed samples:
#   samples/disc.img: a small ISO 9660 image (under 200 KiB) holding two MPEG
#     program streams as /MOVIE/OPENING.PSS and /MOVIE/STAFF.PSS, and game
#     data as /DATA/GAME.BIN (random bytes without either code);
#   samples/edit-00000000.pss: a shorter real stream, an "edit" of the first
#     stream that fits its slot, for the tests of putting streams back;
#   samples/movies.img: an ISO 9660 image holding one movie at a readable
#     size, /MOVIE/TITLE.PSS (352x240, 3 s, MPEG-2 in closed GOPs of 15
#     pictures, variable rate, MP2), and samples/title.srt, a line that
#     touches one of its GOPs, for the demo of quibrel-hardsub.
#
#     bash samples/make-sample.sh [all|disc|edit|movies]     (default: all)
#
# Run once; the results are committed, so building and testing need no
# ffmpeg or xorriso. Needs ffmpeg and xorriso (apt-get install ffmpeg
# xorriso) and python3.
set -euo pipefail
what=${1:-all}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_stream() {  # make_stream SOURCE OUTPUT
    ffmpeg -loglevel error -y -f lavfi -i "$1" \
        -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 \
        -c:v mpeg2video -b:v 200k -c:a mp2 -b:a 64k -f vob -muxrate 2000k "$2"
}
if [[ $what == all || $what == edit ]]; then
    # Half a second of another picture: a real stream shorter than the first.
    ffmpeg -loglevel error -y -f lavfi -i mandelbrot=size=96x64:rate=10 \
        -f lavfi -i sine=frequency=660:sample_rate=48000 -t 0.5 \
        -c:v mpeg2video -b:v 100k -c:a mp2 -b:a 64k -f vob -muxrate 2000k "$work/edit.vob"
    python3 - "$work/edit.vob" "$here/edit-00000000.pss" <<'PY'
import sys
END = b"\x00\x00\x01\xb9"
stream = open(sys.argv[1], "rb").read() + END
assert stream.startswith(b"\x00\x00\x01\xba") and len(stream) % 4 == 0
ends = [i for i in range(0, len(stream), 4) if stream[i:i + 4] == END]
assert ends == [len(stream) - 4], "an end code inside the stream"
assert len(stream) < 16388, "must fit the first stream's slot"
open(sys.argv[2], "wb").write(stream)
print(f"edit: {len(stream)} bytes")
PY
fi
if [[ $what == all || $what == movies ]]; then
    ffmpeg -loglevel error -y -f lavfi -i testsrc=size=352x240:rate=30000/1001 \
        -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 \
        -c:v mpeg2video -b:v 1000k -g 15 -bf 2 -flags +cgop -sc_threshold 1000000000 \
        -c:a mp2 -b:a 128k -f vob -muxrate 10080k "$work/title.vob"
    mkdir -p "$work/movies/MOVIE"
    python3 - "$work/title.vob" "$work/movies/MOVIE/TITLE.PSS" <<'PY'
import sys
END = b"\x00\x00\x01\xb9"
stream = open(sys.argv[1], "rb").read() + END
assert stream.startswith(b"\x00\x00\x01\xba") and len(stream) % 4 == 0
open(sys.argv[2], "wb").write(stream)
PY
    rm -f "$here/movies.img"
    xorriso -abort_on FAILURE -outdev "$here/movies.img" -rockridge off -joliet off -padding 0 \
        -volid QUIBREL_MOVIES -volume_date all_file_dates 2026121300000000 \
        -volume_date uuid 2026121300000000 -map "$work/movies" / 2>/dev/null
    # Pictures 29 to 35 of the third GOP (26 to 38; ffmpeg's closed GOPs here
    # are of 13 pictures): one GOP touched.
    printf '1\n00:00:00,950 --> 00:00:01,200\nHello from quibrel-hardsub\n' >"$here/title.srt"
    ls -l "$here/movies.img"
fi
[[ $what == all || $what == disc ]] || exit 0

make_stream testsrc=size=96x64:rate=10 "$work/one.vob"
make_stream smptebars=size=96x64:rate=10 "$work/two.vob"

mkdir -p "$work/root/MOVIE" "$work/root/DATA"
python3 - "$work/one.vob" "$work/two.vob" "$work/root" <<'PY'
import os, random, sys
START, END = b"\x00\x00\x01\xba", b"\x00\x00\x01\xb9"
rng = random.Random(9660)
for path, name in zip(sys.argv[1:3], ("OPENING.PSS", "STAFF.PSS")):
    # The muxer leaves the program end code out; a disc's stream carries it.
    stream = open(path, "rb").read() + END
    assert stream.startswith(START) and len(stream) % 4 == 0
    open(os.path.join(sys.argv[3], "MOVIE", name), "wb").write(stream)
while True:
    data = rng.randbytes(6000)
    if all(data[i:i + 4] not in (START, END) for i in range(0, len(data), 4)):
        break
open(os.path.join(sys.argv[3], "DATA", "GAME.BIN"), "wb").write(data)
PY
# Fixed dates, no padding and no extensions: the same files give the same
# image, and the names are the plain ISO 9660 ones a game's disc holds.
rm -f "$here/disc.img"
xorriso -abort_on FAILURE -outdev "$here/disc.img" -rockridge off -joliet off -padding 0 \
    -volid QUIBREL_SAMPLE -volume_date all_file_dates 2026121200000000 \
    -volume_date uuid 2026121200000000 -map "$work/root" / 2>/dev/null
xorriso -indev "$here/disc.img" -find / -type f -exec report_lba -- 2>/dev/null
ls -l "$here/disc.img"
