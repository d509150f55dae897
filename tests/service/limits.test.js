// Limits that hold against strangers, over real sockets: sockets per room, blocks, invites after
// a removal, wrong codes, idle connections, storage quotas.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { startService } from '../helpers/service.mjs';
import { device } from '../helpers/signer.mjs';
import { roomWith } from './fixtures.mjs';

/** Opens a room socket and waits until it is greeted or turned away; answers the wrapper. */
async function settle(person, roomId) {
  const s = await person.room(roomId);
  await s.until(() => s.of('hello').length || s.closed);
  return s;
}

describe('sockets in a room', () => {
  let svc;
  before(async () => {
    svc = await startService({ args: ['--sockets-per-device', '2', '--sockets-per-address', '5'] });
  });
  after(() => svc.stop());

  test('members from one address fill their share and the owner still gets in', async () => {
    const { people, room } = await roomWith(svc.base, ['Owner', 'A', 'B', 'C']);
    const [owner, ...members] = people;
    const tried = [];
    for (const m of members) for (let i = 0; i < 3; i++) tried.push(await settle(m, room.id));
    const inside = tried.filter((s) => !s.closed);
    const away = tried.filter((s) => s.closed);
    // Two per device, then the address's five.
    assert.equal(inside.length, 5);
    assert.ok(away.every((s) => s.closed.code === 1013 && s.of('hello').length === 0));
    const own = await settle(owner, room.id);
    assert.equal(own.closed, null);
    assert.equal(own.of('hello').length, 1);
    // Places free up when sockets go: the owner hears A leave once both of A's are gone.
    inside[0].close();
    inside[1].close();
    await own.until(() => own.of('presence').some((p) => !p.people.some((x) => x.id === members[0].id)));
    const again = await settle(members[2], room.id);
    assert.equal(again.closed, null);
    for (const s of [...inside, own, again]) s.close();
  });
});

describe('the owner of a room', () => {
  let svc;
  before(async () => {
    svc = await startService();
  });
  after(() => svc.stop());

  test("blocking a member closes their sockets and every room route refuses them", async () => {
    const { people, room } = await roomWith(svc.base, ['Owner', 'Member']);
    const [owner, member] = people;
    const s = await settle(member, room.id);
    assert.equal(s.closed, null);
    await owner.call('POST', '/v1/blocks', { person_id: member.id });
    await s.until(() => s.closed);
    await assert.rejects(member.room(room.id), (e) => e.status === 404);
    assert.equal((await member.send('GET', `/v1/rooms/${room.id}/snapshot`)).status, 404);
    assert.equal((await member.send('POST', `/v1/rooms/${room.id}/invites`)).status, 404);
    assert.deepEqual((await member.call('GET', '/v1/rooms')).rooms, []);
    const own = await settle(owner, room.id);
    assert.equal(own.closed, null);
    own.close();
  });

  test('removing someone ends the invites they could come back with; the next invite works', async () => {
    const { people, room, invite } = await roomWith(svc.base, ['Owner', 'Member']);
    const [owner, member] = people;
    await owner.call('POST', `/v1/rooms/${room.id}/members/${member.id}/deny`);
    const back = await member.send('POST', '/v1/rooms/join', { code: invite.code });
    assert.deepEqual([back.status, back.data.error], [404, 'invite_not_found']);
    const stranger = await device(svc.base);
    assert.equal((await stranger.send('POST', '/v1/rooms/join', { code: invite.code })).status, 404);
    const next = await owner.call('POST', `/v1/rooms/${room.id}/invites`);
    assert.equal((await stranger.call('POST', '/v1/rooms/join', { code: next.code })).status, 'member');
  });
});

describe('guessing codes', () => {
  let svc;
  before(async () => {
    svc = await startService({ args: ['--guesses-per-person', '3', '--guesses-per-address', '5'] });
  });
  after(() => svc.stop());

  test('wrong link and invite codes are bounded per person and per address', async () => {
    const owner = await device(svc.base);
    const link = await owner.call('POST', '/v1/links');
    const guesser = await device(svc.base);
    for (let i = 0; i < 3; i++)
      assert.equal((await guesser.send('POST', '/v1/links/claim', { code: `ZZZZ-ZZZ${i + 2}` })).status, 404);
    // Past the bound even the right code waits.
    const r = await guesser.send('POST', '/v1/links/claim', { code: link.code });
    assert.deepEqual([r.status, r.data.error], [429, 'too_many']);
    assert.ok(Number(r.headers.get('retry-after')) > 0);
    // Fresh keys cost nothing, so the address has a bound of its own, shared with invites.
    const second = await device(svc.base);
    for (let i = 0; i < 2; i++)
      assert.equal((await second.send('POST', '/v1/rooms/join', { code: `YYYY-YYY${i + 2}` })).status, 404);
    const third = await device(svc.base);
    assert.equal((await third.send('POST', '/v1/rooms/join', { code: 'XXXX-XXXX' })).status, 429);
    assert.equal((await third.send('POST', '/v1/links/claim', { code: link.code })).status, 429);
  });
});

/** Opens `n` connections that never send anything; answers them and a promise of all their ends. */
async function idle(port, n) {
  const socks = [];
  for (let i = 0; i < n; i++) {
    const s = connect(port, '127.0.0.1');
    s.on('error', () => {});
    await new Promise((res) => s.once('connect', res));
    socks.push(s);
  }
  return { socks, ended: Promise.all(socks.map((s) => new Promise((res) => s.once('close', res)))) };
}

/** A plain request's status and how long it took, in ms (0 for no answer within 5 s). */
async function timed(base) {
  const t = Date.now();
  try {
    const r = await fetch(`${base}/privacy`, { signal: AbortSignal.timeout(5000) });
    await r.text();
    return { status: r.status, ms: Date.now() - t };
  } catch {
    return { status: 0, ms: Date.now() - t };
  }
}

describe('connections', () => {
  test('past the cap a connection is refused at once, and idle ones are cut at the header deadline', async () => {
    const svc = await startService({ args: ['--max-connections', '20', '--header-timeout', '1s'] });
    try {
      const { socks, ended } = await idle(svc.port, 20);
      const full = await timed(svc.base);
      assert.equal(full.status, 503);
      assert.ok(full.ms < 1000, `answered in ${full.ms} ms`);
      await ended;
      assert.equal((await timed(svc.base)).status, 200);
      for (const s of socks) s.destroy();
    } finally {
      await svc.stop();
    }
  });

  test('a low open-file limit is raised, so idle connections leave room for a request', async () => {
    const svc = await startService({ openFiles: 256 });
    try {
      const { socks } = await idle(svc.port, 300);
      const r = await timed(svc.base);
      assert.equal(r.status, 200);
      assert.ok(r.ms < 2000, `answered in ${r.ms} ms`);
      for (const s of socks) s.destroy();
    } finally {
      await svc.stop();
    }
  });
});

describe('storage', () => {
  let svc;
  before(async () => {
    svc = await startService({ args: ['--quota', '100K'] });
  });
  after(() => svc.stop());

  test('synced values count against the quota with versions, and past it a push is refused', async () => {
    const d = await device(svc.base);
    await d.call('POST', '/v1/store/notes', { changes: [{ key: 'a', value: 'x'.repeat(60_000) }] });
    const r = await d.send('POST', '/v1/store/notes', { changes: [{ key: 'b', value: 'y'.repeat(60_000) }] });
    assert.deepEqual([r.status, r.data.error], [413, 'quota']);
    assert.match(r.data.message, /100 kB/);
    // What was refused was not kept.
    const pulled = await d.call('GET', '/v1/store/notes?since=0');
    assert.deepEqual(pulled.items.map((i) => i.key), ['a']);
  });

  test('a push that repeats a key counts it once, as its last change', async () => {
    const d = await device(svc.base);
    const big = (ch) => ch.repeat(60_000);
    await d.call('POST', '/v1/store/notes', { changes: [{ key: 'a', value: big('x') }] });
    // Making `a` small frees its room once, however often the push names it.
    const a = { key: 'a', value: 'small' };
    const r = await d.send('POST', '/v1/store/notes', {
      changes: [a, a, a, { key: 'b', value: big('y') }, { key: 'c', value: big('z') }],
    });
    assert.deepEqual([r.status, r.data.error], [413, 'quota']);
    // The last change of a key is the one that counts: a big value replaced within the push fits.
    const ok = await d.send('POST', '/v1/store/notes', {
      changes: [{ key: 'b', value: big('y') }, { key: 'b', value: 'small' }],
    });
    assert.equal(ok.status, 200, JSON.stringify(ok.data));
    assert.equal(ok.data.accepted, 2);
    const pulled = await d.call('GET', '/v1/store/notes?since=0');
    assert.deepEqual(
      pulled.items.map((i) => [i.key, i.value.length]),
      [['a', 60_000], ['b', 5]],
    );
  });
});
