#!/usr/bin/env bash
# Configures (CMakePresets.json, preset "default") and builds into build/ (or
# $1), with extra CMake arguments after it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake --preset default -B "$dir" "$@" >/dev/null
ninja -C "$dir" -j"$(nproc)"
