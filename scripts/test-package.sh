#!/usr/bin/env bash
# Builds the Debian package from an existing build folder (no rebuild),
# installs it into a scratch root, checks what it holds, and runs the Node.js
# package's tests against the installed binary (found on the PATH, as an
# application that depends on the package finds it).
#   scripts/test-package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
root=$(mktemp -d /tmp/vornex-deb-root.XXXXXX)
trap 'rm -rf "$root"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

rm -rf "$build/deb"
cpack --config "$build/CPackConfig.cmake" >"$root.cpack.log" 2>&1 || { cat "$root.cpack.log" >&2; rm -f "$root.cpack.log"; fail "cpack failed"; }
rm -f "$root.cpack.log"
debs=("$build"/deb/vornex_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $build/deb, found: ${debs[*]}"
deb=${debs[0]}

# One version, the CMake project's, in the package and the man page.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version) is not $version"
# Dependencies come from the binary's libraries, and this machine can meet them.
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in *libtorrent-rasterbar*libc6*|*libc6*libtorrent-rasterbar*) ;; *) fail "Depends lacks the linked libraries: $depends" ;; esac
# The media worker's FFmpeg libraries reach Depends only if dpkg-shlibdeps saw it.
case $depends in *libavformat*) ;; *) fail "Depends lacks the media worker's libavformat: $depends" ;; esac
apt-get install -s -qq "./$deb" >/dev/null || fail "its dependencies cannot be met here: $depends"

dpkg-deb -x "$deb" "$root"
for f in usr/bin/vornex usr/libexec/vornex/vornex-media usr/share/man/man1/vornex.1.gz \
  usr/share/doc/vornex/README.md usr/share/doc/vornex/copyright usr/share/doc/vornex/changelog.gz; do
  [ -f "$root/$f" ] || fail "$f is missing from the package"
done
"$root/usr/bin/vornex" -h >/dev/null 2>&1 || fail "the installed binary does not run"
# Stripped, the worker must still load FFmpeg: without arguments it prints its usage.
usage=$("$root/usr/libexec/vornex/vornex-media" 2>&1) || true
case $usage in "usage: vornex-media"*) ;; *) fail "the installed media worker does not run: $usage" ;; esac
top=$(zcat "$root/usr/share/doc/vornex/changelog.gz" | sed -n 1p)
case $top in "vornex ($version) "*) ;; *) fail "the changelog's top entry is not version $version: $top" ;; esac
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/vornex.1.gz" 2>&1 >"$root/man.txt") ||
  fail "man failed: $warnings"
[ -z "$warnings" ] || fail "the man page has warnings: $warnings"
grep -q "vornex $version" "$root/man.txt" || fail "the man page does not carry version $version"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes; Depends: $depends"

# Debian's policy checks: an error fails the package, a warning is shown.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup.sh --test)"
tags=$(lintian --tag-display-limit 0 --fail-on none "$deb" 2>"$root/lintian.err") ||
  fail "lintian did not run: $(cat "$root/lintian.err")"
[ -z "$tags" ] || printf '%s\n' "$tags" | sed 's/^/package: lintian: /'
if grep -q '^E:' <<<"$tags"; then fail "lintian reports errors"; fi

# The Node.js package's tests against the installed binary.
echo "package: the Node.js package's tests against $(PATH="$root/usr/bin:$PATH" command -v vornex)"
env -u VORNEX_BINARY PATH="$root/usr/bin:$PATH" scripts/in-netns.sh node --test node/test/vornex.test.js
