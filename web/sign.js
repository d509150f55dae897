// Signing of requests to the service: pure Web Crypto, the same in the page and in Node.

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
