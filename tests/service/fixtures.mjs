// Small shared pieces of the service tests: packages and a cartridge with a published version.
import assert from 'node:assert/strict';
import { zipSync, strToU8 } from 'fflate';
import { device } from '../helpers/signer.mjs';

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

/** People named `names`: the first owns a room and the others are let in by one invite. */
export async function roomWith(base, names) {
  const people = [];
  for (const name of names) {
    const d = await device(base);
    await d.call('POST', '/v1/me', { display_name: name });
    d.id = (await d.call('GET', '/v1/me')).person.id;
    people.push(d);
  }
  const [owner, ...rest] = people;
  const cart = await publishedCart(owner, 'Groceries');
  const room = await owner.call('POST', '/v1/rooms', { cartridge_id: cart });
  const invite = await owner.call('POST', `/v1/rooms/${room.id}/invites`);
  assert.match(invite.code, /^[A-Z0-9]{4}-[A-Z0-9]{4}$/);
  for (const p of rest) {
    const joined = await p.call('POST', '/v1/rooms/join', { code: invite.code });
    assert.deepEqual(joined, { status: 'member', room: room.id, name: 'Groceries' });
  }
  return { people, room, cart, invite };
}
