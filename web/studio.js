// The Studio: a chat beside the running cartridge. Each message asks an AI for a change; the
// answer is a draft that is tried in the slot and then kept or undone. The panel is built once
// and then updated in parts, so typing in the prompt box is never interrupted.
import { API_BASE } from './config.js';
import { state } from './state.js';
import { toast, sheet } from './ui.js';
import { esc } from './util.js';
import { api } from './api.js';
import { haptic } from './native.js';
import { slotHooks, openSlot, ensureCloud } from './slot.js';
import { shell, actions, onRefresh } from './hooks.js';
import { brainChoice, canSend, editBody, isBusy, isRunning, lastEdit, mergeEdit, withPending } from './studio-thread.js';
import { FRAME, ICONS, footText, historyRows, placeholderFor, threadHtml } from './studio-view.js';

/** @typedef {import('./studio-thread.js').Edit} Edit */

const POLL_MS = 1000;
const RETRY_MS = 3000;
const NEAR_END_PX = 40;
const PROMPT_MAX_PX = 200;
const NARROW = '(max-width: 720px)';
const COARSE = '(pointer: coarse)';

/** @type {{open: boolean, brain: 'ai'|'agent', thread: Edit[], ai?: any, timer: any, loaded: boolean}} */
export const studio = { open: false, brain: 'ai', thread: [], ai: undefined, timer: 0, loaded: false };

/** @type {{panel: HTMLElement, thread: HTMLElement, sub: HTMLElement, composer: HTMLElement,
 *   box: HTMLTextAreaElement, brain: HTMLButtonElement, send: HTMLButtonElement, foot: HTMLElement}|null} */
let ui = null;
/** Bumped whenever a poll is cancelled, so a reply already on its way is dropped. */
let pollSeq = 0;

const byId = (id) => /** @type {HTMLElement} */ (document.getElementById(id));
const matches = (query) => typeof matchMedia === 'function' && matchMedia(query).matches;
const isNarrow = () => matches(NARROW);
const isCoarse = () => matches(COARSE);
const previewing = () => byId('slot').classList.contains('previewing');
const cartPath = (id, rest = '') => `/v1/cartridges/${encodeURIComponent(id)}${rest}`;
/** Whether the open Studio still looks at cartridge `cloudId`. */
const onCart = (cloudId) => studio.open && state.slot?.cloudId === cloudId;

function build() {
  if (ui) return ui;
  const panel = byId('studio');
  panel.innerHTML = FRAME;
  const q = (sel) => /** @type {any} */ (panel.querySelector(sel));
  ui = {
    panel,
    thread: q('.st-thread'),
    sub: q('.st-sub'),
    composer: q('.st-composer'),
    box: q('textarea'),
    brain: q('.st-brain'),
    send: q('.st-send'),
    foot: q('.st-foot'),
  };
  ui.box.addEventListener('input', () => {
    fitBox();
    fillSend();
  });
  ui.box.addEventListener('keydown', onPromptKey);
  return ui;
}

/** The prompt box grows with its text up to 200 px. */
function fitBox() {
  const box = ui.box;
  box.style.height = 'auto';
  // A hidden box measures nothing: it keeps its one-line height until it shows.
  if (!box.getClientRects().length) return;
  const h = Math.min(box.scrollHeight, PROMPT_MAX_PX);
  box.style.height = `${h}px`;
  box.style.overflowY = box.scrollHeight > PROMPT_MAX_PX ? 'auto' : 'hidden';
}

/** The right-hand button: stop while busy, otherwise send (only with something to send). */
function fillSend() {
  const btn = ui.send;
  const busy = isBusy(studio.thread);
  const act = busy ? 'stop' : 'send';
  if (btn.dataset.st !== act) {
    btn.dataset.st = act;
    btn.title = busy ? 'Stop' : 'Send';
    btn.setAttribute('aria-label', btn.title);
    btn.innerHTML = busy ? ICONS.stop : ICONS.send;
  }
  btn.disabled = !busy && !canSend(ui.box.value, studio.thread);
}

/** @param {KeyboardEvent} e */
function onPromptKey(e) {
  // On touch screens Enter makes a new line; a composition's Enter confirms the composition.
  if (e.key !== 'Enter' || e.shiftKey || e.isComposing || e.keyCode === 229 || isCoarse()) return;
  e.preventDefault();
  submitPrompt();
}

function submitPrompt() {
  const text = ui.box.value.trim();
  if (!canSend(text, studio.thread)) return;
  ui.box.value = '';
  fitBox();
  sendEdit(text);
}

/**
 * Draws the parts that change: subtitle, thread, composer, floating bar.
 * @param {boolean} [toEnd] scroll the thread to its end
 */
export function renderStudio(toEnd = false) {
  const slot = state.slot;
  if (!studio.open || !slot) return;
  build();
  const choice = brainChoice({ me: state.me, ai: studio.ai, brain: studio.brain });
  studio.brain = choice.brain;
  const thread = studio.thread;
  const narrow = isNarrow();

  ui.sub.textContent = slot.name + (slot.version ? ` · trying draft ${slot.version}` : '');

  const t = ui.thread;
  const nearEnd = t.scrollHeight - t.scrollTop - t.clientHeight <= NEAR_END_PX;
  const anyOpen = !!t.querySelector('details[open]');
  t.innerHTML = studio.loaded
    ? threadHtml(thread, {
        name: slot.name,
        setup: choice.setup,
        aiAvailable: choice.aiAvailable,
        slotVersion: slot.version,
        narrow,
        coarse: isCoarse(),
        apiBase: API_BASE,
      })
    : '';
  if (anyOpen) for (const d of t.querySelectorAll('details')) d.open = true;
  if (choice.setup && !thread.length) t.scrollTop = 0;
  else if (toEnd || nearEnd) t.scrollTop = t.scrollHeight;

  if (ui.composer.hidden !== choice.setup) {
    ui.composer.hidden = choice.setup;
    fitBox();
  }
  ui.box.placeholder = placeholderFor(thread);
  ui.brain.hidden = !choice.switchable;
  ui.brain.textContent = `${choice.brain === 'agent' ? 'My computer' : 'Quorvane AI'} ▾`;
  fillSend();
  ui.foot.textContent = footText(choice.aiAvailable, choice.brain);
  renderFloat();
}

/** The narrow window's bar over the app: back to the chat, and Keep/Undo for the draft on show. */
export function renderFloat() {
  const slotEl = byId('slot');
  let bar = slotEl.querySelector('.st-float');
  if (!studio.open) {
    bar?.remove();
    return;
  }
  if (!bar) {
    bar = document.createElement('div');
    bar.className = 'st-float';
    (slotEl.querySelector('.slotbody') || slotEl).append(bar);
  }
  const last = lastEdit(studio.thread);
  const n = last?.status === 'draft_ready' && last.draft_version === state.slot?.version ? last.draft_version : 0;
  bar.innerHTML =
    `<button type="button" data-st="chat">✦ Chat</button>` +
    (n
      ? `<button type="button" data-st="discard" data-version="${esc(n)}">Undo</button>` +
        `<button type="button" class="solid" data-st="keep" data-version="${esc(n)}">Keep</button>`
      : '');
}

/** "chat" or "preview": on a narrow window, which of the two is shown. */
export function setStudioView(view) {
  byId('slot').classList.toggle('previewing', view === 'preview');
  renderFloat();
}

function cancelPoll() {
  clearTimeout(studio.timer);
  studio.timer = 0;
  pollSeq++;
}

export async function openStudio() {
  let slot = state.slot;
  if (!slot) return;
  if (slot.kind === 'builtin') {
    const yes = await sheet(
      `<h3>Make ${esc(slot.name)} yours?</h3><p class="muted">You get your own copy to change however you like.</p>`,
      [
        { label: 'Not now', value: false },
        { label: 'Make it mine', value: true, solid: true },
      ],
    );
    if (yes !== true) return;
    let id;
    try {
      id = await ensureCloud(slot);
      await shell.loadCloud();
      await openSlot('cloud', id, { keepStudio: true });
    } catch (e) {
      toast(e.message || String(e));
      return;
    }
    // openSlot says itself why it couldn't open the copy.
    if (state.slot?.cloudId !== id) return;
    slot = state.slot;
  }
  cancelPoll();
  Object.assign(studio, { open: true, thread: [], loaded: false });
  build();
  ui.thread.innerHTML = '';
  ui.box.value = '';
  fitBox();
  ui.panel.hidden = false;
  setStudioView('chat');
  renderStudio(true);
  const loading = loadStudio();
  if (!isNarrow()) ui.box.focus();
  await loading;
}

export function closeStudio() {
  studio.open = false;
  cancelPoll();
  if (typeof document === 'undefined') return;
  byId('studio').hidden = true;
  setStudioView('chat');
  renderFloat();
}

/** Loads the thread of the slot's cartridge; picks up a running edit or a ready draft. */
export async function loadStudio() {
  const cloudId = state.slot?.cloudId;
  if (!cloudId) return;
  let thread = [];
  let ai = studio.ai;
  try {
    const r = await api('GET', cartPath(cloudId, '/edits'));
    thread = Array.isArray(r.edits) ? r.edits : [];
    ai = r.ai;
  } catch (e) {
    console.warn('studio thread', e);
  }
  if (!onCart(cloudId)) return;
  Object.assign(studio, { thread, ai, loaded: true });
  renderStudio(true);
  const last = lastEdit(thread);
  if (last && isRunning(last.status)) pollEdit(cloudId, last.id);
  else if (last?.status === 'draft_ready' && last.draft_version !== state.slot.version && !isNarrow()) tryDraft(last);
}

/** Sends a prompt as a new edit of the slot's cartridge and follows it. */
export async function sendEdit(prompt) {
  const cloudId = state.slot?.cloudId;
  if (!cloudId) return;
  const choice = brainChoice({ me: state.me, ai: studio.ai, brain: studio.brain });
  const body = editBody(prompt, choice.brain, studio.thread);
  const { thread, record } = withPending(studio.thread, prompt);
  studio.thread = thread;
  renderStudio(true);
  let answer;
  try {
    answer = await api('POST', cartPath(cloudId, '/edits'), body);
  } catch (e) {
    Object.assign(record, { status: 'note', note: e.message || String(e) });
    renderStudio(true);
    return;
  }
  Object.assign(record, { id: answer.id, status: answer.status });
  if (!onCart(cloudId)) return;
  // A thread reloaded meanwhile may not hold the record any more.
  if (!studio.thread.includes(record)) studio.thread = mergeEdit(studio.thread, record).thread;
  renderStudio(true);
  pollEdit(cloudId, answer.id);
}

/** Follows one edit: every second while it runs, every 3 s after a failed fetch. */
export async function pollEdit(cloudId, editId) {
  cancelPoll();
  if (!onCart(cloudId)) return;
  const seq = pollSeq;
  const again = (ms) => {
    if (seq === pollSeq && onCart(cloudId)) studio.timer = setTimeout(() => pollEdit(cloudId, editId), ms);
  };
  let edit;
  try {
    edit = await api('GET', cartPath(cloudId, `/edits/${encodeURIComponent(editId)}`));
  } catch (e) {
    console.warn('studio poll', e);
    again(RETRY_MS);
    return;
  }
  if (seq !== pollSeq || !onCart(cloudId)) return;
  const merged = mergeEdit(studio.thread, edit);
  studio.thread = merged.thread;
  if (merged.justReady) {
    haptic('light');
    tryDraft(edit, { auto: true });
  }
  renderStudio(true);
  if (isRunning(edit.status)) again(POLL_MS);
}

/**
 * Shows an edit's draft in the slot. An automatic try leaves a narrow window on the chat.
 * @param {Edit|null} edit
 * @param {{auto?: boolean}} [opts]
 */
export async function tryDraft(edit, { auto = false } = {}) {
  const slot = state.slot;
  const n = edit?.draft_version;
  if (!slot?.cloudId || !n) return;
  if (slot.version !== n) await openSlot(slot.kind, slot.id, { version: n, keepStudio: true });
  if (isNarrow() && !auto) setStudioView('preview');
  renderStudio();
}

async function stopLast() {
  const last = lastEdit(studio.thread);
  const cloudId = state.slot?.cloudId;
  if (!last || last.id === 'pending' || !cloudId) return;
  try {
    await api('POST', cartPath(cloudId, `/edits/${encodeURIComponent(last.id)}/stop`));
  } catch (e) {
    toast(e.message);
    return;
  }
  cancelPoll();
  // A poll may have replaced the record meanwhile: mark the one the thread holds now.
  studio.thread = studio.thread.map((e) => (e.id === last.id ? { ...e, status: 'stopped' } : e));
  renderStudio();
}

/** Keep or Undo of a draft; either way the slot goes back to the version everyone has. */
async function settleDraft(action, version) {
  const slot = state.slot;
  if (!slot?.cloudId || !version) return;
  try {
    await api('POST', cartPath(slot.cloudId, `/versions/${version}/${action}`));
  } catch (e) {
    toast(e.message);
    return;
  }
  if (action === 'keep') {
    slotHooks.draftKept?.(slot.cartKey, version);
    toast('Kept. Everyone with this cartridge gets it now.');
    await shell.loadCloud();
  }
  await openSlot(slot.kind, slot.id, { keepStudio: true });
  setStudioView('chat');
  await loadStudio();
  if (action !== 'keep') await slotHooks.draftDropped?.(slot, version);
}

/** The published versions of the slot's cartridge; picking one goes back to it. */
export async function historySheet() {
  const slot = state.slot;
  if (!slot?.cloudId) return;
  let history;
  try {
    history = await api('GET', cartPath(slot.cloudId, '/history'));
  } catch (e) {
    toast(e.message);
    return;
  }
  let chosen = 0;
  await sheet(
    `<h3>Versions of ${esc(slot.name)}</h3><ul class="list">${historyRows(history)}</ul>` +
      `<p class="small muted">Pick one to go back to it. Nothing is lost: newer versions stay in this list.</p>`,
    [{ label: 'Close', value: null }],
    (el) => {
      el.querySelector('.sheet-body').addEventListener('click', (e) => {
        const row = /** @type {HTMLButtonElement|null} */ (/** @type {Element} */ (e.target).closest('[data-version]'));
        if (!row || row.disabled) return;
        chosen = Number(row.dataset.version);
        /** @type {HTMLButtonElement} */ (el.querySelector('.sheet-buttons button')).click();
      });
    },
  );
  if (!chosen) return;
  const yes = await sheet(
    `<h3>Go back to version ${chosen}?</h3><p class="muted">It becomes the version everyone gets again. Nothing is ` +
      `lost: the newer ones stay in the list.</p>`,
    [
      { label: 'Cancel', value: false },
      { label: 'Go back', value: true, solid: true },
    ],
  );
  if (yes !== true) return;
  try {
    await api('POST', cartPath(slot.cloudId, '/restore'), { version: chosen });
  } catch (e) {
    toast(e.message);
    return;
  }
  await shell.loadCloud();
  await openSlot(slot.kind, slot.id, { keepStudio: true });
  await loadStudio();
  toast(`Back to version ${chosen}.`);
}

/** The strip's Edit button: open, close, or on a phone showing the app, back to the chat. */
function editPressed() {
  if (!studio.open) {
    openStudio();
  } else if (isNarrow() && previewing()) {
    setStudioView('chat');
    renderStudio(true);
  } else {
    closeStudio();
  }
}

/** @param {string} act @param {HTMLElement} el */
function runAction(act, el) {
  switch (act) {
    case 'close':
      return closeStudio();
    case 'preview':
      return setStudioView('preview');
    case 'chat':
      setStudioView('chat');
      return renderStudio(true);
    case 'history':
      return historySheet();
    case 'idea':
    case 'retry':
      if (!isBusy(studio.thread)) sendEdit(el.dataset.prompt || '');
      return;
    case 'brain':
      studio.brain = studio.brain === 'agent' ? 'ai' : 'agent';
      return renderStudio();
    case 'try':
      return tryDraft(lastEdit(studio.thread));
    case 'stop':
      return stopLast();
    case 'keep':
    case 'discard':
      return settleDraft(act, Number(el.dataset.version));
    case 'send':
      return submitPrompt();
  }
}

/** The Studio's own delegated handler: its actions in the panel and the floating bar. */
function onClick(e) {
  const target = /** @type {Element} */ (e.target);
  if (!(target instanceof Element) || !ui) return;
  const el = /** @type {HTMLElement|null} */ (target.closest('[data-st]'));
  if (el && (ui.panel.contains(el) || el.closest('.st-float'))) {
    e.preventDefault();
    runAction(el.dataset.st, el);
    return;
  }
  // The setup guide's Copy and link-code buttons are the shell's own actions; the shell's
  // handler only looks inside the view area, so they are passed on from here, once.
  const shared = /** @type {HTMLElement|null} */ (target.closest('[data-act]'));
  const fn = shared && ui.panel.contains(shared) ? actions.get(shared.dataset.act) : null;
  if (fn) {
    e.preventDefault();
    e.stopImmediatePropagation();
    fn(shared.dataset.arg || '', shared);
  }
}

slotHooks.editPressed = editPressed;
slotHooks.closeStudio = closeStudio;
// A refresh can bring a newly linked agent or a changed profile: the panel follows it.
onRefresh(() => renderStudio());

if (typeof document !== 'undefined') {
  document.addEventListener('click', onClick);
  matchMedia(NARROW).addEventListener('change', (e) => {
    if (!studio.open) return;
    if (!e.matches) setStudioView('chat');
    renderStudio();
  });
}
