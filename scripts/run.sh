#!/usr/bin/env bash
# Installs what is missing, builds, and starts the engine with the given flags.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNEX_TESTS=OFF -DVORNEX_BENCH=OFF >/dev/null
ninja -C build vornex >/dev/null
exec build/vornex "$@"
