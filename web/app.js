// The shell page: start-up, routing, keys and the tab views.
import { API_BASE, IS_HOST, PLATFORM } from './config.js';
import { state, store } from './state.js';
import { toast, sheet, sheetOpen, closeSheet, dismissSheet } from './ui.js';
import { esc, fmtDate, fmtBytes, glyph } from './util.js';
import { shelfItems, viewShelf } from './shelf.js';
import { parseRoute, tabOf, linkToFragment, isFlowFragment } from './routes.js';
import { openSlot, ejectSlot, wireSlot } from './slot.js';
import { wireBridge, post, syncOpenSlot } from './bridge.js';
import { api, getIdentity, hasIdentity } from './api.js';
import { configureSync } from './sync.js';
import { hostDeepLinks, restoreScheduled, hasUpdater, checkUpdate, isPackaged, relaunch } from './native.js';
import { updateOffer } from './update.js';
import { adoptService } from './server.js';
import { tabViews, actions, flows, afterRefresh, shell } from './hooks.js';
import { kept, loadKept } from './kept.js';
// Feature modules register their views, actions and flows with hooks.js as they load.
import './actions.js';
import './make.js';
import './shared.js';
import './me.js';
import './link.js';
import './rooms.js';
import './studio.js';
import './history.js';

const FIRST_RUN_WAIT_MS = 4000;
const REFRESH_MS = 15_000;
const UPDATE_FIRST_MS = 15_000;
const UPDATE_EVERY_MS = 6 * 3600_000;

export { toast, sheet, sheetOpen, closeSheet, esc, fmtDate, fmtBytes, glyph };

const view = /** @type {HTMLElement} */ (document.getElementById('view'));

/** The shelf's items, with this page's storage and API base. */
export function currentShelfItems() {
  return shelfItems(state, { storage: store.raw(), apiBase: API_BASE, kept });
}

let renderSeq = 0;

/** Draws the tab the fragment names; a slower, older draw never replaces a newer one. */
export async function render() {
  const tab = tabOf(location.hash);
  const seq = ++renderSeq;
  for (const a of document.querySelectorAll('[data-tab]')) {
    if (a.dataset.tab === tab) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  const draw = tabViews.get(tab);
  let html;
  if (draw) {
    try {
      html = await draw();
    } catch (e) {
      console.warn('view', tab, e);
      html = `<h1>${esc(tab)}</h1><p class="lede">${esc(e.message || String(e))}</p>`;
    }
  } else {
    html = viewShelf(state, { storage: store.raw(), apiBase: API_BASE, platform: PLATFORM, kept });
  }
  if (seq !== renderSeq) return;
  view.innerHTML = html;
}

/** Acts on a new fragment: the sheet the old one left up goes first. */
export async function route() {
  dismissSheet();
  await follow();
}

/** Acts on the current fragment; a sheet that is up stays, its flow unanswered. */
async function follow() {
  const r = parseRoute(location.hash);
  switch (r.type) {
    case 'link':
      history.replaceState(null, '', '#/me');
      await render();
      await flows.get('link')?.(r.secret);
      return;
    case 'add':
      await flows.get('add')?.(r.id);
      return;
    case 'join':
      history.replaceState(null, '', '#/shared');
      await render();
      await flows.get('join')?.(r.code);
      return;
    case 'play':
      await openSlot(r.kind, r.id);
      return;
    default:
      if (state.slot) ejectSlot(false);
      await render();
  }
}

/**
 * The shortcut a key press names, by its physical key so that every layout gets the keys the
 * hints show: "eject", a shelf position from 1 to 9, or null.
 * @param {{key: string, code?: string, ctrlKey?: boolean, metaKey?: boolean}} e
 */
export function shortcutOf(e) {
  if (e.key === 'Escape') return 'eject';
  if (!(e.ctrlKey || e.metaKey)) return null;
  if (e.code === 'KeyE') return 'eject';
  const digit = /^(?:Digit|Numpad)([1-9])$/.exec(e.code || '');
  return digit ? Number(digit[1]) : null;
}

function onKey(e) {
  if (sheetOpen()) return;
  // Enter in a view's field presses the button beside it (Join, Save).
  if (e.key === 'Enter' && !e.isComposing && e.target instanceof HTMLInputElement) {
    const button = e.target.closest('#view .field')?.querySelector('button[data-act]');
    if (button instanceof HTMLButtonElement) {
      e.preventDefault();
      button.click();
      return;
    }
  }
  const shortcut = shortcutOf(e);
  if (shortcut === 'eject') {
    if (!state.slot) return;
    e.preventDefault();
    ejectSlot();
    return;
  }
  if (typeof shortcut === 'number') {
    const item = currentShelfItems()[shortcut - 1];
    if (!item) return;
    e.preventDefault();
    openSlot(item.kind, item.id);
  }
}

function onVisibility() {
  if (document.visibilityState !== 'visible') return;
  if (state.slot) {
    post({ event: 'visible', data: true });
    syncOpenSlot();
  }
}

/** Some webviews show nothing until the screen changes after the first draw; this nudges them. */
function nudgePaint() {
  const root = document.documentElement;
  for (const ms of [0, 120, 400]) {
    setTimeout(() => {
      requestAnimationFrame(() => {
        root.style.transform = 'translateZ(0)';
        requestAnimationFrame(() => {
          root.style.transform = '';
        });
      });
    }, ms);
  }
}

/** Reads the built-in catalogue from the page's own content. */
export async function loadBuiltins() {
  try {
    const res = await fetch('cartridges/index.json');
    state.builtins = await res.json();
  } catch (e) {
    console.warn('catalogue', e);
  }
}

/** Loads the profile; any failure counts as offline. */
export async function loadMe() {
  try {
    state.me = await api('GET', '/v1/me');
    state.online = true;
  } catch (e) {
    state.online = false;
    if (e.status !== 0) console.warn('profile', e);
  }
}

/** Loads the cartridge and room lists and caches them; skipped while offline. */
export async function loadCloud() {
  if (!state.online) return;
  try {
    const [c, r] = await Promise.all([api('GET', '/v1/cartridges'), api('GET', '/v1/rooms')]);
    state.carts = c.cartridges || [];
    state.rooms = r.rooms || [];
    store.set('qv:cache', JSON.stringify({ carts: state.carts, rooms: state.rooms }));
  } catch (e) {
    console.warn('lists', e);
  }
}

export async function refresh() {
  await loadMe();
  await loadCloud();
  if (!state.slot && !sheetOpen()) await render();
  for (const fn of afterRefresh) Promise.resolve().then(fn).catch((e) => console.warn('refresh', e));
}

/** First run: no key yet, decided within 4 s; a failed read means not new. */
function firstRunDecision() {
  if (store.get('qv:welcomed') || isFlowFragment(location.hash)) return Promise.resolve(false);
  return Promise.race([
    hasIdentity().then(
      (has) => !has,
      () => false,
    ),
    new Promise((r) => setTimeout(() => r(false), FIRST_RUN_WAIT_MS)),
  ]);
}

const WELCOME_MARK =
  '<svg class="mark" viewBox="0 0 512 512" aria-hidden="true"><path fill="currentColor" fill-rule="evenodd" ' +
  'd="M80 56H368L432 120V456H80Z M136 112H376V312H136Z M144 400H176V456H144Z M200 400H232V456H200Z M256 400H288V456H256Z M312 400H344V456H312Z"/></svg>';

async function welcome() {
  store.set('qv:welcomed', '1');
  const answer = await sheet(
    `<div class="welcome">${WELCOME_MARK}<h3>Welcome to Quorvane</h3>` +
      `<p>Do you already use Quorvane on another phone or computer? Link this one and your apps, and what's in them, come with you.</p></div>`,
    [
      { label: 'Yes, link this device', value: 'link' },
      { label: "I'm new here", value: 'new', solid: true },
    ],
  );
  if (answer === 'link') flows.get('enter-code')?.();
}

let updateOffered = '';

export async function checkForUpdate() {
  if (!hasUpdater() || state.slot || sheetOpen()) return;
  let update;
  try {
    update = await checkUpdate();
  } catch (e) {
    console.warn('update check', e);
    return;
  }
  if (!update) return;
  try {
    await offerUpdate(update);
  } finally {
    // The host keeps each checked update until it is closed.
    Promise.resolve()
      .then(() => update.close?.())
      .catch(() => {});
  }
}

async function offerUpdate(update) {
  if (update.version === updateOffered) return;
  updateOffered = update.version;
  const offer = updateOffer(update, await isPackaged());
  const yes = await sheet(offer.html, offer.buttons);
  if (!yes) return;
  toast('Downloading the update…');
  try {
    await update.downloadAndInstall();
    if (offer.relaunch) await relaunch();
  } catch (e) {
    toast(`The update didn't install: ${e && e.message ? e.message : e}`);
  }
}

function readCache() {
  try {
    const cache = JSON.parse(store.get('qv:cache') || 'null');
    if (cache && typeof cache === 'object') {
      if (Array.isArray(cache.carts)) state.carts = cache.carts;
      if (Array.isArray(cache.rooms)) state.rooms = cache.rooms;
    }
  } catch {
    // A corrupt cache is ignored: the shelf starts from the catalogue.
  }
}

/** Follows "quorvane://" links the app was opened with, and later ones. */
export function openLink(url) {
  const fragment = linkToFragment(url);
  if (fragment) location.hash = fragment;
}

function onClick(e) {
  const el = e.target.closest('[data-act]');
  if (!el || !view.contains(el)) return;
  const act = el.dataset.act;
  const arg = el.dataset.arg || '';
  const handler = actions.get(act);
  if (handler) {
    e.preventDefault();
    handler(arg, el);
  }
}

actions.set('open', (arg) => {
  const i = arg.indexOf(':');
  openSlot(arg.slice(0, i), arg.slice(i + 1));
});
actions.set('nudge-off', () => {
  store.set('qv:nudge-link-off', '1');
  render();
});

async function start() {
  // Before anything reads what the last service left: a new one starts from this device's data.
  if (IS_HOST) {
    try {
      adoptService(localStorage, API_BASE);
    } catch (e) {
      console.warn('service', e);
    }
  }
  Object.assign(shell, { render, refresh, loadCloud, loadMe });
  document.addEventListener('click', onClick);
  wireSlot();
  wireBridge();
  window.addEventListener('hashchange', route);
  window.addEventListener('popstate', route);
  document.addEventListener('keydown', onKey);
  document.addEventListener('visibilitychange', onVisibility);

  configureSync(() => state.online && !!state.me && state.me.role !== 'agent');
  const firstRun = firstRunDecision();
  readCache();
  await loadBuiltins();
  await render();
  nudgePaint();

  const isNew = await firstRun;
  let brokenKey = false;
  try {
    await getIdentity();
  } catch (e) {
    console.warn('identity', e);
    state.online = false;
    brokenKey = e?.code === 'broken_key';
  }
  restoreScheduled();
  await loadKept();
  await refresh();
  // The view has been live since the first render: a sheet opened by then is the person's own,
  // and so is a slot opened by then on this fragment, which is not loaded a second time.
  const r = parseRoute(location.hash);
  if (!(r.type === 'play' && state.slot?.kind === r.kind && state.slot.id === r.id)) await follow();
  if (isNew) welcome();
  // After the route: the key can't sign until the device starts over.
  else if (brokenKey) flows.get('broken-key')?.();
  hostDeepLinks(openLink);

  if (hasUpdater()) {
    setTimeout(() => {
      checkForUpdate();
      setInterval(checkForUpdate, UPDATE_EVERY_MS);
    }, UPDATE_FIRST_MS);
  }
  setInterval(() => {
    if (!state.slot && document.visibilityState === 'visible') refresh();
  }, REFRESH_MS);
  window.addEventListener('focus', () => {
    if (!state.slot) refresh();
  });
}

start();
