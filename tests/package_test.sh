#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed quibrel
# on the bundled sample; makes the packages and checks what they hold.
#   package_test.sh BUILD_DIR SOURCE_DIR [WINDOWS_BUILD_DIR]
set -euo pipefail
build=$1 source=$2 windows=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_listed() {  # expect_listed LISTING PATH...
    local listing=$1; shift
    for path in "$@"; do
        grep -q -- "$path\$" <<<"$listing" || fail "$path is missing from:"$'\n'"$listing"
    done
}

# Installed into a temporary prefix, the program runs on the sample.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/quibrel bin/quibrel-insert bin/quibrel-info bin/quibrel-mux bin/quibrel-hardsub \
         share/man/man1/quibrel.1.gz share/man/man1/quibrel-hardsub.1.gz \
         share/man/man1/quibrel-insert.1.gz share/man/man1/quibrel-info.1.gz share/man/man1/quibrel-mux.1.gz \
         share/doc/quibrel/README.md share/doc/quibrel/LICENSE share/doc/quibrel/copyright \
         share/doc/quibrel/changelog.gz share/doc/quibrel/docs/GUIDE.md \
         share/doc/quibrel/docs/WINDOWS.md share/doc/quibrel/docs/DESIGN.md \
         share/doc/quibrel/docs/PERFORMANCE.md share/doc/quibrel/docs/TESTING.md; do
    [[ -f $work/prefix/$f ]] || fail "install did not put $f in place"
done
gzip -dc "$work/prefix/share/man/man1/quibrel.1.gz" | grep -q '^\.TH QUIBREL 1 .*"quibrel 0.5a"' ||
    fail "the man page does not carry the version"
mkdir "$work/run" && cp "$source/samples/disc.img" "$work/run/"
(cd "$work/run" && "$work/prefix/bin/quibrel" disc.img) || fail "the installed quibrel failed"
cmp <(tail -n 2 "$work/run/disc.img.pos") \
    <(printf '00000000.pss 120832 137220 16388\n00000001.pss 139264 151556 12292\n') ||
    fail "the installed quibrel gave another position file"
(cd "$work/run" && "$work/prefix/bin/quibrel-insert" -o same.img disc.img >/dev/null &&
    cmp same.img disc.img) || fail "the installed quibrel-insert failed"
(cd "$work/run" && "$work/prefix/bin/quibrel-info" disc.img | grep -q '^total: 2 streams') ||
    fail "the installed quibrel-info failed"

# The native packages.
(cd "$work" && cpack -B "$work/packages" --config "$build/CPackConfig.cmake" >/dev/null)
tgz=$(ls "$work"/packages/quibrel-0.5a-*.tar.gz)
deb=$(ls "$work"/packages/quibrel_0.5a_*.deb)
listing=$(tar -tzf "$tgz")
echo "== $(basename "$tgz")"; echo "$listing"
expect_listed "$listing" bin/quibrel bin/quibrel-insert bin/quibrel-info bin/quibrel-mux bin/quibrel-hardsub \
    share/man/man1/quibrel-hardsub.1.gz \
    share/man/man1/quibrel.1.gz share/man/man1/quibrel-insert.1.gz share/man/man1/quibrel-info.1.gz \
    share/man/man1/quibrel-mux.1.gz share/doc/quibrel/README.md share/doc/quibrel/LICENSE share/doc/quibrel/copyright \
    share/doc/quibrel/changelog.gz share/doc/quibrel/docs/GUIDE.md share/doc/quibrel/docs/DESIGN.md
listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
echo "== $(basename "$deb")"; echo "$listing"
expect_listed "$listing" ./usr/bin/quibrel ./usr/bin/quibrel-insert ./usr/bin/quibrel-info ./usr/bin/quibrel-mux \
    ./usr/bin/quibrel-hardsub ./usr/share/man/man1/quibrel-hardsub.1.gz \
    ./usr/share/man/man1/quibrel.1.gz ./usr/share/man/man1/quibrel-insert.1.gz \
    ./usr/share/man/man1/quibrel-info.1.gz ./usr/share/man/man1/quibrel-mux.1.gz \
    ./usr/share/doc/quibrel/copyright \
    ./usr/share/doc/quibrel/changelog.gz \
    ./usr/share/doc/quibrel/README.md ./usr/share/doc/quibrel/LICENSE \
    ./usr/share/doc/quibrel/docs/GUIDE.md ./usr/share/doc/quibrel/docs/WINDOWS.md
info=$(dpkg-deb -I "$deb")
echo "$info"
grep -q '^ Section: video$' <<<"$info" || fail "the .deb has no section"
grep -q '^ Recommends: ffmpeg' <<<"$info" || fail "the .deb does not recommend ffmpeg"
grep -q '^ Description: extract the PSS streams' <<<"$info" || fail "the .deb has no description"
grep -q '^  quibrel finds the PSS streams' <<<"$info" || fail "the .deb has no long description"
# Debian's own checker finds no error in it.
if command -v lintian >/dev/null; then
    lint=$(lintian --allow-root "$deb" 2>&1 || true)
    echo "$lint"
    ! grep -q '^E: ' <<<"$lint" || fail "lintian reports errors"
else
    fail "lintian is missing (scripts/test.sh installs it)"
fi

# The Windows package, when a Windows build is at hand.
if [[ -n $windows ]]; then
    (cd "$work" && cpack -B "$work/windows" --config "$windows/CPackConfig.cmake" >/dev/null)
    zip=$(ls "$work"/windows/quibrel-0.5a-windows-x86_64.zip)
    listing=$(python3 -m zipfile -l "$zip" | awk 'NR > 1 {print $1}')
    echo "== $(basename "$zip")"; echo "$listing"
    expect_listed "$listing" quibrel.exe quibrel-insert.exe quibrel-info.exe quibrel-mux.exe \
        quibrel-hardsub.exe README.md LICENSE docs/GUIDE.md docs/WINDOWS.md
fi
echo "install and packages: fine"
