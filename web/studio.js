// The Studio: a chat beside the running cartridge. Each message asks an AI for a change; the
// answer is a draft that is tried in the slot and then kept or undone. The panel is built once
// and then updated in parts, so typing in the prompt box is never interrupted.
import { API_BASE } from './config.js';
import { state } from './state.js';
import { toast, sheet } from './ui.js';
import { esc, fmtDate } from './util.js';
import { api } from './api.js';
import { haptic } from './native.js';
import { slotHooks, openSlot, ensureCloud } from './slot.js';
import { shell, actions, onRefresh } from './hooks.js';

const POLL_MS = 1000;
const RETRY_MS = 3000;
const NEAR_END_PX = 40;
const PROMPT_MAX_PX = 200;
const MIN_PROMPT = 3;
const NARROW = '(max-width: 720px)';
const COARSE = '(pointer: coarse)';
/** Where the agent server's source sits in a development checkout. */
const DEV_AGENT = 'agent/server.js';

/**
 * An edit record as the service sends it, plus the shell's own "pending" id and "note" status.
 * @typedef {Object} Edit
 * @property {string} id
 * @property {string} prompt
 * @property {string} status
 * @property {string[]} [log]
 * @property {string|null} [summary]
 * @property {string|null} [error]
 * @property {number|null} [draft_version]
 * @property {string} [note]
 */

/** @type {{open: boolean, brain: 'ai'|'agent', thread: Edit[], ai?: any, timer: any, loaded: boolean}} */
export const studio = { open: false, brain: 'ai', thread: [], ai: undefined, timer: 0, loaded: false };

export const IDEAS = [
  { title: 'Add a dark theme', about: 'Easier on the eyes at night' },
  { title: 'Make the buttons bigger', about: 'Easier to tap on a phone' },
  { title: 'Add a weekly chart', about: 'See how the week went' },
  { title: 'Remind me every evening', about: 'A notification at 20:00' },
];

const RUNNING = new Set(['queued', 'working', 'waiting_for_agent']);

// ---- the thread model (no page needed) ----

export function isRunning(status) {
  return RUNNING.has(status);
}

/** @param {Edit[]} thread */
export function lastEdit(thread) {
  return thread.length ? thread[thread.length - 1] : null;
}

/** Busy while the newest edit still runs: one running edit at a time. */
export function isBusy(thread) {
  const last = lastEdit(thread);
  return !!last && isRunning(last.status);
}

/** The shimmering line of a running edit. @param {Edit} edit */
export function workingLabel(edit) {
  if (edit.status === 'waiting_for_agent' && !edit.log?.length) return 'Waiting for your computer…';
  if (edit.status === 'queued') return 'Starting…';
  return 'Working on it…';
}

export function stepCount(n) {
  return `${n} ${n === 1 ? 'step' : 'steps'}`;
}

/**
 * Who can make the next change, and what the panel offers for it.
 * @param {{me: any, ai?: any, brain: 'ai'|'agent'}} input `ai` from the edit list, else the profile's
 */
export function brainChoice({ me, ai, brain }) {
  const agentLinked = !!me?.devices?.some((d) => d.role === 'agent');
  const aiAvailable = (ai ?? me?.ai)?.available !== false;
  let chosen = brain;
  if (!aiAvailable) chosen = 'agent';
  else if (!agentLinked && chosen === 'agent') chosen = 'ai';
  return {
    agentLinked,
    aiAvailable,
    brain: chosen,
    setup: !aiAvailable && !agentLinked,
    switchable: agentLinked && aiAvailable,
  };
}

/** @param {Edit[]} thread */
export function placeholderFor(thread) {
  if (lastEdit(thread)?.status === 'draft_ready') return 'Ask for another change to this draft…';
  if (isBusy(thread)) return 'Working on it…';
  return 'Ask for a change…';
}

export function footText(aiAvailable, brain) {
  const tail = 'Changes stay a draft until you keep them.';
  if (!aiAvailable) return `Your own AI on your computer makes the change · ${tail}`;
  if (brain === 'agent') return `Your own AI on your computer makes this change. · ${tail}`;
  return tail;
}

/** Whether the prompt box's text may go out now. @param {string} text @param {Edit[]} thread */
export function canSend(text, thread) {
  return text.trim().length >= MIN_PROMPT && !isBusy(thread);
}

/** The body of a new edit: a message sent while a draft is ready builds on that draft. */
export function editBody(prompt, brain, thread) {
  const body = { prompt, brain };
  const last = lastEdit(thread);
  if (last?.status === 'draft_ready' && last.draft_version) body.on_draft = last.draft_version;
  return body;
}

/**
 * The thread with a just-sent edit appended; notes from earlier failed sends go.
 * @param {Edit[]} thread
 * @returns {{thread: Edit[], record: Edit}}
 */
export function withPending(thread, prompt) {
  const record = { id: 'pending', prompt, status: 'queued', log: [] };
  return { thread: [...thread.filter((e) => e.status !== 'note'), record], record };
}

/**
 * Puts a polled edit in its place (or at the end), and reports whether its draft just arrived;
 * a newly arrived draft supersedes every other ready one.
 * @param {Edit[]} thread
 * @param {Edit} edit
 * @returns {{thread: Edit[], previous: string|null, justReady: boolean}}
 */
export function mergeEdit(thread, edit) {
  const i = thread.findIndex((e) => e.id === edit.id);
  const previous = i >= 0 ? thread[i].status : null;
  let next = i >= 0 ? thread.map((e, j) => (j === i ? edit : e)) : [...thread, edit];
  const justReady = edit.status === 'draft_ready' && previous !== 'draft_ready';
  if (justReady) {
    next = next.map((e) => (e !== edit && e.status === 'draft_ready' ? { ...e, status: 'replaced' } : e));
  }
  return { thread: next, previous, justReady };
}

/** The command that adds the person's agent to `tool`; a local service gets the local agent. */
export function agentCommand(tool, apiBase) {
  if (apiBase.includes('localhost')) return `${tool} mcp add quorvane -- node ${DEV_AGENT} --api ${apiBase}`;
  return `${tool} mcp add quorvane -- npx -y quorvane-mcp`;
}

// ---- the panel's pieces as HTML ----

const svg = (body, extra = '') =>
  `<svg class="st-ic" viewBox="0 0 20 20" fill="none" stroke="currentColor" stroke-width="1.7" ` +
  `stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"${extra}>${body}</svg>`;

export const ICONS = {
  close: svg('<path d="M5 5l10 10M15 5L5 15"/>'),
  history: svg('<path d="M3.6 10.5a6.5 6.5 0 1 0 1.8-5.1"/><path d="M3.2 3.2v3.3h3.3"/><path d="M10 6.6V10l2.4 1.6"/>'),
  send: svg('<path d="M10 16V4.5M5.2 9.3L10 4.5l4.8 4.8"/>', ' stroke-width="2"'),
  stop: svg('<rect x="5.5" y="5.5" width="9" height="9" rx="2.2" fill="currentColor" stroke="none"/>'),
  phone: svg('<rect x="5.8" y="2.5" width="8.4" height="15" rx="2.2"/><path d="M9 14.8h2"/>'),
};

const orb = (size = '') => `<span class="st-orb${size ? ` ${size}` : ''}" aria-hidden="true">✦</span>`;

/** @param {string[]} log @param {boolean} live */
function stepsHtml(log, live) {
  const items = log
    .map((s, i) => `<li${live && i === log.length - 1 ? ' class="current" aria-current="step"' : ''}>${esc(s)}</li>`)
    .join('');
  if (live) return log.length ? `<ol class="st-stepl">${items}</ol>` : '';
  if (!log.length) return '';
  return `<details class="st-steps"><summary>${stepCount(log.length)}</summary><ol class="st-stepl">${items}</ol></details>`;
}

/**
 * The card of a ready draft: where it is showing, and the buttons that try, undo or keep it.
 * @param {Edit} edit
 * @param {{slotVersion?: number, narrow: boolean}} ctx
 */
export function draftCard(edit, { slotVersion, narrow }) {
  const n = edit.draft_version;
  const inSlot = slotVersion === n;
  const where = inSlot && !narrow ? 'Showing it now' : 'Only you can see it';
  const tryBtn =
    !inSlot || narrow ? `<button type="button" class="st-btn" data-st="try">${narrow ? 'Try it' : 'Show it'}</button>` : '';
  return (
    `<div class="st-card"><div class="st-card-head"><b>Draft ${esc(n)}</b><span>${where}</span></div>` +
    `<div class="st-card-btns">${tryBtn}` +
    `<button type="button" class="st-btn" data-st="discard" data-version="${esc(n)}">Undo</button>` +
    `<button type="button" class="st-btn solid" data-st="keep" data-version="${esc(n)}">Keep</button></div></div>`
  );
}

/**
 * One edit: the person's words on the right, then the answer by its status.
 * @param {Edit} edit
 * @param {{slotVersion?: number, narrow: boolean}} ctx
 */
export function messageHtml(edit, ctx) {
  const log = Array.isArray(edit.log) ? edit.log : [];
  let body;
  if (edit.status === 'note') {
    body = `<p class="st-error">${esc(edit.note)}</p>`;
  } else if (isRunning(edit.status)) {
    body = `<p class="st-working">${workingLabel(edit)}</p>${stepsHtml(log, true)}`;
  } else if (edit.status === 'failed') {
    body =
      stepsHtml(log, false) +
      `<p class="st-error">${esc(edit.error || "That didn't work.")}</p>` +
      `<p><button type="button" class="st-btn" data-st="retry" data-prompt="${esc(edit.prompt)}">Try again</button></p>`;
  } else if (edit.status === 'stopped') {
    body = `<p class="st-state">Stopped. Nothing changed.</p>`;
  } else {
    body = stepsHtml(log, false) + `<p class="st-summary">${esc(edit.summary || 'Done.')}</p>`;
    if (edit.status === 'draft_ready') body += draftCard(edit, ctx);
    else if (edit.status === 'kept') body += `<p class="st-state">✓ Kept as version ${esc(edit.draft_version)}</p>`;
    else if (edit.status === 'discarded') body += `<p class="st-state">Undone</p>`;
    else if (edit.status === 'replaced') body += `<p class="st-state">Changed again below</p>`;
  }
  return (
    `<div class="st-msg" data-edit="${esc(edit.id)}"><div class="st-you">${esc(edit.prompt)}</div>` +
    `<div class="st-answer">${orb('sm')}<div class="st-body">${body}</div></div></div>`
  );
}

export function emptyHtml(name, aiAvailable) {
  const who = aiAvailable ? "Say it like you'd tell a friend." : 'Your AI on your computer makes the change.';
  const ideas = IDEAS.map(
    (i) =>
      `<button type="button" class="st-idea" data-st="idea" data-prompt="${esc(i.title)}">` +
      `<b>${esc(i.title)}</b><span>${esc(i.about)}</span></button>`,
  ).join('');
  return (
    `<div class="st-empty">${orb('lg')}<h3>What should change in ${esc(name)}?</h3>` +
    `<p>${who} You'll try it before anything changes for anyone else.</p>` +
    `<div class="st-ideas">${ideas}</div></div>`
  );
}

function commandBox(label, cmd) {
  return (
    `<div class="st-cmd"><span class="st-cmd-label">${esc(label)}</span><code>${esc(cmd)}</code>` +
    `<button type="button" class="st-btn" data-act="copy" data-arg="${esc(cmd)}">Copy</button></div>`
  );
}

/** How to let the person's own AI make changes, for when nothing else can. */
export function guideHtml(name, apiBase, coarse) {
  const n = esc(name);
  const step = (title, grey, extra = '') =>
    `<li><b>${title}</b><span class="st-grey">${grey}</span>${extra}</li>`;
  return (
    `<div class="st-guide">${orb('lg')}<h3>Change ${n} with your own AI</h3>` +
    `<p class="st-lead">Quorvane AI is coming soon. Until then, Claude Code or Codex (from ChatGPT) on your ` +
    `computer can change any of your cartridges, on your own plan. You set it up once.</p>` +
    `<ol class="st-setup">` +
    step('Open Claude Code or Codex on your computer.', 'Get them at anthropic.com/claude-code and openai.com/codex.') +
    step(
      'Add Quorvane to it.',
      'Paste one of these in a terminal on that computer:',
      commandBox('Claude Code', agentCommand('claude', apiBase)) + commandBox('Codex', agentCommand('codex', apiBase)),
    ) +
    step(
      'Link it to your Quorvane.',
      'Tap below for a code, then tell your AI: “Link Quorvane with this code”. Approve here when the four words match.',
      `<button type="button" class="st-btn st-link" data-act="link-show">Show a link code</button>`,
    ) +
    step(
      'Ask for the change.',
      `Come back here and type it, or tell your AI: “Change my ${n} cartridge: make the buttons bigger”. ` +
        `You'll try it as a draft before anyone else sees it.`,
    ) +
    `</ol>` +
    (coarse
      ? `<p class="st-phone">On a phone? Do steps 1 to 3 on your computer once. After that, ask for changes right ` +
        `here and your computer makes them.</p>`
      : '') +
    `</div>`
  );
}

/**
 * Everything the thread area shows once loaded.
 * @param {Edit[]} thread
 * @param {{name: string, setup: boolean, aiAvailable: boolean, slotVersion?: number, narrow: boolean,
 *   coarse: boolean, apiBase: string}} ctx
 */
export function threadHtml(thread, ctx) {
  const messages = thread.map((e) => messageHtml(e, ctx)).join('');
  if (ctx.setup) return messages + guideHtml(ctx.name, ctx.apiBase, ctx.coarse);
  return messages || emptyHtml(ctx.name, ctx.aiAvailable);
}

/**
 * The rows of the history sheet: published versions only; the current one can't be chosen.
 * @param {{versions?: any[], current?: number}} history
 */
export function historyRows(history) {
  return (history.versions || [])
    .filter((v) => !v.draft)
    .map((v) => {
      const current = v.version === history.current;
      const meta = `${v.summary || 'Published'} · ${fmtDate(v.created_at)}`;
      return (
        `<li><button type="button" class="row" data-version="${esc(v.version)}"${current ? ' disabled' : ''}>` +
        `<span class="text"><span class="name">Version ${esc(v.version)}${current ? ' · the one everyone has' : ''}` +
        `</span><span class="meta">${esc(meta)}</span></span></button></li>`
      );
    })
    .join('');
}

// ---- the panel in the page ----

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

const FRAME =
  `<div class="st-glow" aria-hidden="true"></div>` +
  `<header class="st-head">${orb()}<div class="st-titles"><div class="st-title">Studio</div>` +
  `<div class="st-sub"></div></div>` +
  `<button type="button" class="st-pill" data-st="preview">${ICONS.phone}App</button>` +
  `<button type="button" class="st-iconbtn" data-st="history" title="Versions" aria-label="Versions">${ICONS.history}</button>` +
  `<button type="button" class="st-iconbtn" data-st="close" title="Close" aria-label="Close the Studio">${ICONS.close}</button>` +
  `</header>` +
  `<div class="st-thread" role="log" aria-live="polite"></div>` +
  `<div class="st-composer"><div class="st-box">` +
  `<textarea rows="1" aria-label="Ask for a change" placeholder="Ask for a change…"></textarea>` +
  `<div class="st-row"><button type="button" class="st-brain" data-st="brain" title="Who makes the change"></button>` +
  `<button type="button" class="st-send"></button></div></div>` +
  `<p class="st-foot"></p></div>`;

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
    toast('Kept. Everyone with this cartridge gets it now.');
    await shell.loadCloud();
  }
  await openSlot(slot.kind, slot.id, { keepStudio: true });
  setStudioView('chat');
  await loadStudio();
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
