/*
 * quorv.js: the Quorvane cartridge SDK, version 1. Every cartridge includes this file
 * before its own script and talks to the world through the one global object `quorv`.
 * In the shell, each call is a request message posted to the parent window, and the
 * shell answers it and pushes events back in.
 * On its own (opened from any static server), each call is answered inside the page from
 * local storage and the browser's notification, share and clipboard facilities.
 */
(function () {
  'use strict';

  const win = window;
  // A page that includes the script twice keeps one object and one hello.
  if (win.quorv) return;

  /** @typedef {{resolve: (v: any) => void, reject: (e: any) => void}} Settle */
  /** @typedef {(data: any) => void} Listener */

  const inShell = win.parent != null && win.parent !== win;
  /** @type {Map<number, Settle>} */
  const pending = new Map();
  /** @type {Map<string, Listener[]>} */
  const listeners = new Map();
  let seq = 0;
  let active = false;

  // Stand-alone state: data is kept per page path, timers live as long as the page.
  const ns = 'quorvane:dev:' + win.location.pathname + ':';
  /** @type {Map<string, any>} */
  const timers = new Map();
  let lastAutoId = 0;
  // Page timers take at most 2^31 - 1 ms; longer waits are chained.
  const MAX_DELAY = 2147483647;

  if (inShell) win.addEventListener('message', receive);

  /**
   * Sends one call: a request to the shell, or an answer from inside the page.
   * @param {string} method
   * @param {object} [params]
   * @returns {Promise<any>}
   */
  function call(method, params) {
    const p = params || {};
    if (!inShell) return Promise.resolve().then(() => standalone(method, p));
    const id = ++seq;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        win.parent.postMessage({ quorvane: 1, id, method, params: p }, '*');
      } catch (err) {
        // Parameters that cannot be cloned never leave the page.
        pending.delete(id);
        reject(err);
      }
    });
  }

  /** @param {MessageEvent} ev */
  function receive(ev) {
    if (ev.source !== win.parent) return;
    const msg = ev.data;
    if (!msg || typeof msg !== 'object' || msg.quorvane !== 1) return;
    if (msg.id != null && pending.has(msg.id)) {
      const settle = /** @type {Settle} */ (pending.get(msg.id));
      pending.delete(msg.id);
      if (msg.error) {
        const text = typeof msg.error.message === 'string' ? msg.error.message : '';
        const err = new Error(text || 'Failed');
        /** @type {any} */ (err).code = msg.error.code;
        settle.reject(err);
      } else {
        settle.resolve(msg.result);
      }
    } else if (typeof msg.event === 'string') {
      dispatch(msg.event, msg.data);
    }
  }

  /** @param {string} name @param {any} data */
  function dispatch(name, data) {
    // A copy: listeners added or removed meanwhile count from the next event.
    for (const fn of (listeners.get(name) || []).slice()) {
      try {
        fn(data);
      } catch (err) {
        console.error(err);
      }
    }
  }

  /**
   * @param {string} name
   * @param {Listener} fn
   * @returns {() => void} removes the listener again
   */
  function on(name, fn) {
    if (typeof fn !== 'function') throw new TypeError('quorv.on needs a function');
    const list = listeners.get(name) || [];
    list.push(fn);
    listeners.set(name, list);
    return () => off(name, fn);
  }

  /** @param {string} name @param {Listener} fn */
  function off(name, fn) {
    const list = listeners.get(name);
    if (!list) return;
    const rest = list.filter((f) => f !== fn);
    if (rest.length) listeners.set(name, rest);
    else listeners.delete(name);
  }

  /**
   * A time text is sent as it is; a number of milliseconds or a date becomes UTC ISO text.
   * @param {any} value
   * @returns {string}
   */
  function toTime(value) {
    if (typeof value === 'string') return value;
    const isDate = Object.prototype.toString.call(value) === '[object Date]';
    if (typeof value === 'number' || isDate) {
      const d = new Date(isDate ? value.getTime() : value);
      if (!isNaN(d.getTime())) return d.toISOString();
    }
    throw new TypeError('Not a time: ' + String(value));
  }

  /** @param {any} arg @param {string} name */
  function needObject(arg, name) {
    if (!arg || typeof arg !== 'object') throw new TypeError(name + ' takes one object argument');
    return arg;
  }

  /**
   * Builds the params synchronously; a bad argument rejects before anything is posted.
   * @param {string} method
   * @param {() => object} build
   */
  function callWith(method, build) {
    let params;
    try {
      params = build();
    } catch (err) {
      return Promise.reject(err);
    }
    return call(method, params);
  }

  // ---- stand-alone answers ----

  /** @param {string} method @param {any} p */
  function standalone(method, p) {
    switch (method) {
      case 'hello':
        return {
          cartridge: { id: 'dev', name: win.document.title || 'Cartridge' },
          me: { id: 'dev', name: 'You' },
          room: null,
          platform: 'browser',
          standalone: true,
        };
      case 'store.get':
        return readKey(p.key);
      case 'store.set':
        win.localStorage.setItem(ns + String(p.key), JSON.stringify(p.value === undefined ? null : p.value));
        return true;
      case 'store.remove':
        win.localStorage.removeItem(ns + String(p.key));
        return true;
      case 'store.keys':
        return keysUnder(ns).filter((k) => !k.startsWith('local:'));
      case 'local.get':
      case 'local.set':
      case 'local.remove':
        return standalone('store.' + method.slice(6), { ...p, key: p.key === undefined ? undefined : 'local:' + p.key });
      case 'local.keys':
        return keysUnder(ns + 'local:');
      case 'notify.now':
        showNotification(p.title, p.body);
        return { shown: true };
      case 'notify.at':
        return scheduleLocal(p);
      case 'notify.cancel':
        clearTimeout(timers.get(String(p.id)));
        timers.delete(String(p.id));
        return true;
      case 'share':
        return shareLocal(p);
      case 'haptic':
        return false;
      default: {
        const err = new Error('Open this cartridge in Quorvane to use ' + method + '.');
        /** @type {any} */ (err).code = 'needs_shell';
        throw err;
      }
    }
  }

  /** @param {any} key */
  function readKey(key) {
    const text = win.localStorage.getItem(ns + String(key));
    return text == null ? null : JSON.parse(text);
  }

  /** @param {string} prefix @returns {string[]} */
  function keysUnder(prefix) {
    const out = [];
    const store = win.localStorage;
    for (let i = 0; i < store.length; i++) {
      const k = store.key(i);
      if (k != null && k.startsWith(prefix)) out.push(k.slice(prefix.length));
    }
    return out;
  }

  /** @param {any} title @param {any} body */
  async function showNotification(title, body) {
    const N = win.Notification;
    if (typeof N !== 'function') return;
    try {
      let perm = N.permission;
      if (perm !== 'granted' && perm !== 'denied') perm = await N.requestPermission();
      if (perm === 'granted') new N(title == null ? '' : String(title), { body: body == null ? '' : String(body) });
    } catch (err) {
      console.warn(err);
    }
  }

  /** @param {any} p */
  function scheduleLocal(p) {
    let id = p.id;
    if (id == null || id === '') {
      // Two calls within one millisecond must not replace each other.
      lastAutoId = Math.max(Date.now(), lastAutoId + 1);
      id = String(lastAutoId);
    }
    const key = String(id);
    clearTimeout(timers.get(key));
    const when = Date.parse(p.at);
    const fire = () => {
      timers.delete(key);
      showNotification(p.title, p.body);
    };
    const arm = () => {
      const left = isNaN(when) ? 0 : when - Date.now();
      timers.set(key, left > MAX_DELAY ? setTimeout(arm, MAX_DELAY) : setTimeout(fire, Math.max(0, left)));
    };
    arm();
    return { id, at: p.at };
  }

  /** @param {any} p */
  async function shareLocal(p) {
    const nav = win.navigator;
    if (nav && typeof nav.share === 'function') {
      /** @type {Record<string, string>} */
      const data = {};
      for (const k of ['title', 'text', 'url']) if (p[k] != null) data[k] = String(p[k]);
      await nav.share(data);
      return true;
    }
    const text = p.url || p.text || '';
    if (!nav || !nav.clipboard) throw new Error('No clipboard here.');
    await nav.clipboard.writeText(String(text));
    return true;
  }

  // ---- the object ----

  const ready = call('hello');
  ready.then(
    (hello) => {
      if (hello && hello.room != null) active = true;
    },
    () => {},
  );

  const quorv = {
    version: 1,
    ready,
    on,
    off,
    me: () => ready.then((hello) => hello.me),
    store: {
      /** @param {string} key */
      get: (key) => call('store.get', { key }),
      /** @param {string} key @param {any} value */
      set: (key, value) => call('store.set', { key, value }),
      /** @param {string} key */
      remove: (key) => call('store.remove', { key }),
      keys: () => call('store.keys'),
      /** @param {Listener} fn */
      onChange: (fn) => on('store', fn),
      local: {
        /** @param {string} key */
        get: (key) => call('local.get', { key }),
        /** @param {string} key @param {any} value */
        set: (key, value) => call('local.set', { key, value }),
        /** @param {string} key */
        remove: (key) => call('local.remove', { key }),
        keys: () => call('local.keys'),
      },
    },
    notify: {
      /** @param {{title: string, body?: string}} arg */
      now: (arg) =>
        callWith('notify.now', () => {
          const { title, body = '' } = needObject(arg, 'notify.now');
          return { title, body };
        }),
      /** @param {{at: string|number|Date, title: string, body?: string, id?: string}} arg */
      at: (arg) =>
        callWith('notify.at', () => {
          const { at, title, body = '', id } = needObject(arg, 'notify.at');
          /** @type {Record<string, any>} */
          const params = { at: toTime(at), title, body };
          if (id !== undefined) params.id = id;
          return params;
        }),
      /** @param {string} id */
      cancel: (id) => call('notify.cancel', { id }),
      list: () => call('notify.list'),
    },
    room: {
      /** @param {string} key */
      get: (key) => call('room.get', { key }),
      all: () => call('room.all'),
      /** @param {string} key @param {any} value */
      set: (key, value) => call('room.set', { key, value }),
      /** @param {string} key */
      remove: (key) => call('room.remove', { key }),
      people: () => call('room.people'),
      /** @param {{title: string, body?: string, to?: 'others'|'all'}} arg */
      notify: (arg) =>
        callWith('room.notify', () => {
          const { title, body = '', to = 'others' } = needObject(arg, 'room.notify');
          return { title, body, to };
        }),
      /** @param {{at: string|number|Date, title: string, body?: string}} arg */
      remind: (arg) =>
        callWith('room.remind', () => {
          const { at, title, body = '' } = needObject(arg, 'room.remind');
          return { at: toTime(at), title, body };
        }),
      reminders: () => call('room.reminders'),
      /** @param {string} id */
      unremind: (id) => call('room.unremind', { id }),
      create: () => call('room.create'),
      invite: () => call('room.invite'),
      /** @param {string} name @param {Listener} fn */
      on: (name, fn) => on('room.' + name, fn),
      get active() {
        return active;
      },
    },
    /** @param {{title?: string, text?: string, url?: string}} arg */
    share: (arg) =>
      callWith('share', () => {
        const { title, text, url } = needObject(arg, 'share');
        return { title, text, url };
      }),
    /** @param {string} [kind] */
    haptic: (kind = 'light') => call('haptic', { kind }),
  };

  win.quorv = quorv;
})();
