// Small shared pieces of the service tests: packages and a cartridge with a published version.
import { zipSync, strToU8 } from 'fflate';

/**
 * A zip archive of `files` (path → text or bytes), compressed as the shell does.
 * @param {Record<string, string|Uint8Array>} files
 */
export function pkg(files) {
  const entries = {};
  for (const [path, data] of Object.entries(files)) entries[path] = typeof data === 'string' ? strToU8(data) : data;
  return zipSync(entries);
}

/** A cartridge whose pages link to each other relatively. */
export const SAMPLE = {
  'index.html': '<!doctype html><title>Sample</title><link rel="stylesheet" href="style.css"><script src="app.js"></script>',
  'app.js': 'window.sample = 1;',
  'style.css': 'body{color:red}',
  'pages/more.html': '<a href="../index.html">back</a>',
  'cartridge.json': JSON.stringify({ name: 'Sample', entry: 'index.html', version: 1, icon: 'icon.svg' }),
  'icon.svg': '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1024 1024"><rect width="1024" height="1024"/></svg>',
  'demo/index.html': '<!doctype html><title>Sample demo</title><p>demo</p>',
};

/**
 * Makes a cartridge for `dev` and publishes `files` as its first version.
 * @param {any} dev a device from signer.mjs
 * @returns {Promise<string>} the cartridge id
 */
export async function publishedCart(dev, name = 'Sample', files = SAMPLE) {
  const { id } = await dev.call('POST', '/v1/cartridges', { name });
  await dev.call('POST', `/v1/cartridges/${id}/versions`, pkg(files));
  return id;
}

/** Waits until `fn` answers truthy, polling every `every` ms, for at most `ms`. */
export async function eventually(fn, ms = 10000, every = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, every));
  }
}
