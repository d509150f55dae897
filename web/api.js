// The device identity and signed calls to the service.
import { API_BASE } from './config.js';
import { answerObject, importSigningKey, makeIdentity, refusal, sha256Hex, signedFetch, signedSocketUrl } from './sign.js';

const DB_NAME = 'quorvane';
const STORE = 'kv';
const WRITE_TIMEOUT_MS = 3000;
const OFFLINE = "Can't reach Quorvane. Check the connection.";

export class ApiError extends Error {
  /** @param {number} status @param {string} code @param {string} message */
  constructor(status, code, message) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
  }
}

/** The device's own key can't be had: `code` "broken_key" (the stored one can't sign) or "erased". */
export class IdentityError extends Error {
  /** @param {string} code @param {string} message */
  constructor(code, message) {
    super(message);
    this.name = 'IdentityError';
    this.code = code;
  }
}

// ---- the key store ----

function openDb() {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(DB_NAME, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(STORE);
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error || new Error('open failed'));
  });
}

async function dbGet(key) {
  const db = await openDb();
  try {
    return await new Promise((resolve, reject) => {
      const req = db.transaction(STORE, 'readonly').objectStore(STORE).get(key);
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
  } finally {
    db.close();
  }
}

/** Waits for the transaction to complete; gives up after 3 s (some webviews stall on key objects). */
async function dbWrite(fn) {
  const db = await openDb();
  try {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('write timed out')), WRITE_TIMEOUT_MS);
      const tx = db.transaction(STORE, 'readwrite');
      tx.oncomplete = () => {
        clearTimeout(timer);
        resolve();
      };
      tx.onerror = tx.onabort = () => {
        clearTimeout(timer);
        reject(tx.error || new Error('write failed'));
      };
      fn(tx.objectStore(STORE));
    });
  } finally {
    db.close();
  }
}

// ---- the identity ----

/** @typedef {{key: string, alg: 'ed25519'|'p256', created_at: string, privateKey: CryptoKey}} Identity */

/** @type {Identity|null} */
let identity = null;
/** @type {Promise<Identity>|null} one making at a time, so overlapping first calls share a key */
let making = null;

/** Set once the person's data is erased: no key is made again before the page reloads. */
let retired = false;

const ALG = /^(ed25519|p256)$/;

/** The stored entry's signing key, or an error that says the entry can't sign. */
async function storedKey(stored) {
  const broken = () =>
    new IdentityError('broken_key', "This device's key can't be used any more. Start this device over to get a new one.");
  if (typeof stored.key !== 'string' || !ALG.test(stored.alg) || !stored.key.startsWith(`${stored.alg}:`)) throw broken();
  if (stored.jwk) {
    try {
      return await importSigningKey(stored.jwk, stored.alg);
    } catch {
      throw broken();
    }
  }
  const k = stored.privateKey;
  if (!(k instanceof CryptoKey) || k.type !== 'private' || !k.usages.includes('sign')) throw broken();
  return k;
}

async function loadOrMake() {
  let stored = null;
  try {
    stored = await dbGet('identity');
  } catch {
    stored = null;
  }
  if (stored && stored.key) {
    const privateKey = await storedKey(stored);
    return { key: stored.key, alg: stored.alg, created_at: stored.created_at, privateKey };
  }
  const { jwk, ...id } = await makeIdentity();
  try {
    await dbWrite((s) => s.put({ ...id }, 'identity'));
  } catch {
    try {
      await dbWrite((s) =>
        s.put({ key: id.key, alg: id.alg, created_at: id.created_at, jwk, storage: 'jwk' }, 'identity'),
      );
    } catch {
      // The key lives for this page load only.
    }
  }
  return id;
}

/** Whether this device has a key already; never makes one. A store that can't be read holds none. */
export async function hasIdentity() {
  if (identity) return true;
  try {
    const stored = await dbGet('identity');
    return !!(stored && stored.key);
  } catch {
    return false;
  }
}

/** The device identity, made and stored on first use. */
export async function getIdentity() {
  if (identity) return identity;
  if (retired) throw new IdentityError('erased', 'This device starts over when Quorvane reloads.');
  if (!making) {
    making = loadOrMake().then(
      (id) => (identity = id),
      (e) => {
        making = null;
        throw e;
      },
    );
  }
  return making;
}

/**
 * Forgets the identity in memory and in the store; a key being made at that moment is waited for
 * and forgotten too. `forGood` (after an erase) keeps any new key from being made until a reload.
 * @param {{forGood?: boolean}} [opts]
 */
export async function forgetIdentity({ forGood = false } = {}) {
  if (forGood) retired = true;
  const pending = making;
  identity = null;
  making = null;
  if (pending) await pending.catch(() => {});
  // Whatever that making held is dropped as well.
  if (making === null) identity = null;
  try {
    await dbWrite((s) => s.delete('identity'));
  } catch {
    // nothing to forget
  }
}

/** "ABCD-1234": the first four bytes of the key's SHA-256. */
export async function fingerprint() {
  const { key } = await getIdentity();
  const hex = (await sha256Hex(new TextEncoder().encode(key))).slice(0, 8).toUpperCase();
  return `${hex.slice(0, 4)}-${hex.slice(4)}`;
}

// ---- signed calls ----

/**
 * @param {'GET'|'POST'|'DELETE'} method
 * @param {string} path begins with "/", may hold a query
 * @param {any} [body] an object (sent as JSON) or raw bytes
 * @param {string} [contentType]
 */
export async function api(method, path, body, contentType) {
  const id = await getIdentity();
  let res;
  try {
    res = await signedFetch(id, method, API_BASE + path, body, { contentType });
  } catch {
    throw new ApiError(0, 'offline', OFFLINE);
  }
  const data = answerObject(await res.text().catch(() => ''));
  if (res.status < 200 || res.status > 299) {
    const { code, message } = refusal(res.status, data);
    const e = new ApiError(res.status, code, message);
    // A refused synced value names its key, so sync can set that one aside.
    if (typeof data.key === 'string') e.key = data.key;
    throw e;
  }
  return data;
}

/** A new, still connecting WebSocket to a room, signed in its query. */
export async function roomSocket(roomId) {
  return new WebSocket(await signedSocketUrl(await getIdentity(), API_BASE, roomId));
}

/**
 * Opens a cartridge (or its draft `version`): the signed address it loads from, good for 12
 * hours, the version that opens, and for a current version its package's signed address.
 * @returns {Promise<{url: string, version: number|undefined, pkg: string|null}>}
 */
export async function cartOpen(id, version) {
  const body = version ? { version } : undefined;
  const r = await api('POST', `/v1/cartridges/${encodeURIComponent(id)}/open`, body);
  const pkg = typeof r.package === 'string' ? (/^https?:/.test(r.package) ? r.package : API_BASE + r.package) : null;
  return { url: r.url || API_BASE + r.path, version: r.version, pkg };
}

/** The signed address a cartridge (or its draft `version`) loads from, good for 12 hours. */
export async function cartUrl(id, version) {
  return (await cartOpen(id, version)).url;
}

export function shareUrl(id) {
  return `${API_BASE}/s/${id}`;
}
