// The package against a real engine: $VORNEX_BINARY, else `vornex` on the
// PATH (the installed package's binary). Tests that start it run in a network
// namespace with loopback only (scripts/in-netns.sh), like every engine test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import diagnostics_channel from 'node:diagnostics_channel';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { start, streamUrl, statusUrl, probeUrl, hlsUrl, VornexError } from '../index.js';

const binary = process.env.VORNEX_BINARY || undefined;
const IH = '0123456789abcdef0123456789abcdef01234567';

function scratch(t) {
  const dir = mkdtempSync(join(tmpdir(), 'vornex-node-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A stand-in engine: a shell script with the given body.
function fakeEngine(dir, name, body) {
  const path = join(dir, name);
  writeFileSync(path, `#!/bin/sh\n${body}\n`);
  chmodSync(path, 0o755);
  return path;
}

// Gone, or a zombie nobody has reaped yet (its parent died too).
function processGone(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

// The local ports of this namespace's established TCP connections to the
// port on IPv4 loopback.
function clientPorts(port) {
  const ports = new Set();
  for (const line of readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const [, local, remote, state] = line.trim().split(/\s+/);
    if (state === '01' && Number.parseInt(remote.split(':')[1], 16) === port) {
      ports.add(Number.parseInt(local.split(':')[1], 16));
    }
  }
  return ports;
}

async function waitFor(pred, ms) {
  const deadline = Date.now() + ms;
  for (let i = 0; i < 10000 && Date.now() < deadline; i++) {
    if (pred()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return pred();
}

test('refuses bad options before spawning anything, naming the option', async () => {
  // Were anything spawned, this binary would fail with a VornexError instead.
  const nowhere = '/nonexistent/vornex';
  const cases = [
    [{}, TypeError, /option dir/],
    [{ dir: '' }, TypeError, /option dir/],
    [{ dir: 42 }, TypeError, /option dir/],
    [{ dir: '/tmp/x', keep: -1 }, RangeError, /option keep .* not -1/],
    [{ dir: '/tmp/x', keep: 1.5 }, RangeError, /option keep/],
    [{ dir: '/tmp/x', keep: '2' }, RangeError, /option keep .* not "2"/],
    [{ dir: '/tmp/x', conns: Number.NaN }, RangeError, /option conns/],
    [{ dir: '/tmp/x', conns: -5 }, RangeError, /option conns/],
    [{ dir: '/tmp/x', reserveMb: -1 }, RangeError, /option reserveMb/],
    [{ dir: '/tmp/x', reserveMb: 2 ** 43 }, RangeError, /option reserveMb/],
    [{ dir: '/tmp/x', reserveMb: 10n }, RangeError, /option reserveMb .* not 10n/],
    [{ dir: '/tmp/x', startTimeoutMs: 0 }, RangeError, /option startTimeoutMs/],
    [{ dir: '/tmp/x', stopGraceMs: Infinity }, RangeError, /option stopGraceMs/],
    [{ dir: '/tmp/x', reserve: 0 }, TypeError, /unknown option reserve/],
    [{ dir: '/tmp/x', binary: '' }, TypeError, /option binary/],
  ];
  for (const [opts, kind, message] of cases) {
    await assert.rejects(start({ binary: nowhere, ...opts }), (err) => {
      assert.ok(err instanceof kind, `${JSON.stringify(opts, (k, v) => (typeof v === 'bigint' ? `${v}n` : v))}: ${err}`);
      assert.match(err.message, message);
      return true;
    });
  }
  await assert.rejects(start(null), TypeError);
  // The largest reserve the engine takes passes the checks (and then fails to run).
  await assert.rejects(start({ binary: nowhere, dir: '/tmp/x', reserveMb: 2 ** 43 - 1, keep: 0, conns: 0 }), VornexError);
});

test('stream and status URLs encode the info hash, trackers and file index', () => {
  const base = 'http://127.0.0.1:8080/' + 'f'.repeat(32);
  const cases = [
    [[IH], `${base}/stream?ih=${IH}`],
    [[IH.toUpperCase()], `${base}/stream?ih=${IH.toUpperCase()}`],
    [[IH, { index: 0 }], `${base}/stream?ih=${IH}&idx=0`],
    [
      [IH, { trackers: ['udp://t.example:80/announce', 'http://t.example/a?x=1&y=2 z'], index: 3 }],
      `${base}/stream?ih=${IH}&tr=udp%3A%2F%2Ft.example%3A80%2Fannounce` +
        `&tr=http%3A%2F%2Ft.example%2Fa%3Fx%3D1%26y%3D2+z&idx=3`,
    ],
  ];
  for (const [args, want] of cases) assert.equal(streamUrl(base, ...args), want);
  // What the engine reads back is what was given.
  const u = new URL(streamUrl(base, IH, { trackers: ['http://a/?b=c&d', 'udp://e:1'], index: 7 }));
  assert.deepEqual(u.searchParams.getAll('tr'), ['http://a/?b=c&d', 'udp://e:1']);
  assert.equal(u.searchParams.get('idx'), '7');
  assert.equal(statusUrl(base, IH), `${base}/status?ih=${IH}`);

  for (const bad of ['', IH.slice(1), IH + '0', 'g'.repeat(40), null, 123]) {
    assert.throws(() => streamUrl(base, bad), /info hash/);
    assert.throws(() => statusUrl(base, bad), /info hash/);
  }
  assert.throws(() => streamUrl(base, IH, { index: -1 }), /option index/);
  assert.throws(() => streamUrl(base, IH, { index: 1.5 }), /option index/);
  assert.throws(() => streamUrl(base, IH, { trackers: 'udp://x:1' }), /trackers/);
});

test('probe and HLS URLs add caps and lang to the stream query', () => {
  const base = 'http://127.0.0.1:8080/' + 'f'.repeat(32);
  const trackers = ['udp://t.example:80/announce', 'http://t.example/a?x=1&y=2 z'];
  const query =
    `ih=${IH}&tr=udp%3A%2F%2Ft.example%3A80%2Fannounce&tr=http%3A%2F%2Ft.example%2Fa%3Fx%3D1%26y%3D2+z` +
    `&idx=3&caps=h264%2Ch264-10%2Caac&lang=eng`;
  const opts = { trackers, index: 3, caps: ['h264', 'h264-10', 'aac'], lang: 'eng' };
  assert.equal(hlsUrl(base, IH, opts), `${base}/hls/master.m3u8?${query}`);
  assert.equal(probeUrl(base, IH, opts), `${base}/probe?${query}`);
  assert.equal(hlsUrl(base, IH, { ...opts, caps: 'h264,h264-10,aac' }), `${base}/hls/master.m3u8?${query}`);
  // Empty means the engine's default, as absent does.
  for (const empty of [{}, { caps: [] }, { caps: '' }, { lang: '' }]) {
    assert.equal(hlsUrl(base, IH, empty), `${base}/hls/master.m3u8?ih=${IH}`);
  }
  const u = new URL(hlsUrl(base, IH, { caps: ['hevc', 'opus'], index: 0 }));
  assert.equal(u.searchParams.get('caps'), 'hevc,opus');
  assert.equal(u.searchParams.get('idx'), '0');

  // A name the engine would pass over is refused, so a client is never handed
  // the default set by a typo.
  assert.throws(() => hlsUrl(base, IH, { caps: ['H264'] }), RangeError);
  assert.throws(() => hlsUrl(base, IH, { caps: 'h264, aac' }), /caps .* not " aac"/);
  assert.throws(() => hlsUrl(base, IH, { caps: 'h264,' }), /caps .* not ""/);
  assert.throws(() => probeUrl(base, IH, { caps: 264 }), TypeError);
  assert.throws(() => probeUrl(base, IH, { caps: [264] }), TypeError);
  assert.throws(() => probeUrl(base, IH, { lang: 7 }), /lang/);
  assert.throws(() => hlsUrl(base, IH.slice(1)), /info hash/);
  assert.throws(() => hlsUrl(base, IH, { index: -1 }), /option index/);
});

test('probe ends its request on a timeout or an abort', { timeout: 60000 }, async (t) => {
  const engine = await start({ binary, dir: scratch(t), reserveMb: 0 });
  t.after(() => engine.stop());
  const port = Number(new URL(engine.base).port);
  assert.equal(engine.hlsUrl(IH, { caps: 'vp9' }), `${engine.base}/hls/master.m3u8?ih=${IH}&caps=vp9`);
  assert.equal(engine.probeUrl(IH, { lang: 'jpn' }), `${engine.base}/probe?ih=${IH}&lang=jpn`);

  await assert.rejects(engine.probe('nope'), TypeError);
  await assert.rejects(engine.probe(IH, { timeoutMs: 0 }), /option timeoutMs/);
  // Nobody has this torrent: the engine waits for metadata far longer than
  // these requests last. Each must close its own connection when it ends;
  // fetch tells which one it sent the request on.
  const sent = [];
  const onSend = ({ socket }) => sent.push({ local: socket.localPort, open: clientPorts(port).has(socket.localPort) });
  diagnostics_channel.subscribe('undici:client:sendHeaders', onSend);
  t.after(() => diagnostics_channel.unsubscribe('undici:client:sendHeaders', onSend));
  const ended = async (what, call, check) => {
    sent.length = 0;
    const t0 = Date.now();
    await assert.rejects(call(), check);
    assert.ok(Date.now() - t0 < 5000, `${what}: took ${Date.now() - t0} ms`);
    assert.equal(sent.length, 1, `${what}: requests sent: ${JSON.stringify(sent)}`);
    const [{ local, open }] = sent;
    assert.ok(open, `${what}: the request's connection was not seen`);
    assert.ok(await waitFor(() => !clientPorts(port).has(local), 2000), `${what}: the request's connection is still open`);
  };
  await ended('timeout', () => engine.probe(IH, { timeoutMs: 1000 }), (err) => {
    assert.ok(err instanceof VornexError, String(err));
    assert.match(err.message, /probe did not answer within 1000 ms/);
    assert.equal(err.status, null);
    return true;
  });
  const ac = new AbortController();
  await ended('abort', () => {
    setTimeout(() => ac.abort(), 1000);
    return engine.probe(IH, { signal: ac.signal, timeoutMs: 30000 });
  }, { name: 'AbortError' });
  await assert.rejects(engine.probe(IH, { signal: ac.signal }), { name: 'AbortError' });

  // The requests reached the engine, which added the torrent for them.
  assert.deepEqual(await engine.status(IH), { known: true, info: false, peers: 0, seeds: 0, read: 0 });
});

test('probe and HLS refusals carry the status and the engine reason', { timeout: 60000 }, async (t) => {
  // More reserve than any disk has: the space watcher finds the device full.
  const engine = await start({ binary, dir: scratch(t), reserveMb: 2 ** 40 });
  t.after(() => engine.stop());
  const logs = [];
  engine.on('log', (l) => logs.push(l));
  assert.ok(await waitFor(() => logs.some((l) => l.includes('storage nearly full')), 20000), logs.join('\n'));

  await assert.rejects(engine.probe(IH, { caps: ['h264', 'aac'], lang: 'eng', timeoutMs: 10000 }), (err) => {
    assert.ok(err instanceof VornexError, String(err));
    assert.equal(err.status, 507);
    assert.equal(err.reason, 'this device is almost out of storage');
    assert.equal(err.message, 'vornex: probe answered 507: this device is almost out of storage');
    assert.equal(err.retryAfter, null);
    return true;
  });
  const res = await fetch(engine.hlsUrl(IH, { caps: ['hevc'] }), { signal: AbortSignal.timeout(10000) });
  assert.equal(res.status, 507);
  assert.equal((await res.text()).trim(), 'this device is almost out of storage');
});

test('starts, reads status, forwards the log and stops when stdin closes', { timeout: 60000 }, async (t) => {
  const root = scratch(t);
  const engine = await start({ binary, dir: root, reserveMb: 0, keep: 2, conns: 20 });
  const logs = [];
  engine.on('log', (l) => logs.push(l));
  let exitEvent;
  engine.on('exit', (r) => (exitEvent = r));
  assert.match(engine.base, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}$/);
  assert.ok(existsSync(join(root, 'p2p')));
  assert.deepEqual(await engine.status(IH), { known: false });
  assert.equal((await fetch(engine.statusUrl(IH))).status, 200);
  // A refusal of the engine's own comes back as an error carrying its reply.
  const bad = new URL(engine.statusUrl(IH));
  bad.searchParams.set('ih', 'nope');
  assert.equal((await fetch(bad)).status, 400);

  assert.equal(await engine.stop(), 0);
  assert.equal(await engine.stop(), 0, 'a second stop resolves the same');
  assert.equal(exitEvent, 0);
  assert.ok(!existsSync(join(root, 'p2p')), 'the cache folder is removed');
  assert.ok(logs.some((l) => l.includes('p2p: ')), `log lines: ${JSON.stringify(logs)}`);
  const token = engine.base.split('/').pop();
  assert.ok(!logs.some((l) => l.includes(token)), 'the log never shows the token');
});

test('a start failure rejects with the engine message and exit status', { timeout: 60000 }, async (t) => {
  const root = scratch(t);
  const file = join(root, 'plain-file');
  writeFileSync(file, 'x');
  await assert.rejects(start({ binary, dir: file }), (err) => {
    assert.ok(err instanceof VornexError);
    assert.equal(err.exitCode, 1);
    assert.match(err.message, /mkdir/);
    return true;
  });

  const cases = [
    // Exits without a line (as on a command-line error).
    ['quiet', 'echo "usage: ..." >&2; exit 2', { exitCode: 2 }, /exited \(2\) before it started/],
    // Dies of a signal before its line.
    ['killed', 'kill -9 $$', { signal: 'SIGKILL' }, /before it started/],
    // Prints something that is no base URL.
    ['chatty', 'echo hello; exec sleep 30', { exitCode: null }, /other than its base URL/],
    // Prints nothing in time.
    ['slow', 'exec sleep 30', { exitCode: null }, /within 300 ms/],
  ];
  for (const [name, body, fields, message] of cases) {
    const fake = fakeEngine(root, name, body);
    await assert.rejects(start({ binary: fake, dir: root, startTimeoutMs: 300 }), (err) => {
      assert.ok(err instanceof VornexError, `${name}: ${err}`);
      for (const [k, v] of Object.entries(fields)) assert.equal(err[k], v, `${name}: ${k}`);
      assert.match(err.message, message);
      return true;
    });
  }
  await assert.rejects(start({ binary: join(root, 'missing'), dir: root }), /cannot run/);
});

test('stop kills an engine that does not exit after the grace period', { timeout: 30000 }, async (t) => {
  const root = scratch(t);
  // Prints a base URL, then ignores its closed stdin.
  const fake = fakeEngine(root, 'stubborn', `echo http://127.0.0.1:9/${'0'.repeat(32)}\nexec sleep 30`);
  const engine = await start({ binary: fake, dir: root, stopGraceMs: 200 });
  const t0 = Date.now();
  assert.equal(await engine.stop(), 'SIGKILL');
  assert.ok(Date.now() - t0 < 10000);
  assert.ok(processGone(engine.pid));
});

test('an engine whose parent dies stops and removes its cache folder', { timeout: 90000 }, async (t) => {
  const root = scratch(t);
  // A parent that starts the engine, says its pid and dies at once (SIGKILL:
  // no exit handlers run, only the kernel closes its end of the pipe).
  const parent = join(root, 'parent.mjs');
  writeFileSync(
    parent,
    `import { start } from ${JSON.stringify(new URL('../index.js', import.meta.url).href)};\n` +
      `const e = await start({ binary: ${JSON.stringify(binary)}, dir: ${JSON.stringify(root)}, reserveMb: 0 });\n` +
      `console.log(e.pid);\n` +
      `process.kill(process.pid, 'SIGKILL');\n`,
  );
  const child = spawn(process.execPath, [parent], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve));
  const pid = Number(line);
  assert.ok(pid > 0, `parent said ${line}`);
  await new Promise((resolve) => (child.exitCode !== null || child.signalCode !== null ? resolve() : child.on('exit', resolve)));
  assert.ok(await waitFor(() => processGone(pid), 60000), `engine ${pid} still runs after its parent died`);
  assert.ok(await waitFor(() => !existsSync(join(root, 'p2p')), 5000), 'the cache folder is removed');
});
