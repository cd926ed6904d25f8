// The npm "ws" side of agent_transport_bench: connects, says hello, and once welcomed sends the
// same event frame <count> times as fast as the socket takes it, then waits to be closed.
//
//   node agent_transport_peer.js <url> <count> <frame-json-file>
'use strict';

const fs = require('fs');
const WebSocket = require('ws');

const [url, countText, frameFile] = process.argv.slice(2);
const count = Number(countText);
const frame = fs.readFileSync(frameFile, 'utf8');
setTimeout(() => process.exit(2), 120000).unref();

const ws = new WebSocket(url);
ws.on('error', (e) => {
  console.error(e.message);
  process.exit(1);
});
ws.on('open', () => ws.send(JSON.stringify({ type: 'hello', id: 'hello-1', params: {} }) + '\n'));
ws.once('message', () => {
  for (let i = 0; i < count; i++) ws.send(frame);
});
ws.on('close', () => process.exit(0));
