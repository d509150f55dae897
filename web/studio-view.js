// The Studio panel's pieces as HTML text: messages, draft cards, the empty state, the setup guide.
import { esc, fmtDate } from './util.js';
import { agentCommand } from './agent.js';
import { isBusy, isRunning, lastEdit } from './studio-thread.js';

/** @typedef {import('./studio-thread.js').Edit} Edit */

export const IDEAS = [
  { title: 'Add a dark theme', about: 'Easier on the eyes at night' },
  { title: 'Make the buttons bigger', about: 'Easier to tap on a phone' },
  { title: 'Add a weekly chart', about: 'See how the week went' },
  { title: 'Remind me every evening', about: 'A notification at 20:00' },
];

/** The shimmering line of a running edit. @param {Edit} edit */
export function workingLabel(edit) {
  if (edit.status === 'waiting_for_agent' && !edit.log?.length) return 'Waiting for your computer…';
  if (edit.status === 'queued') return 'Starting…';
  return 'Working on it…';
}

export function stepCount(n) {
  return `${n} ${n === 1 ? 'step' : 'steps'}`;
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

/** The panel's frame, built once; its parts are filled in place. */
export const FRAME =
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
