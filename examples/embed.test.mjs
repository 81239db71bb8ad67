// The example runs as written: it prints the stream URL and the status, and
// Ctrl-C stops the engine with status 0.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

test('the embedding example starts, prints its URLs and stops on SIGINT', { timeout: 60000 }, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'vornex-embed-'));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  const script = new URL('./embed.mjs', import.meta.url).pathname;
  const child = spawn(process.execPath, [script, root], { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const stream = (await lines.next()).value;
  assert.match(stream, /^stream: http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/stream\?ih=[0-9a-f]{40}$/);
  assert.equal((await lines.next()).value, 'status: {"known":false}');
  child.kill('SIGINT');
  assert.equal((await lines.next()).value, 'stopped: 0');
  assert.equal(await exited, 0);
});
