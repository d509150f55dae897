// This agent's own device key: one per service address, kept in the user's config folder and
// readable by the user alone.
import { createHash, randomUUID } from 'node:crypto';
import { chmod, link, mkdir, readFile, stat, unlink, writeFile } from 'node:fs/promises';
import { homedir } from 'node:os';
import { join } from 'node:path';
import { importSigningKey, makeIdentity } from '../sign.js';

/** @typedef {import('../sign.js').Identity & {created_at: string}} Identity */

/**
 * The folder that holds the keys: $XDG_CONFIG_HOME/quorvane-mcp, else ~/.config/quorvane-mcp.
 * @param {NodeJS.ProcessEnv} [env]
 */
export function configDir(env = process.env) {
  const base = env.XDG_CONFIG_HOME && env.XDG_CONFIG_HOME.startsWith('/') ? env.XDG_CONFIG_HOME : join(homedir(), '.config');
  return join(base, 'quorvane-mcp');
}

/**
 * The key file of one service address: readable host and port, and a hash of the whole address
 * so that two services never share a file.
 * @param {string} dir
 * @param {string} apiBase
 */
export function keyFile(dir, apiBase) {
  const u = new URL(apiBase);
  const label = `${u.hostname}-${u.port || (u.protocol === 'https:' ? '443' : '80')}`.replace(/[^A-Za-z0-9.-]/g, '_');
  const hash = createHash('sha256').update(apiBase).digest('hex').slice(0, 10);
  return join(dir, `device-${label}-${hash}.json`);
}

/** Makes the folder, and keeps it private even when it already existed. */
async function privateFolder(dir) {
  await mkdir(dir, { recursive: true, mode: 0o700 });
  await chmod(dir, 0o700);
}

/**
 * @param {any} stored
 * @returns {Promise<Identity>}
 */
async function fromStored(stored) {
  if (!stored || typeof stored.key !== 'string' || !stored.jwk || (stored.alg !== 'ed25519' && stored.alg !== 'p256'))
    throw new Error('the key file is damaged');
  const privateKey = await importSigningKey(stored.jwk, stored.alg);
  return { key: stored.key, alg: stored.alg, created_at: stored.created_at, privateKey };
}

/**
 * Loads the key for `apiBase`, making and storing one the first time. Two processes starting at
 * once end with the same key: the file appears whole (hard link of a finished file), and the
 * second one reads the first one's.
 * @param {string} dir
 * @param {string} apiBase
 * @returns {Promise<Identity>}
 */
export async function loadIdentity(dir, apiBase) {
  const file = keyFile(dir, apiBase);
  await privateFolder(dir);
  const existing = await readKeyFile(file);
  if (existing) return existing;

  const made = await makeIdentity();
  const record = { key: made.key, alg: made.alg, created_at: made.created_at, api: apiBase, jwk: made.jwk };
  const tmp = `${file}.${process.pid}.${randomUUID()}.tmp`;
  await writeFile(tmp, JSON.stringify(record, null, 2) + '\n', { mode: 0o600, flag: 'wx' });
  try {
    await link(tmp, file);
  } catch (e) {
    if (/** @type {any} */ (e).code !== 'EEXIST') throw e;
    const theirs = await readKeyFile(file);
    if (theirs) return theirs;
    throw e;
  } finally {
    await unlink(tmp).catch(() => {});
  }
  return { key: made.key, alg: made.alg, created_at: made.created_at, privateKey: made.privateKey };
}

/**
 * The stored identity, or null when there is no file. A file that others can read is made
 * private again before use.
 * @param {string} file
 */
async function readKeyFile(file) {
  let text;
  try {
    text = await readFile(file, 'utf8');
  } catch (e) {
    if (/** @type {any} */ (e).code === 'ENOENT') return null;
    throw e;
  }
  const info = await stat(file);
  if (info.mode & 0o077) await chmod(file, 0o600);
  let stored;
  try {
    stored = JSON.parse(text);
  } catch {
    throw new Error(`${file} is damaged; move it away and link this agent again`);
  }
  return fromStored(stored).catch(() => {
    throw new Error(`${file} is damaged; move it away and link this agent again`);
  });
}

/**
 * Deletes the key of `apiBase` once the service no longer takes it (the person removed this
 * agent); the next load makes a new one.
 * @param {string} dir
 * @param {string} apiBase
 */
export async function forgetIdentity(dir, apiBase) {
  await unlink(keyFile(dir, apiBase)).catch((e) => {
    if (e.code !== 'ENOENT') throw e;
  });
}
