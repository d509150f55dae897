// SIGTERM drains: the listener closes, requests already sent are answered, room sockets get
// what they were sent and then 1012, and the process exits 0 with nothing acknowledged lost.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { startService } from '../helpers/service.mjs';
import { device } from '../helpers/signer.mjs';
import { roomWith } from './fixtures.mjs';
import { pushLoop, pullAll } from './load.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('SIGTERM under load answers what was sent before it, closes sockets with 1012 and loses nothing', async (t) => {
  const dataDir = await mkdtemp(join(tmpdir(), 'qv-drain-'));
  let svc = await startService({ dataDir });
  try {
    const { people, room } = await roomWith(svc.base, ['Ana', 'Ben', 'Cy']);
    const sockets = [];
    for (const p of people) for (let i = 0; i < 2; i++) sockets.push(await p.room(room.id));
    for (const s of sockets) await s.until(() => s.events.some((e) => e.ev === 'hello'));

    // Pushes of 40 keys each keep the service busy enough that some are in flight at the signal.
    const writers = await Promise.all([0, 1, 2, 3, 4, 5, 6, 7].map(() => device(svc.base)));
    const pushes = pushLoop(() => svc.base, writers, 'load', 40);
    // Room sets from every socket, each stamped when its frame left.
    const sets = [];
    let stopSets = false;
    const setLoops = sockets.map((s, i) =>
      (async () => {
        for (let n = 0; !stopSets && !s.closed; n++) {
          const rid = 100000 + n;
          const sent = { socket: s, rid, key: `s${i}`, value: n, sentAt: Infinity };
          sets.push(sent);
          s.ws.send(JSON.stringify({ op: 'set', key: sent.key, value: n, rid }), () => (sent.sentAt = performance.now()));
          await s.until(() => s.closed || s.events.some((e) => e.rid === rid), 10000).catch(() => {});
        }
      })(),
    );

    while (pushes.acked().length < 40 || sets.length < 40) await sleep(10);
    const signalAt = performance.now();
    svc.proc.kill('SIGTERM');
    const { code } = await new Promise((r) => svc.proc.once('exit', (code, signal) => r({ code, signal })));
    const exitMs = performance.now() - signalAt;
    stopSets = true;
    await pushes.stop();
    await Promise.all(setLoops);

    assert.equal(code, 0, svc.stderr());
    // Every request that had left before the signal got its answer.
    const before = pushes.log.filter((r) => r.sentAt < signalAt);
    const inFlight = before.filter((r) => r.doneAt > signalAt);
    for (const r of before) assert.equal(r.status, 200, `a push sent before the signal: ${r.error ?? r.text}`);
    const setsBefore = sets.filter((s) => s.sentAt < signalAt);
    for (const s of setsBefore) {
      const reply = s.socket.events.find((e) => e.rid === s.rid);
      assert.ok(reply?.ok, `a room set sent before the signal: ${JSON.stringify(reply)}`);
    }
    for (const s of sockets) assert.equal(s.closed?.code, 1012, JSON.stringify(s.closed));
    assert.equal(sockets[0].closed.reason, 'service restart');
    const drained = /drained answered=(\d+) sockets_closed=(\d+) left_open=(\d+) ms=(\d+)/.exec(svc.stderr());
    assert.ok(drained, svc.stderr());
    assert.equal(Number(drained[2]), sockets.length);
    assert.equal(Number(drained[3]), 0);
    t.diagnostic(`pushes in flight at the signal: ${inFlight.length}, all answered; service: ${drained[0]}; exit after ${exitMs.toFixed(0)} ms`);

    // Everything acknowledged is there after a restart.
    svc = await startService({ dataDir });
    for (const d of writers) {
      const got = await pullAll(await device(svc.base, { identity: d.identity }));
      for (const r of pushes.acked().filter((x) => x.device === d))
        for (const c of r.changes) assert.deepEqual(got.get(c.key), c.value, c.key);
    }
    const owner = await device(svc.base, { identity: people[0].identity });
    const items = (await owner.call('GET', `/v1/rooms/${room.id}/snapshot`)).items;
    for (const s of setsBefore) {
      const reply = s.socket.events.find((e) => e.rid === s.rid);
      assert.ok(items[s.key].v >= reply.result.v, s.key);
    }
  } finally {
    await svc.stop();
    await rm(dataDir, { recursive: true, force: true });
  }
});

test('a keep-alive connection closes after its answer, an idle one at once, and a second signal ends it', async () => {
  const svc = await startService({ args: ['--drain-timeout', '30s'] });
  const net = await import('node:net');
  const connect = () =>
    new Promise((res) => {
      const c = net.connect(svc.port, '127.0.0.1', () => res(c));
      c.data = '';
      c.on('data', (d) => (c.data += d));
      c.ended = new Promise((r) => c.on('close', r));
    });
  try {
    const idle = await connect();
    // A request whose body is still coming at the signal holds the drain open.
    const slow = await connect();
    slow.write('POST /v1/cartridges HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{"na');
    await sleep(100);
    svc.proc.kill('SIGTERM');
    await idle.ended;
    assert.equal(idle.data, '');
    await sleep(200);
    assert.equal(svc.proc.exitCode, null, 'still draining');
    slow.write('me":"x"}');
    await slow.ended;
    assert.match(slow.data, /^HTTP\/1\.1 401 /);
    assert.match(slow.data, /\r\nConnection: close\r\n/i);
    const { code } = await new Promise((r) => (svc.proc.exitCode !== null ? r({ code: svc.proc.exitCode }) : svc.proc.once('exit', (code) => r({ code }))));
    assert.equal(code, 0);
  } finally {
    await svc.stop();
  }

  // A connection that never finishes holds the drain; a second signal ends it at once.
  const stuck = await startService({ args: ['--drain-timeout', '60s'] });
  try {
    const c = await new Promise((res) => {
      const s = net.connect(stuck.port, '127.0.0.1', () => res(s));
      s.on('error', () => {});
    });
    c.write('POST /v1/cartridges HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{');
    await sleep(100);
    stuck.proc.kill('SIGTERM');
    await sleep(300);
    assert.equal(stuck.proc.exitCode, null, 'still draining');
    const at = performance.now();
    stuck.proc.kill('SIGTERM');
    await new Promise((r) => (stuck.proc.exitCode !== null ? r() : stuck.proc.once('exit', r)));
    assert.ok(performance.now() - at < 2000);
    assert.notEqual(stuck.proc.exitCode, 0);
    c.destroy();
  } finally {
    await stuck.stop();
  }
});
