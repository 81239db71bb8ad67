// Plays one torrent's video from the engine and polls its status route, the
// way the application's page does. Everything it learns goes into window.vx
// for play.mjs to read; the query string says what to do:
//   ?mode=play&base=BASE&ih=HASH&tr=TRACKER   play and poll
//   ?mode=probe&base=BASE&ih=HASH             one status fetch, nothing else
"use strict";

const q = new URLSearchParams(location.search);
const base = q.get("base") || "";
const ih = q.get("ih") || "";
const statusUrl = base + "/status?ih=" + encodeURIComponent(ih);

const vx = (window.vx = {
  mode: q.get("mode") || "play",
  statusOk: 0,        // status replies the page could read
  statusErrors: 0,
  lastError: "",
  lastStatus: null,   // the last JSON object read
  maxPeers: 0,
  maxSeeds: 0,
  maxRead: 0,
  sawInfo: false,
  srcSetAt: 0,        // performance.now() when the source was set
  knownAt: 0,         // first status reply with known, info, a peer
  infoAt: 0,
  peerAt: 0,
  playingAt: 0,       // first "playing" event
  events: [],
  probe: null,        // mode=probe: {cors: "read"|"rejected", error, opaque}
});

function note(e) {
  vx.events.push({ t: Math.round(performance.now()), e });
  if (vx.events.length > 200) vx.events.shift();
  document.getElementById("events").textContent =
    vx.events.slice(-8).map((x) => x.t + " ms " + x.e).join("\n");
}

async function readStatus() {
  // A plain GET: no preflight, so whether the page may read it rests on the
  // reply's Access-Control-Allow-Origin alone.
  const r = await fetch(statusUrl, { cache: "no-store" });
  return r.json();
}

async function poll() {
  // Bounded: 600 polls at 250 ms is two and a half minutes, well past any run.
  for (let i = 0; i < 600; i++) {
    try {
      const s = await readStatus();
      vx.statusOk++;
      vx.lastStatus = s;
      if (s.known) {
        const now = performance.now();
        if (!vx.knownAt) vx.knownAt = now;
        if (s.info && !vx.infoAt) vx.infoAt = now;
        if (s.peers > 0 && !vx.peerAt) vx.peerAt = now;
        vx.maxPeers = Math.max(vx.maxPeers, s.peers);
        vx.maxSeeds = Math.max(vx.maxSeeds, s.seeds);
        vx.maxRead = Math.max(vx.maxRead, s.read);
        vx.sawInfo = vx.sawInfo || s.info;
      }
      document.getElementById("status").textContent = "status: " + JSON.stringify(s);
    } catch (e) {
      vx.statusErrors++;
      vx.lastError = String(e);
    }
    await new Promise((r) => setTimeout(r, 250));
  }
}

async function probe() {
  const out = { cors: "", error: "", opaque: false };
  try {
    const s = await readStatus();
    out.cors = "read";
    out.body = s;
  } catch (e) {
    out.cors = "rejected";
    out.error = String(e);
  }
  // The same request without asking to read it: it resolves (opaque), which
  // shows the engine answered and only the browser withheld the reply.
  try {
    const r = await fetch(statusUrl, { mode: "no-cors", cache: "no-store" });
    out.opaque = r.type === "opaque";
  } catch (e) {
    out.opaqueError = String(e);
  }
  vx.probe = out;
  document.getElementById("status").textContent = "probe: " + JSON.stringify(out);
}

function play() {
  const v = document.getElementById("v");
  for (const ev of ["loadedmetadata", "canplay", "playing", "waiting", "seeking", "seeked", "stalled", "error", "ended"]) {
    v.addEventListener(ev, () => {
      if (ev === "playing" && !vx.playingAt) vx.playingAt = performance.now();
      note(ev === "error" && v.error ? "error " + v.error.code + " " + v.error.message : ev);
    });
  }
  let src = base + "/stream?ih=" + encodeURIComponent(ih);
  for (const tr of q.getAll("tr")) src += "&tr=" + encodeURIComponent(tr);
  vx.srcSetAt = performance.now();
  v.src = src;
  v.play().catch((e) => note("play() " + e));
  poll();
}

if (vx.mode === "probe") probe();
else play();
