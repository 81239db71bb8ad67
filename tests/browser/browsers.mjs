// Launching Debian's chromium (playwright-core) and firefox-esr (puppeteer-core
// over WebDriver BiDi) the same way for every driver script, neither
// downloading a browser, and the little both drivers share so the steps of a
// script read the same for each.
//   const b = await launch("chromium" | "firefox", { profile, left, mapHost })
// left(cap): the milliseconds a step may take; mapHost: a host name resolved
// to loopback inside the browser, so no name lookup ever leaves it.
function wrapPage(p, kind) {
  return {
    goto: (url, timeout) => p.goto(url, { timeout }),
    wait: (fn, arg, timeout) =>
      kind === "playwright"
        ? p.waitForFunction(fn, arg, { timeout, polling: 100 })
        : p.waitForFunction(fn, { timeout, polling: 100 }, arg),
    evaluate: (fn, arg) => p.evaluate(fn, arg),
    screenshot: (opts) => p.screenshot(opts),
    onConsole: (cb) => p.on("console", (m) => cb(m.type() + ": " + m.text())),
  };
}

async function launchChromium(profile, left, refusedHost) {
  const { chromium } = await import("playwright-core");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    timeout: left(60000),
    viewport: { width: 800, height: 560 },
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--autoplay-policy=no-user-gesture-required",
      `--host-resolver-rules=MAP ${refusedHost} 127.0.0.1`,
    ],
  });
  return {
    version: context.browser()?.version() ?? "",
    first: wrapPage(context.pages()[0] ?? (await context.newPage()), "playwright"),
    newPage: async () => wrapPage(await context.newPage(), "playwright"),
    close: () => context.close(),
  };
}

async function launchFirefox(profile, left, refusedHost) {
  const { default: puppeteer } = await import("puppeteer-core");
  const b = await puppeteer.launch({
    browser: "firefox",
    executablePath: process.env.FIREFOX || "/usr/bin/firefox-esr",
    headless: true,
    userDataDir: profile,
    timeout: left(60000),
    protocolTimeout: left(60000),
    defaultViewport: { width: 800, height: 560 },
    extraPrefsFirefox: {
      // Muted video may start by itself, as in chromium with its flag.
      "media.autoplay.default": 0,
      "media.autoplay.blocking_policy": 0,
      "media.autoplay.block-webaudio": false,
      // The refused origin's host resolves to loopback without a lookup.
      "network.dns.localDomains": refusedHost,
      "network.proxy.type": 0,
      "network.captive-portal-service.enabled": false,
      "network.connectivity-service.enabled": false,
      "browser.safebrowsing.update.enabled": false,
      "app.update.enabled": false,
      // Without a sound card an AudioContext would never run; cubeb's mock
      // device lets pages analyse decoded sound all the same.
      "media.cubeb.force_mock_context": true,
    },
  });
  const pages = await b.pages();
  return {
    version: await b.version(),
    first: wrapPage(pages[0] ?? (await b.newPage()), "puppeteer"),
    newPage: async () => wrapPage(await b.newPage(), "puppeteer"),
    close: () => b.close(),
  };
}

export async function launch(which, { profile, left, mapHost = "localhost.test" }) {
  if (which !== "chromium" && which !== "firefox") throw new Error("unknown browser " + which);
  return (which === "firefox" ? launchFirefox : launchChromium)(profile, left, mapHost);
}

// A driver's --name=value arguments.
export function parseArgs(argv = process.argv.slice(2)) {
  return Object.fromEntries(
    argv.map((a) => {
      const m = /^--([^=]+)=(.*)$/s.exec(a);
      if (!m) throw new Error("bad argument " + a);
      return [m[1], m[2]];
    }),
  );
}

// Runs a driver's main, then its cleanup whatever happened, prints `out` (ok,
// the step reached, the first line of an error) as the one JSON line the
// tests read, and exits: 1 when anything failed.
export async function finishDriver(out, started, main, cleanup) {
  try {
    await main();
  } catch (e) {
    out.error = out.error || String(e && e.message ? e.message.split("\n")[0] : e);
  } finally {
    try {
      await cleanup();
    } catch {}
  }
  if (out.error) out.ok = false;
  out.totalMs = Date.now() - started;
  console.log(JSON.stringify(out));
  process.exit(out.ok ? 0 : 1);
}
