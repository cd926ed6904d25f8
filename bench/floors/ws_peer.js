// The npm "ws" package as a benchmark peer.
//
//   node ws_peer.js server <port>               echo; a text "flood N [BYTES]" is answered by N
//                                               binary frames of BYTES (default 100) bytes
//   node ws_peer.js rtt <url> <count> <bytes>   round trips of one binary message; prints
//                                               {"p50_us":..,"p99_us":..}
'use strict';

const WebSocket = require('ws');

const [mode, ...args] = process.argv.slice(2);

if (mode === 'server') {
  const payloads = new Map();
  const wss = new WebSocket.Server({ port: Number(args[0]), host: '127.0.0.1', perMessageDeflate: false });
  wss.on('connection', (ws) => {
    ws.on('error', () => {});
    ws.on('message', (data, isBinary) => {
      if (!isBinary && data.toString().startsWith('flood ')) {
        const [n, bytes = 100] = data.toString().slice(6).split(' ').map(Number);
        if (!payloads.has(bytes)) payloads.set(bytes, Buffer.alloc(bytes, 'w'));
        const payload = payloads.get(bytes);
        for (let i = 0; i < n; i++) ws.send(payload, { binary: true });
        return;
      }
      ws.send(data, { binary: isBinary });
    });
  });
} else if (mode === 'rtt') {
  const [url, count, bytes] = args;
  const n = Number(count);
  const msg = Buffer.alloc(Number(bytes), 'r');
  const samples = [];
  const ws = new WebSocket(url, { perMessageDeflate: false });
  let t0 = 0n;
  const send = () => {
    t0 = process.hrtime.bigint();
    ws.send(msg, { binary: true });
  };
  ws.on('open', send);
  ws.on('message', () => {
    samples.push(Number(process.hrtime.bigint() - t0) / 1000);
    if (samples.length < n) return send();
    samples.sort((a, b) => a - b);
    console.log(JSON.stringify({ p50_us: samples[samples.length >> 1], p99_us: samples[Math.floor(samples.length * 0.99)] }));
    process.exit(0);
  });
  ws.on('error', (e) => {
    console.error(e.message);
    process.exit(1);
  });
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
