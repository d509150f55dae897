// The slot: one cartridge running in a sandboxed frame under the strip.
import { API_BASE } from './config.js';
import { state, store } from './state.js';
import { toast, sheet } from './ui.js';
import { esc, fmtDate, ownsRoom } from './util.js';
import { api, cartOpen, shareUrl } from './api.js';
import { sync, copyStore } from './sync.js';
import { keptCopy, openExternal, setWindowBackground } from './native.js';
import { noteOpened } from './kept.js';
import { shell } from './hooks.js';

const SYNC_WAIT_MS = 1500;
const SANDBOX = 'allow-scripts allow-forms allow-modals allow-popups allow-downloads';
const FEATURES = 'camera; microphone; geolocation; clipboard-write; fullscreen';
const SAFETY_CONTACT = 'safety@quorvane.app';

/**
 * @typedef {Object} Slot
 * @property {'builtin'|'cloud'|'room'} kind
 * @property {string} id
 * @property {string} name
 * @property {string} cartKey
 * @property {string} src
 * @property {string} [cloudId]
 * @property {number} [version]
 * @property {any} [room]
 * @property {any} [builtin]
 * @property {boolean} [offline] opened from the copy kept on this device
 * @property {{version: number, pkg: string|null}} [keep] the current version, to keep for offline use
 */

/** Features that arrive with other parts of the shell plug in here. */
export const slotHooks = {
  /** @type {(roomId: string) => any} */ connectRoom: null,
  /** @type {(slot: Slot) => Promise<{id: string}|null>} */ makeRoom: null,
  /** @type {(roomId: string) => Promise<any>} */ roomInvite: null,
  /** @type {(room: any) => Promise<void>} */ peopleSheet: null,
  /** @type {(room: any) => Promise<void>} */ leaveRoom: null,
  /** @type {(room: any) => Promise<void>} */ blockOwner: null,
  /** @type {() => void} */ closeStudio: () => {},
  // Data history (history.js).
  /** @type {() => boolean} */ connected: null,
  /** @type {(slot: Slot) => boolean} */ hasHistory: null,
  /** @type {(slot: Slot) => Promise<void>} */ historySheet: null,
  /** @type {(slot: Slot) => Promise<void>} before a draft first runs here */ beforeDraft: null,
  /** @type {(slot: Slot, key: string) => void} a draft wrote a synced key */ draftWrote: null,
  /** @type {(cartKey: string, version: number) => void} */ draftKept: null,
  /** @type {(slot: Slot, version: number) => Promise<void>} */ draftDropped: null,
  /** @type {(room: any, box: HTMLElement) => Promise<void>} */ fillMemberUndo: null,
  /** @type {() => Promise<void>} */ afterPeople: null,
  /** @type {() => void} */ editPressed: null,
  /** @type {(slot: Slot | null) => void} a frame was put in the slot, or taken out (null) */
  frameChanged: () => {},
};

/** @type {HTMLIFrameElement|null} the frame of the cartridge in the slot */
export let frame = null;

const $ = (id) => /** @type {HTMLElement} */ (document.getElementById(id));

/** A slot is the person's own when its cloud cartridge is among theirs. */
export function isOwner(slot) {
  return !!slot?.cloudId && state.carts.some((c) => c.id === slot.cloudId);
}

export function roomStateLabel(status) {
  if (!status) return '';
  if (status === 'live') return '● live';
  if (status === 'offline') return 'offline, retrying';
  if (status === 'paused') return 'paused';
  return 'connecting';
}

/** Shows a room connection's status on the strip while that room is in the slot. */
export function setRoomLabel(roomId, status) {
  if (state.slot?.kind === 'room' && state.slot.id === roomId) $('slot-room').textContent = roomStateLabel(status);
}

/** The slot covers the page: what lies under it takes no focus and is not read out. */
function coverPage(on) {
  for (const node of document.querySelectorAll('body > .top, #view, body > .bottombar')) {
    node.classList.toggle('under-slot', on);
    /** @type {HTMLElement} */ (node).inert = on;
  }
}

export function paintChrome(on) {
  const root = document.documentElement;
  if (on) {
    const chrome = getComputedStyle(root).getPropertyValue('--chrome').trim();
    root.style.backgroundColor = chrome;
    document.body.style.backgroundColor = chrome;
    setWindowBackground(chrome);
  } else {
    root.style.backgroundColor = '';
    document.body.style.backgroundColor = '';
    setWindowBackground(null);
  }
}

async function takedownNotice(cart) {
  const why = cart.takedown_reason ? esc(cart.takedown_reason) : 'It broke the rules for cartridges in our Terms.';
  const answer = await sheet(
    `<h3>${esc(cart.name)} was removed</h3>` +
      `<p>We removed it on ${esc(fmtDate(cart.taken_down_at))} after a report.</p>` +
      `<p><b>Why:</b> ${why}</p>` +
      `<p class="muted">It no longer opens for anyone, including copies and share links. If you think this is a ` +
      `mistake, write to ${esc(SAFETY_CONTACT)} with the cartridge's name and we'll look again.</p>`,
    [
      { label: 'Terms', value: 'terms' },
      { label: 'OK', value: null, solid: true },
    ],
  );
  if (answer === 'terms') openExternal(`${API_BASE}/terms`).catch((e) => toast(e.message || String(e)));
}

/** Whether a failed open means the service can't be reached, rather than a refusal. */
function unreachable(e) {
  return e?.status === 0 || e?.status === 502 || e?.status === 503 || e?.status === 504;
}

/**
 * Where a cloud cartridge's current version (or a draft) loads from: the service's signed
 * address, or, when the service can't be reached, the copy kept on this device. Null after a
 * toast saying why it can't open.
 */
async function cartSource(cartId, version) {
  try {
    const o = await cartOpen(cartId, version);
    return { src: o.url, keep: version || !o.version ? undefined : { version: o.version, pkg: o.pkg } };
  } catch (e) {
    // A draft is never kept; only the current version opens offline.
    const copy = !version && unreachable(e) ? await keptCopy(cartId) : null;
    if (!copy) {
      toast(e.message);
      return null;
    }
    return { src: copy.url, offline: true, keep: { version: copy.version, pkg: null } };
  }
}

/** Builds the Slot record for an open; null when it can't open (after saying why). */
async function buildSlot(kind, id, version) {
  if (kind === 'builtin') {
    const b = state.builtins.find((x) => x.slug === id);
    if (!b) return null;
    return { kind, id, name: b.name, cartKey: `builtin:${b.slug}`, src: `cartridges/${b.slug}/index.html`, builtin: b };
  }
  if (kind === 'cloud') {
    const cart = state.carts.find((c) => c.id === id);
    if (!cart) {
      toast("That cartridge isn't on your shelf.");
      return null;
    }
    if (cart.taken_down_at) {
      await takedownNotice(cart);
      return null;
    }
    const source = await cartSource(id, version);
    if (!source) return null;
    if (!source.offline) api('POST', `/v1/cartridges/${encodeURIComponent(id)}/used`).catch(() => {});
    return { kind, id, name: cart.name, cartKey: id, cloudId: id, version, ...source };
  }
  if (kind === 'room') {
    const room = state.rooms.find((r) => r.id === id);
    if (!room) {
      toast("That room isn't on your shelf.");
      return null;
    }
    const source = await cartSource(room.cartridge_id, version);
    if (!source) return null;
    slotHooks.connectRoom?.(room.id);
    return { kind, id, name: room.name, cartKey: room.cartridge_id, cloudId: room.cartridge_id, version, room, ...source };
  }
  return null;
}

function removeFrame() {
  if (frame) frame.remove();
  frame = null;
  slotHooks.frameChanged(null);
}

function fillStrip(slot) {
  $('slot-name').textContent = slot.name;
  $('slot-draft').hidden = !slot.version;
  $('slot-offline').hidden = !slot.offline;
  const conn = slot.kind === 'room' ? state.conns.get(slot.id) : null;
  $('slot-room').textContent = roomStateLabel(conn?.status);
  $('slot-share').hidden = slot.kind === 'builtin';
  $('slot-edit').hidden = !(slot.kind === 'builtin' || isOwner(slot));
}

/**
 * Opens a cartridge in the slot. Only the latest open creates a frame.
 * @param {string} kind
 * @param {string} id
 * @param {{version?: number, keepStudio?: boolean}} [opts]
 */
export async function openSlot(kind, id, opts = {}) {
  const slot = await buildSlot(kind, id, opts.version);
  if (!slot) return;
  state.slot = slot;
  const fragment = `#/play/${kind}/${encodeURIComponent(id)}`;
  if (location.hash !== fragment) history.pushState(null, '', fragment);
  fillStrip(slot);
  if (!opts.keepStudio) slotHooks.closeStudio();
  removeFrame();

  if (slot.version) {
    await slotHooks.beforeDraft?.(slot);
    if (state.slot !== slot) return;
  }
  await Promise.race([sync(slot.cartKey), new Promise((r) => setTimeout(r, SYNC_WAIT_MS))]);
  if (state.slot !== slot) return;

  const f = document.createElement('iframe');
  f.src = slot.src;
  f.setAttribute('sandbox', SANDBOX);
  f.setAttribute('allow', FEATURES);
  f.title = slot.name;
  frame = f;
  $('frame').append(f);
  slotHooks.frameChanged(slot);
  $('slot').hidden = false;
  document.documentElement.classList.add('has-slot');
  coverPage(true);
  paintChrome(true);
  document.title = `${slot.name} · Quorvane`;
  if (slot.keep && slot.cloudId) noteOpened(slot.cloudId, slot.keep.version, slot.keep.pkg);
}

/** Closes the slot; `push` adds a "#/shelf" history entry. */
export function ejectSlot(push = true) {
  if (!state.slot) return;
  slotHooks.closeStudio();
  state.slot = null;
  $('slot').hidden = true;
  document.documentElement.classList.remove('has-slot');
  coverPage(false);
  paintChrome(false);
  removeFrame();
  document.title = 'Quorvane';
  if (push) history.pushState(null, '', '#/shelf');
  shell.render();
}

// ---- sharing ----

async function shareOrCopy(title, text, url) {
  if (navigator.share) {
    try {
      await navigator.share({ title, text, url });
    } catch {
      // cancelled
    }
    return;
  }
  await navigator.clipboard.writeText(url);
  toast('Link copied.');
}

export async function shareSlot() {
  const slot = state.slot;
  if (!slot?.cloudId) return null;
  if (slot.kind === 'room') return slotHooks.roomInvite?.(slot.id) ?? null;
  const url = shareUrl(slot.cloudId);
  const answer = await sheet(
    `<h3>Share ${esc(slot.name)}</h3>` +
      `<p class="muted">Anyone with this link gets their own copy, on any device. Their data stays theirs.</p>` +
      `<p class="codebox"><code>${esc(url)}</code></p>`,
    [
      { label: 'Close', value: null },
      { label: navigator.share ? 'Share…' : 'Copy link', value: 'go', solid: true },
    ],
  );
  if (answer === 'go') {
    try {
      await shareOrCopy(slot.name, `${slot.name} on Quorvane`, url);
    } catch (e) {
      toast(e.message || String(e));
    }
  }
  return null;
}

// ---- the More menu ----

function menuRow(act, title, line) {
  return (
    `<li><button type="button" class="row" data-menu="${act}"><span class="text">` +
    `<span class="name">${esc(title)}</span>${line ? `<span class="meta">${esc(line)}</span>` : ''}</span></button></li>`
  );
}

export async function moreMenu() {
  const slot = state.slot;
  if (!slot) return;
  const room = slot.kind === 'room' ? slot.room : null;
  const mine = room && ownsRoom(room, state.me);
  const rows = [];
  if (!room && ((slot.kind === 'builtin' && slot.builtin?.live) || slot.kind === 'cloud')) {
    rows.push(menuRow('room', 'Make a live room', 'Everyone you invite sees the same data, live.'));
  }
  if (room) rows.push(menuRow('invite', 'Invite people', 'A code that works for 7 days'));
  rows.push(
    menuRow(
      'publish',
      'Publish as its own app',
      'Coming soon · its own icon on the App Store, Google Play, Mac, Windows and Linux',
    ),
  );
  rows.push(menuRow('reload', 'Reload'));
  if (slotHooks.historySheet && slotHooks.hasHistory?.(slot)) {
    rows.push(
      menuRow('history', 'Data history', slotHooks.connected?.() ? "Go back to how this cartridge's data was earlier" : 'Needs a connection'),
    );
  }
  if (room && mine) {
    const waiting = room.pending > 0 ? ` · ${room.pending} waiting` : '';
    rows.push(menuRow('people', `People${waiting}`, 'Let people in, remove someone, or let anyone with the code in'));
  }
  if (room && !mine) {
    rows.push(menuRow('leave', 'Leave this room'));
    rows.push(menuRow('block', 'Block the owner', 'Hides their rooms and stops their notifications to you'));
  }
  if (!isOwner(slot) && slot.kind !== 'builtin') {
    rows.push(menuRow('report', 'Report', 'Scam, harmful, sexual, hateful or illegal content'));
  }
  if (slot.kind === 'cloud') {
    rows.push(menuRow('remove', 'Remove from the cloud', 'Deletes it for you. Copies other people took stay.'));
  }
  let chosen = '';
  await sheet(`<h3>${esc(slot.name)}</h3><ul class="list menu">${rows.join('')}</ul>`, [{ label: 'Close', value: null }], (el) => {
    // On the sheet's body, which goes away with the sheet, so no listener outlives it.
    el.querySelector('.sheet-body').addEventListener('click', (e) => {
      const row = e.target.closest('[data-menu]');
      if (!row) return;
      chosen = row.dataset.menu;
      /** @type {HTMLButtonElement} */ (el.querySelector('.sheet-buttons button')).click();
    });
  });
  await runMenuAction(chosen, slot);
}

async function runMenuAction(act, slot) {
  switch (act) {
    case 'room':
      return slotHooks.makeRoom?.(slot);
    case 'invite':
      return slotHooks.roomInvite?.(slot.id);
    case 'publish':
      return publishSheet(slot);
    case 'reload':
      await openSlot(slot.kind, slot.id);
      // Reloading drops a draft in the slot, as Undo does.
      if (slot.version) await slotHooks.draftDropped?.(slot, slot.version);
      return;
    case 'history':
      return slotHooks.historySheet?.(slot);
    case 'people':
      return slotHooks.peopleSheet?.(slot.room);
    case 'leave':
      return slotHooks.leaveRoom?.(slot.room);
    case 'block':
      return slotHooks.blockOwner?.(slot.room);
    case 'report':
      return reportSheet(slot);
    case 'remove':
      return removeFromCloud(slot);
  }
}

async function removeFromCloud(slot) {
  const yes = await sheet(
    `<h3>Remove ${esc(slot.name)}?</h3><p class="muted">It leaves the cloud and your shelf. This can't be undone.</p>`,
    [
      { label: 'Cancel', value: false },
      { label: 'Remove', value: true, solid: true },
    ],
  );
  if (!yes) return;
  try {
    await api('DELETE', `/v1/cartridges/${encodeURIComponent(slot.cloudId)}`);
    ejectSlot();
    await shell.refresh();
    toast('Removed.');
  } catch (e) {
    toast(e.message);
  }
}

// ---- publishing and reporting ----

export const TARGETS = [
  { key: 'ios', name: 'App Store', about: 'iPhone and iPad' },
  { key: 'android', name: 'Google Play', about: 'Android phones and tablets' },
  { key: 'macos', name: 'Mac', about: 'signed download' },
  { key: 'windows', name: 'Windows', about: 'signed installer' },
  { key: 'linux', name: 'Linux', about: 'AppImage' },
];

export const REASONS = [
  ['scam', 'Scam or asks for passwords or money'],
  ['harmful', 'Harmful or dangerous'],
  ['sexual', 'Sexual content'],
  ['hate', 'Hate or harassment'],
  ['illegal', 'Illegal'],
  ['spam', 'Spam'],
  ['other', 'Something else'],
];

/** @param {Slot} slot */
export async function publishSheet(slot) {
  api('POST', '/v1/signals', { kind: 'soon', detail: 'publish' }).catch(() => {});
  const name = esc(slot.name);
  const ticks = TARGETS.map(
    (t) =>
      `<li><label class="row check"><input type="checkbox" name="target" value="${t.key}"${t.key === 'ios' || t.key === 'android' ? ' checked' : ''}>` +
      `<span class="text"><span class="name">${esc(t.name)}</span><span class="meta">${esc(t.about)}</span></span></label></li>`,
  ).join('');
  const answer = await sheet(
    `<h3>Publish ${name} as its own app <span class="pill">Coming soon</span></h3>` +
      `<p class="muted">Your cartridge, with its own name and icon, installed like any other app. We'll build it, make the ` +
      `store listing and screenshots, handle review, and ship updates when you change it. It isn't open yet: pick where ` +
      `you'd like it and we'll tell you when it opens.</p>` +
      `<ul class="list">${ticks}</ul>` +
      `<div class="field"><input name="contact" type="text" placeholder="Email or phone, so we can reach you (optional)" aria-label="Contact"></div>` +
      `<p class="small muted">Planned prices: Mac, Windows and Linux downloads EUR 29 once; App Store and Google Play ` +
      `EUR 149 to set up and EUR 14.99 a month, under your own Apple and Google developer accounts (the stores require ` +
      `it). Nothing is charged now.</p>` +
      `<p class="small muted">Tip: ask your AI to “get ${name} ready for the stores”: it prepares the icon, screenshots and listing.</p>`,
    [
      { label: 'Not now', value: null },
      {
        label: 'Tell me when it opens',
        solid: true,
        value: (el) => ({
          targets: [...el.querySelectorAll('input[name=target]:checked')].map((i) => i.value),
          contact: el.querySelector('input[name=contact]').value.trim(),
        }),
      },
    ],
  );
  if (!answer) return;
  if (!answer.targets.length) {
    toast('Pick at least one place to publish.');
    return;
  }
  try {
    const id = await ensureCloud(slot);
    const body = { targets: answer.targets, app_name: slot.name };
    if (answer.contact) body.contact = answer.contact;
    await api('POST', `/v1/cartridges/${encodeURIComponent(id)}/publish`, body);
    const where = answer.contact ? '' : ' here in the app';
    await sheet(
      `<h3>You're on the list</h3><p>We'll tell you${where} when publishing ${name} as its own app opens. Nothing is charged.</p>`,
    );
  } catch (e) {
    toast(e.message);
  }
}

/** @param {Slot} slot */
export async function reportSheet(slot) {
  const radios = REASONS.map(
    ([key, label], i) =>
      `<li><label class="row check"><input type="radio" name="reason" value="${key}"${i === 0 ? ' checked' : ''}>` +
      `<span class="text"><span class="name">${esc(label)}</span></span></label></li>`,
  ).join('');
  const answer = await sheet(
    `<h3>Report ${esc(slot.name)}</h3>` +
      `<p class="muted">We look at every report within 24 hours. The owner isn't told who reported it.</p>` +
      `<ul class="list">${radios}</ul>` +
      `<div class="field"><input name="details" type="text" maxlength="500" placeholder="Anything we should know (optional)" aria-label="Details"></div>`,
    [
      { label: 'Cancel', value: null },
      {
        label: 'Send report',
        solid: true,
        value: (el) => ({
          reason: el.querySelector('input[name=reason]:checked').value,
          details: el.querySelector('input[name=details]').value,
        }),
      },
    ],
  );
  if (!answer) return;
  const body = { cartridge_id: slot.cloudId, reason: answer.reason, details: answer.details };
  if (slot.kind === 'room') body.room_id = slot.room.id;
  try {
    await api('POST', '/v1/reports', body);
    toast("Thanks. We'll look at it.");
  } catch (e) {
    toast(e.message);
  }
}

/**
 * Zips a built-in's files, in catalogue order, as they are served.
 * @param {{slug: string, files: string[]}} builtin
 */
export async function packBuiltin(builtin) {
  // The zip writer is only needed here, so it stays off the start-up path.
  const { zipSync } = await import('./vendor/fflate.js');
  const entries = {};
  for (const file of builtin.files) {
    const res = await fetch(`cartridges/${builtin.slug}/${file}`);
    if (!res.ok) throw new Error(`Couldn't read ${file}.`);
    entries[file] = new Uint8Array(await res.arrayBuffer());
  }
  return zipSync(entries);
}

/**
 * The person's own cloud cartridge for the slot, uploading a built-in the first time.
 * @param {Slot} slot
 */
export async function ensureCloud(slot) {
  if (slot.cloudId) return slot.cloudId;
  const b = slot.builtin;
  const kept = store.get(`qv:builtin-cloud:${b.slug}`);
  if (kept && state.carts.some((c) => c.id === kept)) return kept;
  const zip = await packBuiltin(b);
  const { id } = await api('POST', '/v1/cartridges', { name: b.name });
  await api('POST', `/v1/cartridges/${encodeURIComponent(id)}/versions`, zip, 'application/zip');
  store.set(`qv:builtin-cloud:${b.slug}`, id);
  copyStore(`builtin:${b.slug}`, id);
  return id;
}

/** Wires the strip's buttons once. */
export function wireSlot() {
  $('eject').addEventListener('click', () => ejectSlot());
  $('slot-share').addEventListener('click', () => shareSlot());
  $('slot-more').addEventListener('click', () => moreMenu());
  $('slot-edit').addEventListener('click', () => slotHooks.editPressed?.());
  // The chrome colour follows the appearance and the width; so must the painted window.
  for (const query of ['(prefers-color-scheme: dark)', '(max-width: 720px)']) {
    matchMedia(query).addEventListener('change', () => state.slot && paintChrome(true));
  }
}
