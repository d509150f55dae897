// Outside JSON: nesting is bounded on every path, and values leave as the exact text that came in.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { startService } from '../helpers/service.mjs';
import { device } from '../helpers/signer.mjs';
import { publishedCart } from './fixtures.mjs';
import { request } from 'node:http';
import { createSync, storeKey } from '../../web/sync.js';
import { MemStorage } from '../helpers/memstorage.mjs';
import { makeNotes } from '../../bench/notes-data.mjs';

const NOTES = '/v1/store/builtin%3Anotes';
const enc = new TextEncoder();

/** `depth` arrays, one inside the other, as text (JSON.stringify would recurse). */
const nested = (depth) => '['.repeat(depth) + ']'.repeat(depth);

/** Two devices of one person. */
async function linkedPair(base) {
  const a = await device(base);
  const b = await device(base);
  const link = await a.call('POST', '/v1/links');
  const claim = await b.call('POST', '/v1/links/claim', { secret: link.secret, device_name: 'b' });
  await a.call('POST', `/v1/links/${claim.id}/approve`);
  return [a, b];
}

/** A room of one person with an open socket greeted by hello. */
async function roomOf(base) {
  const d = await device(base);
  const cart = await publishedCart(d, 'Groceries');
  const room = await d.call('POST', '/v1/rooms', { cartridge_id: cart });
  const socket = await d.room(room.id);
  await socket.until(() => socket.of('hello').length === 1);
  return { d, room, socket };
}

describe('outside JSON', () => {
  let svc;
  before(async () => {
    svc = await startService();
  });
  after(() => svc.stop());

  test('a body nested past 256 levels is refused with a sentence and the service goes on', async () => {
    const d = await device(svc.base);
    const bodies = [
      `{"changes":[{"key":"deep","value":${nested(100_000)}}]}`,
      `{"display_name":${nested(300)}}`,
    ];
    for (const [i, body] of bodies.entries()) {
      const r = await d.send('POST', i === 0 ? NOTES : '/v1/me', enc.encode(body), { contentType: 'application/json' });
      assert.equal(r.status, 400, body.slice(0, 40));
      assert.equal(r.data.error, 'bad_json');
      assert.equal(r.data.message, 'The JSON is nested more than 256 levels deep.');
      const me = await d.send('GET', '/v1/me');
      assert.equal(me.status, 200);
    }
    // Within the bound a nested value is kept.
    const value = JSON.parse(nested(250));
    await d.call('POST', NOTES, { changes: [{ key: 'deep', value }] });
    const { items } = await d.call('GET', `${NOTES}?since=0`);
    assert.deepEqual(items, [{ key: 'deep', value }]);
  });

  test('a room frame nested past 256 levels gets an error answer to its rid and the socket goes on', async () => {
    const { socket } = await roomOf(svc.base);
    const answer = new Promise((res) => {
      socket.ws.on('message', (m) => {
        const msg = JSON.parse(String(m));
        if (msg.rid === 41) res(msg);
      });
    });
    socket.ws.send(`{"op":"set","key":"deep","rid":41,"value":${nested(150_000)}}`);
    assert.deepEqual(await answer, { ok: false, error: 'The JSON is nested more than 256 levels deep.', rid: 41 });
    const set = await socket.request({ op: 'set', key: 'after', value: 1 });
    assert.equal(set.ok, true);
    socket.close();
  });

  test('sync values come back byte for byte: key order, spacing of numbers and lone surrogates', async () => {
    const d = await device(svc.base);
    const values = [
      '[{"id":"n1","text":"Milk","at":1734000000000},{"id":"n2","text":"Eggs","at":1734000000001}]',
      '{"z":1,"a":{"y":2,"b":[3,{"x":null}]}}',
      '"\\ud83d"',
      '["\\udc00 and \\ud83d\\ude00",1.50,1e3,-0]',
      '{"":"","\\u00e9":"\u00e9"}',
    ];
    const body = `{"changes":[${values.map((v, i) => `{"key":"k${i}","value":${v}}`).join(',')}]}`;
    const pushed = await d.send('POST', NOTES, enc.encode(body), { contentType: 'application/json' });
    assert.equal(pushed.status, 200, pushed.text);
    const pulled = await d.send('GET', `${NOTES}?since=0`);
    const expected = `{"items":[${values.map((v, i) => `{"key":"k${i}","value":${v}}`).join(',')}],`;
    assert.ok(pulled.text.startsWith(expected), pulled.text);
    // The person's export carries the same text.
    const exported = await d.send('GET', '/v1/me/export');
    assert.equal(exported.status, 200);
    for (const [i, v] of values.entries()) {
      const at = exported.text.indexOf(`"key":"k${i}","updated_at":"`);
      assert.ok(at > 0, `k${i}`);
      const rest = exported.text.slice(at).replace(/^"key":"k\d+","updated_at":"[^"]+"/, '');
      assert.ok(rest.startsWith(`,"value":${v}}`), rest.slice(0, 200));
    }
  });

  test('room values come back byte for byte in replies, change events and the next hello', async () => {
    const { d, room, socket } = await roomOf(svc.base);
    const value = '{"items":[{"name":"milk","done":false}],"by":"\\ud83d"}';
    const raw = [];
    socket.ws.on('message', (m) => raw.push(String(m)));
    // The change event reaches the writer before the reply to its request.
    const set = await socket.request({ op: 'set', key: 'list', value: JSON.parse(value) });
    assert.equal(set.ok, true);
    assert.ok(raw.some((m) => m.startsWith('{"ev":"change"') && m.includes(`"key":"list","value":${value},`)), raw.join('\n'));
    const again = new WebSocket(await d.socketUrl(room.id));
    const hello = await new Promise((res) => again.once('message', (m) => res(String(m))));
    assert.ok(hello.startsWith('{"ev":"hello"') && hello.includes(`"list":{"value":${value},`), hello);
    // The room's snapshot and the owner's export too.
    for (const path of [`/v1/rooms/${room.id}/snapshot`, '/v1/me/export']) {
      const got = await d.send('GET', path);
      assert.equal(got.status, 200);
      assert.ok(got.text.includes(`"list":{"at":`) && got.text.includes(`,"value":${value}}`), `${path}: ${got.text.slice(0, 400)}`);
    }
    again.close();
    socket.close();
  });

  test('a refused value names its key, exactly as it was sent', async () => {
    const d = await device(svc.base);
    const cases = [
      [{ key: 'big', value: 'x'.repeat(5 * 1024 * 1024) }, 413, 'too_large', '"big"'],
      [{ key: 'k'.repeat(257), value: 1 }, 400, 'bad_request', JSON.stringify('k'.repeat(257))],
      [{ key: 'half \ud800', value: 1 }, 400, 'bad_request', '"half \\ud800"'],
    ];
    for (const [change, status, code, keyText] of cases) {
      const r = await d.send('POST', NOTES, { changes: [{ key: 'fine', value: 1 }, change] });
      assert.equal(r.status, status, r.text.slice(0, 200));
      assert.equal(r.data.error, code);
      assert.ok(r.text.endsWith(`,"key":${keyText}}`), r.text.slice(0, 200));
    }
    // Nothing of a refused request is kept.
    assert.deepEqual((await d.call('GET', `${NOTES}?since=0`)).items, []);
  });

  test('a value is limited by what local storage holds, counted in UTF-16 units', async () => {
    const d = await device(svc.base);
    // 1.7 million CJK characters: 5.1 MB of UTF-8, but well within a device's 5 Mi units.
    const cjk = '\u4e2d'.repeat(1_700_000);
    const ascii = 'a'.repeat(5 * 1024 * 1024 - 2);
    await d.call('POST', NOTES, { changes: [{ key: 'cjk', value: cjk }] });
    await d.call('POST', NOTES, { changes: [{ key: 'ascii', value: ascii }] });
    const over = await d.send('POST', NOTES, { changes: [{ key: 'over', value: ascii + 'a' }] });
    assert.equal(over.status, 413);
    const { items } = await d.call('GET', `${NOTES}?since=0`);
    assert.deepEqual(items.map((i) => [i.key, i.value.length]), [['cjk', 1_700_000], ['ascii', ascii.length]]);
  });

  test('5,000 notes in one key sync between two devices with the shell\'s sync', async () => {
    const [a, b] = await linkedPair(svc.base);
    const cart = 'builtin:notes';
    const text = JSON.stringify(makeNotes(5000));
    assert.ok(text.length > 3_000_000, `the notes take ${text.length} characters`);
    const [sa, sb] = [new MemStorage(), new MemStorage()];
    const [syncA, syncB] = [[sa, a], [sb, b]].map(([storage, dev]) => {
      const s = createSync({ storage, api: (method, path, body) => dev.call(method, path, body) });
      s.configureSync(() => true);
      return s;
    });
    sa.setItem(storeKey(cart, 'notes'), text);
    syncA.changed(cart, 'notes');
    assert.deepEqual(await syncA.sync(cart), []);
    assert.equal(sa.getItem(`qv:dirty:${cart}`), null, 'the notes went up');
    assert.deepEqual(await syncB.sync(cart), ['notes']);
    assert.equal(sb.getItem(storeKey(cart, 'notes')), text);
    // The writer's own next pull sees no change.
    assert.deepEqual(await syncA.sync(cart), []);
  });

  test('a body refused before routing still carries CORS, so the page can read why', async () => {
    const origin = 'http://localhost:5173';
    const url = new URL(`${svc.base}/v1/cartridges/anything/versions`);
    const answer = await new Promise((res, rej) => {
      const req = request(url, {
        method: 'POST',
        headers: { origin, 'content-type': 'application/zip', 'content-length': String(11 * 1024 * 1024) },
      });
      req.on('response', (r) => {
        let body = '';
        r.on('data', (c) => (body += c));
        r.on('end', () => res({ status: r.statusCode, headers: r.headers, body }));
      });
      req.on('error', rej);
      req.flushHeaders();
    });
    assert.equal(answer.status, 413);
    assert.equal(answer.headers['access-control-allow-origin'], origin);
    assert.equal(JSON.parse(answer.body).message, 'That request is larger than this address accepts: at most 10 MB.');
  });
});
