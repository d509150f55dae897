// Personal sync against an in-memory store and a fake service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createSync, storeKey } from '../../web/sync.js';
import { MemStorage } from '../helpers/memstorage.mjs';

/** A fake service keeping one cartridge's values with a change log for paging. */
function fakeService({ pageSize = 100 } = {}) {
  const log = []; // {key, value} | {key, removed}
  const calls = [];
  let hold = null; // a promise the next push waits on
  const api = async (method, path, body) => {
    calls.push({ method, path, body });
    if (method === 'POST') {
      if (hold) {
        const h = hold;
        hold = null;
        await h;
      }
      log.push(...body.changes);
      return { ok: true };
    }
    const since = Number(new URL(path, 'http://x').searchParams.get('since'));
    const items = log.slice(since, since + pageSize);
    return { items, cursor: since + items.length, more: since + items.length < log.length };
  };
  return { api, calls, log, holdNextPush: (p) => (hold = p) };
}

const CART = 'builtin:notes';
const marks = (s) => JSON.parse(s.getItem(`qv:dirty:${CART}`) || '[]');

test('250 unsent keys go up in pushes of 100, 100 and 50', async () => {
  const storage = new MemStorage();
  const svc = fakeService();
  const s = createSync({ storage, api: svc.api });
  s.configureSync(() => true);
  for (let i = 0; i < 250; i++) {
    storage.setItem(storeKey(CART, `k${i}`), JSON.stringify(i));
    s.changed(CART, `k${i}`);
  }
  await s.sync(CART);
  const pushes = svc.calls.filter((c) => c.method === 'POST');
  assert.deepEqual(pushes.map((p) => p.body.changes.length), [100, 100, 50]);
  assert.equal(pushes[0].path, '/v1/store/builtin%3Anotes');
  assert.equal(storage.getItem(`qv:dirty:${CART}`), null);
});

test('null is sent as a value; a missing key as a removal', async () => {
  const storage = new MemStorage();
  const svc = fakeService();
  const s = createSync({ storage, api: svc.api });
  s.configureSync(() => true);
  storage.setItem(storeKey(CART, 'a'), 'null');
  s.changed(CART, 'a');
  s.changed(CART, 'gone');
  await s.sync(CART);
  assert.deepEqual(svc.calls[0].body.changes, [{ key: 'a', value: null }, { key: 'gone', removed: true }]);
});

test('a key written again while its push is in flight stays unsent', async () => {
  const storage = new MemStorage();
  const svc = fakeService();
  const s = createSync({ storage, api: svc.api });
  s.configureSync(() => true);
  storage.setItem(storeKey(CART, 'a'), '1');
  s.changed(CART, 'a');
  let release;
  svc.holdNextPush(new Promise((r) => (release = r)));
  const running = s.sync(CART);
  await new Promise((r) => setImmediate(r));
  storage.setItem(storeKey(CART, 'a'), '2');
  s.changed(CART, 'a');
  release();
  await running;
  assert.deepEqual(marks(storage), ['a']);
  await s.sync(CART);
  assert.deepEqual(svc.log.map((c) => c.value), [1, 2]);
  assert.deepEqual(marks(storage), []);
});

test('pull pages through changes and reports only real ones', async () => {
  const storage = new MemStorage();
  const svc = fakeService({ pageSize: 2 });
  svc.log.push(
    { key: 'x', value: { n: 1 } },
    { key: 'nothere', removed: true },
    { key: 'same', value: 5 },
    { key: 'old', removed: true },
  );
  storage.setItem(`qv:cursor:${CART}`, '0');
  storage.setItem(storeKey(CART, 'same'), '5');
  storage.setItem(storeKey(CART, 'old'), '1');
  const s = createSync({ storage, api: async (m, p, b) => (m === 'POST' ? { ok: 1 } : svc.api(m, p, b)) });
  s.configureSync(() => true);
  const keys = await s.sync(CART);
  assert.deepEqual(keys, ['x', 'old']);
  assert.equal(storage.getItem(storeKey(CART, 'x')), '{"n":1}');
  assert.equal(storage.getItem(storeKey(CART, 'old')), null);
  assert.equal(storage.getItem(`qv:cursor:${CART}`), '4');
  // A second pull from the stored cursor brings nothing.
  assert.deepEqual(await s.sync(CART), []);
});

test('first sync uploads local-only keys and takes the service value for the rest', async () => {
  const storage = new MemStorage();
  const svc = fakeService();
  svc.log.push({ key: 'shared', value: 'server' });
  storage.setItem(storeKey(CART, 'shared'), '"device"');
  storage.setItem(storeKey(CART, 'only-here'), '"device"');
  const s = createSync({ storage, api: svc.api });
  s.configureSync(() => true);
  const keys = await s.sync(CART);
  assert.deepEqual(keys, ['shared']);
  assert.equal(storage.getItem(storeKey(CART, 'shared')), '"server"');
  const pushed = svc.calls.filter((c) => c.method === 'POST').flatMap((c) => c.body.changes);
  assert.deepEqual(pushed, [{ key: 'only-here', value: 'device' }]);
  assert.deepEqual(marks(storage), []);
});

test('a key with an unsent change is skipped by the pull, even one written mid-pull', async () => {
  const storage = new MemStorage();
  storage.setItem(`qv:cursor:${CART}`, '0');
  let release;
  const gate = new Promise((r) => (release = r));
  const api = async (method) => {
    if (method === 'POST') return {};
    await gate;
    return { items: [{ key: 'k', value: 'server' }], cursor: 1, more: false };
  };
  const s = createSync({ storage, api });
  s.configureSync(() => true);
  const running = s.sync(CART);
  await new Promise((r) => setImmediate(r));
  storage.setItem(storeKey(CART, 'k'), '"typed"');
  s.changed(CART, 'k');
  release();
  assert.deepEqual(await running, []);
  assert.equal(storage.getItem(storeKey(CART, 'k')), '"typed"');
});

test('with the predicate false nothing is sent, marks stay; failures answer []', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const storage = new MemStorage();
  const svc = fakeService();
  const s = createSync({ storage, api: svc.api });
  storage.setItem(storeKey(CART, 'a'), '1');
  s.changed(CART, 'a');
  t.mock.timers.tick(500);
  assert.deepEqual(await s.sync(CART), []);
  assert.equal(svc.calls.length, 0);
  assert.deepEqual(marks(storage), ['a']);

  const failing = createSync({ storage, api: async () => Promise.reject(new Error('down')) });
  failing.configureSync(() => true);
  const warn = t.mock.method(console, 'warn', () => {});
  assert.deepEqual(await failing.sync(CART), []);
  assert.equal(warn.mock.callCount(), 1);
  assert.deepEqual(marks(storage), ['a']);
});

test('changed sends once, 400 ms after the last write', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const storage = new MemStorage();
  const svc = fakeService();
  const s = createSync({ storage, api: svc.api });
  s.configureSync(() => true);
  for (const v of [1, 2, 3]) {
    storage.setItem(storeKey(CART, 'a'), String(v));
    s.changed(CART, 'a');
    t.mock.timers.tick(300);
  }
  assert.equal(svc.calls.length, 0);
  t.mock.timers.tick(100);
  await new Promise((r) => setImmediate(r));
  assert.equal(svc.calls.length, 1);
  assert.deepEqual(svc.calls[0].body.changes, [{ key: 'a', value: 3 }]);
});

test('copyStore copies only missing keys and marks them', () => {
  const storage = new MemStorage();
  const s = createSync({ storage, api: async () => ({}) });
  storage.setItem(storeKey('builtin:notes', 'a'), '1');
  storage.setItem(storeKey('builtin:notes', 'b'), '2');
  storage.setItem(storeKey('c_new', 'b'), '9');
  s.copyStore('builtin:notes', 'c_new');
  assert.equal(storage.getItem(storeKey('c_new', 'a')), '1');
  assert.equal(storage.getItem(storeKey('c_new', 'b')), '9');
  assert.deepEqual(JSON.parse(storage.getItem('qv:dirty:c_new')), ['a']);
  assert.equal(storage.getItem(storeKey('builtin:notes', 'a')), '1');
});

test('a refused key is set aside: the rest sync both ways, it is told once and retried once changed', async () => {
  const storage = new MemStorage();
  const svc = fakeService();
  const refusing = async (method, path, body) => {
    const bad = method === 'POST' && body.changes.find((c) => c.key === 'big' && c.value !== 'small');
    if (bad) throw Object.assign(new Error('A value can be at most 5 MB.'), { status: 413, code: 'too_large', key: 'big' });
    return svc.api(method, path, body);
  };
  const heard = [];
  const s = createSync({ storage, api: refusing, refused: (...args) => heard.push(args) });
  s.configureSync(() => true);
  svc.log.push({ key: 'theirs', value: 'from another device' });
  for (const [key, value] of [['a', 1], ['big', 'x'.repeat(50)], ['b', 2]]) {
    storage.setItem(storeKey(CART, key), JSON.stringify(value));
    s.changed(CART, key);
  }
  assert.deepEqual(await s.sync(CART), ['theirs']);
  assert.deepEqual(svc.log.map((c) => c.key), ['theirs', 'a', 'b']);
  assert.deepEqual(marks(storage), ['big']);
  assert.deepEqual(heard, [[CART, 'big', 'A value can be at most 5 MB.']]);
  // Unchanged, it isn't sent again and nobody is told again.
  const posts = () => svc.calls.filter((c) => c.method === 'POST').length;
  const before = posts();
  await s.sync(CART);
  assert.equal(posts(), before);
  assert.equal(heard.length, 1);
  // Changed, it is tried again and goes up.
  storage.setItem(storeKey(CART, 'big'), JSON.stringify('small'));
  s.changed(CART, 'big');
  await s.sync(CART);
  assert.deepEqual(svc.log.at(-1), { key: 'big', value: 'small' });
  assert.deepEqual(marks(storage), []);
});

test('a refusal that names no key, or a key not sent, still fails the step', async () => {
  for (const extra of [{}, { key: 'elsewhere' }]) {
    const storage = new MemStorage();
    const svc = fakeService();
    const api = async (method, path, body) => {
      if (method === 'POST') throw Object.assign(new Error('no'), { status: 413, ...extra });
      return svc.api(method, path, body);
    };
    const s = createSync({ storage, api });
    s.configureSync(() => true);
    storage.setItem(storeKey(CART, 'a'), '1');
    s.changed(CART, 'a');
    const warn = console.warn;
    console.warn = () => {};
    try {
      assert.deepEqual(await s.sync(CART), []);
    } finally {
      console.warn = warn;
    }
    assert.equal(svc.calls.filter((c) => c.method === 'GET').length, 0);
    assert.deepEqual(marks(storage), ['a']);
  }
});

test('keys pulled from a restore are told apart until the cartridge hears of them or writes them', async () => {
  const storage = new MemStorage();
  const svc = fakeService();
  svc.log.push(
    { key: 'notes', value: [1], restored: true },
    { key: 'deleted', value: [], restored: true },
    { key: 'plain', value: 1 },
    { key: 'deleted', value: [2] },
  );
  storage.setItem(`qv:cursor:${CART}`, '0');
  const s = createSync({ storage, api: async (m, p, b) => (m === 'POST' ? { ok: 1 } : svc.api(m, p, b)) });
  s.configureSync(() => true);
  const keys = await s.sync(CART);
  // The newest value of "deleted" was an ordinary write.
  assert.deepEqual([keys, keys.restored], [['notes', 'deleted', 'plain'], ['notes']]);
  // Kept for a cartridge that loads later, once.
  svc.log.push({ key: 'other', value: 3, restored: true });
  await s.sync(CART);
  assert.deepEqual(s.takeRestored(CART), ['notes', 'other']);
  assert.deepEqual(s.takeRestored(CART), []);
  // A cartridge's own write of a restored key means it has it.
  svc.log.push({ key: 'notes', value: [5], restored: true });
  await s.sync(CART);
  s.changed(CART, 'notes');
  assert.deepEqual(s.takeRestored(CART), []);
});

test('flush sends what is unsent at once and fails when it cannot', async () => {
  const storage = new MemStorage();
  const svc = fakeService();
  const s = createSync({ storage, api: svc.api });
  s.configureSync(() => true);
  storage.setItem(storeKey(CART, 'k'), '1');
  s.changed(CART, 'k');
  await s.flush(CART);
  assert.deepEqual(svc.log, [{ key: 'k', value: 1 }]);
  assert.deepEqual(marks(storage), []);
  s.configureSync(() => false);
  await assert.rejects(s.flush(CART));
});
