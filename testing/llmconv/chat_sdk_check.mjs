// Reads one chat-completions answer with the pinned openai SDK and prints what the SDK made of it.
// Usage: node chat_sdk_check.mjs stream|create SERVER_URL
import OpenAI from 'openai';

const [mode, server] = process.argv.slice(2);
const client = new OpenAI({ baseURL: server + '/v1', apiKey: 'test-key', maxRetries: 0, timeout: 20000 });
const params = { model: 'test-model', messages: [{ role: 'user', content: 'hi' }] };
let result;
try {
  let reasoning = '';
  let completion;
  if (mode === 'stream') {
    // The helper keeps only the last piece of a member it does not know; the pieces are joined here.
    const s = client.chat.completions.stream(params);
    s.on('chunk', (c) => { reasoning += c.choices[0]?.delta?.reasoning_content ?? ''; });
    completion = await s.finalChatCompletion();
  } else {
    completion = await client.chat.completions.create(params);
    reasoning = completion.choices[0].message.reasoning_content ?? '';
  }
  const choice = completion.choices[0];
  result = {
    content: choice.message.content ?? '',
    reasoning,
    finish_reason: choice.finish_reason,
    tools: (choice.message.tool_calls ?? []).map((t) => ({ name: t.function.name, arguments: JSON.parse(t.function.arguments) })),
  };
} catch (e) {
  result = { error: e.message };
}
console.log('RESULT ' + JSON.stringify(result));
