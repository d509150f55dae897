// Personal sync: local storage stays the copy cartridges read; this keeps it in step with the
// service. A key with an unsent local change is never overwritten by the service's copy.

const SEND_DELAY_MS = 400;
const PUSH_BATCH = 100;

/** @param {string} cartKey @param {string} key */
export function storeKey(cartKey, key) {
  return `qv:store:${cartKey}:${key}`;
}

/**
 * `refused` hears once of a key whose value the service won't take (its words in `message`).
 * @param {{storage: Storage, api: (method: string, path: string, body?: any) => Promise<any>,
 *   refused?: (cartKey: string, key: string, message: string) => void}} deps
 */
export function createSync({ storage, api, refused = () => {} }) {
  let allowed = () => false;
  /** @type {Map<string, number>} generation per "cartKey\n key" */
  const generations = new Map();
  /** @type {Map<string, Promise<any>>} the last step queued per cartridge */
  const chains = new Map();
  /** @type {Map<string, any>} */
  const sendTimers = new Map();

  /** @type {Map<string, string|null>} refused keys set aside, with the text that was refused */
  const setAside = new Map();
  /** @type {Set<string>} refused keys the person has been told of */
  const told = new Set();

  const dirtyKey = (cartKey) => `qv:dirty:${cartKey}`;
  // Keys pulled from a restore that the cartridge hasn't been told of yet.
  const restoredKey = (cartKey) => `qv:restored:${cartKey}`;
  const genOf = (cartKey, key) => generations.get(`${cartKey}\n${key}`) || 0;

  /** @returns {string[]} */
  function readMarks(cartKey) {
    try {
      const list = JSON.parse(storage.getItem(dirtyKey(cartKey)) || '[]');
      return Array.isArray(list) ? list.map(String) : [];
    } catch {
      return [];
    }
  }

  function writeMarks(cartKey, marks) {
    if (marks.length) storage.setItem(dirtyKey(cartKey), JSON.stringify(marks));
    else storage.removeItem(dirtyKey(cartKey));
  }

  function readRestored(cartKey) {
    try {
      const list = JSON.parse(storage.getItem(restoredKey(cartKey)) || '[]');
      return Array.isArray(list) ? list.map(String) : [];
    } catch {
      return [];
    }
  }

  function noteRestored(cartKey, key, restored) {
    const list = readRestored(cartKey).filter((k) => k !== key);
    if (restored) list.push(key);
    if (list.length) storage.setItem(restoredKey(cartKey), JSON.stringify(list));
    else storage.removeItem(restoredKey(cartKey));
  }

  function storedKeys(cartKey) {
    const prefix = storeKey(cartKey, '');
    const keys = [];
    for (let i = 0; i < storage.length; i++) {
      const k = storage.key(i);
      if (k && k.startsWith(prefix)) keys.push(k.slice(prefix.length));
    }
    return keys;
  }

  /** Runs `fn` after the cartridge's previous step, whatever that step's outcome. */
  function step(cartKey, fn) {
    const prev = chains.get(cartKey) || Promise.resolve();
    const next = prev.then(fn, fn);
    chains.set(
      cartKey,
      next.catch(() => {}),
    );
    return next;
  }

  const path = (cartKey) => `/v1/store/${encodeURIComponent(cartKey)}`;

  /** A refused key waits, still unsent, until its value changes; then it is tried again. */
  function waiting(cartKey, key) {
    const id = `${cartKey}\n${key}`;
    if (!setAside.has(id)) return false;
    if (setAside.get(id) === storage.getItem(storeKey(cartKey, key))) return true;
    setAside.delete(id);
    return false;
  }

  async function push(cartKey) {
    let work = readMarks(cartKey).filter((k) => !waiting(cartKey, k));
    while (work.length) {
      const batch = work.slice(0, PUSH_BATCH);
      const gens = batch.map((k) => genOf(cartKey, k));
      const changes = batch.map((key) => {
        const text = storage.getItem(storeKey(cartKey, key));
        if (text === null) return { key, removed: true };
        let value;
        try {
          value = JSON.parse(text);
        } catch {
          value = text;
        }
        return { key, value };
      });
      try {
        await api('POST', path(cartKey), { changes });
      } catch (e) {
        const key = e && (e.status === 400 || e.status === 413) ? e.key : undefined;
        if (typeof key !== 'string' || !batch.includes(key)) throw e;
        // The service won't take this one value: it stays here, unsent, and the rest go on.
        const id = `${cartKey}\n${key}`;
        setAside.set(id, storage.getItem(storeKey(cartKey, key)));
        if (!told.has(id)) {
          told.add(id);
          refused(cartKey, key, e.message);
        }
        work = work.filter((k) => k !== key);
        continue;
      }
      for (const key of batch) told.delete(`${cartKey}\n${key}`);
      const sent = new Set(batch.filter((k, i) => genOf(cartKey, k) === gens[i]));
      writeMarks(
        cartKey,
        readMarks(cartKey).filter((k) => !sent.has(k)),
      );
      work = work.slice(batch.length);
    }
  }

  async function pull(cartKey) {
    const cursorKey = `qv:cursor:${cartKey}`;
    const stored = storage.getItem(cursorKey);
    const first = stored === null;
    let cursor = Number(stored) || 0;
    const known = new Set();
    const applied = [];
    // Keys whose newest applied value came from a restore: cartridges take those as they are.
    const restored = new Set();
    for (;;) {
      const page = await api('GET', `${path(cartKey)}?since=${cursor}`);
      for (const item of page.items || []) {
        const key = String(item.key);
        known.add(key);
        // Marks are read per item so a write made during this pull is never overwritten.
        if (readMarks(cartKey).includes(key)) continue;
        const sk = storeKey(cartKey, key);
        let took = false;
        if (item.removed) {
          if (storage.getItem(sk) !== null) {
            storage.removeItem(sk);
            took = true;
          }
        } else {
          const text = JSON.stringify(item.value === undefined ? null : item.value);
          if (storage.getItem(sk) !== text) {
            storage.setItem(sk, text);
            took = true;
          }
        }
        if (took) {
          if (!applied.includes(key)) applied.push(key);
          if (item.restored) restored.add(key);
          else restored.delete(key);
          noteRestored(cartKey, key, !!item.restored);
        }
      }
      cursor = Number(page.cursor) || cursor;
      if (!page.more) break;
    }
    storage.setItem(cursorKey, String(cursor));
    if (first) {
      const marks = readMarks(cartKey);
      const local = storedKeys(cartKey).filter((k) => !known.has(k) && !marks.includes(k));
      if (local.length) {
        writeMarks(cartKey, [...marks, ...local]);
        await push(cartKey);
      }
    }
    // Beside the list, not in it: callers that only want the keys see a plain list.
    return Object.defineProperty(applied, 'restored', { value: applied.filter((k) => restored.has(k)) });
  }

  return {
    /** @param {() => boolean} predicate */
    configureSync(predicate) {
      allowed = predicate;
    },

    /** A cartridge wrote or removed a synced key: mark it and send it shortly. */
    changed(cartKey, key) {
      if (readRestored(cartKey).includes(key)) noteRestored(cartKey, key, false);
      const marks = readMarks(cartKey);
      if (!marks.includes(key)) writeMarks(cartKey, [...marks, key]);
      generations.set(`${cartKey}\n${key}`, genOf(cartKey, key) + 1);
      clearTimeout(sendTimers.get(cartKey));
      sendTimers.set(
        cartKey,
        setTimeout(() => {
          sendTimers.delete(cartKey);
          if (!allowed()) return;
          step(cartKey, () => push(cartKey)).catch((e) => console.warn('sync', cartKey, e.message));
        }, SEND_DELAY_MS),
      );
    },

    /** Sends what is unsent, then fetches what changed; answers the keys another device changed. */
    async sync(cartKey) {
      if (!allowed()) return [];
      try {
        return await step(cartKey, async () => {
          await push(cartKey);
          return pull(cartKey);
        });
      } catch (e) {
        console.warn('sync', cartKey, e && e.message);
        return [];
      }
    },

    /** The restored keys the cartridge hasn't been told of; telling it is up to the caller. */
    takeRestored(cartKey) {
      const list = readRestored(cartKey);
      if (list.length) storage.removeItem(restoredKey(cartKey));
      return list;
    },

    /** Sends what is unsent now, in the cartridge's turn; fails when it can't. */
    async flush(cartKey) {
      if (!allowed()) throw new Error('Needs a connection.');
      clearTimeout(sendTimers.get(cartKey));
      sendTimers.delete(cartKey);
      await step(cartKey, () => push(cartKey));
    },

    /** Copies keys `to` doesn't have yet; they go up with the next send. */
    copyStore(from, to) {
      for (const key of storedKeys(from)) {
        const target = storeKey(to, key);
        if (storage.getItem(target) !== null) continue;
        storage.setItem(target, storage.getItem(storeKey(from, key)));
        this.changed(to, key);
      }
    },
  };
}

// The page's own instance, over local storage and signed calls.
import { api } from './api.js';
import { state } from './state.js';
import { toast } from './ui.js';

const live = createSync({
  storage: globalThis.localStorage,
  api: (...args) => api(...args),
  refused(cartKey, _key, message) {
    const name = state.slot?.cartKey === cartKey ? state.slot.name : 'A cartridge';
    toast(`${name} couldn't sync one of its values. ${message}`);
  },
});
export const configureSync = live.configureSync;
export const changed = live.changed;
export const sync = live.sync;
export const flush = live.flush;
export const takeRestored = live.takeRestored;
export const copyStore = (from, to) => live.copyStore(from, to);
