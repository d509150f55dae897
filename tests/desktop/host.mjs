// Starting the real host for desktop tests: one "device" is one set of XDG folders.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { Driver, waitFor } from './webdriver.mjs';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const BUILD = resolve(ROOT, process.env.QUORVANE_BUILD || 'build');
export const HOST_BIN = join(BUILD, 'host/quorvane');
export const NOTIFYD_BIN = join(BUILD, 'host/qv-test-notifyd');

/**
 * @typedef {{root: string, env: NodeJS.ProcessEnv, opened: () => string[]}} Device
 */

/**
 * Fresh XDG folders, with a fake default browser that records what it is asked to open.
 * @param {NodeJS.ProcessEnv} [extra]
 * @returns {Device}
 */
export function makeDevice(extra = {}) {
  const root = mkdtempSync(join(tmpdir(), 'qv-device-'));
  const data = join(root, 'data');
  const config = join(root, 'config');
  const cache = join(root, 'cache');
  for (const d of [join(data, 'applications'), config, cache]) mkdirSync(d, { recursive: true });

  const openedFile = join(root, 'opened.txt');
  const browser = join(root, 'fake-browser.sh');
  writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedFile}'\n`);
  chmodSync(browser, 0o755);
  writeFileSync(
    join(data, 'applications', 'fake-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Fake browser\nExec="${browser}" %u\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n',
  );
  writeFileSync(
    join(config, 'mimeapps.list'),
    '# kept by the host\n[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n' +
      'x-scheme-handler/https=fake-browser.desktop\n',
  );

  const env = {
    ...process.env,
    XDG_DATA_HOME: data,
    XDG_CONFIG_HOME: config,
    XDG_CACHE_HOME: cache,
    QUORVANE_AUTOMATION: '1',
    GTK_A11Y: 'none',
    NO_AT_BRIDGE: '1',
    ...extra,
  };
  const opened = () => (existsSync(openedFile) ? readFileSync(openedFile, 'utf8').split('\n').filter(Boolean) : []);
  return { root, env, opened };
}

/** The processes whose parent is `pid`. @param {number} pid */
export function childrenOf(pid) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

/** @param {Device} device */
export function removeDevice(device) {
  rmSync(device.root, { recursive: true, force: true });
}

/**
 * Starts the host through WebKitWebDriver and waits until its page has loaded.
 * @param {Device} device
 * @param {{args?: string[], binary?: string, env?: NodeJS.ProcessEnv}} [opts]
 */
export async function startHost(device, { args = [], binary = HOST_BIN, env = {} } = {}) {
  const driver = await Driver.start({ ...device.env, ...env });
  try {
    const session = await driver.session(binary, args);
    await waitFor(
      () => session.run('return document.readyState === "complete" && typeof window.__HOST__ === "object"'),
      { what: 'the shell page' },
    );
    return {
      driver,
      session,
      /** Everything the driver and the host wrote to stderr so far. */
      log: () => driver.log,
      async stop() {
        const started = childrenOf(driver.proc.pid);
        await session.close().catch(() => {});
        await driver.stop();
        // A host whose page was lost can outlive its driver; its window would stay on the
        // display over the next test's.
        for (const pid of started) {
          try {
            process.kill(pid, 'SIGKILL');
          } catch {
            // already gone
          }
        }
      },
    };
  } catch (e) {
    await driver.stop();
    throw new Error(`${e.message}\n--- driver and host output ---\n${driver.log}`);
  }
}

/**
 * The stand-in notification server on the session bus; `calls` fills as the host calls it.
 * With `markup` it tells the host that it reads bodies as markup; with `own` it also takes that
 * bus name and records the links handed to it there.
 */
export async function startNotificationServer({ markup = false, own = null } = {}) {
  const env = { ...process.env, QV_NOTIFYD_MARKUP: markup ? '1' : '0' };
  const proc = spawn(NOTIFYD_BIN, own ? ['--own', own] : [], { stdio: ['ignore', 'pipe', 'inherit'], env });
  /** @type {any[]} */
  const calls = [];
  let ready = false;
  createInterface({ input: proc.stdout }).on('line', (line) => {
    const msg = JSON.parse(line);
    if (msg.ready) ready = true;
    else calls.push(msg);
  });
  const exited = new Promise((r) => proc.on('exit', r));
  await waitFor(() => ready, { what: 'the notification server' });
  return {
    calls,
    pid: proc.pid,
    async stop() {
      proc.kill('SIGTERM');
      await exited;
    },
  };
}

/**
 * Runs the host directly, with no driver and so no automation unless `env` asks for it,
 * until it exits by itself or `until()` turns true (then it is stopped and `code` is null).
 * @param {Device} device
 * @param {NodeJS.ProcessEnv} env
 * @param {{until?: () => boolean, timeoutMs?: number}} [opts]
 * @returns {Promise<{code: number | null, stderr: string, met: boolean}>}
 */
export function runHostDirectly(device, env, { until = () => false, timeoutMs = 20000 } = {}) {
  return new Promise((resolvePromise) => {
    const proc = spawn(HOST_BIN, [], { env: { ...device.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    let met = false;
    proc.stderr.on('data', (d) => (stderr += d));
    const end = Date.now() + timeoutMs;
    const poll = setInterval(() => {
      met = met || until();
      if (met || Date.now() > end) proc.kill('SIGTERM');
    }, 100);
    proc.on('exit', (code) => {
      clearInterval(poll);
      resolvePromise({ code, stderr, met });
    });
  });
}
