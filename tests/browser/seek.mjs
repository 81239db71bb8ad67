// Seeks a real <video> the way a viewer does, for the streaming bench
// (bench/swarm_bench.cpp, phase "browser"): Debian's headless chromium plays
// the engine's stream from its start, then seeks to each position in turn and
// waits until the video has played past it again. One JSON line per event on
// standard output, as it happens, so that the bench can read its relays at
// each seek's start and end:
//   {"ev":"playing","secs":S}                     the first frame played, S after the source was set
//   {"ev":"seek","at":T}                          about to set currentTime = T
//   {"ev":"played","at":T,"secs":S}               T + 0.5 s played, S after the seek
//   {"ev":"done"} or {"ev":"error","error":"..."}
//
//   node seek.mjs --url=STREAM_URL --at=T1,T2,... [--play=SECONDS] [--timeout-ms=N]
//
// A seek that has not played again within its budget ends the run with an
// error: the bench counts it as failed rather than wait on.
const args = Object.fromEntries(
  process.argv.slice(2).map((a) => {
    const m = /^--([^=]+)=(.*)$/s.exec(a);
    if (!m) throw new Error("bad argument " + a);
    return [m[1], m[2]];
  }),
);
const say = (o) => process.stdout.write(JSON.stringify(o) + "\n");
if (!args.url || !args.at) {
  say({ ev: "error", error: "usage: --url=URL --at=T1,T2,..." });
  process.exit(2);
}
const targets = args.at.split(",").map(Number);
const playFirst = Number(args.play || 5);
const budget = Number(args["timeout-ms"] || 30000);

const { chromium } = await import("playwright-core");
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  timeout: 60000,
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--autoplay-policy=no-user-gesture-required",
  ],
});
let status = 0;
try {
  const page = await browser.newPage();
  await page.setContent("<video id=v muted playsinline preload=auto></video>");
  // Runs `act` in the page, then resolves with the seconds until `cond` holds
  // for the video (polled every 10 ms); rejects after `ms`. Both are
  // expressions of `v` (the video) and `arg`. Timed in the page, so that the
  // clock starts as the page acts, not as the driver's message arrives.
  const waitFor = (act, cond, arg, ms) =>
    page.evaluate(
      ([act, cond, arg, ms]) =>
        new Promise((resolve, reject) => {
          const v = document.getElementById("v");
          const test = new Function("v", "arg", "return " + cond);
          const t0 = performance.now();
          new Function("v", "arg", act)(v, arg);
          const timer = setInterval(() => {
            if (test(v, arg)) {
              clearInterval(timer);
              resolve((performance.now() - t0) / 1000);
            } else if (performance.now() - t0 > ms) {
              clearInterval(timer);
              const err = v.error ? " error " + v.error.code : "";
              const state = `t=${v.currentTime} readyState=${v.readyState} seeking=${v.seeking}${err}`;
              reject(new Error(`${cond} (arg ${arg}): ${state}`));
            }
          }, 10);
        }),
      [act, cond, arg, ms],
    );
  const play = "v.play().catch(() => {});";
  const secs = await waitFor("v.src = arg; " + play, "v.currentTime > 0 && !v.paused", args.url, 60000);
  say({ ev: "playing", secs });
  await waitFor("", "v.currentTime >= arg", playFirst, 60000);
  for (const at of targets) {
    say({ ev: "seek", at });
    // The element drops its request and opens a new one at the target.
    const secs = await waitFor(
      "v.currentTime = arg; " + play,
      "!v.seeking && !v.paused && v.currentTime >= arg + 0.5",
      at,
      budget,
    );
    say({ ev: "played", at, secs });
  }
  say({ ev: "done" });
} catch (e) {
  say({ ev: "error", error: String(e && e.message ? e.message : e).slice(0, 400) });
  status = 1;
} finally {
  await browser.close().catch(() => {});
}
process.exit(status);
