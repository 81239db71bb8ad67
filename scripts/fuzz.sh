#!/bin/sh
# Builds the libFuzzer targets and runs each for a bounded time.
#   scripts/fuzz.sh [seconds-per-target]   (default 20)
# New corpus entries stay in a scratch folder; crash inputs go to
# build-fuzz/artifacts/. Exits non-zero when any target finds a crash.
set -eu

secs=${1:-20}
case $secs in '' | *[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;; esac

src=$(cd "$(dirname "$0")/.." && pwd)
build=$src/build-fuzz

(cd "$src" && cmake --preset fuzz >/dev/null)
# Only the fuzz targets: the engine and the BitTorrent client are not needed.
ninja -C "$build" -j2 fuzz_all
targets=$(cat "$build/fuzz/targets.txt")

artifacts=$build/artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vornex-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM

failed=""
for t in $targets; do
  mkdir -p "$scratch/$t"
  if [ -d "$src/fuzz/corpus/$t" ]; then cp "$src/fuzz/corpus/$t"/* "$scratch/$t"/ 2>/dev/null || true; fi
  echo "== $t: ${secs}s"
  # A target may add flags of its own (fuzz/NAME.flags, one line).
  extra=""
  if [ -f "$src/fuzz/$t.flags" ]; then extra=$(sed "s|@SRC@|$src|g" "$src/fuzz/$t.flags"); fi
  # shellcheck disable=SC2086
  if "$build/fuzz/$t" -max_total_time="$secs" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 $extra \
    -artifact_prefix="$artifacts/$t-" "$scratch/$t" >"$build/$t.log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|new_units_added)|^#[0-9]+.*DONE' "$build/$t.log" || true
  else
    echo "!! $t failed; see $build/$t.log and $artifacts/"
    tail -n 30 "$build/$t.log"
    failed="$failed $t"
  fi
done

if [ -n "$failed" ]; then
  echo "crashes in:$failed"
  exit 1
fi
echo "no crashes"
