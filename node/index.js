// The parent's side of vornex: start the engine as a child process, learn its
// base URL from the one line it prints, build the URLs a page plays and polls,
// pass its log on, and stop it. No dependencies beyond Node.js itself.
//
//   import { start } from 'vornex';
//   const engine = await start({ dir: '/var/cache/my-app' });
//   video.src = engine.streamUrl(infoHash, { trackers });
//   const s = await engine.status(infoHash);   // { known, info, peers, seeds, read }
//   const { plan } = await engine.probe(infoHash, { trackers, caps: ['h264', 'aac'] });
//   if (plan.mode === 'direct') video.src = plan.url;         // the stream route as it is
//   else if (plan.mode === 'hls') hls.loadSource(plan.url);   // the HLS master playlist
//   await engine.stop();                        // closes stdin; SIGKILL after a grace period
import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { createInterface } from 'node:readline';

// The largest -reserve-mb whose byte count fits the engine's 64-bit signed size.
const MAX_RESERVE_MB = 2 ** 43 - 1;
const OPTIONS = new Set(['binary', 'dir', 'keep', 'reserveMb', 'conns', 'startTimeoutMs', 'stopGraceMs']);
// The codec families the engine reads from caps. It passes over any other name,
// and a list of unknown names only would leave a client with the default set,
// which may hold codecs it cannot play: a wrong name is refused here instead.
const CAPS = new Set(['h264', 'h264-10', 'hevc', 'av1', 'vp9', 'aac', 'mp3', 'opus', 'flac']);

export class VornexError extends Error {
  constructor(message, { exitCode = null, signal = null, status = null, reason = null, retryAfter = null } = {}) {
    super(message);
    this.name = 'VornexError';
    // The engine's exit status: 1 when it could not start, 2 for a command-line
    // error; null when it did not exit by itself (killed, or never ran).
    this.exitCode = exitCode;
    this.signal = signal;
    // A refused request: the HTTP status, the engine's own words, and on a 503
    // the seconds after which the same request may succeed.
    this.status = status;
    this.reason = reason;
    this.retryAfter = retryAfter;
  }
}

function checkInteger(name, value, min, max) {
  if (value === undefined) return;
  if (typeof value !== 'number' || !Number.isInteger(value) || value < min || value > max) {
    throw new RangeError(`vornex: option ${name} must be an integer from ${min} to ${max}, not ${describe(value)}`);
  }
}

function describe(value) {
  if (typeof value === 'string') return JSON.stringify(value);
  if (typeof value === 'bigint') return `${value}n`;
  return String(value);
}

// Every check runs before anything is spawned, so a bad option never reaches
// the engine as a command line it would refuse or read differently.
function checkOptions(opts) {
  if (opts === null || typeof opts !== 'object') throw new TypeError('vornex: options must be an object');
  for (const key of Object.keys(opts)) {
    if (!OPTIONS.has(key)) throw new TypeError(`vornex: unknown option ${key}`);
  }
  if (typeof opts.dir !== 'string' || opts.dir === '') {
    throw new TypeError(`vornex: option dir must name the cache folder, not ${describe(opts.dir)}`);
  }
  if (opts.dir.includes('\0')) throw new TypeError('vornex: option dir must not contain a NUL byte');
  if (opts.binary !== undefined && (typeof opts.binary !== 'string' || opts.binary === '')) {
    throw new TypeError(`vornex: option binary must be a path, not ${describe(opts.binary)}`);
  }
  // 0 leaves the choice to the engine (keep: 2, conns: its client's default,
  // reserveMb: no reserve); negative numbers mean the same to it, so they are
  // refused here as the mistakes they most likely are.
  checkInteger('keep', opts.keep, 0, Number.MAX_SAFE_INTEGER);
  checkInteger('conns', opts.conns, 0, Number.MAX_SAFE_INTEGER);
  checkInteger('reserveMb', opts.reserveMb, 0, MAX_RESERVE_MB);
  checkInteger('startTimeoutMs', opts.startTimeoutMs, 1, 2 ** 31 - 1);
  checkInteger('stopGraceMs', opts.stopGraceMs, 0, 2 ** 31 - 1);
}

function checkInfoHash(ih) {
  if (typeof ih !== 'string' || !/^[0-9a-fA-F]{40}$/.test(ih)) {
    throw new TypeError(`vornex: an info hash is 40 hexadecimal digits, not ${describe(ih)}`);
  }
}

function streamQuery(ih, { trackers = [], index } = {}) {
  checkInfoHash(ih);
  if (!Array.isArray(trackers) || trackers.some((t) => typeof t !== 'string')) {
    throw new TypeError('vornex: trackers must be an array of strings');
  }
  checkInteger('index', index, 0, Number.MAX_SAFE_INTEGER);
  const q = new URLSearchParams({ ih });
  for (const tr of trackers) q.append('tr', tr);
  if (index !== undefined) q.append('idx', String(index));
  return q;
}

// An empty caps or lang is left out: the engine reads it as absent anyway.
function mediaQuery(ih, opts = {}) {
  const q = streamQuery(ih, opts);
  const { caps, lang } = opts;
  if (caps !== undefined) {
    const list = typeof caps === 'string' ? (caps === '' ? [] : caps.split(',')) : caps;
    if (!Array.isArray(list) || list.some((c) => typeof c !== 'string')) {
      throw new TypeError('vornex: caps must be an array of codec families or a comma-separated string');
    }
    for (const c of list) {
      if (!CAPS.has(c)) throw new RangeError(`vornex: caps names codec families (${[...CAPS].join(', ')}), not ${describe(c)}`);
    }
    if (list.length > 0) q.append('caps', list.join(','));
  }
  if (lang !== undefined && typeof lang !== 'string') throw new TypeError(`vornex: lang must be a language code, not ${describe(lang)}`);
  if (lang) q.append('lang', lang);
  return q;
}

/** BASE/stream?ih=...&tr=...&idx=... with every value percent-encoded. */
export function streamUrl(base, ih, opts) {
  return `${base}/stream?${streamQuery(ih, opts)}`;
}

/** BASE/status?ih=... */
export function statusUrl(base, ih) {
  checkInfoHash(ih);
  return `${base}/status?${new URLSearchParams({ ih })}`;
}

/** BASE/probe?ih=...&tr=...&idx=...&caps=...&lang=... */
export function probeUrl(base, ih, opts) {
  return `${base}/probe?${mediaQuery(ih, opts)}`;
}

/** BASE/hls/master.m3u8?ih=...&tr=...&idx=...&caps=...&lang=... */
export function hlsUrl(base, ih, opts) {
  return `${base}/hls/master.m3u8?${mediaQuery(ih, opts)}`;
}

// A GET whose reply must be 200. Both the caller's signal and the timeout end
// the request itself: the engine sees the connection close and drops the work
// it held for it (a metadata wait, a worker process).
async function get(url, what, { signal, timeoutMs } = {}) {
  checkInteger('timeoutMs', timeoutMs, 1, 2 ** 31 - 1);
  signal?.throwIfAborted();
  const ac = new AbortController();
  const onAbort = () => ac.abort(signal.reason);
  signal?.addEventListener('abort', onAbort, { once: true });
  const late = () => ac.abort(new VornexError(`vornex: ${what} did not answer within ${timeoutMs} ms`));
  const timer = timeoutMs === undefined ? null : setTimeout(late, timeoutMs);
  try {
    const res = await fetch(url, { signal: ac.signal });
    const text = await res.text();
    if (res.status !== 200) {
      const reason = text.trim();
      const after = res.headers.get('retry-after');
      const retryAfter = after !== null && /^\d+$/.test(after) ? Number(after) : null;
      throw new VornexError(`vornex: ${what} answered ${res.status}: ${reason}`, { status: res.status, reason, retryAfter });
    }
    return text;
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', onAbort);
  }
}

export class Vornex extends EventEmitter {
  #child;
  #graceMs;
  #exited;

  constructor(child, base, exited, graceMs) {
    super();
    this.#child = child;
    this.#graceMs = graceMs;
    this.#exited = exited;
    /** http://127.0.0.1:PORT/TOKEN; the token is the engine's only lock. */
    this.base = base;
    this.pid = child.pid;
  }

  /** Resolves with the exit code, or the signal's name, once the engine has exited. */
  get exited() {
    return this.#exited;
  }

  streamUrl(ih, opts) {
    return streamUrl(this.base, ih, opts);
  }

  statusUrl(ih) {
    return statusUrl(this.base, ih);
  }

  probeUrl(ih, opts) {
    return probeUrl(this.base, ih, opts);
  }

  hlsUrl(ih, opts) {
    return hlsUrl(this.base, ih, opts);
  }

  /** The status route's JSON: { known: false } or { known, info, peers, seeds, read }. */
  async status(ih, opts) {
    return JSON.parse(await get(this.statusUrl(ih), 'status', opts));
  }

  /**
   * The probe route's JSON: the file's container, duration and tracks, and
   * how it plays in a client with these caps. Without timeoutMs the engine's
   * own limits bound the wait (no metadata in time: a 504 after 75 s).
   */
  async probe(ih, { signal, timeoutMs, ...opts } = {}) {
    return JSON.parse(await get(this.probeUrl(ih, opts), 'probe', { signal, timeoutMs }));
  }

  /**
   * The orderly stop: closing stdin makes the engine close its connections,
   * shut its client down and remove its cache folder. One that has not exited
   * after the grace period is killed. Resolves like `exited`.
   */
  stop() {
    const child = this.#child;
    if (child.exitCode === null && child.signalCode === null) {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), this.#graceMs);
      this.#exited.then(() => clearTimeout(timer));
    }
    return this.#exited;
  }
}

/**
 * Starts the engine and resolves once it is serving. Rejects with a
 * TypeError or RangeError naming the option before spawning anything, or
 * with a VornexError carrying the exit status when the engine does not start.
 */
export function start(opts) {
  try {
    checkOptions(opts);
  } catch (err) {
    return Promise.reject(err);
  }
  const binary = opts.binary ?? process.env.VORNEX_BINARY ?? 'vornex';
  const args = ['-dir', opts.dir];
  if (opts.keep !== undefined) args.push('-keep', String(opts.keep));
  if (opts.reserveMb !== undefined) args.push('-reserve-mb', String(opts.reserveMb));
  if (opts.conns !== undefined) args.push('-conns', String(opts.conns));
  const startTimeoutMs = opts.startTimeoutMs ?? 30000;
  const stopGraceMs = opts.stopGraceMs ?? 20000;

  // stdin stays a pipe of ours: closing it is the stop signal, and when this
  // process dies the pipe closes with it, so the engine never outlives it.
  const child = spawn(binary, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve(code ?? signal));
    child.on('error', () => resolve(null));
  });
  // A write to a stdin the engine has already closed must not crash the parent.
  child.stdin.on('error', () => {});

  return new Promise((resolve, reject) => {
    let engine = null;
    let settled = false;
    const fail = (err) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      reject(err);
    };
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      fail(new VornexError(`vornex did not print its base URL within ${startTimeoutMs} ms`));
    }, startTimeoutMs);

    // The log (stderr) never carries the token. Lines that come before the
    // engine object exists are kept and handed on with it.
    const early = [];
    createInterface({ input: child.stderr }).on('line', (line) => {
      if (engine) engine.emit('log', line);
      else if (early.length < 1000) early.push(line);
    });

    const out = createInterface({ input: child.stdout });
    let sawLine = false;
    out.once('line', async (line) => {
      sawLine = true;
      if (settled) return;
      if (line.startsWith('error: ')) {
        const code = await exited;
        return fail(new VornexError(`vornex: ${line.slice('error: '.length)}`, statusOf(code)));
      }
      if (!/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}$/.test(line)) {
        child.kill('SIGKILL');
        return fail(new VornexError('vornex printed something other than its base URL'));
      }
      settled = true;
      clearTimeout(timer);
      engine = new Vornex(child, line, exited, stopGraceMs);
      exited.then((code) => engine.emit('exit', code));
      resolve(engine);
      // Listeners attached right after the await see the early lines too.
      queueMicrotask(() => early.splice(0).forEach((l) => engine.emit('log', l)));
    });
    // No line at all (a usage error, a crash): the exit status instead, once
    // standard output has been read to its end.
    out.once('close', async () => {
      const code = await exited;
      if (!sawLine) fail(new VornexError(`vornex exited (${code}) before it started`, statusOf(code)));
    });
    child.on('error', (err) => fail(new VornexError(`vornex: cannot run ${binary}: ${err.message}`)));
  });
}

function statusOf(code) {
  return typeof code === 'number' ? { exitCode: code } : { signal: code };
}
