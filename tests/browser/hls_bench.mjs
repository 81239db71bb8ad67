// The timings of bench/media_bench's browser figure: the page of hls.mjs
// (hls.html, which probes and plays the plan's URL through hls.js) plays a
// torrent's video from its start, then seeks to a point hls.js has not
// buffered yet. Prints one JSON line:
//   startToPlayingMs  navigation start -> the element's first "playing"
//   seekToPlayingMs   the seek -> the picture moving again past the target
//   seekToPlayedMs    the seek -> half a second past the target played
//   seekEvents        what the element did meanwhile, ms after the seek
//   bufferedAtSeek    the element's buffered ranges when it was asked to seek
//   startRequests, seekRequests: "route:am:n@start+duration" (ms) of the
//                     requests made until playing, and from the seek on
//
//   node hls_bench.mjs --page=http://localhost:P/hls.html --base=URL --ih=HASH --tr=TRACKER
//                      [--seek=0.7] [--timeout-ms=N]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { finishDriver, launch, parseArgs } from "./browsers.mjs";

const args = parseArgs();
const budget = Number(args["timeout-ms"] || 90000);
const seekShare = Number(args.seek || 0.7);
const started = Date.now();
const left = (cap) => Math.max(1000, Math.min(cap, budget - (Date.now() - started)));
const out = { ok: false, step: "launch" };
const profile = mkdtempSync(join(tmpdir(), "vornex-hls-bench-"));
let browser;

async function main() {
  browser = await launch("chromium", { profile, left });
  out.browser = browser.version;
  const page = browser.first;
  const wait = (fn, arg, cap) => page.wait(fn, arg, left(cap));

  out.step = "probe";
  const p = new URLSearchParams({ base: args.base, ih: args.ih, tr: args.tr });
  await page.goto(args.page + "?" + p.toString(), left(20000));
  await wait(() => window.vx.mode !== "" || window.vx.error !== "", null, 60000);
  out.mode = await page.evaluate(() => window.vx.mode);
  if (out.mode !== "hls") throw new Error("the plan is " + out.mode + ", not hls");

  out.step = "start playing";
  await wait(() => {
    const v = document.getElementById("v");
    return window.vx.error !== "" || (window.vx.playingAt > 0 && !v.paused && v.currentTime > 1);
  }, null, 60000);
  out.startToPlayingMs = await page.evaluate(() => Math.round(window.vx.playingAt));

  await page.evaluate(() => {
    window.requestsBetween = (from, to) =>
      performance
        .getEntriesByType("resource")
        .filter((e) => e.startTime >= from && e.startTime <= to)
        .slice(0, 30)
        .map((e) => {
          const u = new URL(e.name);
          const q = u.searchParams;
          const what = [u.pathname.split("/").pop(), q.get("am") || (q.get("s") ? "s" : ""), q.get("n") || ""];
          return `${what.filter((x) => x).join(":")}@${Math.round(e.startTime - from)}+${Math.round(e.duration)}`;
        });
  });

  out.step = "seek";
  // Watched from inside the page every 5 ms: the driver's own polling runs
  // every 100 ms, coarser than the figure it would measure.
  out.seekTo = await page.evaluate((share) => {
    const v = document.getElementById("v");
    const t = v.duration * share;
    const b = (window.vb = { t, at: 0, seeked: 0, moving: 0, played: 0, events: [], buffered: [] });
    // The target must lie past what hls.js has buffered, or the figure would
    // time a seek inside the buffer.
    for (let i = 0; i < v.buffered.length; ++i)
      b.buffered.push(v.buffered.start(i).toFixed(1) + "-" + v.buffered.end(i).toFixed(1));
    const since = () => Math.round(performance.now() - b.at);
    for (const e of ["seeking", "seeked", "waiting", "playing", "canplay"])
      v.addEventListener(e, () => b.events.length < 40 && b.events.push(since() + " " + e));
    v.addEventListener("seeked", () => b.seeked || (b.seeked = performance.now() - b.at), { once: true });
    // Bounded: at most 2 minutes of 5 ms looks.
    let n = 0;
    const timer = setInterval(() => {
      const playing = !v.paused && !v.seeking && v.readyState >= 3;
      if (!b.moving && playing && v.currentTime > t + 0.04) b.moving = performance.now() - b.at;
      if (!b.played && playing && v.currentTime >= t + 0.5) b.played = performance.now() - b.at;
      if ((b.moving && b.played) || ++n > 24000) clearInterval(timer);
    }, 5);
    b.at = performance.now();
    v.currentTime = t;
    return t;
  }, seekShare);
  await wait(() => window.vx.error !== "" || window.vb.played > 0, null, 45000);
  Object.assign(
    out,
    await page.evaluate(() => ({
      // Which requests the start and the seek waited for: route, rendition,
      // segment, when each began and how long it took, in ms.
      startRequests: requestsBetween(0, window.vx.playingAt),
      seekRequests: requestsBetween(window.vb.at - 1, window.vb.at + window.vb.played),
      seekToSeekedMs: Math.round(window.vb.seeked),
      seekToPlayingMs: Math.round(window.vb.moving),
      seekToPlayedMs: Math.round(window.vb.played),
      seekEvents: window.vb.events,
      bufferedAtSeek: window.vb.buffered.join(","),
    })),
  );
  out.step = "done";
  out.ok = true;
}

await finishDriver(out, started, main, async () => {
  if (browser) {
    // An error the page met is the run's, even when every wait was met.
    const vx = await browser.first
      .evaluate(() => ({ error: window.vx.error, events: window.vx.events.slice(-20) }))
      .catch(() => null);
    if (vx) {
      if (vx.error) out.error = vx.error;
      out.events = vx.events;
    }
    await browser.close().catch(() => {});
  }
  rmSync(profile, { recursive: true, force: true });
});
