// The shelf: which items show, in which order, and the view that draws them.
import { esc, fmtBytes, fmtDate, glyph, initial, ownsRoom } from './util.js';

const DAY_MS = 86_400_000;
const SOON_MS = 30 * DAY_MS;

/**
 * @typedef {{kind: 'room'|'cloud'|'builtin', id: string, name: string, icon?: string,
 *   meta: string, live: boolean}} ShelfItem
 */

/** A cartridge leaves soon when its `leaves_at` is less than 30 days away. */
export function leavingSoon(cart, now = Date.now()) {
  if (!cart.leaves_at) return false;
  const t = Date.parse(cart.leaves_at);
  return !Number.isNaN(t) && t - now < SOON_MS;
}

function read(storage, key) {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

/** True when the person's own cloud copy of a built-in is among `carts`. */
export function stepsAside(builtin, carts, storage) {
  const ownId = read(storage, `qv:builtin-cloud:${builtin.slug}`);
  return carts.some(
    (c) =>
      (ownId && c.id === ownId) || (!c.copied_from && c.version > 0 && c.name === builtin.name),
  );
}

function roomMeta(room, me) {
  const n = room.members;
  let meta = `Live room · ${n} ${n === 1 ? 'person' : 'people'}`;
  if (room.pending > 0 && ownsRoom(room, me)) meta += ` · ${room.pending} waiting`;
  return meta;
}

function cartMeta(cart, now) {
  if (cart.taken_down_at) return 'Removed after a report · tap to see why';
  if (leavingSoon(cart, now)) {
    return `Leaves the cloud on ${fmtDate(cart.leaves_at)} · open it to keep it`;
  }
  const copy = cart.copied_from ? 'Copy · ' : '';
  return `${copy}v${cart.version} · ${fmtBytes(cart.size_bytes)} · used ${fmtDate(cart.last_used_at || '')}`;
}

function cartIcon(cart, online, apiBase, kept) {
  const copy = online === false ? kept.get(cart.id) : null;
  if (copy) return copy.icon_url || undefined;
  return cart.icon_url ? apiBase + cart.icon_url : undefined;
}

/**
 * Rooms, then published cloud cartridges, then the built-ins that don't step aside.
 * @param {{me: any, builtins: any[], carts: any[], rooms: any[]}} state
 * Offline, a cloud cartridge kept on this device draws its icon from its kept copy.
 * @param {{storage?: Storage|null, apiBase?: string, now?: number, kept?: Map<string, any>}} [opts]
 * @returns {ShelfItem[]}
 */
export function shelfItems(state, { storage = null, apiBase = '', now = Date.now(), kept = new Map() } = {}) {
  const items = [];
  for (const room of state.rooms || []) {
    if (room.state !== 'live' || room.my_status === 'pending') continue;
    items.push({ kind: 'room', id: room.id, name: room.name, meta: roomMeta(room, state.me), live: true });
  }
  for (const cart of state.carts || []) {
    if (!(cart.version > 0)) continue;
    items.push({
      kind: 'cloud',
      id: cart.id,
      name: cart.name,
      icon: cartIcon(cart, state.online, apiBase, kept),
      meta: cartMeta(cart, now),
      live: false,
    });
  }
  for (const b of state.builtins || []) {
    if (stepsAside(b, state.carts || [], storage)) continue;
    items.push({
      kind: 'builtin',
      id: b.slug,
      name: b.name,
      icon: b.icon ? `cartridges/${b.slug}/${b.icon}` : undefined,
      meta: `Built in · ${b.about}`,
      live: false,
    });
  }
  return items;
}

/** The link nudge: only for a person with exactly one device that isn't an agent. */
export function linkNudge(me, storage) {
  if (!me) return '';
  const people = (me.devices || []).filter((d) => d.role !== 'agent');
  if (people.length !== 1 || read(storage, 'qv:nudge-link-off')) return '';
  return (
    `<div class="nudge"><p><b>Use Quorvane on another phone or computer too?</b> ` +
    `Link them, and your apps and what's in them follow you.</p>` +
    `<span class="nudge-actions"><button type="button" data-act="link-enter">I have a code</button>` +
    `<button type="button" data-act="link-show">Show a code here</button></span>` +
    `<button type="button" class="close" data-act="nudge-off" aria-label="Hide this" title="Hide this">×</button></div>`
  );
}

function rowIcon(item) {
  if (item.icon) return `<img class="icon" src="${esc(item.icon)}" alt="" loading="lazy">`;
  return glyph(initial(item.name));
}

/**
 * @param {ShelfItem} item
 * @param {number} index
 * @param {string} platform
 */
function shelfRow(item, index, platform) {
  const dot = item.live ? '<span class="dot live" aria-hidden="true"></span>' : '';
  const mod = platform === 'macos' || platform === 'ios' ? '⌘' : 'Ctrl+';
  const hint = index < 9 ? `<kbd class="hint">${mod}${index + 1}</kbd>` : '';
  return (
    `<li><button type="button" class="row" data-act="open" data-arg="${esc(`${item.kind}:${item.id}`)}">` +
    `${rowIcon(item)}<span class="text"><span class="name">${dot}${esc(item.name)}</span>` +
    `<span class="meta">${esc(item.meta)}</span></span>${hint}</button></li>`
  );
}

/**
 * @param {{me: any, online: boolean, builtins: any[], carts: any[], rooms: any[]}} state
 * @param {{storage?: Storage|null, apiBase?: string, platform?: string, now?: number, kept?: Map<string, any>}} [opts]
 */
export function viewShelf(state, opts = {}) {
  const { storage = null, platform = 'web', now = Date.now() } = opts;
  const items = shelfItems(state, opts);
  const lede = state.online
    ? 'Slot in a cartridge. Make new ones with your own AI.'
    : opts.kept?.size
      ? 'Offline: your cartridges still work.'
      : 'Offline: built-in cartridges still work.';
  const nudge = linkNudge(state.me, storage);
  let html = `<h1>Shelf</h1><p class="lede">${lede}</p>${nudge}`;

  const leaving = (state.carts || []).filter((c) => leavingSoon(c, now)).length;
  if (leaving === 1) {
    html +=
      `<p class="note"><b>A cartridge leaves the cloud soon</b> because it hasn't been opened in almost ` +
      `6 months. Open it to keep it; it stays on this device either way.</p>`;
  } else if (leaving > 1) {
    html +=
      `<p class="note"><b>${leaving} cartridges leave the cloud soon</b> because they haven't been opened ` +
      `in almost 6 months. Open them to keep them; they stay on this device either way.</p>`;
  }

  html += `<ul class="list shelf${nudge ? ' after-nudge' : ''}">${items.map((it, i) => shelfRow(it, i, platform)).join('')}</ul>`;

  const making = (state.carts || []).filter((c) => !(c.version > 0));
  if (making.length) {
    html +=
      `<h2>Being made</h2><ul class="list">` +
      making
        .map(
          (c) =>
            `<li><div class="row inert">${glyph(initial(c.name))}<span class="text">` +
            `<span class="name">${esc(c.name)}</span><span class="meta">Waiting for the first publish</span></span></div></li>`,
        )
        .join('') +
      `</ul>`;
  }
  html +=
    `<p class="note">Cartridges you don't open for 6 months leave the cloud (you'll see a warning here ` +
    `from 30 days before). They stay on your devices.</p>`;
  return html;
}
