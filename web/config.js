// Where the service is, whether we run inside the native host, and on which platform.
import { BUILD_API } from './env.js';

const LOCAL_API = 'http://localhost:8790';

/** @param {Location|URL} loc */
export function isNativePage(loc) {
  return loc.protocol === 'host:' || loc.hostname === 'host.localhost';
}

/**
 * The API base for a page at `loc`, with "?api=" remembered under "qv:api".
 * @param {Location|URL} loc
 * @param {Storage|null} storage
 */
export function chooseApiBase(loc, storage) {
  let base = BUILD_API;
  if (!isNativePage(loc) && (loc.hostname === 'localhost' || loc.hostname === '127.0.0.1')) {
    base = LOCAL_API;
  }
  try {
    const given = new URLSearchParams(loc.search).get('api');
    if (given) storage.setItem('qv:api', given);
    const kept = storage.getItem('qv:api');
    if (kept) base = kept;
  } catch {
    // Storage refused: the default holds.
  }
  return base.endsWith('/') ? base.slice(0, -1) : base;
}

/**
 * @param {string} ua the user-agent text
 * @param {number} touchPoints
 */
export function platformOf(ua, touchPoints = 0) {
  if (/iPhone|iPad|iPod/.test(ua) || (ua.includes('Macintosh') && touchPoints > 1)) return 'ios';
  if (ua.includes('Android')) return 'android';
  if (ua.includes('Mac')) return 'macos';
  if (ua.includes('Win')) return 'windows';
  if (ua.includes('Linux')) return 'linux';
  return 'web';
}

const hasWindow = typeof window !== 'undefined';
export const API_BASE = hasWindow ? chooseApiBase(window.location, safeStorage()) : BUILD_API;
export const IS_HOST = hasWindow && typeof window.__HOST__ !== 'undefined';
export const PLATFORM = hasWindow
  ? platformOf(navigator.userAgent, navigator.maxTouchPoints || 0)
  : 'web';

function safeStorage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
