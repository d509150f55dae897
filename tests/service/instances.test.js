// Two instances on one PostgreSQL: one room's sockets split over both, one order for every
// socket, nonces and reminders once across both, and a kill -9 of one that loses nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { SERVICE_BIN, startService, createDatabase } from '../helpers/service.mjs';
import { device } from '../helpers/signer.mjs';
import { roomWith, eventually } from './fixtures.mjs';

// A database of its own on the run's PostgreSQL (scripts/pg run), shared by both instances.
let db;
before(async () => {
  db = await createDatabase();
});
after(() => db?.drop());

const startBoth = async (more = []) => [
  await startService({ args: ['--db', db.url, ...more] }),
  await startService({ args: ['--db', db.url, ...more] }),
];

/** The same device, signing to another instance. */
const on = (svc, dev) => device(svc.base, { identity: dev.identity });

/** A room socket, once it has been greeted: every later change reaches it as an event. */
async function join(dev, roomId) {
  const s = await dev.room(roomId);
  await s.opened;
  await s.until(() => s.events.some((e) => e.ev === 'hello'));
  return s;
}

/** A socket's changes as [v, key, value]. */
const changes = (s) => s.events.filter((e) => e.ev === 'change').map((e) => [e.v, e.key, e.value]);

test('one room over two instances: one order, presence, one nonce, one reminder', async () => {
  const [a, b] = await startBoth();
  try {
    const { people: [ana, ben, cy], room } = await roomWith(a.base, ['Ana', 'Ben', 'Cy']);
    const benB = await on(b, ben);
    const cyB = await on(b, cy);
    const sockets = [await join(ana, room.id), await join(benB, room.id), await join(cy, room.id), await join(cyB, room.id)];
    // Ana, on a, hears of Ben, who is on b.
    await sockets[0].until(() => sockets[0].events.some((e) => e.ev === 'presence' && e.people.some((p) => p.name === 'Ben')));

    // The key the delete below removes is there before the race starts: a delete that found
    // nothing would change nothing, and the count below would wait for a change that never comes.
    assert.ok((await sockets[3].request({ op: 'set', key: 'gone', value: 'x' })).ok);
    for (const s of sockets) await s.until(() => changes(s).length === 1);

    // Writes through both at once, several to the same keys.
    const writes = [];
    for (let n = 0; n < 20; n++) {
      writes.push(sockets[0].request({ op: 'set', key: `k${n % 3}`, value: `a${n}` }));
      writes.push(sockets[1].request({ op: 'set', key: `k${n % 3}`, value: `b${n}` }));
    }
    writes.push(sockets[3].request({ op: 'del', key: 'gone' }));
    const replies = await Promise.all(writes);
    assert.ok(replies.every((r) => r.ok), JSON.stringify(replies.find((r) => !r.ok)));
    for (const s of sockets) await s.until(() => changes(s).length === 42);
    const order = changes(sockets[0]);
    assert.deepEqual(order.map(([v]) => v), [...order.keys()].map((i) => order[0][0] + i));
    for (const s of sockets.slice(1)) assert.deepEqual(changes(s), order);

    // A request accepted by one instance is refused by the other.
    let signed;
    const first = await ana.send('POST', '/v1/me', { display_name: 'Ana' }, { sign: (s) => (signed = s) });
    assert.equal(first.status, 200);
    const again = await ana.send('POST', '/v1/me', { display_name: 'Ana' }, { sign: () => signed, url: `${b.base}/v1/me` });
    assert.equal(again.status, 401);
    assert.equal(again.data.error, 'replayed');

    // A reminder fires once, to every socket of its people, whichever instance holds them.
    const at = new Date(Date.now() + 1500).toISOString();
    const made = await sockets[1].request({ op: 'remind', at, title: 'Shop', body: '' });
    assert.ok(made.ok);
    const fired = (s) => s.events.filter((e) => e.ev === 'notify' && e.reminder === made.result.id);
    for (const s of sockets) await s.until(() => fired(s).length === 1);
    await new Promise((r) => setTimeout(r, 2500)); // both instances tick several times meanwhile
    for (const s of sockets) assert.equal(fired(s).length, 1);
  } finally {
    await a.stop();
    await b.stop();
  }
});

test('an operator command issued once closes its sockets on both instances at once', async () => {
  // The log is read once an hour here: only the bus can bring the command in time.
  const [a, b] = await startBoth(['--operator-poll', '1h']);
  try {
    const commands = [
      (room) => ['freeze', room.id],
      (room, cart) => ['takedown', cart, '--reason', 'It asked for passwords.'],
    ];
    for (const command of commands) {
      const { people: [ana, ben], room, cart } = await roomWith(a.base, ['Ana', 'Ben']);
      const sockets = [await join(ana, room.id), await join(await on(b, ben), room.id)];
      const args = command(room, cart);
      await promisify(execFile)(SERVICE_BIN, [...args, '--data', a.dataDir, '--db', db.url]);
      for (const s of sockets) {
        await s.until(() => s.closed, 5000);
        assert.equal(s.closed.code, 4001, `${args[0]}: ${JSON.stringify(s.closed)}`);
      }
    }
  } finally {
    await a.stop();
    await b.stop();
  }
});

/** A socket's fate: its greeting, or the code it was closed with first. */
async function attempt(dev, roomId) {
  const s = await dev.room(roomId);
  await s.until(() => s.closed || s.events.some((e) => e.ev === 'hello'));
  return s.closed ? s.closed.code : s;
}

test('socket caps count the sockets of every instance, and those of a killed one stop counting', async () => {
  // Every socket here comes from 127.0.0.1, so two of the room's fill that address.
  const [a, b] = await startBoth(['--sockets-per-address', '2', '--instance-lease', '5s']);
  try {
    const { people: [, ben, cy, dee], room } = await roomWith(a.base, ['Ana', 'Ben', 'Cy', 'Dee']);
    const benOnA = await join(ben, room.id);
    await join(await on(b, cy), room.id);
    for (const svc of [a, b]) assert.equal(await attempt(await on(svc, dee), room.id), 1013);

    // One leaves on a: the place is free on b.
    benOnA.ws.close();
    const deeOnB = await eventually(async () => {
      const got = await attempt(await on(b, dee), room.id);
      return got === 1013 ? null : got;
    });
    assert.equal(await attempt(ben, room.id), 1013);

    // b's two sockets count until b has been silent for its lease, not for ever.
    b.proc.kill('SIGKILL');
    await deeOnB.until(() => deeOnB.closed);
    const back = await eventually(async () => {
      const got = await attempt(ben, room.id);
      return got === 1013 ? null : got;
    }, 20000, 250);
    assert.ok(back.events.some((e) => e.ev === 'hello'));
  } finally {
    await a.stop();
    if (b.proc.exitCode === null && b.proc.signalCode === null) await b.stop();
  }
});

test('synced values pushed through either instance are numbered in one sequence', async () => {
  const [a, b] = await startBoth();
  try {
    const onA = await device(a.base);
    await onA.call('GET', '/v1/me');
    const onB = await on(b, onA);
    const path = '/v1/store/builtin%3Anotes';
    // Each instance was started before any push: neither may number from its own start.
    await onA.call('POST', path, { changes: [{ key: 'first', value: 1 }] });
    const { cursor } = await onA.call('GET', `${path}?since=0`);
    await onB.call('POST', path, { changes: [{ key: 'second', value: 2 }] });
    for (const dev of [onA, onB]) {
      const page = await dev.call('GET', `${path}?since=${cursor}`);
      assert.deepEqual(page.items, [{ key: 'second', value: 2 }]);
    }
  } finally {
    await a.stop();
    await b.stop();
  }
});

test('a kill -9 of one instance loses no acknowledged write; its clients carry on through the other', async () => {
  const [a, b] = await startBoth();
  try {
    const { people: [ana, ben], room } = await roomWith(a.base, ['Ana', 'Ben']);
    const benB = await on(b, ben);
    const anaSocket = await join(ana, room.id);
    let benSocket = await join(benB, room.id);
    const acked = new Map();
    let stop = false;
    const writer = (async () => {
      for (let n = 0; !stop && !benSocket.closed; n++) {
        try {
          const r = await benSocket.request({ op: 'set', key: `i${n % 10}`, value: n }, 3000);
          if (r.ok) acked.set(`i${n % 10}`, n);
        } catch {
          return;
        }
      }
    })();
    await eventually(() => acked.size === 10 && [...acked.values()].some((n) => n > 30));
    b.proc.kill('SIGKILL');
    await new Promise((r) => b.proc.once('exit', r));
    stop = true;
    await writer;
    await benSocket.until(() => benSocket.closed);

    // The client reconnects, as the shell does, and reaches the instance that is left.
    benSocket = await join(ben, room.id);
    const hello = await benSocket.until(() => benSocket.events.find((e) => e.ev === 'hello'));
    for (const [key, n] of acked) assert.ok(hello.items[key].value >= n, `${key}: ${hello.items[key].value} < ${n}`);
    const r = await benSocket.request({ op: 'set', key: 'after', value: 'still here' });
    assert.ok(r.ok);
    await anaSocket.until(() => anaSocket.events.some((e) => e.ev === 'change' && e.key === 'after'));
  } finally {
    await a.stop();
    if (b.proc.exitCode === null && b.proc.signalCode === null) await b.stop();
  }
});
