// Signed calls to the Quorvane service, made exactly as the shell page makes them.
import { signRequest } from '../sign.js';

export class ServiceError extends Error {
  /**
   * @param {number} status the HTTP status, 0 when the service was out of reach
   * @param {string} code the service's short code
   * @param {string} message the service's sentence
   */
  constructor(status, code, message) {
    super(message);
    this.name = 'ServiceError';
    this.status = status;
    this.code = code;
  }
}

/**
 * A client of one service address with one identity. `identity()` is asked on every call, so
 * a key made anew (after this agent was removed) is used from the next call on.
 * @param {string} apiBase without a trailing "/"
 * @param {() => Promise<import('../sign.js').Identity>} identity
 * @param {{fetch?: typeof fetch}} [opts]
 */
export function serviceClient(apiBase, identity, { fetch: fetchFn = fetch } = {}) {
  /**
   * @param {string} method
   * @param {string} path begins with "/", may hold a query
   * @param {any} [body] an object (JSON) or bytes (a zip package)
   * @returns {Promise<Response>}
   */
  async function send(method, path, body) {
    const raw = body instanceof Uint8Array;
    const bytes = body === undefined || body === null ? null : raw ? body : new TextEncoder().encode(JSON.stringify(body));
    const url = apiBase + path;
    const s = await signRequest(await identity(), method, url, bytes);
    let res;
    try {
      res = await fetchFn(url, {
        method,
        body: bytes,
        headers: {
          'content-type': raw ? 'application/zip' : 'application/json',
          'x-qv-key': s.key,
          'x-qv-time': s.time,
          'x-qv-nonce': s.nonce,
          'x-qv-sig': s.sig,
        },
      });
    } catch {
      throw new ServiceError(0, 'offline', `Can't reach the Quorvane service at ${apiBase}. Is it running, and is this computer online?`);
    }
    if (res.status < 200 || res.status > 299) {
      const data = parse(await res.text().catch(() => ''));
      throw new ServiceError(res.status, data.error || 'error', data.message || `Request failed (${res.status}).`);
    }
    return res;
  }

  return {
    apiBase,
    /**
     * A signed call answering the service's JSON ({} for an empty or non-JSON answer).
     * @param {string} method
     * @param {string} path
     * @param {any} [body]
     */
    async call(method, path, body) {
      const res = await send(method, path, body);
      return parse(await res.text());
    },
    /**
     * A signed GET answering the raw bytes (a package).
     * @param {string} path
     */
    async bytes(path) {
      const res = await send('GET', path);
      return new Uint8Array(await res.arrayBuffer());
    },
  };
}

/** @param {string} text */
function parse(text) {
  try {
    const data = text ? JSON.parse(text) : {};
    return data && typeof data === 'object' ? data : {};
  } catch {
    return {};
  }
}

/**
 * A path segment, percent-encoded.
 * @param {string|number} s
 */
export const seg = (s) => encodeURIComponent(String(s));
