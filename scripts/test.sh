#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test:
#  1. the native build: unit, end-to-end and fault-injection tests;
#  2. the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer;
#  3. the end-to-end tests against the cross-built Windows programs, under wine;
#  4. the extraction's unit, fault and end-to-end tests built with
#     ThreadSanitizer (the extraction runs on two threads);
#  5. the libFuzzer targets, built with clang and run over their corpora.
# It installs what is missing from Debian's archive first. Every suite runs
# even when an earlier one failed; the last line sums them all up (passed,
# failed, skipped and why), and the status is 1 when any failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-packages.sh cmake:cmake g++:g++ make:make pkg-config:pkg-config \
    python3:python3 dpkg-deb:dpkg mkfs.xfs:xfsprogs losetup:mount \
    /usr/include/gtest/gtest.h:libgtest-dev \
    /usr/include/fuse3/fuse.h:libfuse3-dev fusermount3:fuse3 \
    clang++:clang \
    x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix wine:wine /usr/lib/wine/wine64:wine64 \
    ffmpeg:ffmpeg ffprobe:ffmpeg mpeg2enc:mjpegtools mplex:mjpegtools xorriso:xorriso cd-read:libcdio-utils lintian:lintian gzip:gzip \
    /usr/share/fonts/opentype/ipafont-gothic/ipag.ttf:fonts-ipafont-gothic
# The fuzzer's runtime, wherever this clang keeps it (no pinned version).
fuzzer_runtime="$(clang++ -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a"
bash scripts/ensure-packages.sh "$fuzzer_runtime:libclang-rt-dev"
jobs=$(nproc)
step() { printf '\n=== %s\n' "$*"; }

step "Windows cross-build"
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DQUIBREL_TESTS=OFF -DQUIBREL_WERROR=ON >/dev/null
cmake --build build-windows -j "$jobs"
# The first start of wine sets up its prefix; do it before the tests run. One
# wineserver then stays up for the whole run: tests that start many wine
# processes at once otherwise race with a wineserver that is shutting down.
# The wait for the first one to end is bounded: one that was already kept up
# (by another run, or by hand) never ends by itself, and is used as it is.
WINEDEBUG=-all wine build-windows/quibrel.exe >/dev/null 2>&1 || true
timeout 60 wineserver -w 2>/dev/null || true
wineserver -p 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT

step "Native build and tests, with the Windows end-to-end tests under wine"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUIBREL_TESTS=ON -DQUIBREL_WERROR=ON \
    -DQUIBREL_WINDOWS_DIR="$PWD/build-windows" >/dev/null
cmake --build build -j "$jobs"
results="$PWD/build/test-results"
mkdir -p "$results"
failed=0
ctest --test-dir build -j "$jobs" --output-on-failure \
    --output-junit "$results/native.xml" || failed=1

step "Sanitizer build and tests"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIBREL_TESTS=ON \
    -DQUIBREL_WERROR=ON -DQUIBREL_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize -j "$jobs" --output-on-failure \
    --output-junit "$results/sanitize.xml" || failed=1

step "ThreadSanitizer build and the extraction's tests"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIBREL_TESTS=ON \
    -DQUIBREL_WERROR=ON -DQUIBREL_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 exitcode=66" ctest --test-dir build-tsan -j "$jobs" \
    --output-on-failure -R 'Scanner|ScanModel|FileFault|Cli\.|Fault\.|RawImage\.Extraction|RawView' \
    --output-junit "$results/tsan.xml" || failed=1

step "Fuzz targets (clang, libFuzzer) over their corpora"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUIBREL_FUZZ=ON -DQUIBREL_SANITIZE=ON -DQUIBREL_TESTS=OFF -DQUIBREL_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target scan_fuzz posfile_fuzz info_fuzz stream_fuzz image_fuzz \
    rate_fuzz
fuzz=()
for target in scan:corpus posfile:posfile_corpus info:info_corpus stream:stream_corpus \
    image:image_corpus rate:rate_corpus; do
    name=${target%%:*} corpus=tests/fuzz/${target#*:}
    status=0
    build-fuzz/tests/fuzz/${name}_fuzz -runs=0 "$corpus" 2>"$results/fuzz-$name.log" || status=$?
    if [[ $status -ne 0 ]]; then failed=1; cat "$results/fuzz-$name.log"; fi
    fuzz+=("fuzz-$name=fuzz:$(find "$corpus" -type f | wc -l):$status")
done

python3 scripts/test-summary.py native="$results/native.xml" sanitize="$results/sanitize.xml" \
    tsan="$results/tsan.xml" "${fuzz[@]}"
exit "$failed"
