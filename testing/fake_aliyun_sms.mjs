// What the Alibaba Cloud SMS API checks of a SendSms request (RPC style, signature version 1.0),
// recomputed with node:crypto as a second implementation of the signer.
//   node fake_aliyun_sms.mjs <access key id> <access key secret> <raw query>
// Prints "OK", or the provider-style code and message of the first fault on one line.
import { createHmac } from 'node:crypto';

const [keyId, secret, rawQuery] = process.argv.slice(2);
const params = new Map();
for (const pair of rawQuery.split('&')) {
  const eq = pair.indexOf('=');
  const k = decodeURIComponent(pair.slice(0, eq).replace(/\+/g, ' '));
  const v = decodeURIComponent(pair.slice(eq + 1).replace(/\+/g, ' '));
  if (params.has(k)) { console.log(`InvalidParameter duplicate ${k}`); process.exit(0); }
  params.set(k, v);
}
const fault = (code, msg) => { console.log(`${code} ${msg}`); process.exit(0); };

const fixed = { Action: 'SendSms', Version: '2017-05-25', Format: 'JSON', SignatureMethod: 'HMAC-SHA1', SignatureVersion: '1.0' };
for (const [k, v] of Object.entries(fixed)) if (params.get(k) !== v) fault('InvalidParameter', `${k}=${params.get(k)}`);
for (const k of ['RegionId', 'PhoneNumbers', 'SignName', 'TemplateCode', 'TemplateParam', 'SignatureNonce', 'Timestamp', 'Signature']) {
  if (!params.get(k)) fault('MissingParameter', k);
}
if (params.get('AccessKeyId') !== keyId) fault('InvalidAccessKeyId.NotFound', 'Specified access key is not found.');
if (!/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(params.get('Timestamp'))) fault('InvalidTimeStamp.Format', params.get('Timestamp'));
if (!/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(params.get('SignatureNonce'))) fault('InvalidParameter', 'SignatureNonce');
try { JSON.parse(params.get('TemplateParam')); } catch { fault('InvalidParameter', 'TemplateParam'); }

// RFC 3986 encoding: encodeURIComponent leaves !'()* alone, the provider escapes them.
const enc = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
const keys = [...params.keys()].filter((k) => k !== 'Signature').sort();
const canonical = keys.map((k) => `${enc(k)}=${enc(params.get(k))}`).join('&');
const want = createHmac('sha1', secret + '&').update('GET&%2F&' + enc(canonical)).digest('base64');
if (want !== params.get('Signature')) fault('SignatureDoesNotMatch', 'Specified signature is not matched with our calculation.');
console.log('OK');
