// Reads one Gemini answer with the pinned @google/genai SDK and prints what the SDK made of it.
// Usage: node gemini_sdk_check.mjs stream|create SERVER_URL
import { GoogleGenAI } from '@google/genai';

const [mode, server] = process.argv.slice(2);
const ai = new GoogleGenAI({ apiKey: 'test-key', httpOptions: { baseUrl: server } });
const params = { model: 'test-model', contents: 'hi' };
let result;
try {
  const chunks = [];
  if (mode === 'stream') {
    for await (const chunk of await ai.models.generateContentStream(params)) chunks.push(chunk);
  } else {
    chunks.push(await ai.models.generateContent(params));
  }
  let content = '';
  let thought = '';
  let finish = null;
  const tools = [];
  for (const chunk of chunks) {
    const cand = chunk.candidates?.[0];
    for (const part of cand?.content?.parts ?? []) {
      if (typeof part.text === 'string') {
        if (part.thought) thought += part.text;
        else content += part.text;
      }
      if (part.functionCall) tools.push({ name: part.functionCall.name, arguments: part.functionCall.args ?? {} });
    }
    if (cand?.finishReason) finish = cand.finishReason;
  }
  result = { content, thought, finish_reason: finish, tools };
} catch (e) {
  result = { error: e.message };
}
console.log('RESULT ' + JSON.stringify(result));
