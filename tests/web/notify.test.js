// Local notifications: scheduling, long waits, catching up at start, ids.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { MemStorage } from '../helpers/memstorage.mjs';

globalThis.localStorage = new MemStorage();
const shown = [];
globalThis.Notification = class {
  static permission = 'granted';
  static requestPermission = async () => 'granted';
  constructor(title, opts) {
    shown.push({ title, body: opts.body });
  }
};
const n = await import('../../web/native.js');

beforeEach(() => {
  localStorage.clear();
  shown.length = 0;
});

const stored = () => JSON.parse(localStorage.getItem('qv:scheduled') || '[]');
const flush = () => new Promise((r) => setImmediate(r));

test('hashId matches the 31-multiplier hash, made non-negative', () => {
  assert.equal(n.hashId(''), 0);
  assert.equal(n.hashId('a'), 97);
  assert.equal(n.hashId('hello'), 99162322);
  assert.equal(n.hashId('polygenelubricants'), 2147483648);
  assert.equal(n.hashId('timer:done'), Math.abs(n.hashId('timer:done')));
  // A character outside the BMP adds only its first UTF-16 half.
  assert.equal(n.hashId('😀'), 0xd83d);
  assert.equal(n.hashId('a😀b'), (97 * 31 + 0xd83d) * 31 + 98);
});

test('scheduling twice with one id keeps one entry at the later time; a bad time is refused', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: Date.parse('2026-01-01T00:00:00Z') });
  await n.scheduleNotification({ id: 'c:x', at: '2026-01-01T00:10:00Z', title: 'A', cart: 'c' });
  const r = await n.scheduleNotification({ id: 'c:x', at: '2026-01-01T00:20:00+00:00', title: 'B', cart: 'c' });
  assert.deepEqual(r, { id: 'c:x', at: '2026-01-01T00:20:00.000Z' });
  assert.equal(stored().length, 1);
  t.mock.timers.tick(10 * 60_000);
  await flush();
  assert.equal(shown.length, 0);
  t.mock.timers.tick(10 * 60_000);
  await flush();
  assert.deepEqual(shown, [{ title: 'B', body: '' }]);
  assert.deepEqual(stored(), []);
  await assert.rejects(n.scheduleNotification({ at: 'tomorrow', title: 'x', cart: 'c' }), {
    message: '`at` must be an RFC 3339 time.',
  });
  assert.deepEqual(stored(), []);
});

test('a time 30 days away is reached through two timers', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 0 });
  const at = new Date(30 * 86_400_000).toISOString();
  const { id } = await n.scheduleNotification({ at, title: 'Late', cart: 'c' });
  assert.match(id, /^[0-9a-f-]{36}$/);
  t.mock.timers.tick(2147483647);
  await flush();
  assert.equal(shown.length, 0);
  assert.equal(stored().length, 1);
  t.mock.timers.tick(30 * 86_400_000 - 2147483647);
  await flush();
  assert.equal(shown.length, 1);
});

test('a passed time fires at once; cancel removes entry and timer', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 1_000_000 });
  await n.scheduleNotification({ id: 'c:past', at: new Date(0).toISOString(), title: 'Now', cart: 'c' });
  await n.scheduleNotification({ id: 'c:later', at: new Date(2_000_000).toISOString(), title: 'Later', cart: 'c' });
  t.mock.timers.tick(0);
  await flush();
  assert.deepEqual(shown.map((s) => s.title), ['Now']);
  n.cancelNotification('c:later');
  t.mock.timers.tick(2_000_000);
  await flush();
  assert.deepEqual(shown.map((s) => s.title), ['Now']);
  assert.deepEqual(stored(), []);
});

test('restore: future re-armed, 59 min late shown, 61 min late dropped', async (t) => {
  const now = Date.parse('2026-03-01T12:00:00Z');
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now });
  const entry = (id, offsetMin) => ({ id, at: new Date(now + offsetMin * 60_000).toISOString(), title: id, body: '', cart: 'c' });
  localStorage.setItem('qv:scheduled', JSON.stringify([entry('soon', 5), entry('late59', -59), entry('late61', -61)]));
  n.restoreScheduled();
  await flush();
  assert.deepEqual(shown.map((s) => s.title), ['late59']);
  assert.deepEqual(stored().map((e) => e.id), ['soon']);
  assert.deepEqual(n.scheduledFor('c').map((e) => e.id), ['soon']);
  assert.deepEqual(n.scheduledFor('other'), []);
  t.mock.timers.tick(5 * 60_000);
  await flush();
  assert.deepEqual(shown.map((s) => s.title), ['late59', 'soon']);
});

test('unreadable stored list counts as empty', () => {
  localStorage.setItem('qv:scheduled', '{nope');
  assert.deepEqual(n.scheduledFor('c'), []);
});

test('inside a host that holds them, the page hands over its list and arms no timer of its own', async (t) => {
  const now = Date.parse('2026-03-01T12:00:00Z');
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now });
  const lists = [];
  let rang;
  const fromPage = [];
  const entry = (id, offsetMin) => ({ id, at: new Date(now + offsetMin * 60_000).toISOString(), title: id, body: '', cart: 'c' });
  globalThis.window = {
    __HOST__: {
      notification: {
        isPermissionGranted: async () => true,
        sendNotification: (o) => fromPage.push(o),
        setScheduled: async (list) => lists.push(list.map((e) => e.id)),
        restoreScheduled: async (list) => {
          lists.push(['restore', ...list.map((e) => e.id)]);
          return [entry('held', 30)];
        },
        onRang: async (handler) => (rang = handler),
      },
    },
  };
  t.after(() => delete globalThis.window);

  await n.scheduleNotification({ id: 'c:a', at: new Date(now + 60_000).toISOString(), title: 'A', cart: 'c' });
  await n.scheduleNotification({ id: 'c:b', at: new Date(now + 120_000).toISOString(), title: 'B', cart: 'c' });
  n.cancelNotification('c:a');
  await flush();
  assert.deepEqual(lists, [['c:a'], ['c:a', 'c:b'], ['c:b']]);
  // The host rings them: the page shows nothing when the time comes.
  t.mock.timers.tick(10 * 60_000);
  await flush();
  assert.deepEqual(shown, []);
  assert.deepEqual(fromPage, []);

  // At start the host's answer becomes the page's list, and what rings later leaves it.
  localStorage.setItem('qv:scheduled', JSON.stringify([entry('stale', -5)]));
  await n.restoreScheduled();
  assert.deepEqual(lists.at(-1), ['restore', 'stale']);
  assert.deepEqual(stored().map((e) => e.id), ['held']);
  rang({ id: 'held', at: entry('held', 31).at });
  assert.deepEqual(stored().map((e) => e.id), ['held'], 'another time of the same id is another notification');
  rang({ id: 'held', at: entry('held', 30).at });
  assert.deepEqual(stored(), []);
  assert.deepEqual(shown, []);
});
