// index.d.ts, compiled strictly with a program that uses it as a parent
// would. The package depends on neither TypeScript nor @types/node, so this
// runs only where both resolve from here (a node_modules above, or NODE_PATH).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const found = (id) => {
  try {
    return require.resolve(id);
  } catch {
    return null;
  }
};
const tsPackage = found('typescript/package.json');
const nodeTypes = found('@types/node/package.json');
const index = fileURLToPath(new URL('../index.js', import.meta.url));

// Every line marked @ts-expect-error must fail to compile, so the types are
// checked for what they refuse as well as for what they take.
const program = `
import { start, hlsUrl, probeUrl, VornexError } from ${JSON.stringify(index)};
import type { Cap, Probe, ProbeTrack, TrackPlan } from ${JSON.stringify(index)};

const ih = '0123456789abcdef0123456789abcdef01234567';
const engine = await start({ dir: '/tmp/x' });
const caps: readonly Cap[] = ['h264', 'aac'];
const urls: string[] = [
  engine.hlsUrl(ih, { trackers: ['udp://t:1'], index: 0, caps, lang: 'eng' }),
  engine.probeUrl(ih, { caps: 'h264,aac' }),
  hlsUrl(engine.base, ih),
  probeUrl(engine.base, ih, { caps: [] }),
];
const p: Probe = await engine.probe(ih, { caps, lang: 'eng', timeoutMs: 1000, signal: AbortSignal.timeout(2000) });
const seconds: number = p.duration;
const container: string = p.container;
const indexed: boolean = p.keyframeIndex;
for (const t of p.tracks) {
  const plan: TrackPlan = t.plan;
  const common: [number, string, string, string, string, boolean, boolean, string] =
    [t.index, t.codec, t.profile, t.language, t.title, t.default, t.forced, t.codecs];
  if (t.kind === 'video') {
    const size: number = t.width * t.height * t.bitDepth;
  } else if (t.kind === 'audio') {
    const layout: number = t.channels * t.sampleRate;
  } else if (t.kind === 'subtitle') {
    const vtt: string | undefined = t.vtt;
    const later: unknown = t['later'];
  }
}
const audio: number = p.plan.audio;
const maybeUrl: string | undefined = p.plan.url;
if (p.plan.mode === 'refuse') {
  const why: string = p.plan.reason;
} else {
  const play: string = p.plan.url;
}
try {
  await engine.status(ih, { timeoutMs: 500 });
} catch (err) {
  if (err instanceof VornexError) {
    const fields: [number | null, string | null, number | null, number | null] =
      [err.status, err.reason, err.retryAfter, err.exitCode];
  }
}

// @ts-expect-error not a codec family the engine reads
engine.hlsUrl(ih, { caps: ['h265'] });
// @ts-expect-error a refusal has no URL to play
const nothing: string = p.plan.url;
// @ts-expect-error only video tracks have a size
const noSize = (t: ProbeTrack) => t.width;
// @ts-expect-error plan modes are direct, hls and refuse
const mode: Probe['plan']['mode'] = 'remux';
await engine.stop();
`;

test('index.d.ts compiles with a program that uses it', { timeout: 120000 }, (t) => {
  if (!tsPackage || !nodeTypes) {
    t.skip('TypeScript or @types/node does not resolve from node/test (NODE_PATH)');
    return;
  }
  const dir = mkdtempSync(join(tmpdir(), 'vornex-types-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  writeFileSync(join(dir, 'use.mts'), program);
  const compilerOptions = {
    strict: true,
    noEmit: true,
    module: 'nodenext',
    moduleResolution: 'nodenext',
    target: 'es2022',
    types: ['node'],
    typeRoots: [dirname(dirname(nodeTypes))],
  };
  writeFileSync(join(dir, 'tsconfig.json'), JSON.stringify({ compilerOptions, files: ['use.mts'] }));
  const bin = JSON.parse(readFileSync(tsPackage, 'utf8')).bin.tsc;
  const tsc = spawnSync(process.execPath, [join(dirname(tsPackage), bin), '-p', dir], {
    encoding: 'utf8',
    timeout: 100000,
  });
  assert.equal(tsc.status, 0, `tsc:\n${tsc.stdout}${tsc.stderr}${tsc.error ?? ''}`);
});
