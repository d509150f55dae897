// The live room connection: one signed socket per room, requests answered by `rid`, and a live
// copy of the room's items and people that reads are answered from.
import { roomSocket } from './api.js';

export const FIRST_BACKOFF_MS = 500;
export const MAX_BACKOFF_MS = 15_000;
export const REPLY_TIMEOUT_MS = 15_000;
export const NO_ANSWER = "The room didn't answer.";
/** The service closes a paused room's sockets with this code; nothing reconnects after it. */
export const PAUSED_CODE = 4001;
const OPEN = 1;

/** The request id inside a message text. @param {string} text */
const ridOf = (text) => JSON.parse(text).rid;

/**
 * @typedef {object} RoomEntry
 * @property {any} value
 * @property {any} [v]
 * @property {any} [by]
 * @property {any} [at]
 */

/**
 * What a connection needs from its surroundings; tests hand in a fake socket and clock.
 * @typedef {object} RoomDeps
 * @property {(roomId: string) => Promise<any>|any} [socket] a new, still connecting WebSocket
 * @property {(fn: () => void, ms: number) => any} [setTimeout]
 * @property {(t: any) => void} [clearTimeout]
 */

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/**
 * A request waiting for its reply. Its time runs only once it is on a socket (or once nothing
 * will ever send it). `write` is a "set" or "del", `ws` the socket it went out on, and `shown`
 * the entry it replaced when a greeting showed it applied ahead of its reply.
 * @typedef {object} Waiter
 * @property {(v: any) => void} resolve
 * @property {(e: Error) => void} reject
 * @property {any} timer
 * @property {{op: string, key: string, value?: any} | null} write
 * @property {any} ws
 * @property {{entry: RoomEntry | undefined, put: RoomEntry | undefined} | null} shown
 */

export class RoomConn {
  /**
   * Makes the connection and starts connecting at once.
   * @param {string} id the room's id
   * @param {(event: any) => void} onEvent every event: the service's and the connection's own "status"
   * @param {RoomDeps} [deps]
   */
  constructor(id, onEvent, deps = {}) {
    this.id = id;
    this.onEvent = onEvent;
    /** @type {Map<string, RoomEntry>} */
    this.items = new Map();
    /** @type {any[]} */
    this.people = [];
    this.me = null;
    this.rid = 0;
    /** @type {Map<number, Waiter>} */
    this.replies = new Map();
    /** @type {string[]} */
    this.queue = [];
    this.closed = false;
    this.backoff = FIRST_BACKOFF_MS;
    /** @type {'connecting'|'live'|'offline'|'paused'} */
    this.status = 'connecting';
    this.ws = null;
    this.retryTimer = null;
    this.openSocket = deps.socket || roomSocket;
    this.later = deps.setTimeout || ((fn, ms) => setTimeout(fn, ms));
    this.cancel = deps.clearTimeout || ((t) => clearTimeout(t));
    this.connect();
  }

  /** Reports every status it is given, also an unchanged one. */
  setStatus(status) {
    this.status = status;
    this.emit({ ev: 'status', status });
  }

  emit(event) {
    try {
      this.onEvent(event);
    } catch (e) {
      // A failing listener must not take the connection down with it.
      console.warn('room event', e);
    }
  }

  async connect() {
    this.retryTimer = null;
    if (this.closed) return;
    this.setStatus('connecting');
    let ws;
    try {
      ws = await this.openSocket(this.id);
    } catch {
      this.retry();
      return;
    }
    if (this.closed) {
      try {
        ws.close();
      } catch {
        // already gone
      }
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      if (this.ws !== ws) return;
      this.backoff = FIRST_BACKOFF_MS;
      this.setStatus('live');
      const queued = this.queue;
      this.queue = [];
      for (const text of queued) {
        if (!this.deliver(text, ws)) this.queue.push(text);
      }
    };
    ws.onmessage = (e) => {
      if (this.ws === ws) this.receive(e.data);
    };
    ws.onclose = (e) => {
      if (this.ws !== ws) return;
      this.ws = null;
      if (this.closed) return;
      if (e && e.code === PAUSED_CODE) {
        this.closed = true;
        this.setStatus('paused');
        // Nothing will send what still waits: its time starts now.
        for (const text of this.queue) this.startTimer(ridOf(text));
        return;
      }
      this.retry();
    };
    // Errors are followed by a close, which does the work.
    ws.onerror = () => {};
  }

  retry() {
    if (this.closed) return;
    this.setStatus('offline');
    this.retryTimer = this.later(() => this.connect(), this.backoff);
    this.backoff = Math.min(this.backoff * 2, MAX_BACKOFF_MS);
  }

  /** @param {any} data one frame's text */
  receive(data) {
    let msg;
    try {
      msg = JSON.parse(typeof data === 'string' ? data : String(data));
    } catch {
      return;
    }
    if (!isObject(msg)) return;
    const waiter = typeof msg.rid === 'number' ? this.replies.get(msg.rid) : undefined;
    if (waiter) {
      this.replies.delete(msg.rid);
      if (waiter.timer !== null) this.cancel(waiter.timer);
      if (msg.ok === true) waiter.resolve(msg.result);
      else {
        this.unshow(waiter);
        waiter.reject(new Error(typeof msg.error === 'string' && msg.error ? msg.error : 'The room refused that.'));
      }
      return;
    }
    this.apply(msg);
    this.emit(msg);
  }

  /** Keeps the live copy in step with one event from the service. */
  apply(msg) {
    if (msg.ev === 'hello') {
      this.items = new Map();
      if (isObject(msg.items)) {
        for (const [key, e] of Object.entries(msg.items)) {
          if (isObject(e)) this.items.set(key, e);
        }
      }
      this.people = Array.isArray(msg.people) ? msg.people : [];
      this.me = msg.me;
      this.showWrites();
    } else if (msg.ev === 'change' && typeof msg.key === 'string') {
      if (msg.deleted) this.items.delete(msg.key);
      else this.items.set(msg.key, { value: msg.value, v: msg.v, by: msg.by, at: msg.at });
    } else if (msg.ev === 'presence') {
      this.people = Array.isArray(msg.people) ? msg.people : [];
    }
  }

  /**
   * Writes sent on this socket and not yet answered, shown applied over the greeting's items:
   * the room will hold them once it has read them, and until then the greeting would undo them.
   */
  showWrites() {
    for (const w of this.replies.values()) {
      if (!w.write || w.ws !== this.ws) continue;
      const entry = this.items.get(w.write.key);
      let put;
      if (w.write.op === 'del') this.items.delete(w.write.key);
      else this.items.set(w.write.key, (put = { ...entry, value: w.write.value }));
      w.shown = { entry, put };
    }
  }

  /** A write shown ahead of its reply was refused or not answered: the greeting's entry comes back, unless changed since. */
  unshow(waiter) {
    const shown = waiter.shown;
    if (!shown || !waiter.write) return;
    const key = waiter.write.key;
    if (this.items.get(key) !== shown.put) return;
    if (shown.entry) this.items.set(key, shown.entry);
    else this.items.delete(key);
  }

  /** Starts a request's 15 s wait for its reply, once. @param {number} rid */
  startTimer(rid) {
    const waiter = this.replies.get(rid);
    if (!waiter || waiter.timer !== null) return;
    waiter.timer = this.later(() => {
      if (this.replies.get(rid) !== waiter) return;
      this.replies.delete(rid);
      this.unshow(waiter);
      waiter.reject(new Error(NO_ANSWER));
    }, REPLY_TIMEOUT_MS);
  }

  /** Puts one message on an open socket; false when the socket refused it. */
  deliver(text, ws) {
    try {
      ws.send(text);
    } catch {
      return false;
    }
    const rid = ridOf(text);
    const waiter = this.replies.get(rid);
    if (waiter) waiter.ws = ws;
    this.startTimer(rid);
    return true;
  }

  /**
   * Sends one request; answers the reply's `result`. A request made while the room is away
   * waits for the socket, and its 15 s wait for a reply starts when it is sent.
   * @param {Record<string, any>} fields `op` and its own fields
   * @returns {Promise<any>}
   */
  send(fields) {
    const rid = ++this.rid;
    const text = JSON.stringify({ ...fields, rid });
    const write = (fields.op === 'set' || fields.op === 'del') && typeof fields.key === 'string'
      ? { op: fields.op, key: fields.key, value: fields.value }
      : null;
    const answer = new Promise((resolve, reject) => {
      this.replies.set(rid, { resolve, reject, timer: null, write, ws: null, shown: null });
    });
    const ws = this.ws;
    // A socket that is going away refuses the message; its close brings a new one that sends the queue.
    if (!(ws && ws.readyState === OPEN && this.deliver(text, ws))) {
      this.queue.push(text);
      if (this.closed) this.startTimer(rid);
    }
    return answer;
  }

  /** Ends the connection for good; no status follows. */
  close() {
    this.closed = true;
    for (const text of this.queue) this.startTimer(ridOf(text));
    if (this.retryTimer !== null) this.cancel(this.retryTimer);
    this.retryTimer = null;
    const ws = this.ws;
    this.ws = null;
    try {
      ws?.close();
    } catch {
      // already gone
    }
  }
}
