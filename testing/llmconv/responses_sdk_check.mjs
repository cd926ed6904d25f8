// Reads one Responses API answer with the pinned openai SDK and prints what the SDK made of it.
// Usage: node responses_sdk_check.mjs stream|create SERVER_URL
import OpenAI from 'openai';

const [mode, server] = process.argv.slice(2);
const client = new OpenAI({ baseURL: server + '/v1', apiKey: 'test-key', maxRetries: 0, timeout: 20000 });
const params = { model: 'test-model', input: 'hi' };
let result;
try {
  const response = mode === 'stream'
    ? await client.responses.stream(params).finalResponse()
    : await client.responses.create(params);
  result = {
    content: response.output_text ?? '',
    reasoning: response.output.filter((i) => i.type === 'reasoning').flatMap((i) => i.summary).map((p) => p.text).join(''),
    finish_reason: response.status,
    tools: (response.output ?? []).filter((i) => i.type === 'function_call').map((i) => ({ name: i.name, arguments: JSON.parse(i.arguments) })),
  };
} catch (e) {
  result = { error: e.message };
}
console.log('RESULT ' + JSON.stringify(result));
