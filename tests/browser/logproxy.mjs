// A pass-through TCP proxy in front of the engine that writes down what a
// player asked and what it took of each reply, so a test can say which
// requests a real client made from the engine's side. Every client connection
// gets one engine connection of its own and the bytes go through untouched;
// when either side closes, so does the other, so the engine sees the client's
// hang-ups as they happen.
//
//   node logproxy.mjs --target-port=P --log=FILE
//
// Prints its own port on the first line of standard output, then runs until
// its standard input closes (so it never outlives the test that started it).
// FILE gets one JSON object per request, written when its reply ends or its
// connection closes:
//   {"conn":3,"method":"GET","route":"stream","range":"bytes=0-","status":206,
//    "length":1048576,"got":65536,"complete":false,"ms":812}
// "got" counts body bytes sent on to the client; "route" is the path after
// the token, so the log never holds the token.
import { createServer, connect } from "node:net";
import { appendFileSync, writeFileSync } from "node:fs";

const args = Object.fromEntries(
  process.argv.slice(2).map((a) => {
    const m = /^--([^=]+)=(.*)$/s.exec(a);
    if (!m) throw new Error("bad argument " + a);
    return [m[1], m[2]];
  }),
);
const targetPort = Number(args["target-port"]);
const logFile = args.log;
if (!targetPort || !logFile) {
  console.error("usage: node logproxy.mjs --target-port=P --log=FILE");
  process.exit(2);
}
writeFileSync(logFile, "");

const HEAD_LIMIT = 64 << 10;
let nextConn = 0;

function parseHead(text) {
  const lines = text.split("\r\n");
  const headers = {};
  for (const l of lines.slice(1)) {
    const i = l.indexOf(":");
    if (i > 0) headers[l.slice(0, i).trim().toLowerCase()] = l.slice(i + 1).trim();
  }
  return { first: lines[0], headers };
}

function routeOf(target) {
  // /TOKEN/stream?ih=... -> stream?ih=...; the token stays out of the log.
  const m = /^\/[^/?]*\/?(.*)$/.exec(target);
  return m ? m[1] : target;
}

const server = createServer({ allowHalfOpen: false }, (client) => {
  const conn = ++nextConn;
  const upstream = connect({ host: "127.0.0.1", port: targetPort, allowHalfOpen: false });
  const pending = []; // requests sent on, oldest first, awaiting or receiving their reply
  let reqBuf = "";
  let resBuf = Buffer.alloc(0);
  let current = null; // the request whose reply body is going through
  let bodyLeft = 0;

  const write = (r) => {
    if (r.written) return;
    r.written = true;
    const { started, written, ...rest } = r;
    appendFileSync(logFile, JSON.stringify({ ...rest, ms: Date.now() - started }) + "\n");
  };

  client.on("data", (chunk) => {
    upstream.write(chunk);
    // GET and HEAD carry no body: every head ends at a blank line.
    reqBuf += chunk.toString("latin1");
    for (let i = 0; i < 1000; i++) {
      const end = reqBuf.indexOf("\r\n\r\n");
      if (end < 0) break;
      const { first, headers } = parseHead(reqBuf.slice(0, end));
      reqBuf = reqBuf.slice(end + 4);
      const [method = "", target = ""] = first.split(" ");
      pending.push({
        conn,
        method,
        route: routeOf(target),
        range: headers.range || "",
        status: 0,
        length: -1,
        got: 0,
        complete: false,
        started: Date.now(),
      });
    }
    if (reqBuf.length > HEAD_LIMIT) reqBuf = "";
  });

  upstream.on("data", (chunk) => {
    client.write(chunk);
    resBuf = resBuf.length ? Buffer.concat([resBuf, chunk]) : chunk;
    for (let i = 0; i < 1000 && resBuf.length; i++) {
      if (current) {
        const n = Math.min(bodyLeft, resBuf.length);
        current.got += n;
        bodyLeft -= n;
        resBuf = resBuf.subarray(n);
        if (bodyLeft === 0) {
          current.complete = true;
          write(current);
          current = null;
        }
        continue;
      }
      const end = resBuf.indexOf("\r\n\r\n");
      if (end < 0) {
        if (resBuf.length > HEAD_LIMIT) resBuf = Buffer.alloc(0);
        break;
      }
      const { first, headers } = parseHead(resBuf.subarray(0, end).toString("latin1"));
      resBuf = resBuf.subarray(end + 4);
      const r = pending.shift() || { conn, method: "?", route: "?", range: "", got: 0, started: Date.now() };
      r.status = Number(first.split(" ")[1] || 0);
      const noBody = r.method === "HEAD" || r.status === 204 || r.status === 304;
      r.length = headers["content-length"] !== undefined ? Number(headers["content-length"]) : -1;
      if (r.status === 100) continue;
      if (noBody || r.length === 0) {
        r.complete = true;
        write(r);
      } else if (r.length > 0) {
        current = r;
        bodyLeft = r.length;
      } else {
        // No length: the body runs to the connection's end.
        current = r;
        bodyLeft = Number.MAX_SAFE_INTEGER;
      }
    }
  });

  const closeBoth = (by) => () => {
    if (current) {
      current.closedBy = current.closedBy || by;
      write(current);
      current = null;
    }
    for (const r of pending.splice(0)) {
      r.closedBy = r.closedBy || by;
      write(r);
    }
    client.destroy();
    upstream.destroy();
  };
  client.on("close", closeBoth("client"));
  client.on("error", () => {});
  upstream.on("close", closeBoth("engine"));
  upstream.on("error", () => {});
});

server.listen(0, "127.0.0.1", () => {
  console.log(String(server.address().port));
});
process.stdin.resume();
process.stdin.on("end", () => process.exit(0));
process.stdin.on("close", () => process.exit(0));
