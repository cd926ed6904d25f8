// An independent JWT implementation for cross-checks: npm jose, pinned in package.json.
//   node jose_peer.mjs verify <token> <secret>             -> the payload JSON, or "error: <text>"
//   node jose_peer.mjs sign <alg> <secret> <payload json>  -> a compact token
//   node jose_peer.mjs bench <token> <secret> <seconds>    -> verifications per second, one thread
import * as jose from 'jose';

const [cmd, ...args] = process.argv.slice(2);
const key = (s) => new TextEncoder().encode(s);

if (cmd === 'verify') {
  try {
    const { payload } = await jose.jwtVerify(args[0], key(args[1]), { algorithms: ['HS256', 'HS384', 'HS512'] });
    process.stdout.write(JSON.stringify(payload));
  } catch (e) {
    process.stdout.write(`error: ${e.code || e.message}`);
  }
} else if (cmd === 'sign') {
  const token = await new jose.SignJWT(JSON.parse(args[2])).setProtectedHeader({ alg: args[0], typ: 'JWT' }).sign(key(args[1]));
  process.stdout.write(token);
} else if (cmd === 'bench') {
  const k = key(args[1]);
  const end = performance.now() + Number(args[2]) * 1000;
  let n = 0;
  const start = performance.now();
  while (performance.now() < end) {
    for (let i = 0; i < 256; i++) await jose.jwtVerify(args[0], k, { algorithms: ['HS256'] });
    n += 256;
  }
  process.stdout.write(String(Math.round(n / ((performance.now() - start) / 1000))));
} else {
  process.stderr.write(`unknown command ${cmd}\n`);
  process.exit(2);
}
