#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Tests that start the engine or peers run in a private network namespace whose
# only interface is loopback, so nothing they do can leave the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
scripts/build.sh build

status=0
# Parsers that read outside input, fuzzed for a bounded time (first, so that
# the test runner's summary is the last thing printed).
if [ "${VORNEX_FUZZ_SECONDS:-15}" -gt 0 ]; then
  # The front door's target runs an engine on loopback: inside the namespace too.
  scripts/in-netns.sh scripts/fuzz.sh "${VORNEX_FUZZ_SECONDS:-15}" || status=$?
fi
scripts/in-netns.sh ctest --test-dir build --output-on-failure -j2 --timeout 600 || status=$?
exit $status
