#!/usr/bin/env bash
# Installs what building, running and testing need (Debian 12, as root).
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

BUILD_PKGS=(build-essential cmake ninja-build pkg-config libtorrent-rasterbar-dev libboost-dev
  libc-ares-dev media-types libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  libswscale-dev)
TEST_PKGS=(libgtest-dev libgmock-dev opentracker aria2 transmission-cli transmission-daemon mktorrent
  ffmpeg python3 python3-libtorrent nginx-light curl iproute2 util-linux clang libclang-rt-14-dev
  chromium firefox-esr mpv nodejs npm dpkg-dev file man-db lintian)

want=("${BUILD_PKGS[@]}")
if [ "${1:-}" = "--test" ]; then want+=("${TEST_PKGS[@]}"); fi

missing=()
for p in "${want[@]}"; do
  # npm may come with a newer Node.js than Debian's; either is fine.
  if [ "$p" = nodejs ] && command -v node >/dev/null; then continue; fi
  if [ "$p" = npm ] && command -v npm >/dev/null; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The browser test drives Debian's chromium through playwright-core and its
# firefox-esr through puppeteer-core (neither downloads a browser); npm ci again
# whenever the lockfile changed since the last install.
if [ "${1:-}" = "--test" ] && [ -f tests/browser/package.json ] &&
  ! cmp -s tests/browser/package-lock.json tests/browser/node_modules/.package-lock.json.installed; then
  (cd tests/browser && npm ci --no-audit --no-fund --silent --engine-strict=false &&
    cp package-lock.json node_modules/.package-lock.json.installed)
fi
