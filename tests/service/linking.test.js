// Linking devices and agents, and what an agent may not do.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService } from '../helpers/service.mjs';
import { device } from '../helpers/signer.mjs';
import { eventually, pkg, publishedCart, SAMPLE } from './fixtures.mjs';

describe('linking', () => {
  let svc;
  before(async () => {
    svc = await startService();
  });
  after(() => svc.stop());

  test('a code links a new device: both sides show the same four words, then it is one person', async () => {
    const phone = await device(svc.base);
    const laptop = await device(svc.base);
    const me = await phone.call('GET', '/v1/me');
    // The laptop made something of its own before linking: it comes along.
    await phone.call('POST', '/v1/store/builtin%3Anotes', { changes: [{ key: 'pinned', value: 'from phone' }] });
    await laptop.call('POST', '/v1/store/builtin%3Anotes', { changes: [{ key: 'notes', value: ['from laptop'] }] });
    const { cursor: laptopCursor } = await laptop.call('GET', '/v1/store/builtin%3Anotes?since=0');
    const own = await laptop.call('POST', '/v1/cartridges', { name: 'Laptop thing' });

    const link = await phone.call('POST', '/v1/links');
    assert.match(link.code, /^[A-Z0-9]{4}-[A-Z0-9]{4}$/);
    assert.match(link.secret, /^[A-Za-z0-9_-]{16,}$/);
    assert.ok(Date.parse(link.expires_at) - Date.now() > 4 * 60 * 1000);

    // Typed loosely: lower case, a space instead of the dash.
    const typed = link.code.toLowerCase().replace('-', ' ');
    const claim = await laptop.call('POST', '/v1/links/claim', { code: typed, device_name: 'Linux PC (web)' });
    assert.equal(claim.words.split(' ').length, 4);
    assert.equal((await laptop.call('GET', `/v1/links/${claim.id}/status`)).status, 'pending');

    const { pending } = await phone.call('GET', '/v1/links/pending');
    assert.deepEqual(pending.map(({ id, name, words, role }) => ({ id, name, words, role })), [
      { id: link.id, name: 'Linux PC (web)', words: claim.words, role: 'full' },
    ]);

    await phone.call('POST', `/v1/links/${link.id}/approve`);
    assert.equal((await laptop.call('GET', `/v1/links/${claim.id}/status`)).status, 'approved');
    const after = await laptop.call('GET', '/v1/me');
    assert.equal(after.person.id, me.person.id);
    assert.deepEqual(after.devices.map((d) => [d.name, d.role]).sort(), [['', 'full'], ['Linux PC (web)', 'full']]);
    assert.ok((await phone.call('GET', '/v1/cartridges')).cartridges.some((c) => c.id === own.id));
    // The laptop's synced data came along, and the laptop, pulling from the cursor it had as
    // a person of its own, still gets what the phone had.
    const page = await phone.call('GET', '/v1/store/builtin%3Anotes?since=0');
    assert.deepEqual(page.items.map((i) => i.key).sort(), ['notes', 'pinned']);
    const fromOld = await laptop.call('GET', `/v1/store/builtin%3Anotes?since=${laptopCursor}`);
    assert.ok(fromOld.items.some((i) => i.key === 'pinned' && i.value === 'from phone'));

    // One use only.
    const again = await (await device(svc.base)).send('POST', '/v1/links/claim', { secret: link.secret, device_name: 'x' });
    assert.equal(again.status, 409);
    assert.equal(again.data.error, 'link_used');
  });

  test('the first device names itself; a name that is only space is refused', async () => {
    const first = await device(svc.base);
    const me = await first.call('GET', '/v1/me');
    assert.deepEqual(me.devices.map((d) => d.name), ['']);
    await first.call('POST', '/v1/me', { device_name: '  Linux PC  ' });
    await first.call('POST', '/v1/me', { display_name: 'Ana' });
    const after = await first.call('GET', '/v1/me');
    assert.deepEqual(after.devices.map((d) => [d.key, d.name]), [[me.device, 'Linux PC']]);
    assert.equal(after.person.display_name, 'Ana');
    for (const body of [{ device_name: '   ' }, {}, { device_name: 7 }]) {
      const r = await first.send('POST', '/v1/me', body);
      assert.equal(r.status, 400, JSON.stringify(body));
    }
    assert.equal((await first.call('GET', '/v1/me')).devices[0].name, 'Linux PC');
  });

  test('a denied claim reads "denied" and links nothing', async () => {
    const a = await device(svc.base);
    const b = await device(svc.base);
    const link = await a.call('POST', '/v1/links');
    const claim = await b.call('POST', '/v1/links/claim', { secret: link.secret, device_name: 'Stranger' });
    await a.call('POST', `/v1/links/${link.id}/deny`);
    assert.equal((await b.call('GET', `/v1/links/${claim.id}/status`)).status, 'denied');
    assert.notEqual((await b.call('GET', '/v1/me')).person.id, (await a.call('GET', '/v1/me')).person.id);
    assert.deepEqual((await a.call('GET', '/v1/links/pending')).pending, []);
  });

  test('wrong codes, own codes and strangers are refused with a sentence', async () => {
    const a = await device(svc.base);
    const stranger = await device(svc.base);
    const link = await a.call('POST', '/v1/links');
    for (const [who, body, status, code] of [
      [stranger, { code: 'ZZZZ-ZZZZ', device_name: 'x' }, 404, 'link_not_found'],
      [a, { code: link.code, device_name: 'x' }, 409, 'own_link'],
      [stranger, {}, 400, 'bad_request'],
    ]) {
      const r = await who.send('POST', '/v1/links/claim', body);
      assert.equal(r.status, status, JSON.stringify(body));
      assert.equal(r.data.error, code);
      assert.ok(r.data.message.length > 10);
    }
    const claim = await stranger.call('POST', '/v1/links/claim', { code: link.code, device_name: 'x' });
    // Nobody else sees or answers someone's claim.
    const other = await device(svc.base);
    assert.equal((await other.send('GET', `/v1/links/${claim.id}/status`)).status, 404);
    assert.equal((await other.send('POST', `/v1/links/${link.id}/approve`)).status, 404);
  });
});

describe('link codes run out', () => {
  let svc;
  before(async () => {
    svc = await startService({ args: ['--link-ttl', '1s'] });
  });
  after(() => svc.stop());

  test('an expired code cannot be claimed, and an unanswered claim expires', async () => {
    const a = await device(svc.base);
    const b = await device(svc.base);
    const first = await a.call('POST', '/v1/links');
    const second = await a.call('POST', '/v1/links');
    const claim = await b.call('POST', '/v1/links/claim', { code: second.code, device_name: 'b' });
    await eventually(async () => Date.now() > Date.parse(first.expires_at) + 50);
    const r = await b.send('POST', '/v1/links/claim', { code: first.code, device_name: 'b' });
    assert.equal(r.status, 410);
    assert.equal(r.data.error, 'link_expired');
    await eventually(async () => (await b.call('GET', `/v1/links/${claim.id}/status`)).status === 'expired');
    assert.deepEqual((await a.call('GET', '/v1/links/pending')).pending, []);
    assert.equal((await a.send('POST', `/v1/links/${second.id}/approve`)).status, 410);
  });
});

describe('an agent device', () => {
  let svc, person, agent, cart;
  before(async () => {
    svc = await startService();
    person = await device(svc.base);
    agent = await device(svc.base);
    const link = await person.call('POST', '/v1/links');
    const claim = await agent.call('POST', '/v1/links/claim', { code: link.code, device_name: 'Claude Code', role: 'agent' });
    const { pending } = await person.call('GET', '/v1/links/pending');
    assert.equal(pending[0].role, 'agent');
    await person.call('POST', `/v1/links/${claim.id}/approve`);
    cart = await publishedCart(person);
  });
  after(() => svc.stop());

  test('has the role "agent" in the profile', async () => {
    const me = await agent.call('GET', '/v1/me');
    assert.equal(me.role, 'agent');
    assert.equal(me.devices.find((d) => d.key === agent.key).role, 'agent');
  });

  test('is refused where it cannot go', async () => {
    const room = await person.call('POST', '/v1/rooms', { cartridge_id: cart });
    const refused = [
      ['GET', '/v1/rooms'],
      ['POST', '/v1/rooms', { cartridge_id: cart }],
      ['GET', `/v1/rooms/${room.id}/snapshot`],
      ['POST', `/v1/rooms/${room.id}/invites`],
      ['POST', '/v1/links'],
      ['GET', '/v1/links/pending'],
      ['DELETE', `/v1/devices/${encodeURIComponent(person.key)}`],
      ['GET', '/v1/store/builtin%3Anotes?since=0'],
      ['POST', '/v1/store/builtin%3Anotes', { changes: [] }],
      ['GET', '/v1/me/export'],
      ['POST', '/v1/me/delete', { confirm: 'DELETE' }],
      ['GET', '/v1/blocks'],
      ['DELETE', `/v1/cartridges/${cart}`],
    ];
    for (const [method, path, body] of refused) {
      const r = await agent.send(method, path, body);
      assert.equal(r.status, 403, `${method} ${path}`);
      assert.equal(r.data.error, 'agent_forbidden');
    }
    // Nor may it approve a link of the person's.
    const newcomer = await device(svc.base);
    const link = await person.call('POST', '/v1/links');
    await newcomer.call('POST', '/v1/links/claim', { code: link.code, device_name: 'n' });
    assert.equal((await agent.send('POST', `/v1/links/${link.id}/approve`)).status, 403);
    // And the room socket stays shut.
    await assert.rejects(agent.room(room.id), (e) => e.status === 403);
    assert.equal((await person.call('GET', '/v1/me')).devices.length, 2);
  });

  test('makes, changes and publishes cartridges', async () => {
    const { id } = await agent.call('POST', '/v1/cartridges', { name: 'Water' });
    const v = await agent.call('POST', `/v1/cartridges/${id}/versions`, pkg(SAMPLE));
    assert.equal(v.version, 1);
    assert.ok((await person.call('GET', '/v1/cartridges')).cartridges.some((c) => c.id === id && c.version === 1));
    await agent.call('POST', `/v1/cartridges/${id}/publish`, { targets: ['linux'], app_name: 'Water' });
  });

  test('picks up an edit, reports steps and delivers a draft the person keeps', async () => {
    const sent = await person.call('POST', `/v1/cartridges/${cart}/edits`, { prompt: 'Make the buttons bigger', brain: 'agent' });
    assert.equal(sent.status, 'waiting_for_agent');
    const busy = await person.send('POST', `/v1/cartridges/${cart}/edits`, { prompt: 'Another', brain: 'agent' });
    assert.equal(busy.status, 409);

    const { edits } = await agent.call('GET', '/v1/agent/edits');
    assert.deepEqual(edits.map((e) => [e.id, e.prompt, e.cartridge_id]), [[sent.id, 'Make the buttons bigger', cart]]);
    const job = await agent.call('POST', `/v1/agent/edits/${sent.id}/claim`);
    assert.equal(job.status, 'working');
    const base = await agent.send('GET', job.package_path);
    assert.equal(base.status, 200);
    assert.equal(base.headers.get('content-type'), 'application/zip');
    assert.equal((await agent.send('POST', `/v1/agent/edits/${sent.id}/claim`)).status, 409);

    await agent.call('POST', `/v1/agent/edits/${sent.id}/log`, { step: 'Reading index.html' });
    await agent.call('POST', `/v1/agent/edits/${sent.id}/log`, { step: 'Making buttons 48px' });
    let seen = await person.call('GET', `/v1/cartridges/${cart}/edits/${sent.id}`);
    assert.deepEqual([seen.status, seen.log], ['working', ['Reading index.html', 'Making buttons 48px']]);

    const draft = await agent.call('POST', `/v1/agent/edits/${sent.id}/draft?summary=${encodeURIComponent('Bigger buttons.')}`,
      pkg({ ...SAMPLE, 'style.css': 'button{font-size:48px}' }));
    assert.equal(draft.status, 'draft_ready');
    assert.equal(draft.draft_version, 2);
    seen = await person.call('GET', `/v1/cartridges/${cart}/edits`);
    assert.deepEqual(seen.ai, { available: false, message: seen.ai.message });
    assert.equal(seen.edits.at(-1).summary, 'Bigger buttons.');

    // The person tries the draft, then keeps it.
    const open = await person.call('POST', `/v1/cartridges/${cart}/open`, { version: 2 });
    assert.equal(await (await fetch(svc.base + open.path.replace(/index\.html$/, 'style.css'))).text(), 'button{font-size:48px}');
    await person.call('POST', `/v1/cartridges/${cart}/versions/2/keep`);
    assert.equal((await person.call('GET', `/v1/cartridges/${cart}/edits/${sent.id}`)).status, 'kept');
    const history = await person.call('GET', `/v1/cartridges/${cart}/history`);
    assert.equal(history.current, 2);
    assert.deepEqual(history.versions.map((v) => [v.version, v.draft]), [[2, false], [1, false]]);
    await person.call('POST', `/v1/cartridges/${cart}/restore`, { version: 1 });
    assert.equal((await person.call('GET', `/v1/cartridges/${cart}/history`)).current, 1);
  });

  test('a newer draft replaces the ready one; stop and discard end edits', async () => {
    const run = async (prompt) => {
      const e = await person.call('POST', `/v1/cartridges/${cart}/edits`, { prompt, brain: 'agent' });
      await agent.call('POST', `/v1/agent/edits/${e.id}/claim`);
      return e;
    };
    const first = await run('One');
    await agent.call('POST', `/v1/agent/edits/${first.id}/draft`, pkg(SAMPLE));
    const second = await run('Two');
    const d2 = await agent.call('POST', `/v1/agent/edits/${second.id}/draft`, pkg(SAMPLE));
    assert.equal((await person.call('GET', `/v1/cartridges/${cart}/edits/${first.id}`)).status, 'replaced');
    await person.call('POST', `/v1/cartridges/${cart}/versions/${d2.draft_version}/discard`);
    assert.equal((await person.call('GET', `/v1/cartridges/${cart}/edits/${second.id}`)).status, 'discarded');
    assert.equal((await person.send('POST', `/v1/cartridges/${cart}/open`, { version: d2.draft_version })).status, 404);

    const third = await run('Three');
    await person.call('POST', `/v1/cartridges/${cart}/edits/${third.id}/stop`);
    const late = await agent.send('POST', `/v1/agent/edits/${third.id}/log`, { step: 'still going' });
    assert.equal(late.status, 409);
    assert.equal(late.data.error, 'stopped');

    const fourth = await run('Four');
    await agent.call('POST', `/v1/agent/edits/${fourth.id}/fail`, { error: 'It could not be done.' });
    const failed = await person.call('GET', `/v1/cartridges/${cart}/edits/${fourth.id}`);
    assert.deepEqual([failed.status, failed.error], ['failed', 'It could not be done.']);
  });

  test('the service AI is not there yet: brain "ai" fails with ai_soon', async () => {
    const r = await person.send('POST', `/v1/cartridges/${cart}/edits`, { prompt: 'Add a dark theme', brain: 'ai' });
    assert.ok(r.status >= 400);
    assert.equal(r.data.error, 'ai_soon');
    assert.match(r.data.message, /\./);
  });
});

test('the profile says where the data is stored only when the operator names it', async () => {
  for (const [args, want] of [
    [['--stored-by', 'Hetzner, Falkenstein'], 'Hetzner, Falkenstein'],
    [[], undefined],
  ]) {
    const svc = await startService({ args });
    try {
      const me = await (await device(svc.base)).call('GET', '/v1/me');
      assert.equal(me.stored_by, want);
      assert.ok(me.person?.id, 'the rest of the profile is there');
    } finally {
      await svc.stop();
    }
  }
});
