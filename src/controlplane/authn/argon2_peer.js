// The independent Argon2id implementation for the password tests (npm @node-rs/argon2).
//   node argon2_peer.js hash <password>           -> a hash with m=8, t=1, p=1, 8-byte salt, 16-byte key
//   node argon2_peer.js verify <hash> <password>  -> "true" or "false"
const argon2 = require('@node-rs/argon2');

async function main() {
  const [cmd, a, b] = process.argv.slice(2);
  if (cmd === 'hash') {
    const salt = Buffer.from('0123456789abcdef', 'hex');
    const out = await argon2.hash(a, {
      algorithm: argon2.Algorithm.Argon2id,
      memoryCost: 8,
      timeCost: 1,
      parallelism: 1,
      outputLen: 16,
      salt,
    });
    process.stdout.write(out);
  } else if (cmd === 'verify') {
    process.stdout.write(String(await argon2.verify(a, b)));
  } else {
    throw new Error('unknown command ' + cmd);
  }
}

main().catch((e) => {
  process.stderr.write(String(e.stack || e));
  process.exit(1);
});
