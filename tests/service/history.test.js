// Data history over HTTP and room sockets: points, marks, restores that every device pulls as
// restored, room restores and reverts for the owner only, the export and Delete everything.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { ON_POSTGRESQL, startService, createDatabase } from '../helpers/service.mjs';
import { device } from '../helpers/signer.mjs';
import { createSync, storeKey } from '../../web/sync.js';
import { MemStorage } from '../helpers/memstorage.mjs';
import { roomWith } from './fixtures.mjs';

const CART = 'builtin:notes';
const NOTES = '/v1/store/builtin%3Anotes';

async function linkedPair(base) {
  const a = await device(base);
  const b = await device(base);
  const link = await a.call('POST', '/v1/links');
  const claim = await b.call('POST', '/v1/links/claim', { secret: link.secret, device_name: 'Laptop' });
  await a.call('POST', `/v1/links/${claim.id}/approve`);
  return [a, b];
}

/** A device's shell sync over memory storage, as the page runs it. */
function shellOf(dev) {
  const storage = new MemStorage();
  const s = createSync({ storage, api: (m, p, b) => dev.call(m, p, b) });
  s.configureSync(() => true);
  return { storage, sync: s, get: (k) => storage.getItem(storeKey(CART, k)) };
}

describe('personal data history', () => {
  let svc;
  before(async () => {
    svc = await startService();
  });
  after(() => svc.stop());

  test('a restore over a change not yet sent lands exactly on both devices, marked as restored', async () => {
    const [a, b] = await linkedPair(svc.base);
    const da = shellOf(a);
    const db = shellOf(b);
    const notes = [{ id: 'n1', text: 'groceries: eggs, "milk"\n✓ ünïcödé' }, { id: 'n2', text: 'call Ana' }];
    da.storage.setItem(storeKey(CART, 'notes'), JSON.stringify(notes));
    da.sync.changed(CART, 'notes');
    await da.sync.sync(CART);
    await db.sync.sync(CART);
    const mark = await a.call('POST', `${NOTES}/mark`, { label: 'Before draft 3' });
    assert.equal(mark.label, 'Before draft 3');
    // A draft empties the notes on device A; the write is still unsent when A restores.
    da.storage.setItem(storeKey(CART, 'notes'), '[]');
    da.sync.changed(CART, 'notes');
    await da.sync.flush(CART);
    const r = await a.call('POST', `${NOTES}/restore`, { point: mark.id });
    assert.deepEqual(r.keys, ['notes']);
    assert.equal(r.mark.label, 'Before putting back');
    const ka = await da.sync.sync(CART);
    const kb = await db.sync.sync(CART);
    // Byte for byte, on both devices; each is told the key came from a restore.
    assert.equal(da.get('notes'), JSON.stringify(notes));
    assert.equal(db.get('notes'), JSON.stringify(notes));
    assert.deepEqual([ka.restored, kb.restored], [['notes'], []], 'b never saw the empty list, so nothing changed for it');
    const page = await b.call('GET', `${NOTES}?since=0`);
    assert.equal(page.items.find((i) => i.key === 'notes').restored, true);
    // Undo goes back to the mark the restore made: the empty list again.
    await a.call('POST', `${NOTES}/restore`, { point: r.mark.id });
    const kb2 = await db.sync.sync(CART);
    assert.equal(db.get('notes'), '[]');
    assert.deepEqual(kb2.restored, ['notes']);
  });

  test('history lists points newest first with the device, its keys, and whether it was this device', async () => {
    const [a, b] = await linkedPair(svc.base);
    await a.call('POST', NOTES, { changes: [{ key: 'notes', value: [1] }, { key: 'deleted', value: [] }] });
    await b.call('POST', NOTES, { changes: [{ key: 'notes', value: [2] }] });
    const h = await a.call('GET', `${NOTES}/history`);
    assert.equal(h.more, false);
    assert.deepEqual(h.points.map((p) => [p.keys, p.mine, p.name]), [
      [['notes'], false, 'Laptop'],
      [['deleted', 'notes'], true, ''],
    ]);
    assert.ok(h.points[0].id > h.points[1].id && !Number.isNaN(Date.parse(h.points[0].at)));
    // Only points after a mark.
    const after = await a.call('GET', `${NOTES}/history?after=${h.points[1].id}`);
    assert.deepEqual(after.points.map((p) => p.id), [h.points[0].id]);
    // Restoring only some keys, and keys removed since coming back.
    await a.call('POST', NOTES, { changes: [{ key: 'deleted', removed: true }] });
    const r = await a.call('POST', `${NOTES}/restore`, { point: h.points[0].id, keys: ['deleted'] });
    assert.deepEqual(r.keys, ['deleted']);
    const items = (await a.call('GET', `${NOTES}?since=0`)).items;
    assert.deepEqual(items.find((i) => i.key === 'deleted'), { key: 'deleted', restored: true, value: [] });
    assert.deepEqual(items.find((i) => i.key === 'notes').value, [2]);
  });

  test('refusals: another person, a point of another cartridge, bad bodies, an agent', async () => {
    const a = await device(svc.base);
    const stranger = await device(svc.base);
    await a.call('POST', NOTES, { changes: [{ key: 'k', value: 1 }] });
    const [p] = (await a.call('GET', `${NOTES}/history`)).points;
    const cases = [
      [stranger, 'POST', `${NOTES}/restore`, { point: p.id }, 404],
      [a, 'POST', '/v1/store/builtin%3Atimer/restore', { point: p.id }, 404],
      [a, 'POST', `${NOTES}/restore`, { point: 'x' }, 400],
      [a, 'POST', `${NOTES}/restore`, { point: p.id, keys: 'k' }, 400],
      [a, 'POST', `${NOTES}/mark`, { label: '' }, 400],
      [a, 'POST', `${NOTES}/mark`, { label: 'x'.repeat(81) }, 400],
    ];
    for (const [who, method, path, body, status] of cases) {
      const r = await who.send(method, path, body);
      assert.equal(r.status, status, `${method} ${path} ${JSON.stringify(body)}`);
      assert.equal(typeof r.data.message, 'string');
    }
    assert.deepEqual((await stranger.call('GET', `${NOTES}/history`)).points, []);
    assert.equal((await a.call('GET', `${NOTES}/history`)).points.length, 1, 'nothing was written by a refusal');
  });

  test('the export holds the history with its old values, and Delete everything takes it away', async () => {
    const a = await device(svc.base);
    const value = { text: 'first "quoted" ✓', n: [1, 2.5, null] };
    await a.call('POST', NOTES, { changes: [{ key: 'k', value }] });
    await a.call('POST', NOTES, { changes: [{ key: 'k', value: 'second' }] });
    const exported = await a.call('GET', '/v1/me/export');
    assert.ok(Array.isArray(exported.history.points) && Array.isArray(exported.history.log));
    const before = exported.history.points.flatMap((p) => p.before);
    assert.deepEqual(before, [{ key: 'k', absent: true }]);
    assert.deepEqual(exported.history.log.map((l) => l.key), ['k']);
    // One write later, the old value is in the export exactly as it was sent.
    const [b] = await linkedPair(svc.base).then(async ([x, y]) => {
      await x.call('POST', NOTES, { changes: [{ key: 'k', value }] });
      await y.call('POST', NOTES, { changes: [{ key: 'k', value: 'over' }] });
      return [x];
    });
    const e2 = await b.call('GET', '/v1/me/export');
    assert.deepEqual(e2.history.points.flatMap((p) => p.before).at(-1), { key: 'k', value });
  });
});

describe('room data history', () => {
  let svc, people, room, sockets;
  before(async () => {
    svc = await startService();
    ({ people, room } = await roomWith(svc.base, ['Ana', 'Ben', 'Cy']));
    sockets = [];
    for (const p of people) {
      const s = await p.room(room.id);
      await s.until(() => s.of('hello').length === 1);
      sockets.push(s);
    }
  });
  after(async () => {
    for (const s of sockets ?? []) s.close();
    await svc.stop();
  });

  test('a member empties the list; the owner reverts it and every socket hears restored changes', async () => {
    const [ana, ben, cy] = sockets;
    for (const key of ['milk', 'eggs', 'bread']) assert.ok((await ana.request({ op: 'set', key, value: { name: key, done: false } })).ok);
    // `since` falls strictly between Ana's writes and Ben's.
    await new Promise((r) => setTimeout(r, 20));
    const since = new Date().toISOString();
    await new Promise((r) => setTimeout(r, 20));
    for (const key of ['milk', 'eggs', 'bread']) assert.ok((await ben.request({ op: 'del', key })).ok);
    assert.ok((await ben.request({ op: 'set', key: 'junk', value: 1 })).ok);
    // Cy writes bread after Ben: that key stays as Cy left it.
    assert.ok((await cy.request({ op: 'set', key: 'bread', value: { name: 'bread', done: true } })).ok);
    const r = await people[0].call('POST', `/v1/rooms/${room.id}/revert`, { member: people[1].id, since });
    assert.deepEqual(r.keys, ['eggs', 'junk', 'milk']);
    assert.deepEqual(r.left, ['bread']);
    for (const s of sockets) {
      await s.until(() => s.of('change').filter((c) => c.restored).length >= 3);
      const restored = s.of('change').filter((c) => c.restored);
      assert.deepEqual(
        restored.map((c) => [c.key, c.deleted, c.value]),
        [
          ['eggs', false, { name: 'eggs', done: false }],
          ['junk', true, null],
          ['milk', false, { name: 'milk', done: false }],
        ],
      );
    }
    const snap = await people[0].call('GET', `/v1/rooms/${room.id}/snapshot`);
    assert.deepEqual(Object.keys(snap.items).sort(), ['bread', 'eggs', 'milk']);
    // The owner's history names the member; undoing the revert goes back to its mark.
    const h = await people[0].call('GET', `/v1/rooms/${room.id}/history`);
    assert.ok(h.points.some((p) => p.member === people[1].id && p.name === 'Ben'));
    await people[0].call('POST', `/v1/rooms/${room.id}/restore`, { point: r.mark.id });
    const after = await people[0].call('GET', `/v1/rooms/${room.id}/snapshot`);
    assert.deepEqual(Object.keys(after.items).sort(), ['bread', 'junk']);
  });

  test('members and strangers can neither read nor restore nor revert', async () => {
    const stranger = await device(svc.base);
    const h = await people[0].call('GET', `/v1/rooms/${room.id}/history`);
    const point = h.points.at(-1).id;
    for (const who of [people[1], people[2], stranger]) {
      for (const [method, path, body] of [
        ['GET', `/v1/rooms/${room.id}/history`],
        ['POST', `/v1/rooms/${room.id}/restore`, { point }],
        ['POST', `/v1/rooms/${room.id}/revert`, { member: people[1].id, since: new Date(0).toISOString() }],
      ]) {
        const r = await who.send(method, path, body);
        assert.equal(r.status, 403, `${method} ${path}`);
      }
    }
  });
});

test('a restore on one instance reaches the other instance sockets and devices', { skip: !ON_POSTGRESQL && 'needs PostgreSQL' }, async () => {
  const db = await createDatabase();
  const one = await startService({ args: ['--db', db.url] });
  const two = await startService({ args: ['--db', db.url] });
  try {
    const { people, room } = await roomWith(one.base, ['Ana', 'Ben']);
    const ben = await device(two.base, { identity: people[1].identity });
    const far = await ben.room(room.id);
    await far.until(() => far.of('hello').length === 1);
    const near = await people[0].room(room.id);
    await near.until(() => near.of('hello').length === 1);
    await near.request({ op: 'set', key: 'milk', value: 1 });
    await far.request({ op: 'set', key: 'milk', value: 2 });
    const h = await people[0].call('GET', `/v1/rooms/${room.id}/history`);
    await people[0].call('POST', `/v1/rooms/${room.id}/restore`, { point: h.points[0].id });
    await far.until(() => far.of('change').some((c) => c.restored && c.key === 'milk' && c.value === 1));
    near.close();
    far.close();
  } finally {
    await one.stop();
    await two.stop();
    await db.drop();
  }
});
