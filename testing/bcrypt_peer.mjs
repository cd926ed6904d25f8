// An independent bcrypt implementation for cross-checks: npm bcryptjs, pinned in package.json.
//   node bcrypt_peer.mjs verify <hash> <password>     -> "true" or "false"
//   node bcrypt_peer.mjs hash <prefix a|b> <password> -> a cost-10 hash with that prefix
import bcrypt from 'bcryptjs';

const [cmd, ...args] = process.argv.slice(2);
if (cmd === 'verify') {
  process.stdout.write(String(bcrypt.compareSync(args[1], args[0])));
} else if (cmd === 'hash') {
  const salt = `$2${args[0]}$` + bcrypt.genSaltSync(10).slice(4);
  process.stdout.write(bcrypt.hashSync(args[1], salt));
} else {
  process.stderr.write(`unknown command ${cmd}\n`);
  process.exit(2);
}
