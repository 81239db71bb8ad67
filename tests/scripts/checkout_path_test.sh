#!/bin/sh
# The build must not depend on where the checkout lives: configured from a
# folder whose path holds words that also name sources ("server", "lt"),
# every source of the engine is still compiled.
#   checkout_path_test.sh SOURCE_DIR
set -eu
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vornex-server-lt.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
tree="$work/http-server/lt/vornex"
mkdir -p "$tree"
(cd "$src" && tar cf - --exclude='./build*' --exclude=node_modules --exclude=.git .) | (cd "$tree" && tar xf -)
cmake -S "$tree" -B "$work/b" -G Ninja -DVORNEX_TESTS=OFF -DVORNEX_BENCH=OFF >"$work/log" 2>&1 || {
  cat "$work/log"
  exit 1
}
missing=""
for f in $(cd "$tree" && ls p2p/*.cpp p2p/http/*.cpp p2p/lt/*.cpp cmd/vornex/*.cpp); do
  grep -q "$f\.o:" "$work/b/build.ninja" || missing="$missing $f"
done
if [ -n "$missing" ]; then
  echo "not compiled when the checkout lives under $tree:$missing"
  exit 1
fi
echo "1 passed, 0 failed"
