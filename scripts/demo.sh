#!/usr/bin/env bash
# An offline demo: a loopback swarm (opentracker + aria2) seeding a video made
# here, the engine, and a player page on a local development origin. Open the
# address it prints; Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
cmake --preset default >/dev/null
ninja -C build vornex >/dev/null

work=$(mktemp -d /tmp/vornex-demo.XXXXXX)
pids=()
stop() {
  trap - INT TERM EXIT
  echo
  echo "demo: stopping"
  [ -n "${engine_in:-}" ] && exec {engine_in}>&-   # the engine stops when its stdin closes
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap stop INT TERM EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

echo "demo: making a 60 s video (H.264 + 5.1 AC-3 + subtitles in Matroska: played through HLS)"
mkdir -p "$work/seed" "$work/tracker" "$work/page"
for i in $(seq 0 29); do
  printf '%d\n00:00:%02d,000 --> 00:00:%02d,500\nSubtitle %d\n\n' $((i + 1)) $((2 * i)) $((2 * i + 1)) $((i + 1))
done >"$work/subs.srt"
ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -i "$work/subs.srt" -map 0:v -map 1:a -map 2:s -metadata:s:a:0 language=eng -metadata:s:s:0 language=eng \
  -t 60 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 60 -c:a ac3 -ac 6 -c:s srt "$work/seed/demo.mkv"

tport=$(free_port)
tracker="http://127.0.0.1:$tport/announce"
mktorrent -l 18 -a "$tracker" -o "$work/demo.torrent" "$work/seed/demo.mkv" >/dev/null
ih=$(transmission-show "$work/demo.torrent" | awk '/Hash:/ {print $2; exit}')

# Debian's opentracker serves whitelisted torrents only; it chroots into its folder.
echo "$ih" >"$work/tracker/whitelist"
chmod 755 "$work/tracker"; chmod 644 "$work/tracker/whitelist"
opentracker -i 127.0.0.1 -p "$tport" -P "$tport" -d "$work/tracker" -w whitelist -A 127.0.0.1 \
  >"$work/tracker.log" 2>&1 &
pids+=($!)

aria2c --no-conf=true --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
  --disable-ipv6=true --interface=127.0.0.2 --listen-port="$(free_port)" -V --check-integrity=true \
  --seed-ratio=0.0 --file-allocation=none --summary-interval=0 --console-log-level=warn \
  --max-overall-upload-limit=4M --dir="$work/seed" "$work/demo.torrent" >"$work/aria2.log" 2>&1 &
pids+=($!)

# The engine: its one stdout line is the base URL; its stdin is our pipe.
mkfifo "$work/engine.out"
exec {engine_in}> >(exec build/vornex -dir "$work/cache" -reserve-mb 0 >"$work/engine.out" 2>"$work/engine.log")
pids+=($!)
read -r base <"$work/engine.out"
case $base in http://*) ;; *) echo "demo: the engine did not start: $base"; exit 1 ;; esac

pport=$(free_port)
cp examples/player/index.html "$work/page/"
cp tests/browser/node_modules/hls.js/dist/hls.min.js "$work/page/"
printf 'window.VORNEX = { base: "%s", ih: "%s", trackers: ["%s"] };\n' "$base" "$ih" "$tracker" >"$work/page/config.js"
python3 -m http.server --bind 127.0.0.1 --directory "$work/page" "$pport" >"$work/page.log" 2>&1 &
pids+=($!)

echo
echo "  open  http://localhost:$pport/   (the video plays through the engine; Ctrl-C stops the demo)"
echo
tail -f "$work/engine.log" &
pids+=($!)
wait "${pids[1]}"
