// Drives the model router with a real SDK: one turn that must come back as a tool call, then a
// second request carrying the tool's result that must come back as text. Prints one RESULT line.
// Usage: node modelrouter_sdk_check.mjs chat|responses|anthropic|gemini stream|create ROOT_URL KEY MODEL
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';
import { GoogleGenAI } from '@google/genai';

const [sdk, mode, root, key, model] = process.argv.slice(2);
const stream = mode === 'stream';
const schema = { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] };
const ask = 'What is the weather in Paris?';

async function chat() {
  const client = new OpenAI({ baseURL: root + '/v1', apiKey: key, maxRetries: 0, timeout: 20000 });
  const tools = [{ type: 'function', function: { name: 'get_weather', parameters: schema } }];
  const messages = [{ role: 'user', content: ask }];
  const turn = async () => {
    if (!stream) {
      const r = await client.chat.completions.create({ model, messages, tools });
      const m = r.choices[0].message;
      return { text: m.content ?? '', calls: (m.tool_calls ?? []).map((c) => ({ id: c.id, name: c.function.name, args: c.function.arguments })) };
    }
    const s = await client.chat.completions.create({ model, messages, tools, stream: true });
    let text = '';
    const calls = [];
    for await (const chunk of s) {
      const d = chunk.choices[0]?.delta ?? {};
      text += d.content ?? '';
      for (const c of d.tool_calls ?? []) {
        if (!calls[c.index ?? 0]) calls[c.index ?? 0] = { id: c.id, name: '', args: '' };
        const t = calls[c.index ?? 0];
        if (c.function?.name) t.name = c.function.name;
        t.args += c.function?.arguments ?? '';
      }
    }
    return { text, calls };
  };
  const first = await turn();
  const call = first.calls[0];
  messages.push({ role: 'assistant', content: null, tool_calls: [{ id: call.id, type: 'function', function: { name: call.name, arguments: call.args } }] });
  messages.push({ role: 'tool', tool_call_id: call.id, content: 'sunny' });
  return { first, second: await turn() };
}

async function responses() {
  const client = new OpenAI({ baseURL: root + '/v1', apiKey: key, maxRetries: 0, timeout: 20000 });
  const tools = [{ type: 'function', name: 'get_weather', parameters: schema }];
  const input = [{ role: 'user', content: ask }];
  const turn = async () => {
    let r;
    if (!stream) {
      r = await client.responses.create({ model, input, tools });
    } else {
      const s = await client.responses.create({ model, input, tools, stream: true });
      for await (const ev of s) if (ev.type === 'response.completed') r = ev.response;
    }
    const calls = r.output.filter((o) => o.type === 'function_call').map((o) => ({ id: o.call_id, name: o.name, args: o.arguments }));
    // output_text is only filled on non-streamed answers; read the message items instead.
    const text = r.output.filter((o) => o.type === 'message')
      .flatMap((o) => o.content).filter((c) => c.type === 'output_text').map((c) => c.text).join('');
    return { text, calls };
  };
  const first = await turn();
  const call = first.calls[0];
  input.push({ type: 'function_call', call_id: call.id, name: call.name, arguments: call.args });
  input.push({ type: 'function_call_output', call_id: call.id, output: 'sunny' });
  return { first, second: await turn() };
}

async function anthropic() {
  const client = new Anthropic({ baseURL: root, apiKey: key, maxRetries: 0, timeout: 20000 });
  const tools = [{ name: 'get_weather', input_schema: schema }];
  const messages = [{ role: 'user', content: ask }];
  let last;
  const turn = async () => {
    const params = { model, max_tokens: 256, messages, tools };
    const m = stream ? await client.messages.stream(params).finalMessage() : await client.messages.create(params);
    last = m;
    return {
      text: m.content.filter((b) => b.type === 'text').map((b) => b.text).join(''),
      calls: m.content.filter((b) => b.type === 'tool_use').map((b) => ({ id: b.id, name: b.name, args: JSON.stringify(b.input) })),
    };
  };
  const first = await turn();
  messages.push({ role: 'assistant', content: last.content });
  messages.push({ role: 'user', content: [{ type: 'tool_result', tool_use_id: first.calls[0].id, content: 'sunny' }] });
  return { first, second: await turn() };
}

async function gemini() {
  const ai = new GoogleGenAI({ apiKey: key, httpOptions: { baseUrl: root, apiVersion: 'v1', timeout: 20000 } });
  const config = { tools: [{ functionDeclarations: [{ name: 'get_weather', parameters: schema }] }] };
  const contents = [{ role: 'user', parts: [{ text: ask }] }];
  const turn = async () => {
    let text = '';
    const calls = [];
    const take = (r) => {
      for (const p of r.candidates?.[0]?.content?.parts ?? []) {
        if (p.text) text += p.text;
        if (p.functionCall) calls.push({ id: p.functionCall.id ?? '', name: p.functionCall.name, args: JSON.stringify(p.functionCall.args ?? {}) });
      }
    };
    if (!stream) {
      take(await ai.models.generateContent({ model, contents, config }));
    } else {
      for await (const r of await ai.models.generateContentStream({ model, contents, config })) take(r);
    }
    return { text, calls };
  };
  const first = await turn();
  const call = first.calls[0];
  contents.push({ role: 'model', parts: [{ functionCall: { name: call.name, args: JSON.parse(call.args) } }] });
  contents.push({ role: 'user', parts: [{ functionResponse: { name: call.name, response: { result: 'sunny' } } }] });
  return { first, second: await turn() };
}

let result;
try {
  result = await ({ chat, responses, anthropic, gemini })[sdk]();
} catch (e) {
  result = { error: String(e.message ?? e) };
}
console.log('RESULT ' + JSON.stringify(result));
