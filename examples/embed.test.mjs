// The embedding example against the built binary (path in VORNEX_BINARY).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, existsSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startVornex, VornexStartError } from './embed.mjs';

const binary = process.env.VORNEX_BINARY;

test('starts, answers, and stops when stdin closes', { timeout: 30000 }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'vornex-embed-'));
  const logs = [];
  try {
    const engine = await startVornex({ binary, dir: root, reserveMb: 0, onLog: (l) => logs.push(l) });
    assert.match(engine.base, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}$/);
    assert.ok(existsSync(join(root, 'p2p')));
    const res = await fetch(`${engine.base}/status?ih=${'ab'.repeat(20)}`);
    assert.equal(res.status, 200);
    assert.equal(await res.text(), '{"known":false}\n');
    assert.equal(await engine.stop(), 0);
    assert.ok(!existsSync(join(root, 'p2p')), 'the cache folder is removed');
    const token = engine.base.split('/').pop();
    assert.ok(!logs.some((l) => l.includes(token)), 'the log never shows the token');
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test('reports a start failure with its message and exit status', { timeout: 30000 }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'vornex-embed-'));
  const file = join(root, 'plain-file');
  writeFileSync(file, 'x');
  try {
    await assert.rejects(startVornex({ binary, dir: file }), (err) => {
      assert.ok(err instanceof VornexStartError);
      assert.equal(err.exitCode, 1);
      assert.match(err.message, /mkdir/);
      return true;
    });
    await assert.rejects(startVornex({ binary, dir: '' }), (err) => err.exitCode === 2);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
