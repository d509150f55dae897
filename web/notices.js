// Room notices: notifications and reminders of the person's rooms, each shown once on this device,
// live from a room's connection or fetched at start, on focus and with every refresh.
import { state, store } from './state.js';
import { api } from './api.js';
import { toast } from './ui.js';
import { fmtDate } from './util.js';
import { showNotification } from './native.js';
import { onRefresh } from './hooks.js';

const SHOWN_KEY = 'qv:notices-shown';
/** An id the service no longer lists is kept this long: its live copy may still be on the way. */
const FORGET_MS = 86_400_000;
const SHOWN_MAX = 2000;
const WEEK_MS = 6 * 86_400_000;
const AWAY_POLL_MS = 60_000;
/** A notice this young whose room is live here is left for the socket's copy, shown as sent. */
const LIVE_GRACE_MS = 15_000;

/** @returns {Record<string, number>} notice id → when it was shown here */
function shownRecord() {
  try {
    const r = JSON.parse(store.get(SHOWN_KEY) || '{}');
    return r && typeof r === 'object' && !Array.isArray(r) ? r : {};
  } catch {
    return {};
  }
}

function saveRecord(rec) {
  let entries = Object.entries(rec);
  if (entries.length > SHOWN_MAX) entries = entries.sort((a, b) => b[1] - a[1]).slice(0, SHOWN_MAX);
  store.set(SHOWN_KEY, JSON.stringify(Object.fromEntries(entries)));
}

/**
 * Notes that the notice is shown on this device; false when it was already.
 * @param {string} id
 */
export function firstShowing(id, now = Date.now()) {
  const rec = shownRecord();
  if (Object.hasOwn(rec, id)) return false;
  rec[id] = now;
  saveRecord(rec);
  return true;
}

/** Forgets shown ids that the service no longer lists, once they are old enough. */
function forgetUnlisted(listed, now) {
  const rec = shownRecord();
  let changed = false;
  for (const [id, at] of Object.entries(rec)) {
    if (!listed.has(id) && !(now - at < FORGET_MS)) {
      delete rec[id];
      changed = true;
    }
  }
  if (changed) saveRecord(rec);
}

/**
 * When a notice was due (a reminder) or sent: "due 18:00" today, "due Thu 18:00" this week,
 * "due 4 Dec 18:00" before.
 * @param {{kind?: string, at?: string}} n
 * @param {Date} [now]
 * @param {string} [locale]
 */
export function whenText(n, now = new Date(), locale = undefined) {
  const at = new Date(n.at ?? '');
  if (Number.isNaN(at.getTime())) return '';
  const time = at.toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' });
  let day = '';
  if (at.toDateString() !== now.toDateString()) {
    day = Math.abs(now.getTime() - at.getTime()) < WEEK_MS
      ? at.toLocaleDateString(locale, { weekday: 'short' })
      : fmtDate(at.toISOString(), now, locale);
  }
  return `${n.kind === 'reminder' ? 'due' : 'sent'} ${day ? `${day} ${time}` : time}`;
}

/**
 * The title and body a fetched notice is shown with: the body marked with when it was due.
 * @param {any} n a notice as the service lists it
 * @param {Date} [now]
 * @param {string} [locale]
 */
export function noticeText(n, now = new Date(), locale = undefined) {
  const str = (v) => (typeof v === 'string' ? v : '');
  const title = str(n.title) || str(n.room_name) || 'Quorvane';
  const when = whenText(n, now, locale);
  const body = str(n.body);
  if (!when) return { title, body };
  return { title, body: body ? `${body} (${when})` : when[0].toUpperCase() + when.slice(1) };
}

/**
 * A toast while the room is in the slot and the page visible; a local notification otherwise.
 * @param {string} roomId
 * @param {string} title
 * @param {string} body
 */
export function tell(roomId, title, body) {
  const here = state.slot?.kind === 'room' && state.slot.id === roomId;
  if (here && document.visibilityState === 'visible') {
    toast(body ? `${title} — ${body}` : title);
    return;
  }
  showNotification(title, body).catch((e) => console.warn('notification', e));
}

let running = null;

/** Shows what waited for this device and tells the service; one fetch at a time. */
export function fetchNotices() {
  running ??= fetchOnce().finally(() => (running = null));
  return running;
}

async function fetchOnce() {
  if (!state.online || !state.me || state.me.role === 'agent') return;
  let list;
  try {
    list = (await api('GET', '/v1/notices')).notices;
  } catch (e) {
    if (e?.status !== 0) console.warn('notices', e);
    return;
  }
  if (!Array.isArray(list)) return;
  const now = new Date();
  // The socket delivers a notice of a live room itself; a fetch that raced it leaves it be, and
  // a later fetch shows it if the socket's copy never came.
  list = list.filter((n) => !onItsWay(n, now.getTime()));
  const ids = list.map((n) => n?.id).filter((id) => typeof id === 'string');
  for (const n of list) {
    if (typeof n?.id !== 'string' || !firstShowing(n.id, now.getTime())) continue;
    const { title, body } = noticeText(n, now);
    tell(String(n.room ?? ''), title, body);
  }
  forgetUnlisted(new Set(ids), now.getTime());
  // Said only after showing: if this is lost, the next fetch lists them again and the record
  // above keeps them from showing twice.
  if (ids.length) await api('POST', '/v1/notices/seen', { ids }).catch((e) => console.warn('notices', e));
}

function onItsWay(n, now) {
  const made = Date.parse(n?.at ?? '');
  return state.conns.get(n?.room)?.status === 'live' && now - made < LIVE_GRACE_MS;
}

onRefresh(fetchNotices);
// A focus without a slot refreshes, which fetches; with one open, fetch alone.
globalThis.window?.addEventListener('focus', () => {
  if (state.slot) fetchNotices();
});
// The shelf's refresh stops while a slot is open or the page hidden; a reminder shouldn't wait
// for the next focus then.
if (globalThis.window) {
  setInterval(() => {
    if (state.slot || document.visibilityState !== 'visible') fetchNotices();
  }, AWAY_POLL_MS);
}
