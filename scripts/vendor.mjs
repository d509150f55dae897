// Copies the two browser libraries the shell loads into web/vendor.
import { copyFileSync, mkdirSync, readFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
// The SDK has one source; every cartridge folder serves the same bytes.
const files = [
  ['node_modules/fflate/esm/browser.js', 'web/vendor/fflate.js'],
  ['node_modules/qrcode-generator/qrcode.js', 'web/vendor/qrcode.js'],
  ...['notes', 'timer', 'groceries', 'dice'].map((slug) => ['sdk/quorv.js', `web/cartridges/${slug}/quorv.js`]),
];
for (const [from, to] of files) {
  const src = join(root, from);
  const dst = join(root, to);
  if (!existsSync(src)) {
    console.error(`missing ${from}`);
    process.exit(1);
  }
  // Leave the file untouched when it is already current, so the host isn't repacked.
  if (existsSync(dst) && readFileSync(dst).equals(readFileSync(src))) continue;
  mkdirSync(dirname(dst), { recursive: true });
  copyFileSync(src, dst);
}
