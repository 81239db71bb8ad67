// Embedding vornex from a Node.js parent (the side a media web application
// runs on): start the engine, learn its base URL from its one line on standard
// output, and stop it by closing its standard input.
//
//   import { startVornex } from './embed.mjs';
//   const engine = await startVornex({ binary: '/path/to/vornex', dir: '/var/cache/app' });
//   console.log(engine.base);             // http://127.0.0.1:PORT/TOKEN
//   const url = `${engine.base}/stream?ih=${infoHash}`;
//   ...
//   await engine.stop();                  // closes stdin; resolves with the exit status
//
// Run directly: node embed.mjs /path/to/vornex /tmp/cache   (Ctrl-C stops it)
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export class VornexStartError extends Error {
  constructor(message, exitCode) {
    super(message);
    this.name = 'VornexStartError';
    this.exitCode = exitCode;
  }
}

export function startVornex({ binary, dir, keep, reserveMb, conns, onLog, startTimeoutMs = 30000 }) {
  const args = ['-dir', dir];
  if (keep !== undefined) args.push('-keep', String(keep));
  if (reserveMb !== undefined) args.push('-reserve-mb', String(reserveMb));
  if (conns !== undefined) args.push('-conns', String(conns));

  // stdin stays a pipe we own: closing it is how the engine is told to stop,
  // and if this parent dies the pipe closes and the engine stops by itself.
  const child = spawn(binary, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));

  // The engine's log (stderr) never carries the token; pass it on or drop it.
  const log = createInterface({ input: child.stderr });
  log.on('line', (line) => (onLog ? onLog(line) : undefined));

  return new Promise((resolve, reject) => {
    const out = createInterface({ input: child.stdout });
    let settled = false;
    const fail = (err) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      reject(err);
    };
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      fail(new VornexStartError('vornex did not print its base URL in time', null));
    }, startTimeoutMs);

    let sawLine = false;
    out.once('line', async (line) => {
      sawLine = true;
      if (settled) return;
      if (line.startsWith('error: ')) {
        // Exit status 1: the engine could not start; 2: bad command line.
        const code = await exited;
        return fail(new VornexStartError(line.slice('error: '.length), code));
      }
      settled = true;
      clearTimeout(timer);
      resolve({
        base: line,
        pid: child.pid,
        exited,
        // Closing stdin is the orderly stop: connections closed, cache removed.
        stop() {
          child.stdin.end();
          return exited;
        },
      });
    });
    // No line at all (usage error, crash): report the exit status instead,
    // once standard output has been read to its end.
    out.once('close', async () => {
      const code = await exited;
      if (!sawLine) fail(new VornexStartError(`vornex exited with status ${code} before starting`, code));
    });
    child.on('error', (err) => fail(err));
  });
}

// Command-line use: node embed.mjs BINARY DIR
if (import.meta.url === `file://${process.argv[1]}`) {
  const [binary, dir] = process.argv.slice(2);
  if (!binary || !dir) {
    console.error('usage: node embed.mjs /path/to/vornex CACHE_DIR');
    process.exit(2);
  }
  try {
    const engine = await startVornex({ binary, dir, onLog: (l) => console.error(l) });
    console.log(`engine ready: ${engine.base}`);
    process.on('SIGINT', async () => {
      const code = await engine.stop();
      console.log(`engine stopped with status ${code}`);
      process.exit(0);
    });
  } catch (err) {
    console.error(`could not start vornex: ${err.message} (exit status ${err.exitCode})`);
    process.exit(1);
  }
}
