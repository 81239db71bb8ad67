#!/usr/bin/env bash
# Installs what is missing, builds, and starts the engine with the given flags.
set -euo pipefail
cd "$(dirname "$0")/.."
# Standard output belongs to the engine's one line (a parent reads its base
# URL there): everything before it goes to standard error.
scripts/setup.sh >&2
# A folder of its own: the test build's folder keeps its options (tests on).
cmake --preset run >&2
ninja -C build-run vornex >&2
exec build-run/vornex "$@"
