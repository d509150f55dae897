// Starts the built reference service on a free loopback port with its own data folder.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

/** The service executable of the build (BUILD overrides the build folder, as in the Makefile). */
export const SERVICE_BIN = resolve(root, process.env.BUILD || 'build', 'service', 'quorvane-service');

/**
 * @typedef {object} Service
 * @property {string} base "http://127.0.0.1:<port>" (plus the prefix when one was given)
 * @property {number} port
 * @property {string} dataDir
 * @property {import('node:child_process').ChildProcess} proc
 * @property {() => string} stderr everything the service wrote to stderr so far
 * @property {() => Promise<void>} stop ends the service and removes a data folder made here
 */

/**
 * Starts the service with `--listen 127.0.0.1:0 --data <dir>` and `args`, resolving once it
 * prints its "listening on" line; rejects with its stderr when it exits first.
 * `dataDir` reuses a folder (then stop() leaves it); `prefix` is passed as `--prefix` and
 * added to `base`; `openFiles` starts it with that soft limit on open files.
 * @param {{args?: string[], env?: Record<string,string>, dataDir?: string, prefix?: string,
 *   timeoutMs?: number, openFiles?: number}} [opts]
 * @returns {Promise<Service>}
 */
export async function startService({ args = [], env = {}, dataDir, prefix, timeoutMs = 15000, openFiles } = {}) {
  if (!existsSync(SERVICE_BIN)) throw new Error(`${SERVICE_BIN} is missing: build it first (make build)`);
  const own = !dataDir;
  const dir = dataDir ?? (await mkdtemp(join(tmpdir(), 'qv-service-')));
  const argv = ['--listen', '127.0.0.1:0', '--data', dir, ...(prefix ? ['--prefix', prefix] : []), ...args];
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
  try {
    port = await new Promise((res, rej) => {
      let out = '';
      const timer = setTimeout(() => rej(new Error(`service did not start in ${timeoutMs} ms\n${err}`)), timeoutMs);
      proc.stdout.setEncoding('utf8');
      proc.stdout.on('data', (d) => {
        out += d;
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
    if (own) await rm(dir, { recursive: true, force: true });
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
      if (own) await rm(dir, { recursive: true, force: true });
    })());

  return {
    base: `http://127.0.0.1:${port}${prefix ?? ''}`,
    port,
    dataDir: dir,
    proc,
    stderr: () => err,
    stop,
  };
}
