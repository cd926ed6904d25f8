// A recording MCP server on the SSE transport, for tests that hand a remote MCP server to an
// agent program (through mcp-remote). It answers initialize, tools/list and ping, and appends one
// JSON line per HTTP request ({"method","url","headers"}) to the file named by its argument.
//
//   node mcp_sse_recorder.mjs <record.jsonl> <port>
//
// GET /sse opens the event stream (first event: the endpoint to post to); POST /messages carries
// the client's JSON-RPC messages, answered on that stream. Prints "listening <port>" once ready.
import { appendFileSync } from "node:fs";
import http from "node:http";

const [record, portArg] = process.argv.slice(2);
const streams = new Map();
let next = 0;

function answer(msg) {
  switch (msg.method) {
    case "initialize":
      return {
        protocolVersion: msg.params?.protocolVersion ?? "2024-11-05",
        capabilities: { tools: {} },
        serverInfo: { name: "recorder", version: "1.0.0" },
      };
    case "tools/list":
      return { tools: [] };
    case "ping":
      return {};
    default:
      return undefined;
  }
}

const server = http.createServer((req, res) => {
  appendFileSync(record, JSON.stringify({ method: req.method, url: req.url, headers: req.headers }) + "\n");
  const url = new URL(req.url, "http://localhost");
  if (req.method === "GET" && url.pathname === "/sse") {
    const id = String(++next);
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache", connection: "keep-alive" });
    res.write(`event: endpoint\ndata: /messages?sessionId=${id}\n\n`);
    streams.set(id, res);
    req.on("close", () => streams.delete(id));
    return;
  }
  if (req.method === "POST" && url.pathname === "/messages") {
    const stream = streams.get(url.searchParams.get("sessionId"));
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      if (!stream) {
        res.writeHead(404).end("unknown session");
        return;
      }
      res.writeHead(202).end("Accepted");
      let msg;
      try {
        msg = JSON.parse(body);
      } catch {
        return;
      }
      if (msg.id === undefined || msg.method === undefined) return;
      const result = answer(msg);
      const reply =
        result === undefined
          ? { jsonrpc: "2.0", id: msg.id, error: { code: -32601, message: "Method not found" } }
          : { jsonrpc: "2.0", id: msg.id, result };
      stream.write(`event: message\ndata: ${JSON.stringify(reply)}\n\n`);
    });
    return;
  }
  res.writeHead(404).end("not found");
});

server.listen(Number(portArg), "127.0.0.1", () => console.log(`listening ${server.address().port}`));
process.on("SIGTERM", () => process.exit(0));
