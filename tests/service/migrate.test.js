// `migrate --to` moves a data folder into an empty PostgreSQL database, and the service on
// PostgreSQL answers what it answered on SQLite.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { SERVICE_BIN, createDatabase, startService } from '../helpers/service.mjs';
import { device } from '../helpers/signer.mjs';
import { publishedCart, roomWith } from './fixtures.mjs';

const run = (args) =>
  promisify(execFile)(SERVICE_BIN, args).then(
    ({ stdout, stderr }) => ({ code: 0, stdout, stderr }),
    (e) => ({ code: e.code, stdout: e.stdout, stderr: e.stderr }),
  );

// Times that move with reading itself: opening marks a cartridge used, a snapshot is dated.
const MOVING = new Set(['last_seen_at', 'last_used_at', 'leaves_at', 'saved_at']);
const still = (v) => JSON.parse(JSON.stringify(v, (k, x) => (MOVING.has(k) ? undefined : x)));

// Everything a person sees, read through the API, without what moves with the clock.
async function seen(base, dev, room, cart) {
  const me = await dev.call('GET', '/v1/me');
  const { cartridges } = await dev.call('GET', '/v1/cartridges');
  const { rooms } = await dev.call('GET', '/v1/rooms');
  const { path: entry } = await dev.call('POST', `/v1/cartridges/${cart}/open`, {});
  const files = {};
  for (const path of ['index.html', 'app.js', 'icon.png']) {
    const r = await fetch(new URL(path, base + entry));
    files[path] = { status: r.status, body: Buffer.from(await r.arrayBuffer()).toString('base64') };
  }
  return still({
    me,
    cartridges,
    rooms,
    snapshot: await dev.call('GET', `/v1/rooms/${room}/snapshot`),
    store: await dev.call('GET', '/v1/store/builtin%3Anotes?since=0'),
    files,
    pending: await dev.call('GET', '/v1/links/pending'),
  });
}

test('a data folder copied into PostgreSQL answers the same, and a second copy is refused', async () => {
  const dataDir = await mkdtemp(join(tmpdir(), 'qv-migrate-'));
  const target = await createDatabase();
  const urlFile = join(dataDir, 'target-url');
  await writeFile(urlFile, target.url + '\n', { mode: 0o600 });
  let svc = await startService({ dataDir, sqlite: true });
  let after;
  try {
    const { people, room, cart } = await roomWith(svc.base, ['Ann', 'Ben']);
    const [ann, ben] = people;
    // Ann's second device, linked by code.
    const laptop = await device(svc.base);
    const link = await ann.call('POST', '/v1/links');
    const claim = await laptop.call('POST', '/v1/links/claim', { code: link.code, device_name: 'Laptop' });
    await ann.call('POST', `/v1/links/${link.id}/approve`);
    assert.equal((await laptop.call('GET', `/v1/links/${claim.id}/status`)).status, 'approved');
    // Files with every byte value, synced values, room items.
    const bytes = new Uint8Array(256).map((_, i) => i);
    const own = await publishedCart(ben, 'Bytes', {
      'index.html': '<!doctype html><title>é ✓</title>',
      'app.js': 'x = "\\u0000"',
      'icon.png': bytes,
      'cartridge.json': JSON.stringify({ name: 'Bytes', entry: 'index.html', version: 1, icon: 'icon.png' }),
    });
    await ann.call('POST', '/v1/store/builtin%3Anotes', { changes: [{ key: 'notes', value: [{ t: 'ünïcode ✓', n: 1 }] }] });
    await laptop.call('POST', '/v1/store/builtin%3Anotes', { changes: [{ key: 'pinned', value: 'yes' }, { key: 'gone', value: null }] });
    const socket = await ann.room(room.id);
    for (const [key, value] of [['milk', { done: false }], ['eggs', 12], ['milk', { done: true }]])
      assert.ok((await socket.request({ op: 'set', key, value })).ok);
    socket.close();

    const before = {
      ann: await seen(svc.base, ann, room.id, cart),
      laptop: await seen(svc.base, laptop, room.id, cart),
      ben: await seen(svc.base, ben, room.id, own),
    };
    assert.equal(before.ann.me.devices.length, 2);
    assert.equal(before.ben.files['icon.png'].body, Buffer.from(bytes).toString('base64'));

    // While the service runs on the folder, nothing is copied.
    const busy = await run(['migrate', '--to-file', urlFile, '--data', dataDir]);
    assert.equal(busy.code, 1);
    assert.match(busy.stderr, /a service is using/);
    await svc.stop();

    const out = await run(['migrate', '--to-file', urlFile, '--data', dataDir]);
    assert.equal(out.code, 0, out.stderr);
    assert.match(out.stdout, /^ {2}people: 2 rows$/m);
    assert.match(out.stdout, /^ {2}devices: 3 rows$/m);
    assert.match(out.stdout, /^ {2}items: 2 rows$/m);
    assert.match(out.stdout, /^ {2}files: 11 rows$/m);
    assert.match(out.stdout, /^copied \d+ rows in \d+ tables/m);
    const password = new URL(target.url).password;
    assert.ok(password && !out.stdout.includes(password) && !out.stderr.includes(password), 'the password is never printed');

    // A fresh folder: everything now comes from the database.
    svc = await startService({ args: ['--db', target.url] });
    const again = (d) => device(svc.base, { identity: d.identity });
    after = {
      ann: await seen(svc.base, await again(ann), room.id, cart),
      laptop: await seen(svc.base, await again(laptop), room.id, cart),
      ben: await seen(svc.base, await again(ben), room.id, own),
    };
    assert.deepEqual(after, before);
    assert.doesNotMatch(svc.stderr(), new RegExp(password));

    // New rows get ids after the copied ones, and the room goes on from its version.
    const socket2 = await (await again(ann)).room(room.id);
    const r = await socket2.request({ op: 'set', key: 'bread', value: 1 });
    assert.ok(r.ok && r.result.v > 3, JSON.stringify(r));
    socket2.close();
    await svc.stop();

    const twice = await run(['migrate', '--to', target.url, '--data', dataDir]);
    assert.equal(twice.code, 1);
    assert.match(twice.stderr, /not empty/);
    assert.ok(!twice.stderr.includes(password));
  } finally {
    await svc.stop();
    await target.drop();
    await rm(dataDir, { recursive: true, force: true });
  }
});
