// The pinned SDK's client: connects to an MCP server and prints how many tools the first page of
// tools/list holds. Usage: node mcp_list_tools.mjs <url> <http|sse>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, transport] = process.argv.slice(2);
const t = transport === 'sse' ? new SSEClientTransport(new URL(url)) : new StreamableHTTPClientTransport(new URL(url));
const client = new Client({ name: 'malvoss-test', version: '1.0.0' });
await client.connect(t);
const page = await client.listTools();
console.log(String(page.tools.length));
await client.close();
