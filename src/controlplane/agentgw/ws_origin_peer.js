// Dials the agent endpoint through the npm "ws" package with an Origin header, as a browser
// page would, and prints the HTTP status of the refusal:  node ws_origin_peer.js <url> <auth>
'use strict';
const WebSocket = require('ws');

const [url, auth] = process.argv.slice(2);
setTimeout(() => process.exit(2), 10000).unref();
const ws = new WebSocket(url, { headers: { Authorization: auth }, origin: 'http://127.0.0.1' });
ws.on('unexpected-response', (req, res) => {
  console.log(JSON.stringify({ status: res.statusCode }));
  process.exit(0);
});
ws.on('open', () => {
  console.log(JSON.stringify({ status: 101 }));
  process.exit(0);
});
ws.on('error', (e) => {
  console.log(JSON.stringify({ error: String(e) }));
  process.exit(1);
});
