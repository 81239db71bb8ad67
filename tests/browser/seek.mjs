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
  // Resolves once `cond` holds for the video, polled every 10 ms; rejects
  // after `ms`. Runs in the page, so the times are the page's own.
  const waitFor = (cond, arg, ms) =>
    page.evaluate(
      ([cond, arg, ms]) =>
        new Promise((resolve, reject) => {
          const v = document.getElementById("v");
          const test = new Function("v", "arg", "return " + cond);
          const t0 = performance.now();
          const timer = setInterval(() => {
            if (test(v, arg)) {
              clearInterval(timer);
              resolve((performance.now() - t0) / 1000);
            } else if (performance.now() - t0 > ms) {
              clearInterval(timer);
              const err = v.error ? " error " + v.error.code : "";
              reject(new Error(`t=${v.currentTime} readyState=${v.readyState} seeking=${v.seeking}${err}`));
            }
          }, 10);
        }),
      [cond, arg, ms],
    );
  const started = await page.evaluate((url) => {
    const v = document.getElementById("v");
    v.src = url;
    v.play().catch(() => {});
    return performance.now();
  }, args.url);
  await waitFor("v.currentTime > 0 && !v.paused", 0, 60000);
  say({ ev: "playing", secs: (await page.evaluate(() => performance.now())) / 1000 - started / 1000 });
  await waitFor("v.currentTime >= arg", playFirst, 60000);
  for (const at of targets) {
    say({ ev: "seek", at });
    // The clock starts in the page as currentTime is set: the element drops
    // its request and opens a new one at the target.
    const secs = await page.evaluate(
      ([at, ms]) =>
        new Promise((resolve, reject) => {
          const v = document.getElementById("v");
          const t0 = performance.now();
          v.currentTime = at;
          v.play().catch(() => {});
          const timer = setInterval(() => {
            if (!v.seeking && !v.paused && v.currentTime >= at + 0.5) {
              clearInterval(timer);
              resolve((performance.now() - t0) / 1000);
            } else if (performance.now() - t0 > ms) {
              clearInterval(timer);
              reject(new Error(`seek to ${at}: t=${v.currentTime} readyState=${v.readyState} seeking=${v.seeking}`));
            }
          }, 10);
        }),
      [at, budget],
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
