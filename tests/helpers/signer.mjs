// A signed client of the service for Node tests, built on the shell's own signing module.
import WebSocket from 'ws';
import { answerObject, makeIdentity, signedInit, signedSocketUrl } from '../../web/sign.js';

/**
 * @typedef {object} Answer
 * @property {number} status
 * @property {any} data the parsed JSON answer, or {} when the body is not JSON
 * @property {string} text the raw body
 * @property {Headers} headers
 */

/**
 * One device: its own key, signing every request to `base`.
 * @param {string} base the service's base address (with its prefix, if any)
 * @param {{alg?: 'ed25519'|'p256', identity?: any}} [opts]
 */
export async function device(base, { alg = 'ed25519', identity } = {}) {
  const id = identity ?? (await makeIdentity({ alg }));

  /**
   * Sends one signed request and answers whatever came back (never throws on a status).
   * @param {string} method
   * @param {string} path begins with "/", may hold a query
   * @param {any} [body] an object (JSON) or a Uint8Array (sent as it is)
   * @param {{contentType?: string, sign?: (s: any) => any, time?: number, url?: string}} [opts]
   *   `sign` may tamper with the signature fields; `url` sends to another address than signed
   * @returns {Promise<Answer>}
   */
  async function send(method, path, body, opts = {}) {
    const url = base + path;
    const init = await signedInit(id, method, url, body, opts);
    if (opts.sign) {
      const h = init.headers;
      const s = opts.sign({ key: h['x-qv-key'], time: h['x-qv-time'], nonce: h['x-qv-nonce'], sig: h['x-qv-sig'] });
      Object.assign(h, { 'x-qv-key': s.key, 'x-qv-time': s.time, 'x-qv-nonce': s.nonce, 'x-qv-sig': s.sig });
    }
    const res = await fetch(opts.url ?? url, init);
    const text = await res.text();
    return { status: res.status, data: answerObject(text), text, headers: res.headers };
  }

  /**
   * A signed call that must succeed: answers the JSON, throws with the service's error otherwise.
   * @param {string} method
   * @param {string} path
   * @param {any} [body]
   * @param {{contentType?: string}} [opts]
   */
  async function call(method, path, body, opts) {
    const r = await send(method, path, body, opts);
    if (r.status < 200 || r.status > 299) {
      const e = new Error(`${method} ${path}: ${r.status} ${r.data.error ?? ''} ${r.data.message ?? r.text}`);
      Object.assign(e, { status: r.status, code: r.data.error });
      throw e;
    }
    return r.data;
  }

  /** The signed room socket address, as the shell builds it. */
  const socketUrl = (roomId) => signedSocketUrl(id, base, roomId);

  /**
   * Opens a room socket and collects what arrives; resolves once it is open.
   * @param {string} roomId
   */
  async function room(roomId) {
    const ws = new WebSocket(await socketUrl(roomId));
    return roomSocket(ws);
  }

  return { identity: id, key: id.key, send, call, socketUrl, room };
}

/**
 * Wraps a room socket: keeps every event, matches replies by `rid`, and waits for conditions.
 * @param {WebSocket} ws
 */
export function roomSocket(ws) {
  /** @type {any[]} */
  const events = [];
  /** @type {Map<number, (m: any) => void>} */
  const waiting = new Map();
  /** @type {Set<() => void>} */
  const watchers = new Set();
  let rid = 0;
  let closed = null;
  ws.on('message', (d) => {
    let m;
    try {
      m = JSON.parse(String(d));
    } catch {
      return;
    }
    if (m.rid !== undefined && waiting.has(m.rid)) {
      waiting.get(m.rid)(m);
      waiting.delete(m.rid);
    } else {
      events.push(m);
    }
    for (const w of [...watchers]) w();
  });
  ws.on('close', (code, reason) => {
    closed = { code, reason: String(reason) };
    for (const w of [...watchers]) w();
  });
  ws.on('error', () => {});

  /**
   * Waits until `pred()` holds, re-checked at every message and close.
   * @param {() => any} pred
   * @param {number} [ms]
   */
  function until(pred, ms = 10000) {
    return new Promise((res, rej) => {
      const check = () => {
        let v;
        try {
          v = pred();
        } catch (e) {
          watchers.delete(check);
          clearTimeout(t);
          rej(e);
          return;
        }
        if (v) {
          watchers.delete(check);
          clearTimeout(t);
          res(v);
        }
      };
      const t = setTimeout(() => {
        watchers.delete(check);
        rej(new Error(`room socket: condition not met in ${ms} ms; events ${JSON.stringify(events).slice(0, 2000)}`));
      }, ms);
      watchers.add(check);
      check();
    });
  }

  const opened = new Promise((res, rej) => {
    ws.once('open', res);
    ws.once('unexpected-response', (_req, resp) => {
      let body = '';
      resp.on('data', (c) => (body += c));
      resp.on('end', () => rej(Object.assign(new Error(`refused ${resp.statusCode} ${body}`), { status: resp.statusCode, body })));
    });
    ws.once('error', rej);
  });

  const api = {
    ws,
    events,
    get closed() {
      return closed;
    },
    opened,
    until,
    /** Sends one request and resolves with its reply (`ok`, `result` or `error`). */
    request(fields, ms = 10000) {
      const id = ++rid;
      return new Promise((res, rej) => {
        const t = setTimeout(() => {
          waiting.delete(id);
          rej(new Error(`no reply to ${JSON.stringify(fields)}`));
        }, ms);
        waiting.set(id, (m) => {
          clearTimeout(t);
          res(m);
        });
        ws.send(JSON.stringify({ ...fields, rid: id }));
      });
    },
    /** Events of one kind received so far. */
    of(ev) {
      return events.filter((e) => e.ev === ev);
    },
    close() {
      ws.close();
    },
  };
  return opened.then(() => api);
}
