// Cloud cartridges this device keeps for offline use (inside the host; a browser keeps none).
import { state } from './state.js';
import { sheetOpen } from './ui.js';
import { cartridgeOpened, keepOnlyCopies, keptCopies } from './native.js';
import { onRefresh, shell } from './hooks.js';

/** @type {Map<string, {id: string, version: number, url: string, icon_url: string|null}>} id → copy */
export const kept = new Map();

/** Reads the host's list of kept copies into `kept`. */
export async function loadKept() {
  const list = await keptCopies();
  kept.clear();
  for (const c of list) if (c && typeof c.id === 'string') kept.set(c.id, c);
}

/** The ids whose copies may stay: the cartridges the lists still show, and live rooms' ones. */
export function keptIds(carts, rooms) {
  const ids = new Set();
  for (const c of carts || []) if (c.version > 0 && !c.taken_down_at) ids.add(c.id);
  for (const r of rooms || []) if (r.state === 'live' && r.my_status !== 'pending' && r.cartridge_id) ids.add(r.cartridge_id);
  return [...ids];
}

/**
 * A cartridge's current version opened: the host keeps it if it hasn't yet, and counts the open.
 * @param {string} id
 * @param {number} version
 * @param {string|null} pkg the package address the service handed out, absent offline
 */
export function noteOpened(id, version, pkg) {
  cartridgeOpened(id, version, pkg).catch(() => {});
}

const RETRY_MS = 5000;

// A cartridge running from its kept copy asks for the service again now and then, so that what
// it writes goes up (with the open slot's sync) once the service is back.
setInterval(() => {
  if (state.slot?.offline && !state.online && document.visibilityState === 'visible') shell.loadMe().catch(() => {});
}, RETRY_MS);

// After each refresh: copies of cartridges that left the lists go; offline, the shelf redraws
// with what is kept.
onRefresh(async () => {
  if (state.online) await keepOnlyCopies(keptIds(state.carts, state.rooms));
  const before = [...kept.keys()].join();
  await loadKept();
  if (!state.online && !state.slot && !sheetOpen() && [...kept.keys()].join() !== before) await shell.render();
});
