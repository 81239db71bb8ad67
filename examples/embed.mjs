// The shortest parent: start vornex, print the URLs a page would use, pass
// its log on, and stop it on Ctrl-C. In an application the import is 'vornex'
// (the package in node/ of this repository).
//
//   node examples/embed.mjs /tmp/vornex-cache [INFOHASH]   (vornex on the PATH or in $VORNEX_BINARY)
import { start } from '../node/index.js';

const [dir = '/tmp/vornex-cache', ih = '0123456789abcdef0123456789abcdef01234567'] = process.argv.slice(2);
const engine = await start({ dir });
engine.on('log', (line) => console.error(line));
process.once('SIGINT', async () => console.log(`stopped: ${await engine.stop()}`));
console.log(`stream: ${engine.streamUrl(ih)}`);
console.log(`status: ${JSON.stringify(await engine.status(ih))}`);
