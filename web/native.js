// The native host's services, wrapped for the shell, and the shell's local notifications.
// Everything here works in a plain browser too, where `__HOST__` does not exist.
import { PLATFORM } from './config.js';

const MAX_TIMER_MS = 2147483647;
const LATE_LIMIT_MS = 3600000;
const SCHEDULED = 'qv:scheduled';

/** @returns {any} the host's bridge object, or undefined in a browser */
function host() {
  return typeof window !== 'undefined' ? window.__HOST__ : undefined;
}

/** On phones the OS holds scheduled notifications; elsewhere our own timers do. */
function isPhone() {
  return PLATFORM === 'ios' || PLATFORM === 'android';
}

/** The desktop host that holds scheduled notifications itself, ringing them with the window closed. */
function holdingHost() {
  const n = host()?.notification;
  return !isPhone() && typeof n?.setScheduled === 'function' ? n : null;
}

/** Hands the whole list to the holding host, in the order of the changes. */
function handOver(n, list) {
  Promise.resolve()
    .then(() => n.setScheduled(list))
    .catch((e) => console.warn('scheduled notifications', e));
}

// ---- permission and showing ----

/** @returns {Promise<'granted'|'denied'|'default'|'unsupported'>} */
export async function notificationPermission() {
  const n = host()?.notification;
  if (n) {
    try {
      return (await n.isPermissionGranted()) ? 'granted' : 'default';
    } catch {
      return 'default';
    }
  }
  if (typeof Notification === 'undefined') return 'unsupported';
  return Notification.permission;
}

export async function requestNotificationPermission() {
  const n = host()?.notification;
  if (n) {
    if (await notificationPermission() === 'granted') return 'granted';
    try {
      return await n.requestPermission();
    } catch {
      return 'default';
    }
  }
  if (typeof Notification === 'undefined') return 'unsupported';
  return Notification.requestPermission();
}

/** Shows a notification now; false when permission is missing. */
export async function showNotification(title, body = '') {
  if ((await notificationPermission()) !== 'granted' && (await requestNotificationPermission()) !== 'granted') {
    return false;
  }
  const n = host()?.notification;
  if (n) {
    Promise.resolve()
      .then(() => n.sendNotification({ title, body }))
      .catch((e) => console.warn('notification', e));
    return true;
  }
  new Notification(title, { body, icon: 'mark.svg' });
  return true;
}

// ---- scheduled notifications ----

/** @typedef {{id: string, at: string, title: string, body: string, cart: string}} Scheduled */

/** @type {Map<string, any>} */
const timers = new Map();

/** @returns {Scheduled[]} */
function readScheduled() {
  try {
    const list = JSON.parse(localStorage.getItem(SCHEDULED) || '[]');
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

/** @param {Scheduled[]} list */
function writeScheduled(list) {
  localStorage.setItem(SCHEDULED, JSON.stringify(list));
}

/** A 31-multiplier hash over the text's characters, made non-negative: the numeric id a phone's OS wants. */
export function hashId(text) {
  let h = 0;
  // Each character counts once; one outside the BMP by its first UTF-16 half.
  for (const ch of text) h = (Math.imul(h, 31) + ch.charCodeAt(0)) | 0;
  return Math.abs(h);
}

/** Parses an RFC 3339 time; null when it can't. */
function parseTime(at) {
  if (typeof at !== 'string' && typeof at !== 'number') return null;
  const t = typeof at === 'number' ? at : Date.parse(at);
  return Number.isFinite(t) ? t : null;
}

/** @param {Scheduled} entry */
function arm(entry) {
  clearTimeout(timers.get(entry.id));
  const due = Date.parse(entry.at);
  const wait = Math.min(Math.max(due - Date.now(), 0), MAX_TIMER_MS);
  timers.set(
    entry.id,
    setTimeout(() => {
      timers.delete(entry.id);
      if (Date.parse(entry.at) - Date.now() > 1000) {
        arm(entry);
        return;
      }
      writeScheduled(readScheduled().filter((e) => e.id !== entry.id));
      showNotification(entry.title, entry.body).catch((e) => console.warn('notification', e));
    }, wait),
  );
}

/**
 * @param {{id?: string, at: string, title: string, body?: string, cart: string}} n
 * @returns {Promise<{id: string, at: string}>}
 */
export async function scheduleNotification({ id, at, title, body = '', cart }) {
  const t = parseTime(at);
  if (t === null) throw new Error('`at` must be an RFC 3339 time.');
  const entry = { id: id || crypto.randomUUID(), at: new Date(t).toISOString(), title, body: body || '', cart };
  writeScheduled([...readScheduled().filter((e) => e.id !== entry.id), entry]);
  const n = host()?.notification;
  const holder = holdingHost();
  if (isPhone() && n?.Schedule) {
    if ((await notificationPermission()) !== 'granted') await requestNotificationPermission();
    await n.sendNotification({ id: hashId(entry.id), title, body: entry.body, schedule: n.Schedule.at(new Date(t)) });
  } else if (holder) {
    handOver(holder, readScheduled());
  } else {
    arm(entry);
  }
  return { id: entry.id, at: entry.at };
}

export function cancelNotification(id) {
  writeScheduled(readScheduled().filter((e) => e.id !== id));
  clearTimeout(timers.get(id));
  timers.delete(id);
  const holder = holdingHost();
  if (holder) handOver(holder, readScheduled());
  const n = host()?.notification;
  if (isPhone() && n?.cancel) {
    Promise.resolve()
      .then(() => n.cancel([hashId(id)]))
      .catch(() => {});
  }
}

/** A cartridge's notifications still to come. */
export function scheduledFor(cart) {
  const now = Date.now();
  return readScheduled().filter((e) => e.cart === cart && Date.parse(e.at) > now);
}

/**
 * At start: re-arm what is still to come, show what was missed by under an hour, drop the rest.
 * A host that holds them does this itself, and the page keeps its answer.
 */
export async function restoreScheduled() {
  if (isPhone() && host()?.notification?.Schedule) return;
  const holder = holdingHost();
  if (holder) {
    try {
      // What rings while the page runs leaves the page's list too.
      await holder.onRang?.(({ id, at }) => {
        writeScheduled(readScheduled().filter((e) => !(e.id === id && Date.parse(e.at) === Date.parse(at))));
      });
      const kept = await holder.restoreScheduled(readScheduled());
      if (Array.isArray(kept)) writeScheduled(kept);
    } catch (e) {
      console.warn('scheduled notifications', e);
    }
    return;
  }
  const now = Date.now();
  const kept = [];
  for (const e of readScheduled()) {
    const due = Date.parse(e.at);
    if (due > now) {
      kept.push(e);
      arm(e);
    } else if (now - due < LATE_LIMIT_MS) {
      showNotification(e.title, e.body).catch((err) => console.warn('notification', err));
    }
  }
  writeScheduled(kept);
}

export function haptic(kind = 'light') {
  try {
    navigator.vibrate?.(kind === 'heavy' ? 30 : 10);
  } catch {
    // no vibration here
  }
  return true;
}

// ---- the host's other services ----

/** Follows the host's deep links: those the app was opened with, then later ones. */
/** The start-up link already followed in this window's session. */
const START_LINK = 'qv:start-link';

export async function hostDeepLinks(openLink) {
  const d = host()?.deepLink;
  if (!d) return;
  try {
    for (const url of (await d.getCurrent()) || []) {
      // The link this process started with counts once, not again at each reload of the page.
      if (sessionStorage.getItem(START_LINK) === url) continue;
      sessionStorage.setItem(START_LINK, url);
      openLink(url);
    }
  } catch {
    // no current link
  }
  try {
    await d.onOpenUrl((urls) => (urls || []).forEach(openLink));
  } catch {
    // the host offers no later links
  }
}

export function hasUpdater() {
  return !!host()?.updater;
}

/** @returns {Promise<null | {version: string, body?: string, downloadAndInstall: Function}>} */
export function checkUpdate() {
  return host().updater.check();
}

/** Whether a package installed this copy, so that the system's installer updates it. */
export async function isPackaged() {
  try {
    return (await host()?.app?.getBundleType?.()) === 'deb';
  } catch {
    return false;
  }
}

/**
 * The host's service: the one now, the default, and the one the next start uses; null where the
 * service can't be changed (a browser, or a host without the choice).
 * @returns {Promise<null | {address: string, default: string, chosen: boolean, next: string}>}
 */
export async function hostService() {
  const app = host()?.app;
  return typeof app?.getService === 'function' ? app.getService() : null;
}

/** Whether the person can choose the service here. */
export function canChooseService() {
  return typeof host()?.app?.setService === 'function';
}

/** @param {string | null} address */
export function setHostService(address) {
  return host().app.setService(address);
}

export function relaunch() {
  return host().process.relaunch();
}

/** Opens an address in the system browser (inside the host) or a new tab. */
export async function openExternal(url) {
  const o = host()?.opener;
  if (o) return o.openUrl(url);
  window.open(url, '_blank', 'noopener');
}

/** Asks the host to paint the window's background; refusals are ignored. */
export function setWindowBackground(color) {
  const w = host()?.webviewWindow;
  if (!w) return;
  Promise.resolve()
    .then(() => w.getCurrentWebviewWindow().setBackgroundColor(color))
    .catch(() => {});
}

// ---- cloud cartridges kept on this device (inside the host only) ----

/** Tells the host a cartridge opened; it keeps that version from `pkg`, the package address. */
export async function cartridgeOpened(id, version, pkg) {
  const c = host()?.cartridges;
  if (!c) return;
  try {
    await c.opened(id, version, pkg ?? null);
  } catch (e) {
    console.warn('offline copy', id, e);
  }
}

/** The kept copy of a cartridge: `{id, version, url, icon_url}`, or null. */
export async function keptCopy(id) {
  const c = host()?.cartridges;
  if (!c) return null;
  try {
    return await c.lookup(id);
  } catch (e) {
    console.warn('offline copy', id, e);
    return null;
  }
}

/** Every kept copy; none outside the host. */
export async function keptCopies() {
  const c = host()?.cartridges;
  if (!c) return [];
  try {
    const list = await c.list();
    return Array.isArray(list) ? list : [];
  } catch (e) {
    console.warn('offline copies', e);
    return [];
  }
}

/** Drops the kept copies of every cartridge not in `ids`. */
export async function keepOnlyCopies(ids) {
  const c = host()?.cartridges;
  if (!c) return;
  try {
    await c.keep(ids);
  } catch (e) {
    console.warn('offline copies', e);
  }
}

/** Empties the kept copies (everything deleted, or another service). */
export async function clearKeptCartridges() {
  const c = host()?.cartridges;
  if (!c) return;
  try {
    await c.clear();
  } catch (e) {
    console.warn('offline copies', e);
  }
}

/** Whether the host saves files itself (the download folder), rather than the page's download. */
export function hasFileSaver() {
  return !!host()?.downloads;
}

/**
 * Saves a file in the person's download folder, beside any file of that name; the host answers
 * where it went ("~/Downloads/…"). Rejects with the host's reason.
 * @param {string} name @param {string} text
 * @returns {Promise<{path: string, shown: string}>}
 */
export function saveFile(name, text) {
  return host().downloads.save(name, text);
}
