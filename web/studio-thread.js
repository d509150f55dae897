// The Studio's thread: the edits of one cartridge, who makes the next change, and what may be sent.

const MIN_PROMPT = 3;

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

const RUNNING = new Set(['queued', 'working', 'waiting_for_agent']);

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
