// Signed calls to the Quorvane service, made exactly as the shell page makes them.
import { answerObject, refusal, signedFetch } from '../sign.js';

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
    const id = await identity();
    let res;
    try {
      res = await signedFetch(id, method, apiBase + path, body, { fetch: fetchFn });
    } catch {
      throw new ServiceError(0, 'offline', `Can't reach the Quorvane service at ${apiBase}. Is it running, and is this computer online?`);
    }
    if (res.status < 200 || res.status > 299) {
      const { code, message } = refusal(res.status, answerObject(await res.text().catch(() => '')));
      throw new ServiceError(res.status, code, message);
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
      return answerObject(await res.text());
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

/**
 * A path segment, percent-encoded.
 * @param {string|number} s
 */
export const seg = (s) => encodeURIComponent(String(s));
