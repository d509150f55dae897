// Signed requests to the service: pure Web Crypto and fetch, the same in the page and in Node.

/** @typedef {'ed25519'|'p256'} Alg */
/**
 * @typedef {object} Identity
 * @property {string} key "<alg>:<base64url raw public key>"
 * @property {Alg} alg
 * @property {CryptoKey} privateKey usable to sign
 */
/** @typedef {{key: string, time: string, nonce: string, sig: string}} Signature */

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
const EMPTY = new Uint8Array(0);

/**
 * Base64url without padding.
 * @param {Uint8Array|ArrayBuffer} bytes
 */
export function b64url(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let out = '';
  let i = 0;
  for (; i + 2 < b.length; i += 3) {
    const n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += B64[n >> 18] + B64[(n >> 12) & 63] + B64[(n >> 6) & 63] + B64[n & 63];
  }
  if (i < b.length) {
    const n = (b[i] << 16) | ((i + 1 < b.length ? b[i + 1] : 0) << 8);
    out += B64[n >> 18] + B64[(n >> 12) & 63];
    if (i + 1 < b.length) out += B64[(n >> 6) & 63];
  }
  return out;
}

/**
 * Decodes base64url (padding optional); throws on any other character.
 * @param {string} text
 */
export function b64urlDecode(text) {
  const s = text.replace(/=+$/, '');
  if (s.length % 4 === 1) throw new Error('bad base64url length');
  const out = new Uint8Array(Math.floor((s.length * 3) / 4));
  let acc = 0;
  let bits = 0;
  let j = 0;
  for (const ch of s) {
    const v = B64.indexOf(ch);
    if (v < 0) throw new Error('bad base64url character');
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[j++] = (acc >> bits) & 255;
    }
  }
  return out;
}

/**
 * SHA-256 as 64 lower-case hex digits; null or absent hashes zero bytes.
 * @param {Uint8Array|ArrayBuffer|null|undefined} bytes
 */
export async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes ?? EMPTY));
  return Array.from(digest, (x) => x.toString(16).padStart(2, '0')).join('');
}

/**
 * The six lines that get signed, joined by "\n" with none at the end.
 * @param {string} method
 * @param {string} pathAndQuery
 * @param {string} time
 * @param {string} nonce
 * @param {string} bodyHash
 */
export function signingString(method, pathAndQuery, time, nonce, bodyHash) {
  return ['quorvane-v1', method, pathAndQuery, time, nonce, bodyHash].join('\n');
}

/**
 * The path and query of an absolute address exactly as the URL parser sends them.
 * @param {string} url
 */
export function pathAndQuery(url) {
  const u = new URL(url);
  return u.pathname + u.search;
}

/** 16 random bytes, base64url (22 characters). */
export function makeNonce() {
  return b64url(crypto.getRandomValues(new Uint8Array(16)));
}

/** @param {Alg} alg */
function algParams(alg) {
  return alg === 'ed25519' ? { name: 'Ed25519' } : { name: 'ECDSA', namedCurve: 'P-256' };
}

/** @param {Alg} alg */
function signParams(alg) {
  return alg === 'ed25519' ? { name: 'Ed25519' } : { name: 'ECDSA', hash: 'SHA-256' };
}

/**
 * Signs one request. `url` is absolute; its path and query are signed as the parser gives them.
 * @param {Identity} identity
 * @param {string} method
 * @param {string} url
 * @param {Uint8Array|null} [body]
 * @param {{time?: number}} [opts] `time` in whole seconds overrides the clock (tests)
 * @returns {Promise<Signature>}
 */
export async function signRequest(identity, method, url, body, opts = {}) {
  const time = String(opts.time ?? Math.floor(Date.now() / 1000));
  const nonce = makeNonce();
  const text = signingString(method, pathAndQuery(url), time, nonce, await sha256Hex(body ?? null));
  const raw = await crypto.subtle.sign(signParams(identity.alg), identity.privateKey, new TextEncoder().encode(text));
  return { key: identity.key, time, nonce, sig: b64url(raw) };
}

/**
 * Imports a private JWK as a key that can sign and never be exported.
 * @param {JsonWebKey} jwk
 * @param {Alg} alg
 */
export function importSigningKey(jwk, alg) {
  return crypto.subtle.importKey('jwk', jwk, algParams(alg), false, ['sign']);
}

/**
 * A new device identity: Ed25519, or P-256 where Ed25519 is refused (or `alg` asks for it).
 * `privateKey` cannot be exported; `jwk` is the private key as a JWK, for a store that cannot
 * keep key objects. Drop it when it isn't needed.
 * @param {{alg?: Alg}} [opts]
 * @returns {Promise<Identity & {created_at: string, jwk: JsonWebKey}>}
 */
export async function makeIdentity(opts = {}) {
  /** @type {Alg} */
  let alg = opts.alg ?? 'ed25519';
  let pair;
  if (alg === 'ed25519') {
    try {
      pair = await crypto.subtle.generateKey(algParams('ed25519'), true, ['sign', 'verify']);
    } catch {
      alg = 'p256';
    }
  }
  if (!pair) pair = await crypto.subtle.generateKey(algParams('p256'), true, ['sign', 'verify']);
  const raw = await crypto.subtle.exportKey('raw', pair.publicKey);
  const jwk = await crypto.subtle.exportKey('jwk', pair.privateKey);
  const privateKey = await importSigningKey(jwk, alg);
  return { key: `${alg}:${b64url(raw)}`, alg, created_at: new Date().toISOString(), privateKey, jwk };
}

/**
 * The fetch options of one signed request: an object body goes as JSON, bytes as they are.
 * @param {Identity} identity
 * @param {string} method
 * @param {string} url absolute; its path and query are what gets signed
 * @param {any} [body] an object, a Uint8Array or an ArrayBuffer
 * @param {{contentType?: string, time?: number}} [opts]
 * @returns {Promise<{method: string, body: Uint8Array|null, headers: Record<string, string>}>}
 */
export async function signedInit(identity, method, url, body, opts = {}) {
  const raw = body instanceof Uint8Array || body instanceof ArrayBuffer;
  let bytes = null;
  if (raw) bytes = body instanceof Uint8Array ? body : new Uint8Array(body);
  else if (body !== undefined && body !== null) bytes = new TextEncoder().encode(JSON.stringify(body));
  const s = await signRequest(identity, method, url, bytes, { time: opts.time });
  return {
    method,
    body: bytes,
    headers: {
      'content-type': opts.contentType ?? (raw ? 'application/zip' : 'application/json'),
      'x-qv-key': s.key,
      'x-qv-time': s.time,
      'x-qv-nonce': s.nonce,
      'x-qv-sig': s.sig,
    },
  };
}

/**
 * Sends one signed request; rejects only as fetch does (the service out of reach).
 * @param {Identity} identity
 * @param {string} method
 * @param {string} url
 * @param {any} [body]
 * @param {{contentType?: string, time?: number, fetch?: typeof fetch}} [opts]
 * @returns {Promise<Response>}
 */
export async function signedFetch(identity, method, url, body, opts = {}) {
  const fetchFn = opts.fetch ?? fetch;
  return fetchFn(url, await signedInit(identity, method, url, body, opts));
}

/**
 * The address of a room socket, signed in its query.
 * @param {Identity} identity
 * @param {string} base the service's base address
 * @param {string} roomId
 */
export async function signedSocketUrl(identity, base, roomId) {
  const path = `/v1/rooms/${encodeURIComponent(roomId)}/ws`;
  const s = await signRequest(identity, 'GET', base + path, null);
  const q = new URLSearchParams({ qv_key: s.key, qv_time: s.time, qv_nonce: s.nonce, qv_sig: s.sig });
  return `${base.replace(/^http/, 'ws')}${path}?${q}`;
}

/**
 * A service answer's body as an object: {} when it is empty or not a JSON object.
 * @param {string} text
 */
export function answerObject(text) {
  try {
    const data = text ? JSON.parse(text) : {};
    return data && typeof data === 'object' ? data : {};
  } catch {
    return {};
  }
}

/**
 * The short code and sentence of a refused request.
 * @param {number} status
 * @param {any} data the answer's body as an object
 */
export function refusal(status, data) {
  return { code: data.error || 'error', message: data.message || `Request failed (${status}).` };
}
