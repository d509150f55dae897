// A kill -9 in the middle of writes loses nothing that was acknowledged.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService } from '../helpers/service.mjs';
import { device } from '../helpers/signer.mjs';
import { publishedCart } from './fixtures.mjs';

test('acknowledged writes survive a kill -9, and a request sent before it is still refused after', async () => {
  const dataDir = await mkdtemp(join(tmpdir(), 'qv-durable-'));
  let svc = await startService({ dataDir });
  try {
    const writers = await Promise.all([device(svc.base), device(svc.base), device(svc.base)]);
    const owner = writers[0];
    const cart = await publishedCart(owner, 'Room cart');
    const room = await owner.call('POST', '/v1/rooms', { cartridge_id: cart });
    const socket = await owner.room(room.id);

    const acked = { store: new Map(), carts: [], items: new Map() };
    let replay = null;
    let stop = false;
    const loops = [];
    // Synced data from every writer, cartridges from one, room items over the socket.
    for (const [w, d] of writers.entries()) {
      loops.push((async () => {
        for (let n = 0; !stop; n++) {
          const changes = [0, 1, 2].map((k) => ({ key: `w${w}-${n}-${k}`, value: { w, n, k } }));
          try {
            const r = await d.send('POST', '/v1/store/durable', { changes });
            if (r.status === 200) for (const c of changes) acked.store.set(`${d.key}|${c.key}`, c.value);
          } catch {
            return; // the service is gone
          }
        }
      })());
    }
    loops.push((async () => {
      for (let n = 0; !stop; n++) {
        try {
          let signed;
          const r = await owner.send('POST', '/v1/cartridges', { name: `C${n}` }, { sign: (s) => (signed = s) });
          if (r.status === 200) {
            acked.carts.push(r.data.id);
            replay = { signed, body: JSON.stringify({ name: `C${n}` }) };
          }
        } catch {
          return;
        }
      }
    })());
    loops.push((async () => {
      for (let n = 0; !stop && !socket.closed; n++) {
        try {
          const r = await socket.request({ op: 'set', key: `item-${n % 50}`, value: n }, 3000);
          if (r.ok) acked.items.set(`item-${n % 50}`, { value: n, v: r.result.v });
        } catch {
          return;
        }
      }
    })());

    // Kill it while all of that is in flight.
    const count = () => acked.store.size / 3 + acked.carts.length + acked.items.size;
    while (count() < 150 || acked.carts.length < 10) await new Promise((r) => setTimeout(r, 20));
    svc.proc.kill('SIGKILL');
    await new Promise((r) => svc.proc.once('exit', r));
    stop = true;
    await Promise.all(loops);
    assert.ok(acked.store.size >= 30 && acked.carts.length >= 10 && acked.items.size >= 1);

    svc = await startService({ dataDir });
    const got = new Map();
    for (const d of writers) {
      const again = await device(svc.base, { identity: d.identity });
      let since = 0;
      for (;;) {
        const page = await again.call('GET', `/v1/store/durable?since=${since}`);
        for (const i of page.items) got.set(`${d.key}|${i.key}`, i.value);
        since = page.cursor;
        if (!page.more) break;
      }
    }
    for (const [k, v] of acked.store) assert.deepEqual(got.get(k), v, `synced key ${k}`);

    const again = await device(svc.base, { identity: owner.identity });
    const ids = new Set((await again.call('GET', '/v1/cartridges')).cartridges.map((c) => c.id));
    for (const id of acked.carts) assert.ok(ids.has(id), `cartridge ${id}`);

    const items = (await again.call('GET', `/v1/rooms/${room.id}/snapshot`)).items;
    for (const [key, { value, v }] of acked.items) {
      // A later write may have landed too, but never an older one.
      assert.ok(items[key] && items[key].v >= v, `room item ${key}`);
      if (items[key].v === v) assert.equal(items[key].value, value);
    }

    // The last acknowledged request, sent again after the restart, is a replay.
    const { signed, body } = replay;
    const r = await fetch(`${svc.base}/v1/cartridges`, {
      method: 'POST',
      body,
      headers: { 'content-type': 'application/json', 'x-qv-key': signed.key, 'x-qv-time': signed.time, 'x-qv-nonce': signed.nonce, 'x-qv-sig': signed.sig },
    });
    assert.equal(r.status, 401);
    assert.equal((await r.json()).error, 'replayed');
  } finally {
    await svc.stop();
    await rm(dataDir, { recursive: true, force: true });
  }
});
