// Copies the two browser libraries the shell loads into web/vendor.
import { copyFileSync, mkdirSync, readFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const files = [
  ['node_modules/fflate/esm/browser.js', 'web/vendor/fflate.js'],
  ['node_modules/qrcode-generator/qrcode.js', 'web/vendor/qrcode.js'],
];
mkdirSync(join(root, 'web/vendor'), { recursive: true });
for (const [from, to] of files) {
  const src = join(root, from);
  const dst = join(root, to);
  if (!existsSync(src)) {
    console.error(`missing ${from}: run npm ci first`);
    process.exit(1);
  }
  // Leave the file untouched when it is already current, so the host isn't repacked.
  if (existsSync(dst) && readFileSync(dst).equals(readFileSync(src))) continue;
  copyFileSync(src, dst);
}
