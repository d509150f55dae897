// Starts the built reference service on a free loopback port with its own data folder, and on
// PostgreSQL when QV_TEST_DB=postgresql (a fresh database of the server at QV_PG_URL each time).
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';
import { promisify } from 'node:util';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

/** The service executable of the build (BUILD overrides the build folder, as in the Makefile). */
export const SERVICE_BIN = resolve(root, process.env.BUILD || 'build', 'service', 'quorvane-service');

/** True when every service the tests start keeps its data in PostgreSQL. */
export const ON_POSTGRESQL = process.env.QV_TEST_DB === 'postgresql';

/** The PostgreSQL server of this run (scripts/pg sets QV_PG_URL); throws when there is none. */
export function pgServer() {
  const url = process.env.QV_PG_URL;
  if (!url) throw new Error('QV_PG_URL is not set: run the tests through scripts/pg run (make test-service does)');
  return url;
}

/** Runs SQL on the run's PostgreSQL server as its superuser. */
export async function pgExec(sql, url = pgServer()) {
  const { stdout } = await promisify(execFile)('psql', ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-d', url, '-c', sql]);
  return stdout.trim();
}

/**
 * Makes an empty database on the run's PostgreSQL server.
 * @returns {Promise<{url: string, name: string, drop: () => Promise<void>}>}
 */
export async function createDatabase() {
  const name = `qv_${randomBytes(6).toString('hex')}`;
  await pgExec(`CREATE DATABASE ${name}`);
  const u = new URL(pgServer());
  u.pathname = `/${name}`;
  return { url: u.href, name, drop: () => pgExec(`DROP DATABASE IF EXISTS ${name} WITH (FORCE)`).then(() => {}) };
}

// The database of a data folder on PostgreSQL runs: named in the folder, so a service started
// again on the same folder finds the same data.
async function databaseFor(dir) {
  const file = join(dir, 'test-database');
  if (existsSync(file)) return { url: (await readFile(file, 'utf8')).trim(), drop: async () => {} };
  const db = await createDatabase();
  await writeFile(file, db.url, { mode: 0o600 });
  return db;
}

/**
 * @typedef {object} Service
 * @property {string} base "http://127.0.0.1:<port>" (plus the prefix when one was given)
 * @property {number} port
 * @property {number|null} metricsPort the metrics listener's port, with --metrics-listen
 * @property {string} dataDir
 * @property {string|null} dbUrl the PostgreSQL database it was given here, or null
 * @property {string[]} dbArgs the options that name that database, for operator commands
 * @property {import('node:child_process').ChildProcess} proc
 * @property {() => string} stderr everything the service wrote to stderr so far
 * @property {() => Promise<void>} stop ends the service and removes a data folder made here
 */

/**
 * Starts the service with `--listen 127.0.0.1:0 --data <dir>` and `args`, resolving once it
 * prints its "listening on" line; rejects with its stderr when it exits first.
 * `dataDir` reuses a folder (then stop() leaves it); `prefix` is passed as `--prefix` and
 * added to `base`; `openFiles` starts it with that soft limit on open files; `sqlite` keeps it
 * on SQLite in a PostgreSQL run too.
 * @param {{args?: string[], env?: Record<string,string>, dataDir?: string, prefix?: string,
 *   timeoutMs?: number, openFiles?: number, sqlite?: boolean}} [opts]
 * @returns {Promise<Service>}
 */
export async function startService({ args = [], env = {}, dataDir, prefix, timeoutMs = 15000, openFiles, sqlite = false } = {}) {
  if (!existsSync(SERVICE_BIN)) throw new Error(`${SERVICE_BIN} is missing: build it first (make build)`);
  const own = !dataDir;
  const dir = dataDir ?? (await mkdtemp(join(tmpdir(), 'qv-service-')));
  // On PostgreSQL runs, a service given no database of its own gets one named in its data folder.
  const db = ON_POSTGRESQL && !sqlite && !args.some((a) => a === '--db' || a === '--db-file') ? await databaseFor(dir) : null;
  const dbArgs = db ? ['--db-file', join(dir, 'test-database')] : [];
  const argv = ['--listen', '127.0.0.1:0', '--data', dir, ...(prefix ? ['--prefix', prefix] : []), ...dbArgs, ...args];
  const [cmd, cmdArgs] = openFiles
    ? ['/bin/sh', ['-c', `ulimit -Sn ${Number(openFiles)} && exec "$0" "$@"`, SERVICE_BIN, ...argv]]
    : [SERVICE_BIN, argv];
  const proc = spawn(cmd, cmdArgs, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => {
    err += d;
    if (process.env.QV_SERVICE_LOG) process.stderr.write(d);
  });
  const exited = new Promise((res) => proc.once('exit', (code, signal) => res({ code, signal })));

  let port;
  let metricsPort = null;
  try {
    port = await new Promise((res, rej) => {
      let out = '';
      const timer = setTimeout(() => rej(new Error(`service did not start in ${timeoutMs} ms\n${err}`)), timeoutMs);
      proc.stdout.setEncoding('utf8');
      proc.stdout.on('data', (d) => {
        out += d;
        const mm = /^metrics on http:\/\/127\.0\.0\.1:(\d+)\/metrics$/m.exec(out);
        if (mm) metricsPort = Number(mm[1]);
        const m = /^listening on http:\/\/127\.0\.0\.1:(\d+)$/m.exec(out);
        if (m) {
          clearTimeout(timer);
          res(Number(m[1]));
        }
      });
      proc.once('error', (e) => {
        clearTimeout(timer);
        rej(e);
      });
      exited.then(({ code, signal }) => {
        clearTimeout(timer);
        rej(new Error(`service exited (${signal ?? code}) before listening\n${err}`));
      });
    });
  } catch (e) {
    proc.kill('SIGKILL');
    if (own) {
      await db?.drop();
      await rm(dir, { recursive: true, force: true });
    }
    throw e;
  }
  // Keep draining stdout so the pipe never fills.
  proc.stdout.resume();

  let stopping = null;
  const stop = () =>
    (stopping ??= (async () => {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGTERM');
        const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(t);
      }
      if (own) {
        await db?.drop();
        await rm(dir, { recursive: true, force: true });
      }
    })());

  return {
    base: `http://127.0.0.1:${port}${prefix ?? ''}`,
    port,
    metricsPort,
    dataDir: dir,
    dbUrl: db?.url ?? null,
    dbArgs,
    proc,
    stderr: () => err,
    stop,
  };
}
