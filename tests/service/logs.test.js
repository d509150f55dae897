// Log lines: JSON objects with request ids, one access line per request, and no secret in any
// line, whatever the traffic.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService } from '../helpers/service.mjs';
import { startFakeModel } from '../helpers/fake-model.mjs';
import { device } from '../helpers/signer.mjs';
import { publishedCart, roomWith, eventually } from './fixtures.mjs';

const KEY = 'sk-test-9f8e7d6c5b4a39281706';

test('every kind of traffic with the access log on: JSON lines, request ids, and no secret anywhere', async () => {
  const model = await startFakeModel({ key: KEY });
  const dir = await mkdtemp(join(tmpdir(), 'qv-logs-'));
  const keyFile = join(dir, 'ai-key');
  await writeFile(keyFile, `${KEY}\n`, { mode: 0o600 });
  const svc = await startService({
    args: ['--log-format', 'json', '--access-log', '--trust-proxy', '--ai-url', model.url, '--ai-model', 'm', '--ai-key-file', keyFile, '--ai-wait', '1s'],
  });
  const secrets = new Map(); // secret -> what it is
  const keep = (what) => (s) => {
    secrets.set(s.sig, `${what} signature`);
    secrets.set(s.nonce, `${what} nonce`);
    return s;
  };
  try {
    const { people, room, invite, cart } = await roomWith(svc.base, ['Ana', 'Ben']);
    const [ana, ben] = people;
    secrets.set(invite.code, 'invite code');
    // Signed calls of several kinds, their signatures and nonces kept.
    for (const [m, p, b] of [
      ['GET', '/v1/me'],
      ['POST', '/v1/store/notes', { changes: [{ key: 'a', value: 1 }] }],
      ['GET', '/v1/store/notes?since=0'],
      ['GET', `/v1/rooms/${room.id}/snapshot`],
      ['POST', '/v1/rooms/join', { code: 'ZZZZ-ZZZZ' }],
    ])
      await ana.send(m, p, b, { sign: keep(`${m} ${p}`) });
    // A replayed request and a tampered one.
    let replay;
    await ana.send('GET', '/v1/cartridges', undefined, { sign: (s) => (keep('replayed')(s), (replay = s)) });
    await ana.send('GET', '/v1/cartridges', undefined, { sign: () => replay });
    await ana.send('GET', '/v1/me', undefined, { sign: (s) => keep('tampered')({ ...s, sig: s.sig.split('').reverse().join('') }) });

    // Linking: the secret and the code.
    const link = await ana.call('POST', '/v1/links');
    secrets.set(link.secret, 'link secret');
    secrets.set(link.code, 'link code');
    const newcomer = await device(svc.base);
    await newcomer.call('POST', '/v1/links/claim', { code: link.code, device_name: 'Laptop' });
    await newcomer.send('POST', '/v1/links/claim', { secret: link.secret, device_name: 'Laptop' });

    // A signed file address, fetched; the share page with an invite in its query.
    const opened = await ana.call('POST', `/v1/cartridges/${cart}/open`, {});
    const sig = opened.path.split('/')[5];
    secrets.set(sig, 'file address signature');
    assert.equal((await fetch(svc.base + opened.path)).status, 200);
    assert.equal((await fetch(`${svc.base}/s/${cart}?join=${encodeURIComponent(invite.code)}`)).status, 200);

    // A room socket: its address carries a signature and a nonce.
    const url = new URL(await ben.socketUrl(room.id));
    secrets.set(url.searchParams.get('qv_sig'), 'socket signature');
    secrets.set(url.searchParams.get('qv_nonce'), 'socket nonce');
    const s = await ben.room(room.id);
    await s.request({ op: 'set', key: 'x', value: 1 });
    s.close();

    // The AI: a model server that echoes the key back in its refusal.
    secrets.set(KEY, 'AI key');
    model.script([{ status: 400, body: { error: { message: `The key ${KEY} is not valid` } } }]);
    const mine = await publishedCart(ana, 'Mine');
    const edit = await ana.call('POST', `/v1/cartridges/${mine}/edits`, { prompt: 'Bigger', brain: 'ai' });
    await eventually(async () => {
      const e = await ana.call('GET', `/v1/cartridges/${mine}/edits/${edit.id}`);
      return e.status === 'failed';
    }, 20000, 100);

    // A request id from a trusted proxy is kept, an odd one is replaced, each is answered.
    const kept = await fetch(`${svc.base}/healthz`, { headers: { 'x-request-id': 'proxy-id-1234' } });
    assert.equal(kept.headers.get('x-request-id'), 'proxy-id-1234');
    const odd = await fetch(`${svc.base}/healthz`, { headers: { 'x-request-id': 'bad id\u00e9' } });
    assert.match(odd.headers.get('x-request-id'), /^[0-9a-f]{32}$/);
    const mine2 = await ana.send('GET', '/v1/me');
    assert.match(mine2.headers.get('x-request-id'), /^[0-9a-f]{32}$/);

    if (svc.dbUrl) {
      const password = decodeURIComponent(new URL(svc.dbUrl).password);
      if (password) secrets.set(password, 'database password');
    }
    await svc.stop();

    const lines = svc.stderr().split('\n').filter(Boolean);
    const objects = lines.map((l) => {
      const o = JSON.parse(l);
      assert.match(o.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/, l);
      assert.ok(['info', 'warn', 'error'].includes(o.level), l);
      assert.equal(typeof o.msg, 'string', l);
      return o;
    });
    const access = objects.filter((o) => o.msg === 'request');
    assert.ok(access.length >= 20, `${access.length} access lines`);
    const byId = access.find((o) => o.request_id === mine2.headers.get('x-request-id'));
    assert.ok(byId, 'the answered id is the logged one');
    assert.deepEqual([byId.method, byId.route, byId.status], ['GET', '/v1/me', 200]);
    assert.equal(typeof byId.ms, 'number');
    assert.ok(access.some((o) => o.request_id === 'proxy-id-1234'));
    assert.ok(access.some((o) => o.route === '/v1/rooms/:id/ws' && o.status === 101));
    for (const o of access) assert.ok(!String(o.path ?? '').includes('?'), `a query in ${JSON.stringify(o)}`);

    const text = svc.stderr();
    assert.ok(secrets.size >= 18, `${secrets.size} secrets`);
    for (const [secret, what] of secrets) {
      assert.ok(secret && secret.length >= 6, what);
      assert.ok(!text.includes(secret), `the ${what} is in the log`);
      assert.ok(!text.includes(encodeURIComponent(secret)), `the ${what} is in the log, escaped`);
    }
  } finally {
    await svc.stop();
    await model.close();
    await rm(dir, { recursive: true, force: true });
  }
});
