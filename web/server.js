// Which service this device talks to: the person's choice in Me → Server (kept by the host for
// its next start), and what a change of service does to the data kept on this device.
import { toast, sheet } from './ui.js';
import { esc } from './util.js';
import { hostService, setHostService, relaunch } from './native.js';

/** The service the page talked to when it last ran. */
const LAST = 'qv:service';

/**
 * The service's place in this device's storage: what came from the old service is forgotten
 * (sync cursors, cached lists, cloud copies of the built-ins), and every value synced here is
 * marked unsent, so that the person's data goes with them to the new one. Nothing is deleted.
 * @param {Storage} storage
 */
export function forgetService(storage) {
  const keys = [];
  for (let i = 0; i < storage.length; i++) keys.push(storage.key(i) || '');
  /** @type {Map<string, Set<string>>} */
  const unsent = new Map();
  for (const k of keys) {
    if (k.startsWith('qv:cursor:') || k.startsWith('qv:builtin-cloud:') || k === 'qv:cache') {
      storage.removeItem(k);
      continue;
    }
    if (!k.startsWith('qv:store:')) continue;
    // "qv:store:<cartKey>:<key>", where a built-in's cartKey is "builtin:<slug>".
    const rest = k.slice('qv:store:'.length);
    const cut = rest.startsWith('builtin:') ? rest.indexOf(':', 'builtin:'.length) : rest.indexOf(':');
    if (cut <= 0) continue;
    const cartKey = rest.slice(0, cut);
    if (!unsent.has(cartKey)) unsent.set(cartKey, new Set(readMarks(storage, cartKey)));
    unsent.get(cartKey)?.add(rest.slice(cut + 1));
  }
  for (const [cartKey, marks] of unsent) storage.setItem(`qv:dirty:${cartKey}`, JSON.stringify([...marks]));
}

/** @param {Storage} storage @param {string} cartKey @returns {string[]} */
function readMarks(storage, cartKey) {
  try {
    const list = JSON.parse(storage.getItem(`qv:dirty:${cartKey}`) || '[]');
    return Array.isArray(list) ? list.map(String) : [];
  } catch {
    return [];
  }
}

/**
 * At start: a service other than the one the page last talked to (a change made while the page
 * didn't run, or the system's default changed) is taken up as a change.
 * @param {Storage} storage @param {string} base
 * @returns {boolean} whether the service changed
 */
export function adoptService(storage, base) {
  const last = storage.getItem(LAST);
  const changed = last !== null && last !== base;
  if (changed) forgetService(storage);
  if (last !== base) storage.setItem(LAST, base);
  return changed;
}

/**
 * Whether a Quorvane service answers at `base`: it refuses an unsigned request in its own words.
 * @param {string} base @param {typeof fetch} [fetcher]
 */
export async function isQuorvaneService(base, fetcher = fetch) {
  try {
    const r = await fetcher(`${base}/v1/me`, { headers: { accept: 'application/json' } });
    const body = await r.json();
    return r.status === 401 && body?.error === 'unsigned';
  } catch {
    return false;
  }
}

/**
 * The address the person typed, as a base: http(s), no query, no trailing "/"; null when it
 * isn't one.
 * @param {string} text
 */
export function serviceBase(text) {
  let t = String(text || '').trim();
  if (t && !/^[a-z][a-z0-9+.-]*:\/\//i.test(t)) t = `https://${t}`;
  let url;
  try {
    url = new URL(t);
  } catch {
    return null;
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.search || url.hash || url.username || url.password) {
    return null;
  }
  return `${url.origin}${url.pathname}`.replace(/\/+$/, '');
}

/** Me → Server → "Change…": asks for an address, checks it, confirms, and starts again on it. */
export async function changeServer() {
  let info;
  try {
    info = await hostService();
  } catch (e) {
    toast(e.message);
    return;
  }
  if (!info) return;
  let typed = info.next;
  for (;;) {
    const buttons = [{ label: 'Cancel', value: null }];
    if (info.next !== info.default) buttons.push({ label: 'Use the default', value: 'default' });
    buttons.push({
      label: 'Check',
      solid: true,
      value: (el) => /** @type {HTMLInputElement} */ (el.querySelector('input[name=server]')).value,
    });
    const answer = await sheet(
      `<h3>Server</h3>` +
        `<p class="muted">The Quorvane service this device talks to. A family or a company can run its own.</p>` +
        `<div class="field"><input name="server" type="url" value="${esc(typed)}" aria-label="Server address" ` +
        `placeholder="https://quorvane.example.org" spellcheck="false" autocomplete="url"></div>` +
        `<p class="small muted">This app's default is <span class="mono">${esc(info.default)}</span>.</p>`,
      buttons,
      (el) => {
        const input = /** @type {HTMLInputElement} */ (el.querySelector('input[name=server]'));
        queueMicrotask(() => input.focus());
        input.addEventListener('keydown', (e) => {
          if (e.key === 'Enter') /** @type {HTMLElement} */ (el.querySelector('.sheet-buttons .solid')).click();
        });
      },
    );
    if (answer === null) return;
    if (answer === 'default') {
      if (await confirmChange(info.default, true)) await applyChange(null);
      return;
    }
    typed = String(answer);
    const base = serviceBase(typed);
    if (!base) {
      toast("That isn't a web address.");
      continue;
    }
    if (base === info.next) {
      toast(`Quorvane already uses ${base}.`);
      return;
    }
    toast(`Checking ${base}…`);
    if (!(await isQuorvaneService(base))) {
      toast(`No Quorvane service answered at ${base}.`);
      continue;
    }
    if (await confirmChange(base, base === info.default)) await applyChange(base === info.default ? null : base);
    return;
  }
}

/** @param {string} base @param {boolean} isDefault */
async function confirmChange(base, isDefault) {
  const yes = await sheet(
    `<h3>Use ${esc(base)}?</h3>` +
      `<p>Quorvane starts again and talks to ${isDefault ? "this app's default service" : 'this service'} from then on. ` +
      `What is on this device goes with you: it is sent to the new service, and nothing is deleted.</p>` +
      `<p class="small muted">Your other devices and your AI agent stay with the service they use until you change them too.</p>`,
    [
      { label: 'Cancel', value: false },
      { label: 'Use this server', value: true, solid: true },
    ],
  );
  return yes === true;
}

/** @param {string | null} base null for the default */
async function applyChange(base) {
  try {
    await setHostService(base);
  } catch (e) {
    toast(e.message);
    return;
  }
  // The next start finds another service than the last one and moves the data then: this page
  // must send nothing more to the old one in the meantime.
  localStorage.removeItem('qv:api');
  try {
    await relaunch();
  } catch (e) {
    toast(`Quit and open Quorvane again to use the new server. (${e.message})`);
  }
}
