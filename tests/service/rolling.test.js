// A rolling restart of two instances on one PostgreSQL behind Debian's nginx, configured with
// the README's sample: a client stream loses nothing acknowledged and sees at most retriable
// 503s, and room sockets come back through nginx within 2 s.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';
import { startService, createDatabase } from '../helpers/service.mjs';
import { startNginx, freePort } from '../helpers/daemons.mjs';
import { device, roomSocket } from '../helpers/signer.mjs';
import WebSocket from 'ws';
import { roomWith, eventually } from './fixtures.mjs';
import { pushLoop, pullAll } from './load.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The README's nginx sample, on plain HTTP at `port`, its upstreams at `ports`. */
async function sampleConfig(port, ports) {
  const readme = await readFile(join(root, 'service', 'README.md'), 'utf8');
  const sample = /```nginx\n([\s\S]*?)```/.exec(readme)?.[1];
  assert.ok(sample, 'the README has an nginx sample');
  let i = 0;
  const conf = sample
    .replace(/server 127\.0\.0\.1:\d+/g, () => `server 127.0.0.1:${ports[i++]}`)
    .replace(/listen 443 ssl;/, `listen 127.0.0.1:${port};`)
    .replace(/^\s*ssl_.*\n/gm, '');
  assert.equal(i, 2, 'two upstream servers in the sample');
  assert.match(conf, /proxy_set_header X-Request-Id \$request_id;/);
  assert.match(conf, /max_fails=/);
  return conf;
}

/** Keeps a room socket open through `base`: reopened at once when it closes; each gap timed. */
function keptSocket(dev, base, roomId) {
  const gaps = [];
  const closes = [];
  let current = null;
  let stopped = false;
  async function open() {
    for (;;) {
      try {
        const { signedSocketUrl } = await import('../../web/sign.js');
        const s = await roomSocket(new WebSocket(await signedSocketUrl(dev.identity, base, roomId)));
        await s.until(() => s.events.some((e) => e.ev === 'hello'), 5000);
        return s;
      } catch {
        if (stopped) return null;
        await sleep(20);
      }
    }
  }
  const ready = (async () => {
    current = await open();
    (async () => {
      while (!stopped) {
        await current.until(() => current.closed || stopped, 1e9).catch(() => {});
        if (stopped) break;
        const at = performance.now();
        closes.push(current.closed.code);
        current = await open();
        if (current) gaps.push(performance.now() - at);
      }
    })();
  })();
  return {
    ready,
    gaps,
    closes,
    stop() {
      stopped = true;
      current?.close();
    },
  };
}

let db;
after(() => db?.drop());

test('a rolling restart behind nginx: nothing acknowledged lost, only 503s, sockets back within 2 s', async (t) => {
  db = await createDatabase();
  const ports = [await freePort(), await freePort()];
  const start = (p) => startService({ args: ['--db', db.url, '--listen', `127.0.0.1:${p}`, '--trust-proxy'] });
  const svcs = [await start(ports[0]), await start(ports[1])];
  let nginx;
  const sockets = [];
  let pushes;
  try {
    nginx = await startNginx((port) => sampleConfig(port, ports));
    const base = nginx.base;
    const { people, room } = await roomWith(base, ['Ana', 'Ben', 'Cy', 'Di']);
    for (const p of people) for (let i = 0; i < 2; i++) sockets.push(keptSocket(p, base, room.id));
    await Promise.all(sockets.map((s) => s.ready));
    const writers = await Promise.all([0, 1, 2, 3].map(() => device(base)));
    pushes = pushLoop(() => base, writers, 'rolling', 5);
    await eventually(() => pushes.acked().length >= 20, 10000, 10);

    // One instance after the other: drained, started again on its port, ready, and past the
    // sample's fail_timeout before the next goes.
    for (let i = 0; i < 2; i++) {
      await svcs[i].stop();
      svcs[i] = await start(ports[i]);
      await eventually(async () => (await fetch(`http://127.0.0.1:${ports[i]}/readyz`)).status === 200, 10000, 20);
      const acked = pushes.acked().length;
      await eventually(() => pushes.acked().length >= acked + 20, 10000, 10);
      await sleep(2200);
    }
    await eventually(() => sockets.every((s) => s.gaps.length >= 1), 10000, 20);
    await pushes.stop();
    for (const s of sockets) s.stop();

    const failed = pushes.log.filter((r) => r.status !== 200);
    for (const r of failed) assert.equal(r.status, 503, `a failure other than 503: ${r.status} ${r.error ?? r.text}`);
    for (const r of failed) assert.ok(r.headers['retry-after'], 'a 503 says when to retry');
    for (const d of writers) {
      const got = await pullAll(await device(base, { identity: d.identity }), 'rolling');
      for (const r of pushes.acked().filter((x) => x.device === d)) for (const c of r.changes) assert.deepEqual(got.get(c.key), c.value, c.key);
    }
    const closes = sockets.flatMap((s) => s.closes);
    for (const code of closes) assert.equal(code, 1012);
    const gaps = sockets.flatMap((s) => s.gaps).sort((a, b) => a - b);
    const p99 = gaps[Math.min(gaps.length - 1, Math.ceil(gaps.length * 0.99) - 1)];
    t.diagnostic(`${pushes.log.length} pushes, ${pushes.acked().length} acknowledged, ${failed.length} refused with 503; ` +
      `${gaps.length} socket reconnects through nginx: median ${gaps[gaps.length >> 1].toFixed(0)} ms, p99 ${p99.toFixed(0)} ms`);
    assert.ok(p99 < 2000, `reconnect p99 ${p99} ms`);
  } finally {
    await pushes?.stop();
    for (const s of sockets) s.stop();
    await nginx?.stop();
    for (const s of svcs) await s.stop();
  }
});
