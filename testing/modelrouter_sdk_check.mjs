// Drives the model router with a real SDK through one scenario and prints one RESULT line: what
// the SDK made of each answer (text, reasoning, calls, finish, usage) or the error it raised.
// Usage: node modelrouter_sdk_check.mjs chat|responses|anthropic|gemini stream|create ROOT_URL KEY MODEL SCENARIO MARKER
//
// Scenarios: tools1 (one call, its result, then text), tools3 (three calls in one turn, one result
// a tool error), thinking (an answer that reasons, then that answer sent back as history), image
// (a system prompt and a user turn with a base64 and a URL image), retry (one question, the SDK
// allowed one retry), bigcall (one question, tools offered); any other name, one question.
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';
import { GoogleGenAI } from '@google/genai';

const [sdk, mode, root, key, model, scenario, marker] = process.argv.slice(2);
const stream = mode === 'stream';
const schema = { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] };
const ask = `What is the weather in Paris? (${marker})`;
const system = 'You answer in one short sentence.';
// A 1x1 PNG.
const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const imageUrl = 'https://example.test/cat.png';
const withTools = scenario.startsWith('tools') || scenario === 'bigcall';
const retries = scenario === 'retry' ? 1 : 0;
// Three results, the second a failed tool run.
const outcomes = ['sunny', null, 'rain'];
const toolError = 'tool failed: no network';

// Long arguments are reported by length: the 2 MiB call is checked, not printed.
const shortArgs = (a) => (a.length > 1000 ? { len: a.length, head: a.slice(0, 20) } : a);

async function chat() {
  const client = new OpenAI({ baseURL: root + '/v1', apiKey: key, maxRetries: retries, timeout: 20000 });
  const tools = withTools ? [{ type: 'function', function: { name: 'get_weather', parameters: schema } }] : undefined;
  const messages = [];
  if (scenario === 'image') messages.push({ role: 'system', content: system });
  messages.push({
    role: 'user',
    content: scenario === 'image'
      ? [{ type: 'text', text: ask }, { type: 'image_url', image_url: { url: 'data:image/png;base64,' + png } },
        { type: 'image_url', image_url: { url: imageUrl } }]
      : ask,
  });
  let last;
  const turn = async () => {
    let message, finish, usage;
    let reasoning = '';
    if (!stream) {
      const r = await client.chat.completions.create({ model, messages, tools });
      message = r.choices[0].message;
      finish = r.choices[0].finish_reason;
      usage = r.usage;
      reasoning = message.reasoning_content ?? '';
    } else {
      const s = client.chat.completions.stream({ model, messages, tools, stream_options: { include_usage: true } });
      s.on('chunk', (c) => { reasoning += c.choices[0]?.delta?.reasoning_content ?? ''; });
      const r = await s.finalChatCompletion();
      message = r.choices[0].message;
      finish = r.choices[0].finish_reason;
      usage = r.usage;
    }
    last = { message, reasoning };
    const calls = (message.tool_calls ?? []).map((c) => ({ id: c.id, name: c.function.name, args: c.function.arguments }));
    return { text: message.content ?? '', reasoning, calls, finish, usage };
  };
  const first = await turn();
  if (scenario === 'thinking') {
    messages.push({ role: 'assistant', content: last.message.content, reasoning_content: last.reasoning });
    messages.push({ role: 'user', content: 'And tomorrow?' });
    return { first, second: await turn() };
  }
  if (!scenario.startsWith('tools')) return { first };
  messages.push({ role: 'assistant', content: null, tool_calls: last.message.tool_calls });
  first.calls.forEach((c, i) => messages.push({ role: 'tool', tool_call_id: c.id, content: outcomes[i] ?? 'error: ' + toolError }));
  return { first, second: await turn() };
}

async function responses() {
  const client = new OpenAI({ baseURL: root + '/v1', apiKey: key, maxRetries: retries, timeout: 20000 });
  const tools = withTools ? [{ type: 'function', name: 'get_weather', parameters: schema }] : undefined;
  const input = [{
    role: 'user',
    content: scenario === 'image'
      ? [{ type: 'input_text', text: ask }, { type: 'input_image', image_url: 'data:image/png;base64,' + png, detail: 'auto' },
        { type: 'input_image', image_url: imageUrl, detail: 'auto' }]
      : ask,
  }];
  const instructions = scenario === 'image' ? system : undefined;
  let last;
  const turn = async () => {
    const r = stream
      ? await client.responses.stream({ model, input, tools, instructions }).finalResponse()
      : await client.responses.create({ model, input, tools, instructions });
    last = r;
    const calls = r.output.filter((o) => o.type === 'function_call').map((o) => ({ id: o.call_id, name: o.name, args: o.arguments }));
    const text = r.output.filter((o) => o.type === 'message').flatMap((o) => o.content)
      .filter((c) => c.type === 'output_text').map((c) => c.text).join('');
    const reasoning = r.output.filter((o) => o.type === 'reasoning').flatMap((o) => o.summary).map((s) => s.text).join('');
    return { text, reasoning, calls, finish: r.status, incomplete: r.incomplete_details?.reason ?? null, usage: r.usage, items: r.output.length };
  };
  const first = await turn();
  if (scenario === 'thinking') {
    // As Codex does: the answer's items go back as they came.
    for (const item of last.output) input.push(item);
    input.push({ role: 'user', content: 'And tomorrow?' });
    return { first, second: await turn() };
  }
  if (!scenario.startsWith('tools')) return { first };
  for (const c of first.calls) input.push({ type: 'function_call', call_id: c.id, name: c.name, arguments: c.args });
  first.calls.forEach((c, i) => input.push({ type: 'function_call_output', call_id: c.id, output: outcomes[i] ?? 'error: ' + toolError }));
  return { first, second: await turn() };
}

async function anthropic() {
  const client = new Anthropic({ baseURL: root, apiKey: key, maxRetries: retries, timeout: 20000 });
  const tools = withTools ? [{ name: 'get_weather', input_schema: schema }] : undefined;
  const messages = [{
    role: 'user',
    content: scenario === 'image'
      ? [{ type: 'text', text: ask }, { type: 'image', source: { type: 'base64', media_type: 'image/png', data: png } },
        { type: 'image', source: { type: 'url', url: imageUrl } }]
      : ask,
  }];
  let last;
  const turn = async () => {
    const params = { model, max_tokens: 256, messages, tools, system: scenario === 'image' ? system : undefined };
    const m = stream ? await client.messages.stream(params).finalMessage() : await client.messages.create(params);
    last = m;
    return {
      text: m.content.filter((b) => b.type === 'text').map((b) => b.text).join(''),
      reasoning: m.content.filter((b) => b.type === 'thinking').map((b) => b.thinking).join(''),
      signed: m.content.filter((b) => b.type === 'thinking').every((b) => !!b.signature),
      calls: m.content.filter((b) => b.type === 'tool_use').map((b) => ({ id: b.id, name: b.name, args: JSON.stringify(b.input) })),
      finish: m.stop_reason,
      usage: m.usage,
    };
  };
  const first = await turn();
  if (scenario === 'thinking') {
    messages.push({ role: 'assistant', content: last.content });
    messages.push({ role: 'user', content: 'And tomorrow?' });
    return { first, second: await turn() };
  }
  if (!scenario.startsWith('tools')) return { first };
  messages.push({ role: 'assistant', content: last.content });
  messages.push({
    role: 'user',
    content: first.calls.map((c, i) => (outcomes[i] === null
      ? { type: 'tool_result', tool_use_id: c.id, content: toolError, is_error: true }
      : { type: 'tool_result', tool_use_id: c.id, content: outcomes[i] })),
  });
  return { first, second: await turn() };
}

async function gemini() {
  const ai = new GoogleGenAI({ apiKey: key, httpOptions: { baseUrl: root, apiVersion: 'v1', timeout: 20000 } });
  const config = {};
  if (withTools) config.tools = [{ functionDeclarations: [{ name: 'get_weather', parameters: schema }] }];
  if (scenario === 'image') config.systemInstruction = system;
  const contents = [{
    role: 'user',
    parts: scenario === 'image'
      ? [{ text: ask }, { inlineData: { mimeType: 'image/png', data: png } }, { fileData: { mimeType: 'image/png', fileUri: imageUrl } }]
      : [{ text: ask }],
  }];
  let lastParts;
  const turn = async () => {
    let text = '';
    let reasoning = '';
    let finish = null;
    let usage = null;
    const parts = [];
    const take = (r) => {
      const cand = r.candidates?.[0];
      for (const p of cand?.content?.parts ?? []) {
        parts.push(p);
        if (typeof p.text === 'string') {
          if (p.thought) reasoning += p.text;
          else text += p.text;
        }
      }
      if (cand?.finishReason) finish = cand.finishReason;
      if (r.usageMetadata) usage = r.usageMetadata;
    };
    if (!stream) {
      take(await ai.models.generateContent({ model, contents, config }));
    } else {
      for await (const r of await ai.models.generateContentStream({ model, contents, config })) take(r);
    }
    lastParts = parts;
    const calls = parts.filter((p) => p.functionCall)
      .map((p) => ({ id: p.functionCall.id ?? '', name: p.functionCall.name, args: JSON.stringify(p.functionCall.args ?? {}) }));
    return { text, reasoning, calls, finish, usage };
  };
  const first = await turn();
  if (scenario === 'thinking') {
    contents.push({ role: 'model', parts: lastParts });
    contents.push({ role: 'user', parts: [{ text: 'And tomorrow?' }] });
    return { first, second: await turn() };
  }
  if (!scenario.startsWith('tools')) return { first };
  // As a Gemini client does: the model's turn back as it came, then one response per call, by
  // the function's name.
  contents.push({ role: 'model', parts: lastParts });
  contents.push({
    role: 'user',
    parts: first.calls.map((c, i) => ({
      functionResponse: { name: c.name, response: outcomes[i] === null ? { error: toolError } : { result: outcomes[i] } },
    })),
  });
  return { first, second: await turn() };
}

let result;
try {
  result = await ({ chat, responses, anthropic, gemini })[sdk]();
  for (const t of [result.first, result.second]) for (const c of t?.calls ?? []) c.args = shortArgs(c.args);
} catch (e) {
  result = { error: { message: String(e.message ?? e), status: e.status ?? null } };
}
console.log('RESULT ' + JSON.stringify(result));
