#!/bin/sh
# The README's run command, with every tool it calls made to talk on standard
# output: a parent that starts the engine through it must read exactly one
# line there, the engine's base URL.
#   run_stdout_test.sh SOURCE_DIR VORNEX_BINARY
set -eu
src=$1
bin=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/vornex-runsh.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/stubs" "$work/src"
cp -r "$src/scripts" "$work/src/"
for t in dpkg-query apt-get cmake npm; do
  printf '#!/bin/sh\necho "noise from %s"\n' "$t" >"$work/stubs/$t"
done
# The real binary stands where the build step would leave it.
for d in build build-run; do mkdir -p "$work/src/$d" && ln -sf "$bin" "$work/src/$d/vornex"; done
printf '#!/bin/sh\necho "noise from ninja"\n' >"$work/stubs/ninja"
chmod +x "$work/stubs/"*

out=$(PATH="$work/stubs:$PATH" timeout 60 bash "$work/src/scripts/run.sh" -dir "$work/cache" -reserve-mb 0 \
  </dev/null 2>"$work/err") || true
lines=$(printf '%s\n' "$out" | wc -l)
if [ "$lines" -ne 1 ] || ! printf '%s\n' "$out" | grep -Eq '^http://127\.0\.0\.1:[0-9]+/[0-9a-f]{32}$'; then
  echo "standard output was not the engine's one line:"
  printf '%s\n' "$out"
  echo "standard error:"
  cat "$work/err"
  exit 1
fi
grep -q "noise from cmake" "$work/err" || { echo "the stubs did not run"; cat "$work/err"; exit 1; }
echo "1 passed, 0 failed"
