// The shell page: start-up, routing, keys and the tab views.
import { API_BASE, PLATFORM } from './config.js';
import { state, store } from './state.js';
import { toast, sheet, sheetOpen, closeSheet, dismissSheet } from './ui.js';
import { esc, fmtDate, fmtBytes, glyph } from './util.js';
import { shelfItems, viewShelf } from './shelf.js';
import { parseRoute, tabOf, linkToFragment, isFlowFragment } from './routes.js';
import { openSlot, ejectSlot, wireSlot } from './slot.js';
import { wireBridge, post, syncOpenSlot } from './bridge.js';
import { hostDeepLinks } from './native.js';

export { toast, sheet, sheetOpen, closeSheet, esc, fmtDate, fmtBytes, glyph };

const view = /** @type {HTMLElement} */ (document.getElementById('view'));

/** The shelf's items, with this page's storage and API base. */
export function currentShelfItems() {
  return shelfItems(state, { storage: store.raw(), apiBase: API_BASE });
}

/** The tab views other than the shelf, registered by the modules that draw them. */
const tabViews = new Map();

/**
 * @param {string} tab
 * @param {() => string | Promise<string>} draw
 */
export function registerView(tab, draw) {
  tabViews.set(tab, draw);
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
    html = viewShelf(state, { storage: store.raw(), apiBase: API_BASE, platform: PLATFORM });
  }
  if (seq !== renderSeq) return;
  view.innerHTML = html;
}

/** Flows that later parts of the shell own (linking, adding, joining). */
const flows = new Map();

/** @param {'link'|'add'|'join'} type @param {(arg: string) => Promise<void>|void} fn */
export function registerFlow(type, fn) {
  flows.set(type, fn);
}

/** Acts on the current fragment. */
export async function route() {
  dismissSheet();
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

function onKey(e) {
  if (sheetOpen()) return;
  const mod = e.ctrlKey || e.metaKey;
  if (state.slot && (e.key === 'Escape' || (mod && (e.key === 'e' || e.key === 'E')))) {
    e.preventDefault();
    ejectSlot();
    return;
  }
  if (mod && /^[1-9]$/.test(e.key)) {
    const item = currentShelfItems()[Number(e.key) - 1];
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

/** The delegated click handler's actions, found through `data-act`. */
const actions = new Map([
  [
    'open',
    (arg) => {
      const i = arg.indexOf(':');
      openSlot(arg.slice(0, i), arg.slice(i + 1));
    },
  ],
  [
    'nudge-off',
    () => {
      store.set('qv:nudge-link-off', '1');
      render();
    },
  ],
]);

/** @param {string} act @param {(arg: string, el: HTMLElement) => void} fn */
export function registerAction(act, fn) {
  actions.set(act, fn);
}

async function start() {
  document.addEventListener('click', onClick);
  wireSlot({ render });
  wireBridge();
  window.addEventListener('hashchange', route);
  window.addEventListener('popstate', route);
  document.addEventListener('keydown', onKey);
  document.addEventListener('visibilitychange', onVisibility);

  readCache();
  await loadBuiltins();
  await render();
  nudgePaint();
  await route();
  hostDeepLinks(openLink);
}

start();
