// Backups under a running write load, on both engines, restored into a new place that a
// service then serves with every write acknowledged before the backup began.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, rm, stat, readdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { promisify } from 'node:util';
import { SERVICE_BIN, startService, createDatabase } from '../helpers/service.mjs';
import { device } from '../helpers/signer.mjs';
import { pushLoop, pullAll } from './load.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Runs the service's command line; answers {code, out} (stdout and stderr together). */
function command(args) {
  return new Promise((res) => {
    const p = spawn(SERVICE_BIN, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (out += d));
    p.on('exit', (code) => res({ code, out }));
  });
}

/** Writes from four devices until enough are acknowledged; answers the loop. */
async function loadOn(base) {
  const writers = await Promise.all([0, 1, 2, 3].map(() => device(base)));
  const load = pushLoop(() => base, writers, 'backup', 5);
  while (load.acked().length < 30) await sleep(10);
  return { writers, load };
}

/** Every write acknowledged before `at` is readable through `base`. */
async function holdsWritesBefore(base, writers, load, at) {
  const before = load.acked().filter((r) => r.doneAt < at);
  assert.ok(before.length >= 30, `${before.length} writes before the backup`);
  for (const d of writers) {
    const got = await pullAll(await device(base, { identity: d.identity }), 'backup');
    for (const r of before.filter((x) => x.device === d)) for (const c of r.changes) assert.deepEqual(got.get(c.key), c.value, c.key);
  }
  return before.length;
}

test('SQLite: a backup under writes, restored into a new folder, serves every earlier write', async (t) => {
  const work = await mkdtemp(join(tmpdir(), 'qv-backup-'));
  const svc = await startService({ sqlite: true });
  let restored;
  try {
    const { writers, load } = await loadOn(svc.base);
    const began = performance.now();
    const done = await command(['backup', '--to', work, '--keep', '2', '--data', svc.dataDir]);
    const tookMs = performance.now() - began;
    // More writes came while it copied: the copy ended anyway.
    const during = load.acked().filter((r) => r.doneAt > began && r.doneAt < began + tookMs).length;
    await load.stop();
    assert.equal(done.code, 0, done.out);
    const copy = /backed up .* to (\S+)/.exec(done.out)?.[1];
    assert.ok(copy, done.out);
    assert.equal((await stat(copy)).mode & 0o777, 0o600);
    assert.deepEqual((await readdir(work)).filter((n) => !n.startsWith('service-')), []);
    t.diagnostic(`backup took ${tookMs.toFixed(0)} ms with ${during} writes acknowledged meanwhile`);

    // Not into a folder a running service holds.
    const held = await command(['restore-backup', '--from', copy, '--data', svc.dataDir]);
    assert.notEqual(held.code, 0);
    assert.match(held.out, /a service is using/);

    const fresh = join(work, 'restored');
    const r = await command(['restore-backup', '--from', copy, '--data', fresh]);
    assert.equal(r.code, 0, r.out);
    restored = await startService({ sqlite: true, dataDir: fresh });
    await holdsWritesBefore(restored.base, writers, load, began);
  } finally {
    await restored?.stop();
    await svc.stop();
    await rm(work, { recursive: true, force: true });
  }
});

test('backup refuses a PostgreSQL installation, names pg_dump and copies no stale service.db', async () => {
  const work = await mkdtemp(join(tmpdir(), 'qv-backup-'));
  const svc = await startService({ sqlite: true });
  try {
    await (await device(svc.base)).call('GET', '/v1/me');
    await svc.stop();
    // The folder still holds its SQLite file, as one does after a migrate.
    for (const db of [['--db', 'postgresql://quorvane@127.0.0.1:1/quorvane'], ['--db-file', '/nonexistent/db-url']]) {
      const r = await command(['backup', '--to', work, '--data', svc.dataDir, ...db]);
      assert.notEqual(r.code, 0, r.out);
      assert.match(r.out, /pg_dump/);
    }
    assert.deepEqual(await readdir(work), []);
    const none = await command(['backup', '--to', join(work, 'nowhere', 'x.db'), '--data', svc.dataDir]);
    assert.notEqual(none.code, 0);
    assert.match(none.out, /does not exist/);
  } finally {
    await svc.stop();
    await rm(work, { recursive: true, force: true });
  }
});

test('PostgreSQL: pg_dump under writes, pg_restore into a new database that a service serves', async (t) => {
  const work = await mkdtemp(join(tmpdir(), 'qv-pgdump-'));
  const source = await createDatabase();
  const target = await createDatabase();
  const svc = await startService({ args: ['--db', source.url] });
  let restored;
  try {
    const { writers, load } = await loadOn(svc.base);
    const began = performance.now();
    const dump = join(work, 'quorvane.dump');
    await promisify(execFile)('pg_dump', ['--format=custom', `--file=${dump}`, source.url]);
    const tookMs = performance.now() - began;
    await load.stop();
    await promisify(execFile)('pg_restore', ['--no-owner', '--exit-on-error', '--single-transaction', `--dbname=${target.url}`, dump]);
    restored = await startService({ args: ['--db', target.url] });
    const n = await holdsWritesBefore(restored.base, writers, load, began);
    t.diagnostic(`pg_dump took ${tookMs.toFixed(0)} ms; ${n} earlier writes served from the restored database`);
  } finally {
    await restored?.stop();
    await svc.stop();
    await source.drop();
    await target.drop();
    await rm(work, { recursive: true, force: true });
  }
});
