#!/usr/bin/env bash
# Streaming benchmarks on emulated swarms (bench/netem), against references
# measured in the same run:
#   bash scripts/bench.sh [lan|wan|all] [runs = 3] [player seconds] [video MiB = 143]
#   bash scripts/bench.sh media [runs = 3] [profile = lan]   (HLS through the media routes)
# Installs what is missing, builds, then runs each profile in a private network
# namespace whose only interface is loopback; about 12 minutes per profile on
# two cores. JSON lines and the table go to standard output and to
# build/bench/swarm-PROFILE.txt; the progress log goes to standard error.
# Not part of the test command: it measures, it does not check.
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}
shift || true
case "$which" in
  media) ;;
  lan | wan) profiles=("$which") ;;
  all) profiles=(lan wan) ;;
  *) echo "usage: scripts/bench.sh [lan|wan|all] [runs] [player seconds] [video MiB] | media [runs] [profile]" >&2; exit 2 ;;
esac
scripts/setup.sh --test
scripts/build.sh build >/dev/null
if [ "$which" = media ]; then
  echo "== media_bench" >&2
  scripts/in-netns.sh build/bench/media_bench "$@" | tee build/bench/media.txt
  exit "${PIPESTATUS[0]}"
fi
status=0
for p in "${profiles[@]}"; do
  echo "== swarm_bench $p" >&2
  scripts/in-netns.sh build/bench/swarm_bench "$p" "$@" | tee "build/bench/swarm-$p.txt" || status=$?
done
exit $status
