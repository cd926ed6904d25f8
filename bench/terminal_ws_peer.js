// The npm "ws" client side of terminal_ws_bench: the same exchanges as TerminalConn against the
// same server (testing/fake_opencode.js), so the two can be read side by side.
//
//   node terminal_ws_peer.js <base url> <password> <round trips> <flood frames>
//
// Prints one JSON line: {"p50_us":..,"p99_us":..,"frames_per_s":..}.
'use strict';

const http = require('http');
const WebSocket = require('ws');

const [base, password, roundTrips, flood] = process.argv.slice(2);
const auth = 'Basic ' + Buffer.from('opencode:' + password).toString('base64');

function ticket() {
  return new Promise((resolve, reject) => {
    const req = http.request(base + '/api/experimental/persistent-pty/bench/connect-token',
      { method: 'POST', headers: { authorization: auth, 'x-opencode-ticket': '1' } }, (res) => {
        let body = '';
        res.on('data', (c) => (body += c));
        res.on('end', () => resolve(JSON.parse(body).data.ticket));
      });
    req.on('error', reject);
    req.end();
  });
}

function frame(payload) {
  const head = Buffer.from([1, 0, 80, 0, 24]);
  return Buffer.concat([head, payload]);
}

async function main() {
  const t = await ticket();
  const url = base.replace('http://', 'ws://') + '/api/experimental/persistent-pty/bench/connect?ticket=' + t +
    '&input_protocol=1';
  const ws = new WebSocket(url, { perMessageDeflate: false });
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  let waiter = null;
  ws.on('message', (data, isBinary) => { if (isBinary && waiter) waiter(data); });
  const next = () => new Promise((resolve) => { waiter = resolve; });

  const payload = Buffer.alloc(1024, 'x');
  const samples = [];
  for (let i = 0; i < Number(roundTrips); i++) {
    const start = process.hrtime.bigint();
    const got = next();
    ws.send(frame(payload), { binary: true });
    await got;
    samples.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  samples.sort((a, b) => a - b);

  const n = Number(flood);
  let count = 0;
  const start = process.hrtime.bigint();
  await new Promise((resolve) => {
    waiter = () => { if (++count === n) resolve(); };
    ws.send(frame(Buffer.from('flood ' + n)), { binary: true });
  });
  const secs = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(JSON.stringify({
    p50_us: samples[Math.floor(samples.length * 0.5)],
    p99_us: samples[Math.floor(samples.length * 0.99)],
    frames_per_s: n / secs,
  }));
  ws.terminate();
  process.exit(0);
}

main().catch((e) => { console.log(JSON.stringify({ error: String(e) })); process.exit(1); });
