// A WebSocket peer built on the npm "ws" package, driven by websocket_test.cpp.
//
//   node websocket_peer.js server <port> [<cert.pem> <key.pem>]
//   node websocket_peer.js client <url> <scenario> [<arg>]
//   node websocket_peer.js swarm <url> <count> <concurrency>
//
// The client and swarm modes print one JSON line with their result and exit 0, or print the
// failure and exit 1. Every mode stops by itself within kLifetimeMs.
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const crypto = require('crypto');
const WebSocket = require('ws');

const kLifetimeMs = 60000;
// Split across fragments at byte 2 (inside "é") and byte 9 (inside "☃").
const kFragmented = 'héllo ☃ wörld';
setTimeout(() => fail('peer ran too long'), kLifetimeMs).unref();

function fail(msg) {
  console.log(JSON.stringify({ ok: false, error: String(msg) }));
  process.exit(1);
}

function done(result) {
  console.log(JSON.stringify(Object.assign({ ok: true }, result)));
  process.exit(0);
}

// ---- server ----
// Paths: /echo echoes every message; /headers sends the request's details and then echoes;
// /close?code=N&reason=R closes at once; /reject?status=N refuses the handshake; /fragments
// sends one text message in three fragments with a ping between them (a character split across
// two of them), then "pong <payload>" once the pong arrives, then echoes.
function server(port, certFile, keyFile) {
  const base = certFile
    ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) })
    : http.createServer();
  const wss = new WebSocket.Server({
    server: base,
    verifyClient: (info, cb) => {
      const u = new URL(info.req.url, 'http://x');
      if (u.pathname === '/reject') return cb(false, Number(u.searchParams.get('status')));
      cb(true);
    },
  });
  wss.on('connection', (ws, req) => {
    const u = new URL(req.url, 'http://x');
    ws.on('close', (code, reason) => console.log(`closed ${code} ${reason.toString()}`));
    ws.on('error', () => {});
    if (u.pathname === '/close') {
      ws.close(Number(u.searchParams.get('code')), u.searchParams.get('reason'));
      return;
    }
    if (u.pathname === '/fragments') {
      const bytes = Buffer.from(kFragmented);
      ws.send(bytes.subarray(0, 2), { fin: false, binary: false });
      ws.ping('between');
      ws.send(bytes.subarray(2, 9), { fin: false, binary: false });
      ws.send(bytes.subarray(9), { fin: true, binary: false });
      ws.on('pong', (data) => ws.send(`pong ${data.toString()}`));
    }
    if (u.pathname === '/headers') {
      ws.send(JSON.stringify({
        authorization: req.headers['authorization'] || '',
        host: req.headers['host'] || '',
        servername: req.socket.servername || '',
      }));
    }
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  });
  base.listen(Number(port), '127.0.0.1');
}

// ---- client ----

function open(url, options) {
  const ws = new WebSocket(url, options);
  ws.on('unexpected-response', (req, res) => done({ status: res.statusCode }));
  ws.on('error', (e) => fail(e.message));
  return ws;
}

function onClose(ws) {
  ws.on('close', (code, reason) => done({ code, reason: reason.toString() }));
}

const scenarios = {
  // Text and binary round trips (the binary one spans many frames), then close 4001 "done".
  echo(url) {
    const ws = open(url);
    const text = 'héllo ☃';
    const bin = crypto.randomBytes(70000);
    const got = [];
    ws.on('open', () => {
      ws.send(text);
      ws.send(bin);
    });
    ws.on('message', (data, isBinary) => {
      got.push({ data, isBinary });
      if (got.length < 2) return;
      if (got[0].isBinary || got[0].data.toString() !== text) fail('text echo differs');
      if (!got[1].isBinary || !got[1].data.equals(bin)) fail('binary echo differs');
      ws.close(4001, 'done');
    });
    onClose(ws);
  },
  // Sends "close-me"; the server answers with a close frame.
  'expect-close'(url) {
    const ws = open(url);
    ws.on('open', () => ws.send('close-me'));
    onClose(ws);
  },
  // Sends one text message of <arg> bytes and reports how the connection ended.
  big(url, size) {
    const ws = open(url);
    ws.on('open', () => ws.send('x'.repeat(Number(size))));
    ws.on('message', (data) => done({ echoed: data.length }));
    onClose(ws);
  },
  // Sends a text message in three fragments with a ping between them (characters split across
  // fragments); reports the echo and whether the pong came back.
  fragments(url) {
    const ws = open(url);
    let pong = '';
    ws.on('pong', (data) => { pong = data.toString(); });
    ws.on('open', () => {
      const bytes = Buffer.from(kFragmented);
      ws.send(bytes.subarray(0, 2), { fin: false, binary: false });
      ws.ping('between');
      ws.send(bytes.subarray(2, 9), { fin: false, binary: false });
      ws.send(bytes.subarray(9), { fin: true, binary: false });
    });
    ws.on('message', (data, isBinary) => {
      if (isBinary || data.toString() !== kFragmented) fail(`echo differs: ${data.toString()}`);
      setTimeout(() => done({ pong }), 50);
    });
  },
  // Sends one binary message of <arg> bytes in four fragments and reports how the connection ended.
  'big-fragments'(url, size) {
    const ws = open(url);
    const part = Buffer.alloc(Math.ceil(Number(size) / 4), 'f');
    ws.on('open', () => {
      for (let i = 0; i < 4; i++) ws.send(part, { fin: i === 3, binary: true });
    });
    ws.on('message', (data) => done({ echoed: data.length }));
    onClose(ws);
  },
  // Connects with the Origin header <arg>.
  origin(url, origin) {
    const ws = open(url, { origin });
    ws.on('open', () => done({ status: 101 }));
  },
};

function client(url, name, arg) {
  const run = scenarios[name];
  if (!run) fail(`unknown scenario ${name}`);
  run(url, arg);
}

// ---- swarm ----
// <count> clients, at most <concurrency> at a time, each of which opens, sends a message, waits
// for the echo and then goes away without a close frame: half by destroying the socket, half
// after writing the first bytes of a frame that never completes.
function swarm(url, count, concurrency) {
  count = Number(count);
  concurrency = Number(concurrency);
  let started = 0;
  let finished = 0;
  let echoed = 0;
  const next = () => {
    if (started >= count) return;
    const i = started++;
    const ws = new WebSocket(url);
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      finished++;
      if (finished === count) done({ count, echoed });
      next();
    };
    ws.on('error', end);
    ws.on('close', end);
    ws.on('open', () => ws.send(`hello ${i}`));
    ws.on('message', () => {
      echoed++;
      if (i % 2 === 0) {
        ws._socket.write(Buffer.from([0x81, 0xfe, 0x10]));
      }
      ws._socket.destroy();
    });
  };
  for (let i = 0; i < concurrency; i++) next();
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'server') server(...args);
else if (mode === 'client') client(...args);
else if (mode === 'swarm') swarm(...args);
else fail(`unknown mode ${mode}`);
