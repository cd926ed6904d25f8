// A minimal node server-sent events server as a benchmark peer.
//
//   node sse_peer.js <http port> <control port>
//
// GET /events subscribes; every line "<text>" received on the control port is sent to every
// subscriber as "data: <text>\n\n", one write per subscriber. A control line "stats" is
// answered with "<subscribers> 0 0".
'use strict';

const http = require('http');
const net = require('net');

const [httpPort, controlPort] = process.argv.slice(2).map(Number);
const subs = new Set();

http.createServer((req, res) => {
  if (req.url !== '/events') {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
  res.flushHeaders();
  subs.add(res);
  req.on('close', () => subs.delete(res));
}).listen(httpPort, '127.0.0.1');

net.createServer((sock) => {
  let buf = '';
  sock.on('data', (chunk) => {
    buf += chunk.toString();
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      if (line === 'stats') {
        sock.write(`${subs.size} 0 0\n`);
        continue;
      }
      const frame = `data: ${line}\n\n`;
      for (const res of subs) res.write(frame);
    }
  });
  sock.on('error', () => {});
}).listen(controlPort, '127.0.0.1');
