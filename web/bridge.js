// The bridge host: answers the cartridge in the slot and pushes events into its frame.
import { IS_HOST, PLATFORM } from './config.js';
import { state, store } from './state.js';
import { sheet, sheetIdle, toast } from './ui.js';
import { esc } from './util.js';
import { frame, slotHooks } from './slot.js';
import { changed, sync, storeKey, takeRestored } from './sync.js';
import { createStoreReader } from './store-read.js';
import {
  showNotification,
  scheduleNotification,
  cancelNotification,
  scheduledFor,
  haptic,
} from './native.js';

const SYNC_EVERY_MS = 5000;

class BridgeError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

const NOT_IN_ROOM = () => new BridgeError('not_in_room', "This cartridge isn't open in a live room.");

/** Sends one message into the cartridge's frame, or nowhere when there is none. */
export function post(msg, target = frame?.contentWindow) {
  if (!target) return;
  target.postMessage({ quorvane: 1, ...msg }, '*');
}

// ---- permissions ----

/** Permission keys asked about since the page loaded: a refusal is asked once per load. */
const askedPerm = new Set();
const PERM_WORDS = { notify: 'send you notifications' };

/** @param {import('./slot.js').Slot} slot @param {string} what @param {string} words */
export async function cartPermission(slot, what, words) {
  const key = `qv:perm:${slot.cartKey}:${what}`;
  if (store.get(key) === 'granted') return true;
  if (askedPerm.has(key)) return false;
  askedPerm.add(key);
  // The question waits for whatever sheet the person is answering, and lapses with its slot.
  await sheetIdle();
  if (state.slot !== slot) {
    askedPerm.delete(key);
    return false;
  }
  const yes = await sheet(
    `<h3>${esc(slot.name)} wants to ${esc(words)}</h3><p class="muted">You can change this later in Me.</p>`,
    [
      { label: 'Not now', value: false },
      { label: 'Allow', value: true, solid: true },
    ],
  );
  if (yes !== true) return false;
  store.set(key, 'granted');
  return true;
}

// ---- the method table ----

// A refused read counts as absent, as everywhere in the shell.
const reader = createStoreReader({
  get length() {
    return localStorage.length;
  },
  key: (i) => localStorage.key(i),
  getItem: (key) => store.get(key),
});

function readJson(key) {
  try {
    return reader.read(key);
  } catch {
    throw new BridgeError('failed', 'The stored value is not JSON.');
  }
}

/** While a new frame loads, its cartridge's synced values are parsed, ready for its first reads. */
function frameChanged(slot) {
  reader.forget();
  if (!slot) return;
  // After the next frame: where the cartridge shares this thread, its navigation is under way by
  // then, and the parse fills the wait for its page instead of holding up its start.
  requestAnimationFrame(() => setTimeout(() => {
    if (state.slot !== slot) return;
    try {
      reader.readAhead(storeKey(slot.cartKey, ''));
    } catch (e) {
      console.warn('read ahead', e);
    }
  }));
}

/** True for local storage's refusal of a write that would pass its quota. */
export function isQuotaError(e) {
  return !!e && (e.name === 'QuotaExceededError' || e.code === 22 || /quota/i.test(String(e.message)));
}

/** A refused write as the cartridge reads it: a full device in words, anything else as it came. */
export function storageError(e) {
  if (isQuotaError(e)) return new BridgeError('failed', 'This device has no room left to save this.');
  return new BridgeError('failed', `This couldn't be saved: ${(e && e.message) || e}`);
}

function writeJson(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value === undefined ? null : value));
  } catch (e) {
    throw storageError(e);
  }
}

function keysWithPrefix(prefix) {
  const keys = [];
  for (let i = 0; i < localStorage.length; i++) {
    const k = localStorage.key(i);
    if (k && k.startsWith(prefix)) keys.push(k.slice(prefix.length));
  }
  return keys;
}

const text = (v, fallback) => (v === undefined || v === null ? fallback : String(v));

function notifyText(slot, p) {
  return { title: text(p.title, slot.name).slice(0, 120), body: text(p.body, '').slice(0, 500) };
}

async function needNotify(slot) {
  if (!(await cartPermission(slot, 'notify', PERM_WORDS.notify))) {
    throw new BridgeError('denied', 'Notifications are off for this cartridge.');
  }
}

function conn(slot) {
  if (slot.kind !== 'room') throw NOT_IN_ROOM();
  return state.conns.get(slot.id) || slotHooks.connectRoom?.(slot.id);
}

function roomSend(slot, op) {
  const c = conn(slot);
  if (!c) throw new BridgeError('failed', "The room didn't answer.");
  return c.send(op);
}

/** @type {Record<string, (slot: import('./slot.js').Slot, p: any) => any>} */
export const bridge = {
  hello(slot) {
    const me = state.me;
    return {
      cartridge: { id: slot.cloudId || slot.cartKey, name: slot.name },
      me: { id: me?.person?.id || 'local', name: me?.person?.display_name || 'You' },
      room: slot.room ? { id: slot.room.id, name: slot.room.name } : null,
      platform: PLATFORM,
      app: IS_HOST,
      // Synced keys a restore brought back while the cartridge wasn't running: it takes them as they are.
      restored: slot.kind === 'room' ? [] : takeRestored(slot.cartKey),
    };
  },
  'store.get': (slot, p) => readJson(storeKey(slot.cartKey, p.key)),
  'store.set'(slot, p) {
    writeJson(storeKey(slot.cartKey, p.key), p.value);
    slotHooks.draftWrote?.(slot, String(p.key));
    try {
      changed(slot.cartKey, String(p.key));
    } catch (e) {
      // Saved here, but its unsent mark didn't fit: it would never go to the other devices.
      throw storageError(e);
    }
    return true;
  },
  'store.remove'(slot, p) {
    store.remove(storeKey(slot.cartKey, p.key));
    slotHooks.draftWrote?.(slot, String(p.key));
    changed(slot.cartKey, String(p.key));
    return true;
  },
  'store.keys': (slot) => keysWithPrefix(storeKey(slot.cartKey, '')),
  'local.get': (slot, p) => readJson(`qv:local:${slot.cartKey}:${p.key}`),
  'local.set'(slot, p) {
    writeJson(`qv:local:${slot.cartKey}:${p.key}`, p.value);
    return true;
  },
  'local.remove'(slot, p) {
    store.remove(`qv:local:${slot.cartKey}:${p.key}`);
    return true;
  },
  'local.keys': (slot) => keysWithPrefix(`qv:local:${slot.cartKey}:`),
  async 'notify.now'(slot, p) {
    await needNotify(slot);
    const { title, body } = notifyText(slot, p);
    return { shown: await showNotification(title, body) };
  },
  async 'notify.at'(slot, p) {
    await needNotify(slot);
    const { title, body } = notifyText(slot, p);
    const id = p.id !== undefined && p.id !== null && p.id !== '' ? `${slot.cartKey}:${p.id}` : undefined;
    try {
      return await scheduleNotification({ id, at: p.at, title, body, cart: slot.cartKey });
    } catch (e) {
      throw new BridgeError('failed', e.message);
    }
  },
  'notify.cancel'(slot, p) {
    const id = String(p.id);
    // An id the cartridge got back from "notify.at" or "notify.list" cancels that notification,
    // including one scheduled without an id of its own.
    const own = id.startsWith(slot.cartKey) || scheduledFor(slot.cartKey).some((e) => e.id === id);
    cancelNotification(own ? id : `${slot.cartKey}:${id}`);
    return true;
  },
  'notify.list': (slot) => scheduledFor(slot.cartKey),
  async 'room.create'(slot) {
    if (slot.kind === 'room') return { id: slot.id };
    return slotHooks.makeRoom ? slotHooks.makeRoom(slot) : null;
  },
  async 'room.invite'(slot) {
    conn(slot);
    return slotHooks.roomInvite ? slotHooks.roomInvite(slot.id) : null;
  },
  'room.get'(slot, p) {
    const entry = conn(slot)?.items?.get?.(String(p.key));
    return entry ? entry.value : null;
  },
  'room.all'(slot) {
    const out = {};
    for (const [k, e] of conn(slot)?.items || []) out[k] = e.value;
    return out;
  },
  'room.people': (slot) => conn(slot)?.people || [],
  'room.set': (slot, p) => roomSend(slot, { op: 'set', key: p.key, value: p.value }),
  'room.remove': (slot, p) => roomSend(slot, { op: 'del', key: p.key }),
  'room.notify': (slot, p) => roomSend(slot, { op: 'notify', title: p.title, body: p.body, to: p.to }),
  'room.remind': (slot, p) => roomSend(slot, { op: 'remind', at: p.at, title: p.title, body: p.body }),
  'room.reminders': (slot) => roomSend(slot, { op: 'reminders' }),
  'room.unremind': (slot, p) => roomSend(slot, { op: 'unremind', id: p.id }),
  async share(slot, p) {
    if (navigator.share) {
      try {
        await navigator.share({ title: p.title, text: p.text, url: p.url });
      } catch {
        // cancelled
      }
      return true;
    }
    try {
      await navigator.clipboard.writeText(text(p.url, '') || text(p.text, ''));
    } catch (e) {
      throw new BridgeError('failed', e.message || "Couldn't copy.");
    }
    toast('Copied.');
    return true;
  },
  haptic: (slot, p) => haptic(p.kind),
};

/** @param {MessageEvent} e */
async function onMessage(e) {
  // Only the cartridge in the slot is heard, and its reply goes back only to that same window.
  const source = frame?.contentWindow;
  if (!source || e.source !== source) return;
  const msg = e.data;
  if (!msg || typeof msg !== 'object' || msg.quorvane !== 1 || !msg.id || typeof msg.method !== 'string') return;
  const slot = state.slot;
  if (!slot) return;
  let reply;
  try {
    if (!Object.hasOwn(bridge, msg.method)) throw new BridgeError('unknown', `Unknown call ${msg.method}.`);
    const params = msg.params && typeof msg.params === 'object' ? msg.params : {};
    reply = { id: msg.id, result: await bridge[msg.method](slot, params) };
  } catch (err) {
    reply = { id: msg.id, error: { code: err.code || 'failed', message: err.message || String(err) } };
  }
  if (frame?.contentWindow === source) post(reply, source);
}

/** Syncs the open cartridge and tells it which keys another device changed. */
export async function syncOpenSlot() {
  const slot = state.slot;
  if (!slot || document.visibilityState === 'hidden') return;
  const keys = await sync(slot.cartKey);
  if (state.slot !== slot || !frame) return;
  // Restored keys go with the event, also those pulled while the frame was loading.
  const restored = takeRestored(slot.cartKey);
  const all = [...new Set([...keys, ...restored])];
  if (all.length) post({ event: 'store', data: { keys: all, restored } });
}

export function wireBridge() {
  window.addEventListener('message', onMessage);
  slotHooks.frameChanged = frameChanged;
  setInterval(syncOpenSlot, SYNC_EVERY_MS);
}
