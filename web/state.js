// The one state record every view is drawn from.

/**
 * @typedef {Object} State
 * @property {any|null} me the profile, null until the first successful load
 * @property {boolean} online
 * @property {any[]} builtins the built-in catalogue, in order
 * @property {any[]} carts the person's cloud cartridges
 * @property {any[]} rooms the person's rooms
 * @property {any|null} slot the open cartridge
 * @property {Map<string, any>} conns live room connections, kept for the page's life
 * @property {any[]} blocks blocked people, filled by the Me view
 */

/** @type {State} */
export const state = {
  me: null,
  online: true,
  builtins: [],
  carts: [],
  rooms: [],
  slot: null,
  conns: new Map(),
  blocks: [],
};

/** Local storage that never throws: a refused read is null, a refused write is ignored. */
export const store = {
  get(key) {
    try {
      return localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem(key, value);
    } catch (e) {
      console.warn('storage', key, e);
    }
  },
  remove(key) {
    try {
      localStorage.removeItem(key);
    } catch {
      // nothing to remove
    }
  },
  /** The raw Storage, for code that reads it through its own guards. */
  raw() {
    try {
      return localStorage;
    } catch {
      return null;
    }
  },
};
