// Live rooms over real sockets: three people, ordered changes, presence, notifications, reminders.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { join } from 'node:path';
import { ON_POSTGRESQL, SERVICE_BIN, pgExec, startService } from '../helpers/service.mjs';
import { device } from '../helpers/signer.mjs';
import { roomWith } from './fixtures.mjs';

const run = promisify(execFile);

describe('a room with three people', () => {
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

  test('the room lists show it to everyone, with the owner and the count', async () => {
    for (const [i, p] of people.entries()) {
      const { rooms } = await p.call('GET', '/v1/rooms');
      assert.equal(rooms.length, 1);
      const r = rooms[0];
      assert.deepEqual([r.id, r.state, r.members, r.owner, r.cartridge_id !== undefined], [room.id, 'live', 3, people[0].id, true]);
      assert.equal(r.my_status, i === 0 ? 'owner' : 'member');
    }
  });

  test('every socket greets with hello and sees who is here', async () => {
    const hello = sockets[2].of('hello')[0];
    assert.deepEqual(hello.items, {});
    assert.deepEqual(hello.me, { id: people[2].id, name: 'Cy' });
    assert.deepEqual(hello.people.map((p) => p.name), ['Ana', 'Ben', 'Cy']);
    // The first socket heard the other two arrive.
    await sockets[0].until(() => sockets[0].of('presence').at(-1)?.people.length === 3);
  });

  test('every change reaches every socket, the writer too, in one order', async () => {
    const per = 25;
    const replies = await Promise.all(
      sockets.flatMap((s, i) =>
        Array.from({ length: per }, (_, n) => s.request({ op: 'set', key: `item-${i}-${n % 5}`, value: { by: i, n } })),
      ),
    );
    assert.ok(replies.every((r) => r.ok === true && Number.isInteger(r.result.v)));
    const total = per * sockets.length;
    const orders = [];
    for (const s of sockets) {
      await s.until(() => s.of('change').length >= total);
      const changes = s.of('change');
      assert.equal(changes.length, total);
      orders.push(changes.map((c) => c.v));
      for (const c of changes) {
        assert.equal(c.deleted, false);
        assert.ok(Date.parse(c.at) > 0);
        assert.ok(people.some((p) => p.id === c.by));
      }
    }
    const first = orders[0];
    assert.deepEqual(first, Array.from({ length: total }, (_, i) => first[0] + i), 'versions rise one by one');
    for (const o of orders) assert.deepEqual(o, first);
    // Each reply's version names the change that its writer's socket saw.
    const seen = new Map(sockets[0].of('change').map((c) => [c.v, c]));
    for (const r of replies) assert.equal(seen.get(r.result.v).key, r.result.key);

    // A new socket's hello holds the final state.
    const late = await people[1].room(room.id);
    await late.until(() => late.of('hello').length);
    const items = late.of('hello')[0].items;
    assert.equal(Object.keys(items).length, 15);
    const last = [...seen.values()].filter((c) => c.key === 'item-2-4').at(-1);
    assert.deepEqual(items['item-2-4'], { value: last.value, v: last.v, by: people[2].id, at: last.at });
    late.close();
  });

  test('a removal is a change with deleted, and leaves the state', async () => {
    await sockets[1].request({ op: 'set', key: 'temp', value: 1 });
    const r = await sockets[1].request({ op: 'del', key: 'temp' });
    assert.equal(r.ok, true);
    for (const s of sockets) await s.until(() => s.of('change').some((c) => c.key === 'temp' && c.deleted === true && c.v === r.result.v));
    const snap = await people[0].call('GET', `/v1/rooms/${room.id}/snapshot`);
    assert.equal(snap.items.temp, undefined);
    assert.equal(snap.items['item-0-0'].by, people[0].id);
  });

  test('notifications go to others or all, never to someone who blocked the sender', async () => {
    const [a, b, c] = sockets;
    const r = await b.request({ op: 'notify', title: 'Ben is at the shop', body: '3 on the list', to: 'others' });
    assert.deepEqual(r.result, { sent: 2 });
    await a.until(() => a.of('notify').some((n) => n.title === 'Ben is at the shop'));
    await c.until(() => c.of('notify').some((n) => n.title === 'Ben is at the shop'));
    assert.equal(b.of('notify').length, 0);

    // Cy blocks Ben: Ben's "all" reaches Ana and Ben himself only.
    await people[2].call('POST', '/v1/blocks', { person_id: people[1].id });
    const r2 = await b.request({ op: 'notify', title: 'To all', body: '', to: 'all' });
    assert.deepEqual(r2.result, { sent: 2 });
    await a.until(() => a.of('notify').some((n) => n.title === 'To all'));
    await b.until(() => b.of('notify').some((n) => n.title === 'To all'));
    // Ben's later change is seen by Cy, proving Cy's socket is alive and past the notify.
    const mark = await b.request({ op: 'set', key: 'after-block', value: 1 });
    await c.until(() => c.of('change').some((x) => x.v === mark.result.v));
    assert.ok(!c.of('notify').some((n) => n.title === 'To all'));
    const { blocks } = await people[2].call('GET', '/v1/blocks');
    assert.deepEqual(blocks.map((x) => [x.person_id, x.display_name]), [[people[1].id, 'Ben']]);
    await people[2].call('DELETE', `/v1/blocks/${people[1].id}`);
  });

  test('reminders are stored, listed, and fired at their time to the members', async () => {
    const [a, b, c] = sockets;
    const at = new Date(Date.now() + 1500).toISOString();
    const r = await a.request({ op: 'remind', at, title: 'Groceries', body: 'Anything to add?' });
    assert.equal(r.ok, true);
    const later = await a.request({ op: 'remind', at: new Date(Date.now() + 3600e3).toISOString(), title: 'Later', body: '' });
    const list = await c.request({ op: 'reminders' });
    assert.deepEqual(list.result.map((x) => x.title), ['Groceries', 'Later']);
    assert.equal((await b.request({ op: 'unremind', id: later.result.id })).result.removed, true);
    for (const s of [a, b, c]) await s.until(() => s.of('notify').some((n) => n.title === 'Groceries' && n.reminder === r.result.id));
    assert.deepEqual((await c.request({ op: 'reminders' })).result, []);
    const bad = await a.request({ op: 'remind', at: 'tomorrow', title: 'x' });
    assert.deepEqual([bad.ok, bad.error], [false, '`at` must be an RFC 3339 time.']);
  });

  test('bad frames are dropped and unknown requests answered with an error', async () => {
    const s = sockets[0];
    s.ws.send('not json');
    s.ws.send(JSON.stringify({ op: 'set', key: 'x', value: 1 })); // no rid: no reply, ignored
    const r = await s.request({ op: 'explode' });
    assert.equal(r.ok, false);
    assert.match(r.error, /Unknown/);
    const big = await s.request({ op: 'set', key: '', value: 1 });
    assert.equal(big.ok, false);
    assert.equal(s.closed, null);
  });
});

describe('the room socket protocol', () => {
  let svc, people, room;
  before(async () => {
    svc = await startService();
    ({ people, room } = await roomWith(svc.base, ['Solo']));
  });
  after(() => svc.stop());

  test('fragmented requests, pings and large values work; an oversized message closes with 1009', async () => {
    const s = await people[0].room(room.id);
    await s.until(() => s.of('hello').length);
    const text = JSON.stringify({ op: 'set', key: 'frag', value: 'x'.repeat(1000), rid: 900 });
    s.ws.send(text.slice(0, 10), { fin: false });
    s.ws.send(text.slice(10), { fin: true });
    await s.until(() => s.of('change').some((c) => c.key === 'frag'));
    const pong = new Promise((res) => s.ws.once('pong', (d) => res(String(d))));
    s.ws.ping('hi');
    assert.equal(await pong, 'hi');
    const big = await s.request({ op: 'set', key: 'big', value: 'y'.repeat(200 * 1024) });
    assert.equal(big.ok, true);
    await s.until(() => s.of('change').some((c) => c.key === 'big' && c.value.length === 200 * 1024));
    s.ws.send(JSON.stringify({ op: 'set', key: 'huge', value: 'z'.repeat(400 * 1024), rid: 901 }));
    await s.until(() => s.closed);
    assert.equal(s.closed.code, 1009);
  });
});

describe('who may enter a room', () => {
  let svc;
  before(async () => {
    svc = await startService();
  });
  after(() => svc.stop());

  test('with approve_members, a newcomer waits until the owner lets them in', async () => {
    const { people, room, invite } = await roomWith(svc.base, ['Owner', 'Friend']);
    const [owner] = people;
    await owner.call('POST', `/v1/rooms/${room.id}/settings`, { approve_members: true });
    const newcomer = await device(svc.base);
    await newcomer.call('POST', '/v1/me', { display_name: 'New' });
    const nid = (await newcomer.call('GET', '/v1/me')).person.id;
    assert.equal((await newcomer.call('POST', '/v1/rooms/join', { code: invite.code })).status, 'pending');
    assert.equal((await newcomer.call('GET', '/v1/rooms')).rooms[0].my_status, 'pending');
    assert.equal((await owner.call('GET', '/v1/rooms')).rooms[0].pending, 1);
    await assert.rejects(newcomer.room(room.id), (e) => e.status === 403);
    const { pending } = await owner.call('GET', `/v1/rooms/${room.id}/pending`);
    assert.deepEqual(pending.map((p) => [p.person_id, p.display_name]), [[nid, 'New']]);
    // Only the owner lets people in.
    assert.equal((await people[1].send('POST', `/v1/rooms/${room.id}/members/${nid}/approve`)).status, 403);
    await owner.call('POST', `/v1/rooms/${room.id}/members/${nid}/approve`);
    const s = await newcomer.room(room.id);
    await s.until(() => s.of('hello').length);
    s.close();
  });

  test('strangers, wrong codes and people who left are kept out', async () => {
    const { people, room } = await roomWith(svc.base, ['Owner', 'Member']);
    const stranger = await device(svc.base);
    await assert.rejects(stranger.room(room.id), (e) => e.status === 404);
    assert.equal((await stranger.send('POST', '/v1/rooms/join', { code: 'AAAA-AAAA' })).status, 404);
    assert.equal((await stranger.send('GET', `/v1/rooms/${room.id}/snapshot`)).status, 404);
    // A socket signed for one room can't be replayed.
    const url = await people[1].socketUrl(room.id);
    const WebSocket = (await import('ws')).default;
    const first = new WebSocket(url);
    await new Promise((res) => first.once('open', res));
    const second = new WebSocket(url);
    const status = await new Promise((res) => second.once('unexpected-response', (_q, r) => res(r.statusCode)));
    assert.equal(status, 401);
    // Leaving closes the socket and the room goes from the list.
    const closed = new Promise((res) => first.once('close', res));
    await people[1].call('POST', `/v1/rooms/${room.id}/leave`);
    await closed;
    assert.deepEqual((await people[1].call('GET', '/v1/rooms')).rooms, []);
    assert.equal((await people[0].send('POST', `/v1/rooms/${room.id}/leave`)).status, 409);
  });

  test('blocking the owner hides the room and closes the socket', async () => {
    const { people, room } = await roomWith(svc.base, ['Owner', 'Member']);
    const s = await people[1].room(room.id);
    await s.until(() => s.of('hello').length);
    await people[1].call('POST', '/v1/blocks', { person_id: people[0].id });
    await s.until(() => s.closed);
    assert.deepEqual((await people[1].call('GET', '/v1/rooms')).rooms, []);
    await assert.rejects(people[1].room(room.id), (e) => e.status === 403);
  });

  test('an operator freeze closes the sockets with 4001 and leaves the room read-only', async () => {
    const { people, room } = await roomWith(svc.base, ['Owner', 'Member']);
    const s = await people[0].room(room.id);
    const w = await s.request({ op: 'set', key: 'kept', value: 'yes' });
    assert.equal(w.ok, true);
    const { stdout } = await run(SERVICE_BIN, ['freeze', room.id, '--data', svc.dataDir, ...svc.dbArgs]);
    assert.match(stdout, /froze/);
    await s.until(() => s.closed);
    assert.equal(s.closed.code, 4001);
    const r = (await people[1].call('GET', '/v1/rooms')).rooms[0];
    assert.equal(r.state, 'frozen');
    assert.ok(Date.parse(r.delete_after) > Date.now());
    // A new socket gets the state, then the same close.
    const again = await people[1].room(room.id);
    await again.until(() => again.closed);
    assert.equal(again.closed.code, 4001);
    assert.equal(again.of('hello')[0].items.kept.value, 'yes');
    assert.equal((await people[1].call('GET', `/v1/rooms/${room.id}/snapshot`)).items.kept.value, 'yes');
    assert.equal((await people[0].send('POST', `/v1/rooms/${room.id}/invites`)).status, 409);
  });
});

test('a database failure during a room write closes that socket and leaves the service running', async () => {
  const svc = await startService();
  try {
    const { people, room } = await roomWith(svc.base, ['Owner', 'Member']);
    const s = await people[0].room(room.id);
    await s.until(() => s.of('hello').length === 1);
    assert.equal((await s.request({ op: 'set', key: 'before', value: 1 })).ok, true);
    // Every write to room items now fails inside the database.
    const fail = ON_POSTGRESQL
      ? () => pgExec(
        "CREATE FUNCTION qv_fail() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'disk trouble'; END $$ LANGUAGE plpgsql;" +
        'CREATE TRIGGER qv_fail BEFORE INSERT OR UPDATE ON items FOR EACH ROW EXECUTE FUNCTION qv_fail()', svc.dbUrl)
      : () => run('sqlite3', [join(svc.dataDir, 'service.db'),
        "CREATE TRIGGER qv_fail BEFORE INSERT ON items BEGIN SELECT qv_no_such_function(); END;"]);
    await fail();
    s.request({ op: 'set', key: 'after', value: 2 }).catch(() => {});
    await s.until(() => s.closed);
    assert.equal(s.closed.code, 1011);
    // Still serving: requests answer and a new socket opens with what was written before.
    assert.equal((await people[1].call('GET', '/v1/rooms')).rooms.length, 1);
    const again = await people[1].room(room.id);
    await again.until(() => again.of('hello').length === 1);
    assert.equal(again.of('hello')[0].items.before.value, 1);
    again.close();
  } finally {
    await svc.stop();
  }
});
