// A strict MCP client (the pinned SDK, streamable HTTP) scripted against the worker's endpoint.
// Usage: node mcp_sdk_client.mjs <url> <bearer token> <run token> <removed run token>
// Prints one JSON object: each step's outcome by name.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, bearer, runToken, staleToken] = process.argv.slice(2);
const out = {};

async function connect(headers) {
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
  const client = new Client({ name: 'malvoss-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

async function step(name, fn) {
  try {
    out[name] = { ok: await fn() };
  } catch (e) {
    out[name] = { error: { code: e.code ?? null, message: String(e.message ?? e) } };
  }
}

const auth = { Authorization: `Bearer ${bearer}` };
const { client, transport } = await connect({ ...auth, 'X-Tovrin-Run-Token': runToken });
out.protocolVersion = transport.protocolVersion ?? null;
out.server = client.getServerVersion();
await step('list', async () => (await client.listTools()).tools);
await step('memory_add_1', () =>
  client.callTool({ name: 'memory', arguments: { action: 'add', target: 'memory', content: 'first note', intent: '记住第一条' } }));
await step('memory_add_2', () =>
  client.callTool({ name: 'memory', arguments: { action: 'add', target: 'memory', content: 'second note' } }));
for (const name of ['say_ok', 'say_array', 'say_object', 'say_nothing', 'boom', 'picky']) {
  await step(name, () => client.callTool({ name, arguments: name === 'picky' ? { intent: '检查' } : {} }));
}
await step('only_intent', () => client.callTool({ name: 'record', arguments: { intent: '只有意图' } }));
await step('after_faults', () => client.callTool({ name: 'say_ok', arguments: {} }));
await step('unknown_tool', () => client.callTool({ name: 'nope', arguments: {} }));

for (const [name, headers] of [
  ['no_run_token', auth],
  ['removed_run_token', { ...auth, 'X-Tovrin-Run-Token': staleToken }],
]) {
  const other = await connect(headers);
  await step(name, () =>
    other.client.callTool({ name: 'memory', arguments: { action: 'add', target: 'memory', content: `from ${name}` } }));
  await step(`${name}_list`, async () => (await other.client.listTools()).tools.length);
  await other.client.close();
}

const session = transport.sessionId;
await transport.terminateSession();
const after = await fetch(url, {
  method: 'POST',
  headers: { ...auth, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', 'Mcp-Session-Id': session },
  body: JSON.stringify({ jsonrpc: '2.0', id: 99, method: 'ping' }),
});
out.after_delete_status = after.status;
await client.close();
console.log(JSON.stringify(out));
