// Plays one torrent's video the way an application's page would when the
// browser cannot take the file as it is: asks the probe route with what this
// browser's MediaSource plays, then plays the plan's URL, through hls.js when
// the plan says HLS. Everything it learns goes into window.vx for hls.mjs:
// the probe, the cues shown, and how loud the decoded sound is.
//   ?base=BASE&ih=HASH&tr=TRACKER
"use strict";

const q = new URLSearchParams(location.search);
const vx = (window.vx = {
  caps: [],
  probe: null,
  error: "",
  mode: "",
  playingAt: 0,
  cues: [],         // texts of the cues that became active
  peakRms: 0,       // of the decoded sound, through an analyser
  audioBytes: -1,   // chromium's decoded-audio counter, where it has one
  audioContext: "",
  audioTracks: 0,
  subtitleTracks: 0,
  events: [],
});

function note(e) {
  vx.events.push(Math.round(performance.now()) + " " + e);
  if (vx.events.length > 100) vx.events.shift();
  document.getElementById("events").textContent = vx.events.slice(-10).join("\n");
}

// The codec families of the probe's caps=, each asked of MediaSource with the
// name a segment of that family would carry.
const families = {
  h264: 'video/mp4; codecs="avc1.640028"',
  "h264-10": 'video/mp4; codecs="avc1.6E0028"',
  hevc: 'video/mp4; codecs="hvc1.1.6.L93.B0"',
  av1: 'video/mp4; codecs="av01.0.08M.08"',
  vp9: 'video/mp4; codecs="vp09.00.31.08"',
  aac: 'audio/mp4; codecs="mp4a.40.2"',
  mp3: 'audio/mp4; codecs="mp4a.40.34"',
  opus: 'audio/mp4; codecs="opus"',
  flac: 'audio/mp4; codecs="flac"',
};

function listenForSound(video) {
  const ctx = new AudioContext();
  const src = ctx.createMediaElementSource(video);
  const an = ctx.createAnalyser();
  an.fftSize = 2048;
  src.connect(an);
  an.connect(ctx.destination);
  const buf = new Float32Array(an.fftSize);
  // Bounded: at most 10 minutes of 100 ms samples.
  let n = 0;
  const timer = setInterval(() => {
    if (++n > 6000) return clearInterval(timer);
    if (ctx.state === "suspended") ctx.resume().catch(() => {});
    vx.audioContext = ctx.state;
    an.getFloatTimeDomainData(buf);
    let sum = 0;
    for (const x of buf) sum += x * x;
    vx.peakRms = Math.max(vx.peakRms, Math.sqrt(sum / buf.length));
    if (typeof video.webkitAudioDecodedByteCount === "number") vx.audioBytes = video.webkitAudioDecodedByteCount;
  }, 100);
}

function watchCues(video) {
  const seen = (track) => {
    track.addEventListener("cuechange", () => {
      for (const c of track.activeCues || []) {
        if (!vx.cues.includes(c.text)) vx.cues.push(c.text);
      }
    });
  };
  for (const t of video.textTracks) seen(t);
  video.textTracks.addEventListener("addtrack", (e) => {
    seen(e.track);
    // hls.js adds its subtitle tracks hidden; a shown track gets cue events
    // in every browser.
    e.track.mode = "showing";
  });
}

async function main() {
  const video = document.getElementById("v");
  for (const [name, type] of Object.entries(families)) {
    if (window.MediaSource && MediaSource.isTypeSupported(type)) vx.caps.push(name);
  }
  const p = new URLSearchParams({ ih: q.get("ih"), tr: q.get("tr"), caps: vx.caps.join(",") });
  const r = await fetch(q.get("base") + "/probe?" + p.toString());
  if (!r.ok) throw new Error("probe: " + r.status + " " + (await r.text()));
  vx.probe = await r.json();
  vx.mode = vx.probe.plan.mode;
  note("plan " + vx.mode);
  if (vx.mode === "refuse") return;

  for (const e of ["loadedmetadata", "playing", "waiting", "seeking", "seeked", "error", "ended"])
    video.addEventListener(e, () => note(e + " " + video.currentTime.toFixed(2)));
  video.addEventListener("playing", () => vx.playingAt || (vx.playingAt = performance.now()), { once: true });
  watchCues(video);
  listenForSound(video);

  if (vx.mode === "direct") {
    video.src = vx.probe.plan.url;
    // Subtitles of a file played as it is: the plain WebVTT URLs.
    const subs = vx.probe.tracks.filter((t) => t.vtt).map((t) => t.vtt);
    for (const s of vx.probe.sidecars) subs.push(s.vtt);
    for (const [i, url] of subs.entries()) {
      const el = document.createElement("track");
      el.kind = "subtitles";
      el.src = url;
      el.default = i === 0;
      video.appendChild(el);
    }
  } else {
    const hls = new Hls({ enableWorker: false, subtitleDisplay: true });
    hls.on(Hls.Events.ERROR, (_, d) => {
      note("hls error " + d.type + " " + d.details + (d.fatal ? " fatal" : ""));
      if (d.fatal) vx.error = "hls: " + d.details;
    });
    hls.on(Hls.Events.MANIFEST_PARSED, () => {
      vx.audioTracks = hls.audioTracks.length;
      vx.subtitleTracks = hls.subtitleTracks.length;
      if (hls.subtitleTracks.length) hls.subtitleTrack = 0;
    });
    hls.loadSource(vx.probe.plan.url);
    hls.attachMedia(video);
    window.hls = hls;
  }
  await video.play();
}

main().catch((e) => {
  vx.error = String(e && e.message ? e.message : e);
  note("error " + vx.error);
});
