// Plays a torrent's video in a browser the way an application does when the
// file needs it: the page (hls.html) probes with what the browser's
// MediaSource plays, then plays the plan's URL through hls.js. It plays,
// seeks to 70 %, waits for a subtitle cue and for decoded sound. Prints one
// JSON line.
//
//   node hls.mjs --browser=chromium|firefox --page=http://localhost:P/hls.html --base=URL --ih=HASH --tr=TRACKER
//                [--subs=1] [--timeout-ms=N]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { finishDriver, launch, parseArgs } from "./browsers.mjs";

const args = parseArgs();
const budget = Number(args["timeout-ms"] || 120000);
const started = Date.now();
const left = (cap) => Math.max(1000, Math.min(cap, budget - (Date.now() - started)));
const which = args.browser || "chromium";
const out = { ok: false, step: "launch", browserName: which };
const profile = mkdtempSync(join(tmpdir(), `vornex-hls-${which}-`));
let browser;

async function main() {
  browser = await launch(which, { profile, left });
  out.browser = browser.version;
  const page = browser.first;
  const consoleLines = [];
  page.onConsole((line) => consoleLines.length < 30 && consoleLines.push(line));
  out.console = consoleLines;
  const wait = (fn, arg, cap) => page.wait(fn, arg, left(cap));
  const state = () =>
    page.evaluate(() => {
      const v = document.getElementById("v");
      const vx = window.vx;
      return {
        caps: vx.caps.join(","),
        mode: vx.mode,
        error: vx.error,
        currentTime: v.currentTime,
        duration: v.duration,
        videoWidth: v.videoWidth,
        videoHeight: v.videoHeight,
        cues: vx.cues.slice(0, 20),
        peakRms: vx.peakRms,
        audioBytes: vx.audioBytes,
        audioContext: vx.audioContext,
        audioTracks: vx.audioTracks,
        subtitleTracks: vx.subtitleTracks,
        reason: vx.probe && vx.probe.plan.reason ? vx.probe.plan.reason : "",
        events: vx.events.slice(-30),
      };
    });

  try {
    out.step = "probe";
    const p = new URLSearchParams({ base: args.base, ih: args.ih, tr: args.tr });
    await page.goto(args.page + "?" + p.toString(), left(20000));
    await wait(() => window.vx.mode !== "" || window.vx.error !== "", null, 90000);
    if ((await state()).mode === "refuse") {
      out.step = "done";
      out.ok = true;
      return;
    }

    out.step = "start playing";
    await wait(() => {
      const v = document.getElementById("v");
      if (window.vx.error) return true;
      return window.vx.playingAt > 0 && !v.paused && v.currentTime > 1;
    }, null, 90000);
    out.startToPlayingMs = await page.evaluate(() => Math.round(window.vx.playingAt));

    out.step = "seek to 70%";
    const target = await page.evaluate(() => {
      const v = document.getElementById("v");
      const t = v.duration * 0.7;
      window.vx.seekAt = performance.now();
      v.currentTime = t;
      return t;
    });
    out.seekTo = target;
    await wait((t) => {
      const v = document.getElementById("v");
      return window.vx.error !== "" || (!v.paused && v.currentTime >= t + 0.5);
    }, target, 45000);
    out.seekToPlayedMs = await page.evaluate(() => Math.round(performance.now() - window.vx.seekAt));

    out.step = "sound";
    await wait(() => window.vx.error !== "" || window.vx.peakRms > 0.01, null, 20000);
    if (args.subs === "1") {
      out.step = "subtitle cue";
      await wait(() => window.vx.error !== "" || window.vx.cues.length > 0, null, 30000);
    }
    out.step = "done";
    out.ok = true;
  } finally {
    Object.assign(out, await state().catch(() => ({})));
    if (out.error === "") delete out.error;
  }
}

await finishDriver(out, started, main, async () => {
  if (browser) await browser.close().catch(() => {});
  rmSync(profile, { recursive: true, force: true });
});
