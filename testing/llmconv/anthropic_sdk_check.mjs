// Reads one Messages API answer with the pinned @anthropic-ai/sdk and prints what the SDK made of it.
// Usage: node anthropic_sdk_check.mjs stream|create SERVER_URL
import Anthropic from '@anthropic-ai/sdk';

const [mode, server] = process.argv.slice(2);
const client = new Anthropic({ baseURL: server, apiKey: 'test-key', maxRetries: 0, timeout: 20000 });
const params = { model: 'test-model', max_tokens: 1024, messages: [{ role: 'user', content: 'hi' }] };
let result;
try {
  const message = mode === 'stream'
    ? await client.messages.stream(params).finalMessage()
    : await client.messages.create(params);
  result = {
    blocks: message.content.map((b) => b.type),
    content: message.content.filter((b) => b.type === 'text').map((b) => b.text).join(''),
    thinking: message.content.filter((b) => b.type === 'thinking').map((b) => b.thinking).join(''),
    finish_reason: message.stop_reason,
    tools: message.content.filter((b) => b.type === 'tool_use').map((b) => ({ name: b.name, arguments: b.input })),
  };
} catch (e) {
  result = { error: e.message };
}
console.log('RESULT ' + JSON.stringify(result));
