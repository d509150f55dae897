// Room notices: reminders and notifications wait for each full device of each member until it
// has had them, live on a socket or fetched, and go after the keeping time.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService } from '../helpers/service.mjs';
import { device } from '../helpers/signer.mjs';
import { eventually, roomWith } from './fixtures.mjs';

/** Links a new device of `role` to the person of `owner`. */
async function linked(base, owner, role = 'full') {
  const d = await device(base);
  const link = await owner.call('POST', '/v1/links');
  await d.call('POST', '/v1/links/claim', { code: link.code, device_name: role, role });
  await owner.call('POST', `/v1/links/${link.id}/approve`);
  return d;
}

const waiting = async (d) => (await d.call('GET', '/v1/notices')).notices;
const titles = async (d) => (await waiting(d)).map((n) => n.title);
const seen = (d, ids) => d.call('POST', '/v1/notices/seen', { ids });

/** A room socket of `d`, seated once its greeting came. */
async function connect(d, roomId) {
  const s = await d.room(roomId);
  await s.until(() => s.of('hello').length);
  return s;
}

/** Sets a reminder from a socket of `d` that is closed again before it falls due. */
async function remindFrom(d, roomId, inMs, title, body = '') {
  const s = await connect(d, roomId);
  const r = await s.request({ op: 'remind', at: new Date(Date.now() + inMs).toISOString(), title, body });
  assert.equal(r.ok, true, r.error);
  s.close();
  await s.until(() => s.closed);
  return r.result;
}

describe('notices of a room with three people', () => {
  let svc, room, ana, ben, cy, benLaptop, anaAgent;
  before(async () => {
    svc = await startService();
    let people;
    ({ people, room } = await roomWith(svc.base, ['Ana', 'Ben', 'Cy']));
    [ana, ben, cy] = people;
    benLaptop = await linked(svc.base, ben);
    anaAgent = await linked(svc.base, ana, 'agent');
  });
  after(() => svc.stop());

  test('a reminder due while nobody is connected waits for every full device until it had it', async () => {
    const r = await remindFrom(ana, room.id, 800, 'Groceries', 'Anything to add before the shop?');
    const [n] = await eventually(async () => (await waiting(cy)).length && waiting(cy));
    assert.deepEqual(n, {
      id: n.id,
      room: room.id,
      room_name: 'Groceries',
      kind: 'reminder',
      title: 'Groceries',
      body: 'Anything to add before the shop?',
      from: { id: ana.id, name: 'Ana' },
      at: r.at,
    });
    for (const d of [ana, ben, benLaptop]) assert.deepEqual((await waiting(d)).map((x) => x.id), [n.id]);
    // An agent device has no such list, and nothing waits for it.
    const agent = await anaAgent.send('GET', '/v1/notices');
    assert.deepEqual([agent.status, agent.data.error], [403, 'agent_forbidden']);

    // What waits is part of what the service keeps about the person.
    const { notices } = await cy.call('GET', '/v1/me/export');
    assert.deepEqual(notices.map((x) => [x.id, x.kind, x.waiting_devices]), [[n.id, 'reminder', [cy.key]]]);
    // Fetching marks nothing: an answer lost on the way loses nothing.
    assert.equal((await waiting(cy)).length, 1);
    await seen(ben, [n.id, 'n_unknown']);
    assert.deepEqual(await waiting(ben), []);
    assert.deepEqual((await waiting(benLaptop)).map((x) => x.id), [n.id]);
    for (const d of [ana, cy]) await seen(d, [n.id]);
    assert.deepEqual((await waiting(benLaptop)).map((x) => x.id), [n.id]);
    await seen(benLaptop, [n.id]);
    for (const d of [ana, ben, benLaptop, cy]) assert.deepEqual(await waiting(d), []);
    // Fired once: it left the room's list.
    const s = await connect(cy, room.id);
    assert.deepEqual((await s.request({ op: 'reminders' })).result, []);
    s.close();
  });

  test('one due while members are connected reaches their sockets at once, and the others later', async () => {
    const anaSocket = await connect(ana, room.id);
    const benSocket = await connect(ben, room.id);
    const r = await remindFrom(cy, room.id, 800, 'Bins', 'Put them out');
    const live = (s) => s.until(() => s.of('notify').find((e) => e.reminder === r.id));
    const [onAna, onBen] = await Promise.all([live(anaSocket), live(benSocket)]);
    assert.equal(onAna.notice, onBen.notice);
    assert.deepEqual([onBen.title, onBen.body, onBen.at, onBen.room, onBen.from.id], ['Bins', 'Put them out', r.at, room.id, cy.id]);
    // The devices that had it live don't get it again; Ben's laptop and Cy still do.
    assert.deepEqual(await waiting(ana), []);
    assert.deepEqual(await waiting(ben), []);
    assert.deepEqual((await waiting(benLaptop)).map((n) => n.id), [onBen.notice]);
    assert.deepEqual((await waiting(cy)).map((n) => n.id), [onBen.notice]);
    anaSocket.close();
    benSocket.close();
    for (const d of [benLaptop, cy]) await seen(d, [onBen.notice]);
  });

  test('a notification waits for the people it is for who were not connected', async () => {
    const benSocket = await connect(ben, room.id);
    const anaSocket = await connect(ana, room.id);
    // Cy blocked Ben: nothing of Ben's reaches Cy, live or later.
    await cy.call('POST', '/v1/blocks', { person_id: ben.id });
    const others = await benSocket.request({ op: 'notify', title: 'Ben is at the shop', body: '3 on the list', to: 'others' });
    assert.deepEqual(others.result, { sent: 1 });
    await anaSocket.until(() => anaSocket.of('notify').some((e) => e.title === 'Ben is at the shop'));
    const all = await benSocket.request({ op: 'notify', title: 'To all', body: '', to: 'all' });
    assert.deepEqual(all.result, { sent: 2 });
    await benSocket.until(() => benSocket.of('notify').some((e) => e.title === 'To all'));
    anaSocket.close();
    assert.deepEqual(await titles(ana), []);
    assert.deepEqual(await titles(ben), []);
    assert.deepEqual(await titles(cy), []);
    const [n] = await waiting(benLaptop);
    assert.deepEqual([n.kind, n.title, n.from.name], ['notify', 'To all', 'Ben']);
    assert.ok(Math.abs(Date.parse(n.at) - Date.now()) < 60_000);
    await cy.call('DELETE', `/v1/blocks/${ben.id}`);

    // Nobody of the others connected: Ana and Cy both find it at their next fetch.
    const later = await benSocket.request({ op: 'notify', title: 'Milk is in', body: '', to: 'others' });
    assert.deepEqual(later.result, { sent: 2 });
    assert.deepEqual(await titles(ana), ['Milk is in']);
    assert.deepEqual(await titles(cy), ['Milk is in']);
    assert.deepEqual(await titles(benLaptop), ['To all']);
    benSocket.close();

    // Someone who left the room isn't told of it any more.
    await cy.call('POST', `/v1/rooms/${room.id}/leave`);
    assert.deepEqual(await titles(cy), []);
  });

  test('the list of seen ids is checked', async () => {
    for (const body of [{}, { ids: 'n_1' }, { ids: Array.from({ length: 501 }, (_, i) => `n_${i}`) }]) {
      const r = await ana.send('POST', '/v1/notices/seen', body);
      assert.equal(r.status, 400, JSON.stringify(body).slice(0, 40));
      assert.equal(r.data.error, 'bad_request');
    }
  });
});

test('a waiting notice is gone once the keeping time has passed', async () => {
  const svc = await startService({ args: ['--notice-keep', '3s'] });
  try {
    const { people, room } = await roomWith(svc.base, ['Ana', 'Ben']);
    const s = await people[0].room(room.id);
    const r = await s.request({ op: 'notify', title: 'Soon gone', body: '', to: 'others' });
    const sentAt = Date.now();
    assert.deepEqual(r.result, { sent: 1 });
    s.close();
    assert.deepEqual(await titles(people[1]), ['Soon gone']);
    await new Promise((res) => setTimeout(res, Math.max(0, sentAt + 3500 - Date.now())));
    assert.deepEqual(await titles(people[1]), []);
  } finally {
    await svc.stop();
  }
});

test('a member sends a few notifications a minute; past that the room refuses with a sentence', async () => {
  const svc = await startService({ args: ['--notify-per-minute', '3'] });
  try {
    const { people, room } = await roomWith(svc.base, ['Ana', 'Ben']);
    const [ana, ben] = people;
    const anaSocket = await connect(ana, room.id);
    const benSocket = await connect(ben, room.id);
    const replies = [];
    for (let i = 1; i <= 5; i++) replies.push(await benSocket.request({ op: 'notify', title: `Flood ${i}`, body: '', to: 'others' }));
    assert.deepEqual(replies.map((r) => r.ok), [true, true, true, false, false]);
    assert.match(replies[3].error, /^You sent 3 notifications in this room in the last minute\. Wait a little before the next\.$/);
    // The owner's own turn is untouched, and only what was let through reached her.
    const own = await anaSocket.request({ op: 'notify', title: 'From Ana', body: '', to: 'others' });
    assert.deepEqual(own.result, { sent: 1 });
    await benSocket.until(() => benSocket.of('notify').length === 1);
    anaSocket.close();
    assert.deepEqual(anaSocket.of('notify').map((e) => e.title), ['Flood 1', 'Flood 2', 'Flood 3']);
    assert.deepEqual(await titles(ana), []);
    benSocket.close();
  } finally {
    await svc.stop();
  }
});
