// Reads one chat-completions answer with the pinned openai SDK and prints what the SDK made of it.
// Usage: node chat_sdk_check.mjs stream|create SERVER_URL
import OpenAI from 'openai';

const [mode, server] = process.argv.slice(2);
const client = new OpenAI({ baseURL: server + '/v1', apiKey: 'test-key', maxRetries: 0, timeout: 20000 });
const params = { model: 'test-model', messages: [{ role: 'user', content: 'hi' }] };
let result;
try {
  const completion = mode === 'stream'
    ? await client.chat.completions.stream(params).finalChatCompletion()
    : await client.chat.completions.create(params);
  const choice = completion.choices[0];
  result = {
    content: choice.message.content ?? '',
    finish_reason: choice.finish_reason,
    tools: (choice.message.tool_calls ?? []).map((t) => ({ name: t.function.name, arguments: JSON.parse(t.function.arguments) })),
  };
} catch (e) {
  result = { error: e.message };
}
console.log('RESULT ' + JSON.stringify(result));
