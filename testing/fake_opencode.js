#!/usr/bin/env node
// A scriptable stand-in for `opencode serve`, for the faults the real OpenCode will not make on
// demand. Started like the real program:
//
//   fake_opencode.js serve --hostname 127.0.0.1 --port N      (password: OPENCODE_SERVER_PASSWORD)
//
// FAKE_OPENCODE_MODE picks the behaviour at start:
//   ok     answers GET /api/info (401 for a wrong password); the default
//   crash  exits with status 3 at once
//   mute   listens but never answers
// Test hooks: POST /__exit makes it exit with status 1; GET /__frames lists the terminal frames
// received so far (hex of the 5-byte header, payload length).
//
// Persistent terminals: POST /api/experimental/persistent-pty/{id}/connect-token gives the ticket
// "tk" (GET /__tickets counts those asked for); the WebSocket
// /api/experimental/persistent-pty/{id}/connect takes ticket=tk or the password (401 without
// either, as the real one), sends the text control message "attached" (after
// FAKE_OPENCODE_ATTACH_DELAY_MS, default 0) and then "replay_complete", and answers every input
// frame by echoing its payload as binary output. Input that comes before "attached" is dropped
// without a word, as the real one drops it.
// Input "drop" ends the socket without a close frame; "flood N" sends N output messages of 1 KiB.
'use strict';

const http = require('http');
const WebSocket = require('ws');

const args = process.argv.slice(2);
const port = Number(args[args.indexOf('--port') + 1]);
const host = args.includes('--hostname') ? args[args.indexOf('--hostname') + 1] : '127.0.0.1';
const password = process.env.OPENCODE_SERVER_PASSWORD || '';
const mode = process.env.FAKE_OPENCODE_MODE || 'ok';
const attachDelay = Number(process.env.FAKE_OPENCODE_ATTACH_DELAY_MS || 0);

if (mode === 'crash') process.exit(3);

const frames = [];
let tickets = 0;

function authorized(req) {
  if (!password) return true;
  const want = 'Basic ' + Buffer.from('opencode:' + password).toString('base64');
  return req.headers.authorization === want;
}

const server = http.createServer((req, res) => {
  if (mode === 'mute') return;  // held until the client gives up
  const u = new URL(req.url, 'http://x');
  if (u.pathname === '/__exit') {
    res.end('bye');
    setTimeout(() => process.exit(1), 10);
    return;
  }
  if (u.pathname === '/__tickets') {
    res.end(String(tickets));
    return;
  }
  if (u.pathname === '/__frames') {
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify(frames));
    return;
  }
  if (!authorized(req)) {
    res.statusCode = 401;
    res.end('Unauthorized');
    return;
  }
  if (u.pathname === '/api/info') {
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ version: 'fake', pid: process.pid }));
    return;
  }
  if (req.method === 'POST' && /^\/api\/experimental\/persistent-pty\/[^/]+\/connect-token$/.test(u.pathname)) {
    tickets++;
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ data: { ticket: 'tk' } }));
    return;
  }
  res.statusCode = 404;
  res.end('not found');
});

const wss = new WebSocket.Server({ noServer: true, perMessageDeflate: false });
server.on('upgrade', (req, socket, head) => {
  const u = new URL(req.url, 'http://x');
  if (!/^\/api\/experimental\/persistent-pty\/[^/]+\/connect$/.test(u.pathname)) {
    socket.end('HTTP/1.1 404 Not Found\r\n\r\n');
    return;
  }
  if (u.searchParams.get('ticket') !== 'tk' && !authorized(req)) {
    socket.end('HTTP/1.1 401 Unauthorized\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    let attached = false;
    setTimeout(() => {
      attached = true;
      ws.send(JSON.stringify({ type: 'attached', role: 'controller' }));
      ws.send(JSON.stringify({ type: 'replay_complete' }));
    }, attachDelay);
    ws.on('error', () => {});
    ws.on('message', (data, isBinary) => {
      if (!isBinary || !attached) return;
      const buf = Buffer.from(data);
      frames.push({ header: buf.subarray(0, 5).toString('hex'), length: buf.length });
      if (buf[0] !== 1) return;
      const payload = buf.subarray(5);
      const text = payload.toString();
      if (text === 'drop') {
        ws.terminate();
        return;
      }
      const flood = /^flood (\d+)$/.exec(text);
      if (flood) {
        const chunk = Buffer.alloc(1024, 'o');
        for (let i = 0; i < Number(flood[1]); i++) ws.send(chunk, { binary: true });
        return;
      }
      ws.send(payload, { binary: true });
    });
  });
});

server.listen(port, host);
