// Signed requests on PostgreSQL while their admission waits for the database: a connection lost
// under waiting requests answers each of them, and the service goes on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { signedInit } from '../../web/sign.js';
import { ON_POSTGRESQL, createDatabase, pgExec, startService } from '../helpers/service.mjs';
import { device } from '../helpers/signer.mjs';

// Both passes of a run have the PostgreSQL server; this needs it once.
const skip = !ON_POSTGRESQL && 'runs in the PostgreSQL pass';

let db;
before(async () => {
  if (!skip) db = await createDatabase();
});
after(() => db?.drop());

/**
 * A psql session that inserts `nonces` in a transaction it keeps open: a request signed with
 * one of them waits for that transaction. release() rolls it back.
 */
async function holdNonces(url, nonces) {
  const psql = spawn('psql', ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-d', url], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => psql.on('exit', resolve));
  let out = '';
  const held = new Promise((resolve, reject) => {
    psql.stdout.on('data', (d) => {
      out += d;
      if (out.includes('held')) resolve();
    });
    exited.then((code) => reject(new Error(`psql ended (${code}) before the nonces were held`)));
  });
  const values = nonces.map((n) => `('${n}', 0)`).join(', ');
  psql.stdin.write(`BEGIN;\nINSERT INTO nonces(nonce, expires_at) VALUES ${values};\n\\echo held\n`);
  await held;
  return {
    release: async () => {
      psql.stdin.end('ROLLBACK;\n\\q\n');
      assert.equal(await exited, 0);
    },
  };
}

test('requests waiting on a killed connection answer 503, then the service goes on', { skip }, async () => {
  const svc = await startService({ args: ['--db', db.url, '--threads', '1'] });
  try {
    const d = await device(svc.base);
    const me = await d.call('GET', '/v1/me');
    const url = `${svc.base}/v1/me`;
    const inits = await Promise.all(Array.from({ length: 4 }, () => signedInit(d.identity, 'GET', url)));
    const lock = await holdNonces(db.url, inits.map((i) => i.headers['x-qv-nonce']));
    try {
      const answers = Promise.all(
        inits.map(async (init) => {
          const r = await fetch(url, init);
          return { status: r.status, body: await r.json() };
        }),
      );
      let answered = false;
      answers.finally(() => (answered = true)).catch(() => {});
      // Each request waits on its nonce until its connection goes; one that went out again on
      // a new connection waits there, and that one is killed in turn.
      for (const end = Date.now() + 30_000; !answered; ) {
        if (Date.now() > end) assert.fail('the waiting requests never answered');
        await pgExec(
          `SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '${db.name}' ` +
            `AND wait_event_type = 'Lock' AND query LIKE 'WITH fresh AS%'`,
        );
        await new Promise((r) => setTimeout(r, 20));
      }
      for (const a of await answers) {
        assert.equal(a.status, 503);
        assert.equal(a.body.error, 'unavailable');
        assert.equal(typeof a.body.message, 'string');
      }
    } finally {
      await lock.release();
    }
    // A new connection, a new person and the profile as before.
    assert.equal((await d.call('GET', '/v1/me')).person.id, me.person.id);
    const other = await device(svc.base);
    assert.notEqual((await other.call('GET', '/v1/me')).person.id, me.person.id);
    assert.match(svc.stderr(), /admission connection lost/);
  } finally {
    await svc.stop();
  }
});
