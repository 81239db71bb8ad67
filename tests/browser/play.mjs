// Drives a browser against the engine: plays a torrent's video on a page of an
// allowed origin, seeks, and checks that a page of a refused origin cannot
// read the status reply. Prints one JSON line. Two browsers, one script:
// Debian's chromium through playwright-core, Debian's firefox-esr over
// WebDriver BiDi through puppeteer-core (neither downloads a browser).
//
//   node play.mjs [--browser=chromium|firefox] --base=URL --ih=HASH --tr=TRACKER --page=http://localhost:P/page.html
//                 --refused=http://localhost.test:P/page.html --shot=FILE [--timeout-ms=N]
//                 [--player=http://localhost:Q/index.html --player-shot=FILE]
//
// With --player it also opens the demo's player page (examples/player), waits
// until it plays and shows status, and takes its screenshot.
//
// The refused origin's host is mapped to loopback inside the browser, so no
// name lookup ever leaves it.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { finishDriver, launch, parseArgs } from "./browsers.mjs";

const args = parseArgs();
for (const k of ["base", "ih", "tr", "page", "refused", "shot"]) {
  if (!args[k]) {
    console.log(JSON.stringify({ ok: false, error: "missing --" + k }));
    process.exit(2);
  }
}
const budget = Number(args["timeout-ms"] || 120000);
const started = Date.now();
// Each wait gets what is left of the whole run's budget, capped per step.
const left = (cap) => Math.max(1000, Math.min(cap, budget - (Date.now() - started)));

const which = args.browser || "chromium";
const out = { ok: false, step: "launch", browserName: which };
const profile = mkdtempSync(join(tmpdir(), `vornex-${which}-`));
let browser;

function query(mode) {
  const p = new URLSearchParams({ mode, base: args.base, ih: args.ih });
  if (mode === "play") p.append("tr", args.tr);
  return "?" + p.toString();
}

async function main() {
  const refusedHost = new URL(args.refused).hostname;
  browser = await launch(which, { profile, left, mapHost: refusedHost });
  out.browser = browser.version;
  const page = browser.first;
  const consoleLines = [];
  page.onConsole((line) => consoleLines.length < 50 && consoleLines.push(line));
  out.console = consoleLines;

  out.step = "open page";
  await page.goto(args.page + query("play"), left(20000));
  const wait = (fn, arg, cap) => page.wait(fn, arg, left(cap));

  out.step = "read status";
  await wait(() => window.vx.statusOk > 0 && window.vx.lastStatus && window.vx.lastStatus.known, null, 30000);

  out.step = "start playing";
  await wait(() => {
    const v = document.getElementById("v");
    return window.vx.playingAt > 0 && !v.paused && v.currentTime > 0;
  }, null, 90000);
  const t0 = await page.evaluate(() => document.getElementById("v").currentTime);
  out.step = "advance";
  await wait((t) => document.getElementById("v").currentTime >= t + 1, t0, 20000);

  out.step = "seek";
  const duration = await page.evaluate(() => document.getElementById("v").duration);
  out.duration = duration;
  if (!Number.isFinite(duration) || duration <= 0) throw new Error("duration " + duration);
  const target = duration * 0.8;
  out.seekTo = target;
  // How much had come in when the player jumped: below the target's offset,
  // the seek had to be served by fetching on demand.
  out.readAtSeek = await page.evaluate(() =>
    readStatus().then((s) => (s.known ? s.read : -1), () => -1),
  );
  await page.evaluate((t) => {
    const v = document.getElementById("v");
    window.vx.seekedAt = 0;
    v.addEventListener("seeked", () => (window.vx.seekedAt = performance.now()), { once: true });
    window.vx.seekStartAt = performance.now();
    v.currentTime = t;
  }, target);
  out.step = "resume after seek";
  // Resumed: the seek finished and the clock runs past the target while playing.
  await wait((t) => {
    const v = document.getElementById("v");
    return window.vx.seekedAt > 0 && !v.paused && v.currentTime >= t + 0.5;
  }, target, 30000);

  const state = await page.evaluate(() => {
    const v = document.getElementById("v");
    const vx = window.vx;
    return {
      currentTime: v.currentTime,
      videoWidth: v.videoWidth,
      videoHeight: v.videoHeight,
      startToPlayingMs: Math.round(vx.playingAt - vx.srcSetAt),
      seekToSeekedMs: Math.round(vx.seekedAt - vx.seekStartAt),
      // From setting the source to the first status poll that saw each.
      knownMs: vx.knownAt ? Math.round(vx.knownAt - vx.srcSetAt) : -1,
      peerMs: vx.peerAt ? Math.round(vx.peerAt - vx.srcSetAt) : -1,
      infoMs: vx.infoAt ? Math.round(vx.infoAt - vx.srcSetAt) : -1,
      statusOk: vx.statusOk,
      statusErrors: vx.statusErrors,
      lastError: vx.lastError,
      lastStatus: vx.lastStatus,
      maxPeers: vx.maxPeers,
      maxSeeds: vx.maxSeeds,
      maxRead: vx.maxRead,
      sawInfo: vx.sawInfo,
      events: vx.events.map((x) => x.e).slice(0, 40),
    };
  });
  Object.assign(out, state);
  out.played = true;

  out.step = "screenshot";
  await page.screenshot({ path: args.shot, timeout: left(15000) });
  out.screenshot = args.shot;

  out.step = "refused origin";
  const other = await browser.newPage();
  await other.goto(args.refused + query("probe"), left(20000));
  await other.wait(() => window.vx.probe !== null, null, left(20000));
  out.refused = await other.evaluate(() => window.vx.probe);
  out.refusedOrigin = new URL(args.refused).origin;
  out.allowedOrigin = new URL(args.page).origin;
  if (args.player) {
    out.step = "demo player";
    const demo = await browser.newPage();
    await demo.goto(args.player, left(20000));
    const pwait = (fn, arg, cap) => demo.wait(fn, arg, left(cap));
    const seen = () =>
      demo.evaluate(() => {
        const v = document.getElementById("video");
        return {
          state: document.getElementById("state").textContent,
          paused: v.paused,
          readyState: v.readyState,
          peers: Number(document.getElementById("peers").textContent),
          progress: parseFloat(document.getElementById("progress").style.width || "0"),
          currentTime: v.currentTime,
          error: document.getElementById("error").textContent,
        };
      });
    try {
      // Played a while, and the status line and progress bar are live.
      await pwait(() => {
        const v = document.getElementById("video");
        const bar = parseFloat(document.getElementById("progress").style.width || "0");
        return v.currentTime > 1 && bar > 0 && Number(document.getElementById("peers").textContent) >= 1;
      }, null, 60000);
    } finally {
      out.player = await seen();
    }
    if (args["player-shot"]) await demo.screenshot({ path: args["player-shot"], fullPage: true, timeout: left(15000) });
  }
  out.step = "done";
  out.ok = true;
}

await finishDriver(out, started, main, async () => {
  if (browser) await browser.close().catch(() => {});
  rmSync(profile, { recursive: true, force: true });
});
