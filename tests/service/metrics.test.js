// The operators' listener: Prometheus scrapes it, promtool accepts what it serves and the
// README's alert rules, health and readiness answer at the root and under the prefix, and
// nothing of it is served on the public listener.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile, writeFile, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { startService } from '../helpers/service.mjs';
import { startPrometheus } from '../helpers/daemons.mjs';
import { device } from '../helpers/signer.mjs';
import { roomWith, eventually } from './fixtures.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const run = promisify(execFile);

/** Runs promtool `args` with `input` as a file; answers its output, throws when it refuses. */
async function promtool(args, input) {
  const dir = await mkdtemp(join(tmpdir(), 'qv-promtool-'));
  try {
    const file = join(dir, 'input');
    await writeFile(file, input);
    if (args[0] === 'check' && args[1] === 'metrics') {
      // It reads the exposition from stdin.
      return await new Promise((res, rej) => {
        const p = execFile('/usr/bin/promtool', args, (e, stdout, stderr) => (e ? rej(new Error(`${stdout}${stderr}`)) : res(stdout + stderr)));
        p.stdin.end(input);
      });
    }
    const { stdout, stderr } = await run('/usr/bin/promtool', [...args, file]);
    return stdout + stderr;
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

const get = async (url) => {
  const r = await fetch(url);
  return { status: r.status, text: await r.text(), type: r.headers.get('content-type') };
};

test('Prometheus scrapes the counters as traffic moves them; promtool accepts the output', async () => {
  const svc = await startService({ args: ['--metrics-listen', '127.0.0.1:0'] });
  let prom;
  try {
    assert.ok(svc.metricsPort, 'the service names its metrics port');
    const target = `127.0.0.1:${svc.metricsPort}`;
    prom = await startPrometheus({ targets: [target], interval: '500ms' });
    await eventually(async () => (await prom.query('up{job="quorvane"}')).some((r) => r.value[1] === '1'), 15000, 200);

    const { people, room } = await roomWith(svc.base, ['Ana', 'Ben']);
    const [ana, ben] = people;
    const a = await ana.room(room.id);
    const b = await ben.room(room.id);
    for (let i = 0; i < 5; i++) await a.request({ op: 'set', key: `k${i}`, value: i });
    await b.until(() => b.of('change').length >= 5);
    // A refused signature and a missing route, counted by code and by template.
    assert.equal((await ana.send('GET', '/v1/me', undefined, { sign: (s) => ({ ...s, sig: s.sig.replace(/^./, (c) => (c === 'A' ? 'B' : 'A')) }) })).status, 401);
    assert.equal((await fetch(`${svc.base}/v1/rooms/${room.id}/nothing`)).status, 404);

    const text = (await get(`http://${target}/metrics`)).text;
    const out = await promtool(['check', 'metrics'], text);
    assert.doesNotMatch(out, /error/i, out);
    // Bounded labels: no id of a person, device or room anywhere.
    for (const id of [room.id, ana.id, ben.id, encodeURIComponent(ana.key)]) assert.ok(!text.includes(id), `${id} in the metrics`);
    assert.match(text, /quorvane_http_requests_total\{method="POST",route="\/v1\/rooms\/:id\/invites",status_class="2xx"\} 1\b/);
    assert.match(text, /quorvane_signed_request_refusals_total\{code="bad_signature"\} 1\b/);
    assert.match(text, /^quorvane_room_sockets 2$/m);
    assert.match(text, /^process_open_fds \d+$/m);
    assert.match(text, /^process_start_time_seconds \d/m);

    // Through Prometheus' own query API: the request and room counters moved.
    const value = async (expr) => {
      const r = await prom.query(expr);
      return r.length ? Number(r[0].value[1]) : 0;
    };
    await eventually(async () => (await value('sum(quorvane_http_requests_total{route="/v1/rooms/:id/invites"})')) >= 1, 15000, 200);
    await eventually(async () => (await value('quorvane_room_changes_sent_total')) >= 10, 15000, 200);
    await eventually(async () => (await value('quorvane_room_sockets')) === 2, 15000, 200);
    await eventually(async () => (await value('sum(quorvane_http_request_duration_seconds_count{route="/v1/cartridges"})')) >= 1, 15000, 200);
    a.close();
    b.close();
  } finally {
    await prom?.stop();
    await svc.stop();
  }
});

test('the README alert rules pass promtool check rules', async () => {
  const readme = await readFile(join(root, 'service', 'README.md'), 'utf8');
  const rules = /```yaml\n(groups:[\s\S]*?)```/.exec(readme);
  assert.ok(rules, 'the README has an alert-rules sample');
  const out = await promtool(['check', 'rules'], rules[1]);
  assert.match(out, /SUCCESS: 4 rules found/);
  for (const metric of ['up{', 'quorvane_http_requests_total', 'quorvane_bus_delivery_lag_seconds_bucket', 'quorvane_db_connection_errors_total'])
    assert.ok(rules[1].includes(metric), metric);
});

test('health and readiness at the root and under the prefix; metrics only on their own listener', async () => {
  const svc = await startService({ prefix: '/q', args: ['--metrics-listen', '127.0.0.1:0'] });
  try {
    const pub = `http://127.0.0.1:${svc.port}`;
    const ops = `http://127.0.0.1:${svc.metricsPort}`;
    for (const base of [pub, `${pub}/q`, ops, `${ops}/q`]) {
      assert.deepEqual(await get(`${base}/healthz`).then((r) => [r.status, r.text]), [200, 'ok\n'], base);
      assert.deepEqual(await get(`${base}/readyz`).then((r) => [r.status, r.text]), [200, 'ready\n'], base);
    }
    assert.equal((await get(`${pub}/metrics`)).status, 404);
    assert.equal((await get(`${pub}/q/metrics`)).status, 404);
    const m = await get(`${ops}/metrics`);
    assert.equal(m.status, 200);
    assert.match(m.type, /^text\/plain; version=0\.0\.4/);
    assert.equal((await get(`${ops}/v1/me`)).status, 404);
  } finally {
    await svc.stop();
  }
});

test('draining: readiness turns 503 on the metrics listener while the public one has stopped', async () => {
  const svc = await startService({ args: ['--metrics-listen', '127.0.0.1:0', '--drain-timeout', '20s'] });
  const net = await import('node:net');
  try {
    // A request still arriving holds the drain open.
    const c = net.connect(svc.port, '127.0.0.1');
    c.on('error', () => {});
    await new Promise((r) => c.once('connect', r));
    c.write('POST /v1/cartridges HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{');
    await new Promise((r) => setTimeout(r, 100));
    svc.proc.kill('SIGTERM');
    const ops = `http://127.0.0.1:${svc.metricsPort}`;
    await eventually(async () => (await get(`${ops}/readyz`)).status === 503, 5000, 20);
    assert.equal((await get(`${ops}/readyz`)).text, 'draining\n');
    assert.equal((await get(`${ops}/healthz`)).status, 200);
    await assert.rejects(fetch(`http://127.0.0.1:${svc.port}/healthz`));
    c.destroy();
  } finally {
    await svc.stop();
  }
});
