// Signed requests: the client's signing module against the running service.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createPublicKey, verify as nodeVerify } from 'node:crypto';
import { connect } from 'node:net';
import { b64url, b64urlDecode, makeIdentity, sha256Hex, signedInit, signingString, signRequest } from '../../web/sign.js';
import { startService } from '../helpers/service.mjs';
import { device } from '../helpers/signer.mjs';

describe('the signing module', () => {
  test('base64url matches Node for every length around the block size', () => {
    for (let n = 0; n < 40; n++) {
      const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 37 + n) & 255);
      assert.equal(b64url(bytes), Buffer.from(bytes).toString('base64url'));
      assert.deepEqual([...b64urlDecode(b64url(bytes))], [...bytes]);
    }
    assert.throws(() => b64urlDecode('ab+c'));
  });

  test('the signing string is six lines with no line feed at the end', () => {
    assert.equal(signingString('POST', '/v1/x?a=1', '10', 'n', 'h'), 'quorvane-v1\nPOST\n/v1/x?a=1\n10\nn\nh');
  });

  for (const alg of ['ed25519', 'p256']) {
    test(`a ${alg} signature verifies with the public key in the key text`, async () => {
      const id = await makeIdentity({ alg });
      assert.equal(id.alg, alg);
      assert.equal(id.key.length, alg === 'ed25519' ? 8 + 43 : 5 + 87);
      assert.equal(id.privateKey.extractable, false);
      const body = new TextEncoder().encode('{"a":1}');
      const s = await signRequest(id, 'POST', 'http://h:1/base/v1/a b?q=é', body);
      assert.equal(s.sig.length, 86);
      assert.equal(s.nonce.length, 22);
      // The parser percent-encodes the space and the é: that form is what gets signed.
      const text = signingString('POST', '/base/v1/a%20b?q=%C3%A9', s.time, s.nonce, await sha256Hex(body));
      const raw = Buffer.from(b64urlDecode(id.key.slice(id.key.indexOf(':') + 1)));
      const key =
        alg === 'ed25519'
          ? createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: raw.toString('base64url') }, format: 'jwk' })
          : createPublicKey({
              key: { kty: 'EC', crv: 'P-256', x: raw.subarray(1, 33).toString('base64url'), y: raw.subarray(33).toString('base64url') },
              format: 'jwk',
            });
      const sig = Buffer.from(b64urlDecode(s.sig));
      const ok =
        alg === 'ed25519'
          ? nodeVerify(null, Buffer.from(text), key, sig)
          : nodeVerify('sha256', Buffer.from(text), { key, dsaEncoding: 'ieee-p1363' }, sig);
      assert.ok(ok);
    });
  }

  test('no body hashes zero bytes', async () => {
    assert.equal(await sha256Hex(null), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  });
});

describe('the service checks every signed request', () => {
  let svc;
  before(async () => {
    svc = await startService();
  });
  after(() => svc.stop());

  for (const alg of ['ed25519', 'p256']) {
    test(`a ${alg} device is accepted and becomes a person`, async () => {
      const d = await device(svc.base, { alg });
      const me = await d.call('GET', '/v1/me');
      assert.equal(me.device, d.key);
      assert.equal(me.role, 'full');
      assert.match(me.person.id, /^p_[a-z0-9]+$/);
      assert.deepEqual(me.devices.map((x) => x.key), [d.key]);
      // The same key is the same person on the next call.
      assert.equal((await d.call('GET', '/v1/me')).person.id, me.person.id);
    });
  }

  test('a replayed request is refused, the original went through once', async () => {
    const d = await device(svc.base);
    let headers;
    const first = await d.send('POST', '/v1/cartridges', { name: 'Once' }, { sign: (s) => (headers = s) });
    assert.equal(first.status, 200);
    const again = await fetch(`${svc.base}/v1/cartridges`, {
      method: 'POST',
      body: JSON.stringify({ name: 'Once' }),
      headers: { 'content-type': 'application/json', 'x-qv-key': headers.key, 'x-qv-time': headers.time, 'x-qv-nonce': headers.nonce, 'x-qv-sig': headers.sig },
    });
    assert.equal(again.status, 401);
    assert.equal((await again.json()).error, 'replayed');
    assert.equal((await d.call('GET', '/v1/cartridges')).cartridges.length, 1);
  });

  const now = () => Math.floor(Date.now() / 1000);
  const refusals = [
    ['a time ten minutes old', { time: () => now() - 600 }, 'stale_time'],
    ['a time ten minutes ahead', { time: () => now() + 600 }, 'stale_time'],
    ['a changed path', { url: (b) => `${b}/v1/cartridges?x=1` }, 'bad_signature'],
    ['a changed body', { body: { name: 'other' } }, 'bad_signature'],
    ['a signature of another key', { swapKey: true }, 'bad_signature'],
    ['a key of an unknown kind', { sign: (s) => ({ ...s, key: 'rsa:' + s.key.split(':')[1] }) }, 'bad_key'],
    ['no signature at all', { sign: (s) => ({ ...s, sig: '' }) }, 'unsigned'],
  ];
  for (const [name, how, code] of refusals) {
    test(`refuses ${name}`, async () => {
      const d = await device(svc.base);
      const other = await makeIdentity();
      let opts = { time: how.time?.(), url: how.url?.(svc.base), sign: how.sign };
      if (how.swapKey) opts.sign = (s) => ({ ...s, key: other.key });
      let r;
      if (how.body) {
        // Signed over one body, sent with another.
        const signedBody = new TextEncoder().encode(JSON.stringify({ name: 'mine' }));
        const s = await signRequest(d.identity, 'POST', `${svc.base}/v1/cartridges`, signedBody);
        const res = await fetch(`${svc.base}/v1/cartridges`, {
          method: 'POST',
          body: JSON.stringify(how.body),
          headers: { 'content-type': 'application/json', 'x-qv-key': s.key, 'x-qv-time': s.time, 'x-qv-nonce': s.nonce, 'x-qv-sig': s.sig },
        });
        r = { status: res.status, data: await res.json() };
      } else {
        r = await d.send('POST', '/v1/cartridges', { name: 'x' }, opts);
      }
      assert.equal(r.status, 401);
      assert.equal(r.data.error, code);
      assert.equal(typeof r.data.message, 'string');
    });
  }

  test('a removed device is refused from then on, also as a new person', async () => {
    const a = await device(svc.base);
    const b = await device(svc.base);
    // Link b to a so that a can remove it.
    const link = await a.call('POST', '/v1/links');
    const claim = await b.call('POST', '/v1/links/claim', { code: link.code, device_name: 'Laptop' });
    await a.call('POST', `/v1/links/${claim.id}/approve`);
    assert.equal((await b.call('GET', '/v1/me')).person.id, (await a.call('GET', '/v1/me')).person.id);
    await a.call('DELETE', `/v1/devices/${encodeURIComponent(b.key)}`);
    const r = await b.send('GET', '/v1/me');
    assert.equal(r.status, 401);
    assert.equal(r.data.error, 'device_removed');
    assert.deepEqual((await a.call('GET', '/v1/me')).devices.map((x) => x.key), [a.key]);
  });

  test('a path the parser percent-encodes is checked in its encoded form', async () => {
    const d = await device(svc.base);
    // The cartKey "builtin:notes é" travels encoded; the signature covers those bytes.
    const key = encodeURIComponent('builtin:notes é');
    await d.call('POST', `/v1/store/${key}`, { changes: [{ key: 'k', value: 1 }] });
    const page = await d.call('GET', `/v1/store/${key}?since=0`);
    assert.deepEqual(page.items, [{ key: 'k', value: 1 }]);
  });

  test('pipelined requests on one connection answer in order, a replay among them refused', async () => {
    const d = await device(svc.base);
    await d.call('GET', '/v1/me');
    const signed = async (method, path, body) => {
      const init = await signedInit(d.identity, method, svc.base + path, body);
      return { method, path, headers: init.headers, body: init.body };
    };
    const postA = await signed('POST', '/v1/cartridges', { name: 'A' });
    const postB = await signed('POST', '/v1/cartridges', { name: 'B' });
    const forged = await signed('POST', '/v1/cartridges', { name: 'C' });
    forged.body = new TextEncoder().encode(JSON.stringify({ name: 'D' }));
    const unsigned = { method: 'GET', path: '/no-such-page', headers: {}, body: null };
    const sent = [
      [postA, 200],
      [await signed('GET', '/v1/cartridges'), 200, ['A']],
      [postB, 200],
      [postB, 401, 'replayed'],
      [unsigned, 404],
      [forged, 401, 'bad_signature'],
      [await signed('GET', '/v1/cartridges'), 200, ['A', 'B']],
      [postA, 401, 'replayed'],
      ...(await Promise.all(Array.from({ length: 8 }, () => signed('GET', '/v1/me')))).map((r) => [r, 200]),
      [await signed('GET', '/v1/cartridges'), 200, ['A', 'B']],
    ];
    const answers = await pipelined(svc.port, sent.map(([r]) => r));
    assert.equal(answers.length, sent.length);
    sent.forEach(([r, status, want], i) => {
      const what = `#${i} ${r.method} ${r.path}`;
      assert.equal(answers[i].status, status, `${what}: ${answers[i].body}`);
      const body = JSON.parse(answers[i].body);
      if (typeof want === 'string') assert.equal(body.error, want, what);
      if (Array.isArray(want)) assert.deepEqual(body.cartridges.map((c) => c.name).sort(), want, what);
      if (r.path === '/v1/me') assert.equal(body.device, d.key, what);
    });
  });

  test('CORS answers the shell origins only', async () => {
    for (const [origin, allowed] of [
      ['host://localhost', true],
      ['http://localhost:5173', true],
      ['http://127.0.0.1:8080', true],
      ['https://evil.example', false],
      ['http://localhost.evil.example', false],
    ]) {
      const r = await fetch(`${svc.base}/v1/me`, {
        method: 'OPTIONS',
        headers: { origin, 'access-control-request-method': 'POST', 'access-control-request-headers': 'x-qv-sig' },
      });
      assert.equal(r.headers.get('access-control-allow-origin'), allowed ? origin : null, origin);
      if (allowed) assert.match(r.headers.get('access-control-allow-headers'), /x-qv-key.*x-qv-sig/);
    }
  });
});

/**
 * Sends `requests` on one keep-alive connection in a single write, without waiting for any
 * answer, and reads the answers in the order they come.
 * @param {number} port
 * @param {{method: string, path: string, headers: Record<string, string>, body: Uint8Array|null}[]} requests
 * @returns {Promise<{status: number, body: string}[]>}
 */
function pipelined(port, requests) {
  const wire = requests.map(({ method, path, headers, body }) => {
    const head = [`${method} ${path} HTTP/1.1`, 'host: 127.0.0.1', `content-length: ${body?.length ?? 0}`];
    for (const [k, v] of Object.entries(headers)) head.push(`${k}: ${v}`);
    return Buffer.concat([Buffer.from(head.join('\r\n') + '\r\n\r\n'), Buffer.from(body ?? [])]);
  });
  return new Promise((resolve, reject) => {
    const answers = [];
    let buf = Buffer.alloc(0);
    const sock = connect(port, '127.0.0.1', () => sock.write(Buffer.concat(wire)));
    sock.on('error', reject);
    sock.on('close', () => reject(new Error(`the connection closed after ${answers.length} answers`)));
    sock.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      for (;;) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) break;
        const head = buf.subarray(0, end).toString();
        const length = Number(/^content-length:\s*(\d+)/im.exec(head)?.[1] ?? 0);
        if (buf.length < end + 4 + length) break;
        answers.push({ status: Number(head.split(' ')[1]), body: buf.subarray(end + 4, end + 4 + length).toString() });
        buf = buf.subarray(end + 4 + length);
      }
      if (answers.length === requests.length) {
        resolve(answers);
        sock.destroy();
      }
    });
  });
}

describe('behind a path prefix', () => {
  let svc;
  before(async () => {
    svc = await startService({ prefix: '/api' });
  });
  after(() => svc.stop());

  test('the signed path includes the prefix, and one signed without it is refused', async () => {
    const d = await device(svc.base);
    assert.ok(svc.base.endsWith('/api'));
    assert.equal((await d.call('GET', '/v1/me')).device, d.key);
    const root = svc.base.slice(0, -'/api'.length);
    // Signed as "/v1/me", sent as "/api/v1/me": the path differs.
    const bare = await device(root, { identity: d.identity });
    const s = await bare.send('GET', '/v1/me', undefined, { url: `${root}/api/v1/me` });
    assert.equal(s.status, 401);
    assert.equal(s.data.error, 'bad_signature');
  });
});
