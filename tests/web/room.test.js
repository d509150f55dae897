// The room connection against a fake socket and a fake clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RoomConn } from '../../web/room.js';

/** A socket that records what is sent and lets the test open, feed and close it. */
class FakeSocket {
  constructor() {
    this.readyState = 0;
    /** @type {any[]} */
    this.sent = [];
    this.closedByClient = false;
  }
  send(text) {
    if (this.readyState !== 1) throw new Error('not open');
    this.sent.push(JSON.parse(text));
  }
  close() {
    this.closedByClient = true;
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  feed(msg) {
    this.onmessage?.({ data: typeof msg === 'string' ? msg : JSON.stringify(msg) });
  }
  drop(code = 1006) {
    this.readyState = 3;
    this.onclose?.({ code });
  }
}

/** A clock whose timers run only when the test moves time on. */
function fakeClock() {
  let now = 0;
  let seq = 0;
  /** @type {Map<number, {at: number, fn: () => void, ms: number}>} */
  const timers = new Map();
  return {
    timers,
    setTimeout(fn, ms) {
      const id = ++seq;
      timers.set(id, { at: now + ms, fn, ms });
      return id;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
    /** Runs every timer due within `ms`, in time order. */
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = end;
    },
    pending: () => [...timers.values()].map((t) => t.ms),
  };
}

const flush = () => new Promise((r) => setImmediate(r));

/** A connection whose every socket is a FakeSocket; `fail` makes the factory refuse by attempt number. */
function setup({ fail = () => false } = {}) {
  const clock = fakeClock();
  /** @type {FakeSocket[]} */
  const sockets = [];
  const events = [];
  let attempts = 0;
  const conn = new RoomConn('r_1', (e) => events.push(e), {
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    socket: async (id) => {
      assert.equal(id, 'r_1');
      attempts++;
      if (fail(attempts)) throw new Error('no key');
      const s = new FakeSocket();
      sockets.push(s);
      return s;
    },
  });
  const statuses = () => events.filter((e) => e.ev === 'status').map((e) => e.status);
  return { conn, clock, sockets, events, statuses, attempts: () => attempts, last: () => sockets[sockets.length - 1] };
}

test('seven failed attempts wait 500, 1000, 2000, 4000, 8000, 15000 and 15000 ms; an open starts again at 500', async () => {
  // Attempts 2 and 5 can't even get a signed socket: they retry just like a closed one.
  const { conn, clock, sockets, statuses, attempts } = setup({ fail: (n) => n === 2 || n === 5 });
  const waits = [];
  for (let i = 0; i < 7; i++) {
    await flush();
    const s = sockets.at(-1);
    if (s && !s.done) {
      s.done = true;
      s.drop();
    }
    await flush();
    assert.equal(conn.status, 'offline');
    const pending = clock.pending();
    assert.equal(pending.length, 1, `one reconnect timer after attempt ${i + 1}`);
    waits.push(pending[0]);
    clock.advance(pending[0]);
  }
  assert.deepEqual(waits, [500, 1000, 2000, 4000, 8000, 15000, 15000]);
  await flush();
  assert.equal(attempts(), 8);
  sockets.at(-1).open();
  assert.equal(conn.status, 'live');
  assert.equal(conn.backoff, 500);
  sockets.at(-1).drop();
  assert.deepEqual(clock.pending(), [500]);
  // Every status is reported, in order, from the first connect on.
  assert.deepEqual(statuses().slice(0, 4), ['connecting', 'offline', 'connecting', 'offline']);
  assert.deepEqual(statuses().slice(-3), ['connecting', 'live', 'offline']);
});

test('requests made while connecting are sent in order when the socket opens; later ones go at once', async () => {
  const { conn, last } = setup();
  const a = conn.send({ op: 'set', key: 'item:a', value: 1 }); // before the socket exists
  await flush();
  const b = conn.send({ op: 'del', key: 'item:b' }); // the socket exists but is still connecting
  assert.deepEqual(last().sent, []);
  assert.equal(conn.queue.length, 2);
  last().open();
  assert.deepEqual(last().sent, [
    { op: 'set', key: 'item:a', value: 1, rid: 1 },
    { op: 'del', key: 'item:b', rid: 2 },
  ]);
  assert.deepEqual(conn.queue, []);
  conn.send({ op: 'notify', title: 'Hi', body: '', to: 'others' });
  assert.deepEqual(last().sent.at(-1), { op: 'notify', title: 'Hi', body: '', to: 'others', rid: 3 });
  last().feed({ rid: 2, ok: true, result: { v: 7 } });
  last().feed({ rid: 1, ok: true, result: null });
  assert.deepEqual(await b, { v: 7 });
  assert.equal(await a, null);
});

test('replies are matched by rid in any order; a refusal fails with its sentence and is not an event', async () => {
  const { conn, last, events } = setup();
  await flush();
  last().open();
  const p = [1, 2, 3].map((n) => conn.send({ op: 'set', key: `item:${n}`, value: n }));
  last().feed({ rid: 3, ok: true, result: 'third' });
  last().feed({ rid: 1, ok: false, error: 'That key is too long.' });
  last().feed({ rid: 2, ok: true, result: { n: 2 } });
  await assert.rejects(p[0], { message: 'That key is too long.' });
  assert.deepEqual(await p[1], { n: 2 });
  assert.equal(await p[2], 'third');
  assert.equal(conn.replies.size, 0);
  assert.deepEqual(
    events.filter((e) => e.ev !== 'status'),
    [],
  );
});

test('no reply in 15 s fails with "The room didn\'t answer."; the late reply goes to the callback and changes nothing', async () => {
  const { conn, clock, last, events } = setup();
  await flush();
  last().open();
  last().feed({ ev: 'hello', items: { 'item:a': { value: 'A', v: 1, by: 'p1', at: 't' } }, people: [], me: {} });
  let settled = false;
  const p = conn.send({ op: 'set', key: 'item:a', value: 'B' });
  p.catch(() => {}).finally(() => (settled = true));
  clock.advance(14_999);
  await flush();
  assert.equal(settled, false);
  clock.advance(1);
  await assert.rejects(p, { message: "The room didn't answer." });
  assert.equal(conn.replies.size, 0);
  last().feed({ rid: 1, ok: true, result: 'late' });
  assert.deepEqual(events.at(-1), { rid: 1, ok: true, result: 'late' });
  assert.equal(conn.items.get('item:a').value, 'A');
});

test('a close with 4001 pauses for good: no reconnect, and later requests fail after 15 s', async () => {
  const { conn, clock, last, statuses, attempts } = setup();
  await flush();
  last().open();
  last().drop(4001);
  assert.equal(conn.status, 'paused');
  assert.equal(conn.closed, true);
  assert.deepEqual(statuses(), ['connecting', 'live', 'paused']);
  assert.deepEqual(clock.pending(), []);
  const failed = assert.rejects(conn.send({ op: 'set', key: 'item:x', value: 1 }), { message: "The room didn't answer." });
  clock.advance(60_000);
  await failed;
  assert.equal(attempts(), 1);
  assert.deepEqual(statuses(), ['connecting', 'live', 'paused']);
});

test('the live copy: hello replaces, change sets and deletes, presence replaces; junk frames are dropped', async () => {
  const { conn, clock, last, events } = setup();
  await flush();
  last().open();
  last().feed({
    ev: 'hello',
    items: { 'item:a': { value: { name: 'Milk' }, v: 1, by: 'p1', at: 'x' }, 'item:b': { value: 2, v: 2 } },
    people: [{ id: 'p1', name: 'Ann' }],
    me: { id: 'p1' },
  });
  assert.deepEqual([...conn.items.keys()], ['item:a', 'item:b']);
  assert.deepEqual(conn.me, { id: 'p1' });
  last().feed({ ev: 'change', key: 'item:c', value: 3, v: 3, by: 'p2', at: 'y' });
  last().feed({ ev: 'change', key: 'item:a', deleted: true, v: 4 });
  last().feed({ ev: 'presence', people: [{ id: 'p1', name: 'Ann' }, { id: 'p2', name: '<b>Bo</b>' }] });
  for (const junk of ['not json', '42', 'null', '[1,2]']) last().feed(junk);
  last().feed({ ev: 'notify', title: 'At the shop', body: '' });
  last().feed({ ev: 'something-new', x: 1 });
  assert.deepEqual(Object.fromEntries(conn.items), {
    'item:b': { value: 2, v: 2 },
    'item:c': { value: 3, v: 3, by: 'p2', at: 'y' },
  });
  assert.equal(conn.people.length, 2);
  assert.deepEqual(
    events.filter((e) => e.ev !== 'status').map((e) => e.ev),
    ['hello', 'change', 'change', 'presence', 'notify', 'something-new'],
  );

  // After a reconnect the greeting drops keys it does not list.
  last().drop();
  clock.advance(500);
  await flush();
  last().open();
  last().feed({ ev: 'hello', items: { 'item:c': { value: 'C', v: 5 } }, people: 'nobody', me: null });
  assert.deepEqual([...conn.items.keys()], ['item:c']);
  assert.deepEqual(conn.people, []);
});

test('close ends the connection for good without a status event, also during a reconnect wait', async () => {
  const { conn, clock, last, statuses, attempts, sockets } = setup();
  await flush();
  last().open();
  last().drop();
  assert.deepEqual(clock.pending(), [500]);
  const before = statuses().length;
  conn.close();
  assert.deepEqual(clock.pending(), []);
  clock.advance(60_000);
  await flush();
  assert.equal(attempts(), 1);
  assert.equal(statuses().length, before);

  // Closing while live closes the socket, and its close event starts nothing.
  const second = setup();
  await flush();
  second.last().open();
  second.conn.close();
  assert.equal(second.last().closedByClient, true);
  second.last().drop();
  assert.deepEqual(second.clock.pending(), []);
  assert.equal(second.conn.status, 'live');
  assert.equal(sockets.length, 1);
});

test('a request made offline waits for the socket; its 15 s start when it is sent', async () => {
  const { conn, clock, last } = setup();
  await flush();
  last().open();
  last().drop();
  let settled = false;
  const p = conn.send({ op: 'set', key: 'item:t', value: { name: 'Tea' } });
  p.then(() => (settled = true), () => (settled = true));
  // A minute away: the reconnect starts, but no socket opens and nothing times out.
  clock.advance(60_000);
  await flush();
  assert.equal(settled, false);
  assert.equal(conn.queue.length, 1);
  last().open();
  assert.deepEqual(last().sent, [{ op: 'set', key: 'item:t', value: { name: 'Tea' }, rid: 1 }]);
  clock.advance(14_999);
  await flush();
  assert.equal(settled, false);
  last().feed({ rid: 1, ok: true, result: { v: 3 } });
  assert.deepEqual(await p, { v: 3 });

  // Sent, and no answer within 15 s of sending: that one fails.
  last().drop();
  const q = conn.send({ op: 'del', key: 'item:t' });
  clock.advance(500);
  await flush();
  last().open();
  clock.advance(15_000);
  await assert.rejects(q, { message: "The room didn't answer." });
});

test('a greeting shows the writes sent with it as applied; a refused one gives the greeting\'s entry back', async () => {
  const seen = [];
  const { conn, clock, last, events } = setup();
  await flush();
  last().open();
  last().feed({
    ev: 'hello',
    items: { 'item:milk': { value: { name: 'Milk', done: false }, v: 1 }, 'item:eggs': { value: { name: 'Eggs', done: false }, v: 2 } },
    people: [],
    me: {},
  });
  last().drop();
  // Offline: tick Milk, add Tea and Jam, remove Eggs.
  const writes = [
    conn.send({ op: 'set', key: 'item:milk', value: { name: 'Milk', done: true } }),
    conn.send({ op: 'set', key: 'item:tea', value: { name: 'Tea', done: false } }),
    conn.send({ op: 'set', key: 'item:jam', value: { name: 'Jam', done: false } }),
    conn.send({ op: 'del', key: 'item:eggs' }),
    conn.send({ op: 'notify', title: 'At the shop', body: '', to: 'others' }),
  ];
  writes.forEach((w) => w.catch(() => {}));
  clock.advance(500);
  await flush();
  const s = last();
  s.open();
  assert.equal(s.sent.length, 5);
  conn.onEvent = (e) => {
    events.push(e);
    if (e.ev === 'hello') seen.push(Object.fromEntries([...conn.items].map(([k, e]) => [k, e.value])));
  };
  // The greeting was read before the writes: on its own it would undo them all.
  s.feed({
    ev: 'hello',
    items: {
      'item:milk': { value: { name: 'Milk', done: false }, v: 1 },
      'item:eggs': { value: { name: 'Eggs', done: false }, v: 2 },
      'item:bread': { value: { name: 'Bread', done: false }, v: 3, by: 'p2' },
    },
    people: [{ id: 'p2', name: 'Zad' }],
    me: {},
  });
  const want = {
    'item:milk': { name: 'Milk', done: true },
    'item:bread': { name: 'Bread', done: false },
    'item:tea': { name: 'Tea', done: false },
    'item:jam': { name: 'Jam', done: false },
  };
  assert.deepEqual(seen, [want]);
  // Jam is refused: the greeting had none, so there is none; Tea lands as the room wrote it.
  s.feed({ rid: 3, ok: false, error: 'The list is full.' });
  await assert.rejects(writes[2], { message: 'The list is full.' });
  assert.equal(conn.items.has('item:jam'), false);
  s.feed({ ev: 'change', key: 'item:tea', value: { name: 'Tea', done: false }, v: 9, by: 'p1', at: 't' });
  s.feed({ rid: 2, ok: true, result: { v: 9 } });
  assert.deepEqual(conn.items.get('item:tea'), { value: { name: 'Tea', done: false }, v: 9, by: 'p1', at: 't' });
  // A refusal after the room changed the key leaves the room's value.
  s.feed({ ev: 'change', key: 'item:milk', value: { name: 'Milk', done: false }, v: 10 });
  s.feed({ rid: 1, ok: false, error: 'No.' });
  await assert.rejects(writes[0]);
  assert.deepEqual(conn.items.get('item:milk').value, { name: 'Milk', done: false });
  assert.equal(conn.items.has('item:eggs'), false);
});
