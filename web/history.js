// Data history: going back to how a cartridge's data was earlier, and drafts that can't lose
// data. The service keeps what each write replaced; a restore is an ordinary write that every
// device pulls, marked so cartridges take it exactly as it is.
import { state, store } from './state.js';
import { toast, sheet } from './ui.js';
import { esc, ownsRoom } from './util.js';
import { api } from './api.js';
import { flush } from './sync.js';
import { syncOpenSlot } from './bridge.js';
import { slotHooks } from './slot.js';

const enc = encodeURIComponent;

/** @param {string} cartKey */
const storePath = (cartKey) => `/v1/store/${enc(cartKey)}`;
const draftKey = (cartKey, version) => `qv:draft:${cartKey}:${version}`;

/** Whether the service can be reached, as far as this page knows. */
export function connected() {
  return state.online && globalThis.navigator?.onLine !== false;
}

const NEEDS_CONNECTION = 'Data history needs a connection.';

/** Whether the More menu offers "Data history" for this slot. */
export function hasHistory(slot) {
  if (!slot) return false;
  if (slot.kind === 'room') return ownsRoom(slot.room, state.me);
  return slot.kind === 'builtin' || slot.kind === 'cloud';
}

/** "14:05", in the person's locale. */
export function fmtTime(iso, locale = undefined) {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
}

/** "Today", "Yesterday", or "Mon 7 Dec". */
export function fmtDay(iso, now = new Date(), locale = undefined) {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const day = (x) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const diff = Math.round((day(now) - day(d)) / 86_400_000);
  if (diff === 0) return 'Today';
  if (diff === 1) return 'Yesterday';
  const opts = { weekday: 'short', day: 'numeric', month: 'short' };
  if (d.getFullYear() !== now.getFullYear()) opts.year = 'numeric';
  return d.toLocaleDateString(locale, opts);
}

/** What a point's row says under its time: the label, or how many keys changed. */
export function pointLine(p) {
  const n = Array.isArray(p.keys) ? p.keys.length : 0;
  const what = p.label || (n === 1 ? '1 key changed' : `${n} keys changed`);
  return p.name ? `${p.name} · ${what}` : what;
}

/** The list of points, by day, newest first. */
export function pointsHtml(points, now = new Date()) {
  let html = '';
  let day = '';
  for (const p of points) {
    const d = fmtDay(p.at, now);
    if (d !== day) {
      if (day) html += '</ul>';
      html += `<h4 class="history-day">${esc(d)}</h4><ul class="list menu history">`;
      day = d;
    }
    html +=
      `<li><button type="button" class="row" data-point="${esc(p.id)}"><span class="text">` +
      `<span class="name">${esc(fmtTime(p.at))}</span><span class="meta">${esc(pointLine(p))}</span></span></button></li>`;
  }
  if (day) html += '</ul>';
  return html;
}

/** The slot's point list from the service: {points, more}. */
async function loadPoints(slot, before) {
  const q = before ? `?before=${enc(before)}` : '';
  if (slot.kind === 'room') return api('GET', `/v1/rooms/${enc(slot.id)}/history${q}`);
  return api('GET', `${storePath(slot.cartKey)}/history${q}`);
}

/**
 * Puts the slot's data back to a point and tells the cartridge. For personal data this device's
 * unsent changes go first, so they are in the history and don't land over the restore later.
 * @returns {Promise<any>} the service's answer: `mark` (to undo with), `keys`
 */
export async function restoreTo(slot, point, keys) {
  let answer;
  if (slot.kind === 'room') {
    answer = await api('POST', `/v1/rooms/${enc(slot.id)}/restore`, { point });
  } else {
    await flush(slot.cartKey);
    const body = keys ? { point, keys } : { point };
    answer = await api('POST', `${storePath(slot.cartKey)}/restore`, body);
    if (state.slot === slot) await syncOpenSlot();
  }
  return answer;
}

/** Restores and says so, with an Undo that goes back to the mark the restore made. */
async function restoreWithUndo(slot, point, time) {
  let answer;
  try {
    answer = await restoreTo(slot, point);
  } catch (e) {
    toast(e.message);
    return;
  }
  const mark = answer?.mark?.id;
  toast(`Put back to ${time}.`, mark && {
    label: 'Undo',
    async run() {
      try {
        await restoreTo(slot, mark);
        toast('Undone.');
      } catch (e) {
        toast(e.message);
      }
    },
  });
}

/** The More menu's "Data history": the points by day; one chosen, confirmed, restores. */
export async function historySheet(slot) {
  if (!connected()) {
    toast(NEEDS_CONNECTION);
    return;
  }
  let points = [];
  let more = false;
  try {
    const page = await loadPoints(slot);
    points = page.points || [];
    more = !!page.more;
  } catch (e) {
    toast(e.status === 0 ? NEEDS_CONNECTION : e.message);
    return;
  }
  const body = () =>
    points.length
      ? pointsHtml(points) + (more ? `<p><button type="button" class="act" data-earlier>Earlier</button></p>` : '')
      : `<p class="muted">Nothing has changed here yet.</p>`;
  let chosen = null;
  await sheet(
    `<h3>Data history</h3><p class="muted">Pick a time to put ${esc(slot.name)}'s data back to how it was then.</p>` +
      `<div class="history-points">${body()}</div>`,
    [{ label: 'Close', value: null }],
    (el) => {
      const box = el.querySelector('.history-points');
      box.addEventListener('click', async (e) => {
        const t = /** @type {HTMLElement} */ (e.target);
        if (t.closest('[data-earlier]')) {
          try {
            const page = await loadPoints(slot, points[points.length - 1]?.id);
            points = points.concat(page.points || []);
            more = !!page.more;
            box.innerHTML = body();
          } catch (err) {
            toast(err.message);
          }
          return;
        }
        const row = t.closest('[data-point]');
        if (!row) return;
        chosen = points.find((p) => String(p.id) === row.dataset.point) || null;
        /** @type {HTMLButtonElement} */ (el.querySelector('.sheet-buttons button')).click();
      });
    },
  );
  if (!chosen) return;
  const time = fmtTime(chosen.at);
  const day = fmtDay(chosen.at);
  const yes = await sheet(
    `<h3>Put it back to ${esc(time)}?</h3><p class="muted">${esc(slot.name)}'s data goes back to how it was ` +
      `${esc(day.toLowerCase() === 'today' || day === 'Yesterday' ? day.toLowerCase() : `on ${day}`)} at ${esc(time)}` +
      `${slot.kind === 'room' ? ', for everyone in the room' : ', on all your devices'}. You can undo this.</p>`,
    [
      { label: 'Cancel', value: false },
      { label: 'Put it back', value: true, solid: true },
    ],
  );
  if (yes) await restoreWithUndo(slot, chosen.id, time);
}

// ---- drafts ----

function readDraft(cartKey, version) {
  try {
    const d = JSON.parse(store.get(draftKey(cartKey, version)) || 'null');
    return d && typeof d === 'object' ? d : null;
  } catch {
    return null;
  }
}

/**
 * Before a draft is first tried here: this device's changes go up, and the service marks the
 * point the draft can be undone to. Offline, the draft opens all the same, without a mark.
 */
export async function beforeDraft(slot) {
  if (slot.kind === 'room' || !slot.version || readDraft(slot.cartKey, slot.version)) return;
  let mark = null;
  try {
    await flush(slot.cartKey);
    const p = await api('POST', `${storePath(slot.cartKey)}/mark`, { label: `Before draft ${slot.version}` });
    mark = p.id;
  } catch (e) {
    console.warn('history', slot.cartKey, e.message);
  }
  store.set(draftKey(slot.cartKey, slot.version), JSON.stringify({ mark, keys: [] }));
}

/** A draft in the slot wrote a synced key. */
export function draftWrote(slot, key) {
  if (!slot?.version || slot.kind === 'room') return;
  const d = readDraft(slot.cartKey, slot.version);
  if (!d) return;
  if (!Array.isArray(d.keys)) d.keys = [];
  if (d.keys.includes(key)) return;
  d.keys.push(key);
  store.set(draftKey(slot.cartKey, slot.version), JSON.stringify(d));
}

/** The draft is kept: its data stays, and nothing is asked. */
export function draftKept(cartKey, version) {
  store.remove(draftKey(cartKey, version));
}

/**
 * The draft was undone or dropped. When the keys it wrote here changed, the person chooses
 * whether their data goes back to the mark; keys another device wrote since stay as they are.
 */
export async function draftDropped(slot, version) {
  const d = readDraft(slot.cartKey, version);
  store.remove(draftKey(slot.cartKey, version));
  if (!d || !d.mark || !Array.isArray(d.keys) || !d.keys.length) return;
  let changed = [];
  const others = new Set();
  try {
    await flush(slot.cartKey);
    // The points since the mark: which of the draft's keys changed, and which another device wrote.
    const since = [];
    for (let before;;) {
      const q = `?after=${enc(d.mark)}${before ? `&before=${enc(before)}` : ''}`;
      const page = await api('GET', `${storePath(slot.cartKey)}/history${q}`);
      since.push(...(page.points || []));
      if (!page.more || !page.points?.length) break;
      before = page.points[page.points.length - 1].id;
    }
    const wrote = new Set(d.keys);
    const touched = new Set();
    for (const p of since) {
      for (const k of p.keys || []) {
        if (!wrote.has(k)) continue;
        touched.add(k);
        if (!p.mine) others.add(k);
      }
    }
    changed = d.keys.filter((k) => touched.has(k));
  } catch (e) {
    console.warn('history', slot.cartKey, e.message);
    return;
  }
  if (!changed.length) return;
  const mine = changed.filter((k) => !others.has(k));
  const otherLine = others.size
    ? `<p class="muted">Another device changed ${esc([...others].join(', '))} since. ${others.size === 1 ? 'That stays' : 'Those stay'} as ${others.size === 1 ? 'it is' : 'they are'}.</p>`
    : '';
  const put = await sheet(
    `<h3>Draft ${esc(version)} changed ${esc(slot.name)}'s data while you tried it.</h3>${otherLine}`,
    [
      { label: 'Keep the data as it is', value: false },
      { label: 'Put it back as it was', value: true, solid: true },
    ],
  );
  if (!put || !mine.length) return;
  try {
    await restoreTo(state.slot?.cartKey === slot.cartKey ? state.slot : slot, d.mark, mine);
    toast('Put back as it was.');
  } catch (e) {
    toast(e.message);
  }
}

// ---- rooms: undoing one member's changes ----

/** Rows for the People sheet: one per member who changed the room lately. */
export async function memberUndoRows(room, me) {
  const page = await api('GET', `/v1/rooms/${enc(room.id)}/history`);
  const seen = new Map();
  for (const p of page.points || []) {
    if (!p.member || p.member === me || p.label) continue;
    // The earliest of the member's points on this page: their changes since then go back.
    seen.set(p.member, { name: p.name || 'Someone', since: p.at });
  }
  return [...seen].map(([member, m]) => ({ member, ...m }));
}

/** Fills the People sheet's box with "Undo what <member> changed" rows. */
export async function fillMemberUndo(room, box) {
  if (!box || !ownsRoom(room, state.me)) return;
  let rows;
  try {
    rows = await memberUndoRows(room, state.me?.person?.id);
  } catch {
    return;
  }
  if (!rows.length || !box.isConnected) return;
  box.innerHTML =
    `<ul class="list menu">` +
    rows
      .map(
        (r) =>
          `<li><button type="button" class="row" data-undo-member="${esc(r.member)}"><span class="text">` +
          `<span class="name">Undo what ${esc(r.name)} changed</span>` +
          `<span class="meta">Since ${esc(fmtDay(r.since).toLowerCase() === 'today' ? fmtTime(r.since) : `${fmtDay(r.since)} ${fmtTime(r.since)}`)}</span></span></button></li>`,
      )
      .join('') +
    `</ul>`;
  box.addEventListener('click', (e) => {
    const row = /** @type {HTMLElement} */ (e.target).closest('[data-undo-member]');
    if (!row) return;
    const r = rows.find((x) => x.member === row.dataset.undoMember);
    if (r) pendingUndo = { room, ...r };
    /** @type {HTMLButtonElement|null} */ (box.closest('.sheet')?.querySelector('.sheet-buttons button'))?.click();
  });
}

/** Chosen in the People sheet; carried out once that sheet has closed. */
let pendingUndo = null;

export async function runPendingUndo() {
  const u = pendingUndo;
  pendingUndo = null;
  if (!u) return;
  const yes = await sheet(
    `<h3>Undo what ${esc(u.name)} changed?</h3><p class="muted">What they changed since ${esc(fmtTime(u.since))} goes ` +
      `back for everyone, unless someone else changed it after them.</p>`,
    [
      { label: 'Cancel', value: false },
      { label: 'Undo their changes', value: true, solid: true },
    ],
  );
  if (!yes) return;
  let answer;
  try {
    answer = await api('POST', `/v1/rooms/${enc(u.room.id)}/revert`, { member: u.member, since: u.since });
  } catch (e) {
    toast(e.message);
    return;
  }
  const left = Array.isArray(answer.left) ? answer.left.length : 0;
  const slot = { kind: 'room', id: u.room.id };
  toast(
    left ? `Undone, but ${left} ${left === 1 ? 'thing' : 'things'} stayed: someone changed them after.` : `Undid what ${u.name} changed.`,
    answer.mark?.id && {
      label: 'Undo',
      async run() {
        try {
          await restoreTo(slot, answer.mark.id);
          toast('Undone.');
        } catch (e) {
          toast(e.message);
        }
      },
    },
  );
}

Object.assign(slotHooks, {
  connected,
  hasHistory,
  historySheet,
  beforeDraft,
  draftWrote,
  draftKept,
  draftDropped,
  fillMemberUndo,
  afterPeople: runPendingUndo,
});
