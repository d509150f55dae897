// The toast and the one modal sheet.
import { esc } from './util.js';

const TOAST_MS = 2600;
const ACTION_TOAST_MS = 6000;
let toastTimer = 0;

/**
 * Shows one line for 2600 ms; a newer toast replaces it and restarts the time. With `action`
 * (a button's label and what it does) it stays longer, so there is time to press it.
 * @param {string} message
 * @param {{label: string, run: () => any}|null|false} [action]
 */
export function toast(message, action = null) {
  const el = document.getElementById('toast');
  el.textContent = message;
  if (action) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'toast-act';
    b.textContent = action.label;
    b.addEventListener('click', () => {
      el.classList.remove('show');
      action.run();
    }, { once: true });
    el.append(' ', b);
  }
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), action ? ACTION_TOAST_MS : TOAST_MS);
}

/**
 * @typedef {{label: string, value: any, solid?: boolean}} SheetButton
 */

/** @type {null | ((value: any) => void)} */
let answerSheet = null;

/** What had focus before the first of a run of sheets opened; it gets focus back after the last. */
let returnFocus = null;

/** What a sheet made inert, and only that: parts already inert stay so when it closes. */
let held = [];

/** Everything but the sheet and the toast turns inert while a sheet is up, so Tab stays in it. */
function holdPage(on) {
  if (!on) {
    // What the open slot covers stays inert.
    for (const node of held) node.inert = node.classList.contains('under-slot');
    held = [];
    return;
  }
  for (const node of /** @type {HTMLCollectionOf<HTMLElement>} */ (document.body.children)) {
    if (node.id === 'sheet' || node.id === 'toast' || node.tagName === 'SCRIPT' || node.inert) continue;
    node.inert = true;
    held.push(node);
  }
}

export function sheetOpen() {
  return answerSheet !== null;
}

/** Presses the open sheet's first (dismissive) button. */
export function closeSheet() {
  if (!answerSheet) return;
  /** @type {HTMLButtonElement|null} */
  const first = document.querySelector('#sheet .sheet-buttons button');
  if (first) first.click();
}

/** Dismisses the open sheet as Escape would: it answers null. */
export function dismissSheet() {
  if (answerSheet) answerSheet(null);
}

/**
 * Shows a modal sheet and yields the answer: a button's value (or, for a function value, what it
 * returns given the sheet element), or null on Escape or a click outside.
 * @param {string} body HTML whose data the caller has escaped
 * @param {SheetButton[]} [buttons]
 * @param {(el: HTMLElement) => void} [mount]
 */
export function sheet(body, buttons, mount) {
  // A sheet is never answered by being replaced: a new one waits for the one on screen.
  if (!answerSheet) return showSheet(body, buttons, mount);
  return sheetIdle().then(() => sheet(body, buttons, mount));
}

/** @type {Set<() => void>} */
const idleWaiters = new Set();

/** Resolves once no sheet is on screen (at once when none is). */
export function sheetIdle() {
  if (!answerSheet) return Promise.resolve();
  return new Promise((resolve) => idleWaiters.add(resolve));
}

/** @param {string} body @param {SheetButton[]} [buttons] @param {(el: HTMLElement) => void} [mount] */
function showSheet(body, buttons, mount) {
  const list = buttons && buttons.length ? buttons : [{ label: 'Close', value: null }];
  const el = document.getElementById('sheet');
  if (!returnFocus) returnFocus = document.activeElement;
  return new Promise((resolve) => {
    const row = list
      .map(
        (b, i) =>
          `<button type="button" class="btn${b.solid ? ' solid' : ''}" data-sheet-btn="${i}">${esc(b.label)}</button>`,
      )
      .join('');
    el.innerHTML = `<div class="sheet-body">${body}<div class="sheet-buttons">${row}</div></div>`;
    el.hidden = false;
    document.documentElement.classList.add('has-sheet');
    holdPage(true);

    const finish = (value) => {
      if (answerSheet !== finish) return;
      answerSheet = null;
      window.removeEventListener('keydown', onKey, true);
      el.removeEventListener('click', onClick);
      el.hidden = true;
      el.innerHTML = '';
      document.documentElement.classList.remove('has-sheet');
      holdPage(false);
      // Later, not now: the Enter that closed the sheet would also press the opener. A sheet
      // that follows at once keeps the opener for itself.
      setTimeout(() => {
        if (answerSheet) return;
        const back = returnFocus;
        returnFocus = null;
        if (back instanceof HTMLElement && back.isConnected && back !== document.body) back.focus({ preventScroll: true });
      });
      resolve(value);
      // The flow that asked goes first: it may follow this sheet with its own next one.
      setTimeout(() => {
        if (answerSheet) return;
        const waiting = [...idleWaiters];
        idleWaiters.clear();
        for (const wake of waiting) wake();
      });
    };
    const onKey = (e) => {
      if (e.key !== 'Escape') return;
      // The sheet takes this Escape alone: it must not also eject the slot.
      e.preventDefault();
      e.stopImmediatePropagation();
      finish(null);
    };
    const onClick = (e) => {
      if (e.target === el) return finish(null);
      const btn = e.target.closest('[data-sheet-btn]');
      if (!btn || !el.contains(btn)) return;
      const b = list[Number(btn.dataset.sheetBtn)];
      finish(typeof b.value === 'function' ? b.value(el) : b.value);
    };
    answerSheet = finish;
    window.addEventListener('keydown', onKey, true);
    el.addEventListener('click', onClick);
    if (mount) mount(el);
    const solid = el.querySelector('.sheet-buttons .solid') || el.querySelector('.sheet-buttons button');
    // The sheet reads from its top, even when its buttons are below the fold.
    if (solid) solid.focus({ preventScroll: true });
  });
}

/**
 * What the person has typed into the view's field `name` and not yet saved, or null; a redraw
 * (the 15 s refresh) would otherwise wipe it. A focused field gets its focus back after the draw.
 */
export function keepTyped(name) {
  if (typeof document === 'undefined') return null;
  const sel = `#view input[name="${name}"]`;
  const input = /** @type {HTMLInputElement|null} */ (document.querySelector(sel));
  if (!input || input.value === (input.dataset.saved ?? '')) return null;
  if (document.activeElement === input) {
    const { selectionStart, selectionEnd } = input;
    // After render has put the new view in place.
    setTimeout(() => {
      const again = /** @type {HTMLInputElement|null} */ (document.querySelector(sel));
      if (!again || document.activeElement !== document.body) return;
      again.focus();
      again.setSelectionRange(selectionStart, selectionEnd);
    });
  }
  return input.value;
}
