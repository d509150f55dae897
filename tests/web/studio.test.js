// The Studio's thread model and the text it shows, without a page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  agentCommand,
  brainChoice,
  canSend,
  editBody,
  footText,
  historyRows,
  isBusy,
  mergeEdit,
  messageHtml,
  placeholderFor,
  stepCount,
  threadHtml,
  withPending,
  workingLabel,
} from '../../web/studio.js';

const wide = { narrow: false };
const edit = (id, status, more = {}) => ({ id, prompt: `ask ${id}`, status, log: [], ...more });

test('running label by status and steps; step counts', () => {
  for (const [status, log, want] of [
    ['waiting_for_agent', [], 'Waiting for your computer…'],
    ['waiting_for_agent', ['Reading the files'], 'Working on it…'],
    ['queued', [], 'Starting…'],
    ['working', [], 'Working on it…'],
  ]) {
    assert.equal(workingLabel({ id: 'e', prompt: '', status, log }), want, `${status} with ${log.length} steps`);
  }
  assert.equal(stepCount(1), '1 step');
  assert.equal(stepCount(0), '0 steps');
  assert.equal(stepCount(3), '3 steps');
});

test('busy only while the newest edit runs; sending needs three characters and no running edit', () => {
  assert.equal(isBusy([]), false);
  assert.equal(isBusy([edit('a', 'working'), edit('b', 'failed')]), false);
  assert.equal(isBusy([edit('a', 'failed'), edit('pending', 'queued')]), true);
  assert.equal(canSend('OK', []), false);
  assert.equal(canSend('  OK  ', []), false);
  assert.equal(canSend('Add', []), true);
  assert.equal(canSend('Add a chart', [edit('a', 'waiting_for_agent')]), false);
  assert.equal(canSend('Add a chart', [edit('a', 'draft_ready', { draft_version: 3 })]), true);
});

test('who makes the change: the service AI, the agent, or the setup guide', () => {
  const agentMe = { devices: [{ key: 'k1', role: 'full' }, { key: 'k2', role: 'agent' }] };
  const plainMe = { devices: [{ key: 'k1', role: 'full' }] };
  const off = { available: false };
  const cases = [
    // [me, ai from the edit list, brain asked for, → brain, setup, switch shown]
    [plainMe, off, 'ai', 'agent', true, false],
    [agentMe, off, 'ai', 'agent', false, false],
    [agentMe, undefined, 'agent', 'agent', false, true],
    [agentMe, { available: true }, 'ai', 'ai', false, true],
    [plainMe, undefined, 'agent', 'ai', false, false],
    [null, undefined, 'ai', 'ai', false, false],
  ];
  for (const [me, ai, brain, want, setup, switchable] of cases) {
    const c = brainChoice({ me, ai, brain });
    assert.deepEqual([c.brain, c.setup, c.switchable], [want, setup, switchable], JSON.stringify({ me, ai, brain }));
  }
  // Without an edit list's word, the profile's `ai` decides; the list's word wins over it.
  assert.equal(brainChoice({ me: { ...plainMe, ai: off }, brain: 'ai' }).setup, true);
  assert.equal(brainChoice({ me: { ...plainMe, ai: off }, ai: { available: true }, brain: 'ai' }).setup, false);
});

test('placeholder and foot line', () => {
  assert.equal(placeholderFor([]), 'Ask for a change…');
  assert.equal(placeholderFor([edit('a', 'working')]), 'Working on it…');
  assert.equal(placeholderFor([edit('a', 'draft_ready', { draft_version: 2 })]), 'Ask for another change to this draft…');
  assert.equal(
    footText(false, 'agent'),
    'Your own AI on your computer makes the change · Changes stay a draft until you keep them.',
  );
  assert.equal(
    footText(true, 'agent'),
    'Your own AI on your computer makes this change. · Changes stay a draft until you keep them.',
  );
  assert.equal(footText(true, 'ai'), 'Changes stay a draft until you keep them.');
});

test('a new edit builds on a ready draft only; a send clears old notes and appends a pending record', () => {
  const ready = [edit('a', 'draft_ready', { draft_version: 4 })];
  assert.deepEqual(editBody('Bigger', 'agent', ready), { prompt: 'Bigger', brain: 'agent', on_draft: 4 });
  assert.deepEqual(editBody('Bigger', 'ai', [edit('a', 'kept', { draft_version: 4 })]), { prompt: 'Bigger', brain: 'ai' });
  assert.deepEqual(editBody('Bigger', 'ai', []), { prompt: 'Bigger', brain: 'ai' });

  const before = [edit('a', 'kept'), { id: 'n1', prompt: 'x', status: 'note', note: 'nope' }, edit('b', 'failed')];
  const { thread, record } = withPending(before, 'Add a chart');
  assert.deepEqual(
    thread.map((e) => [e.id, e.status]),
    [
      ['a', 'kept'],
      ['b', 'failed'],
      ['pending', 'queued'],
    ],
  );
  assert.equal(thread.at(-1), record);
  assert.equal(before.length, 3, 'the old thread is left as it was');
});

test('a polled edit replaces its record; a newly ready draft replaces the older ready one, once', () => {
  const older = edit('a', 'draft_ready', { draft_version: 2 });
  const running = edit('b', 'working', { log: ['Reading'] });
  let r = mergeEdit([older, running], { ...running, log: ['Reading', 'Writing'] });
  assert.equal(r.previous, 'working');
  assert.equal(r.justReady, false);
  assert.deepEqual(r.thread[1].log, ['Reading', 'Writing']);
  assert.equal(r.thread[0].status, 'draft_ready', 'nothing is replaced while the newer one still runs');

  r = mergeEdit(r.thread, { ...running, status: 'draft_ready', draft_version: 3 });
  assert.equal(r.justReady, true);
  assert.deepEqual(
    r.thread.map((e) => e.status),
    ['replaced', 'draft_ready'],
  );
  assert.equal(older.status, 'draft_ready', 'records are replaced, not changed in place');

  // Polling a draft that was already ready is not a new arrival.
  const again = mergeEdit(r.thread, { ...r.thread[1] });
  assert.equal(again.justReady, false);

  // An edit the thread doesn't hold yet goes at the end.
  const added = mergeEdit([older], edit('c', 'queued'));
  assert.equal(added.previous, null);
  assert.deepEqual(
    added.thread.map((e) => e.id),
    ['a', 'c'],
  );
});

test('each status draws its own answer', () => {
  const cases = [
    [{ status: 'note', note: '<b>Quorvane AI</b> is soon' }, ['&lt;b&gt;Quorvane AI&lt;/b&gt; is soon'], ['<b>Quorvane']],
    [{ status: 'working', log: ['Reading', 'Writing'] }, ['Working on it…', 'class="current" aria-current="step">Writing<'], ['<details']],
    [{ status: 'failed', log: ['a'], error: null }, ["That didn&#39;t work.", 'data-st="retry"', '<summary>1 step</summary>'], []],
    [{ status: 'failed', error: 'Broke <it>' }, ['Broke &lt;it&gt;'], ['<details']],
    [{ status: 'stopped' }, ['Stopped. Nothing changed.'], []],
    [{ status: 'kept', draft_version: 4, summary: null }, ['Done.', '✓ Kept as version 4'], []],
    [{ status: 'discarded', summary: 'Bigger' }, ['Bigger', 'Undone'], []],
    [{ status: 'replaced', summary: 'x', log: ['1', '2'] }, ['Changed again below', '<summary>2 steps</summary>'], []],
  ];
  for (const [fields, present, absent] of cases) {
    const html = messageHtml({ id: 'e1', prompt: 'Make it <pink>', ...fields }, wide);
    assert.ok(html.includes('Make it &lt;pink&gt;'), 'the prompt is escaped');
    for (const p of present) assert.ok(html.includes(p), `${fields.status}: has ${p}\n${html}`);
    for (const a of absent) assert.ok(!html.includes(a), `${fields.status}: lacks ${a}`);
  }
});

test('the draft card: where it shows and which buttons it offers', () => {
  const ready = edit('e', 'draft_ready', { draft_version: 5, summary: 'Pinker' });
  const card = (ctx) => {
    const html = messageHtml(ready, ctx);
    return {
      where: /<span>(Showing it now|Only you can see it)<\/span>/.exec(html)?.[1],
      buttons: [...html.matchAll(/class="st-btn[^"]*" data-st="(\w+)"[^>]*>([^<]+)</g)].map((m) => `${m[1]}:${m[2]}`),
    };
  };
  assert.deepEqual(card({ slotVersion: 5, narrow: false }), { where: 'Showing it now', buttons: ['discard:Undo', 'keep:Keep'] });
  assert.deepEqual(card({ slotVersion: undefined, narrow: false }), {
    where: 'Only you can see it',
    buttons: ['try:Show it', 'discard:Undo', 'keep:Keep'],
  });
  assert.deepEqual(card({ slotVersion: 5, narrow: true }), {
    where: 'Only you can see it',
    buttons: ['try:Try it', 'discard:Undo', 'keep:Keep'],
  });
  assert.match(messageHtml(ready, wide), /data-st="keep" data-version="5"/);
});

test('empty thread offers the ideas; setup shows the guide after the messages', () => {
  const ctx = { name: 'Tea <Log>', setup: false, aiAvailable: true, narrow: false, coarse: false, apiBase: 'https://api.example' };
  const empty = threadHtml([], ctx);
  assert.ok(empty.includes('What should change in Tea &lt;Log&gt;?'));
  assert.ok(empty.includes("Say it like you'd tell a friend. You'll try it before anything changes for anyone else."));
  assert.equal([...empty.matchAll(/data-st="idea"/g)].length, 4);
  assert.ok(threadHtml([], { ...ctx, aiAvailable: false }).includes('Your AI on your computer makes the change.'));

  const guide = threadHtml([edit('a', 'failed')], { ...ctx, setup: true });
  assert.ok(guide.indexOf('ask a') < guide.indexOf('Change Tea &lt;Log&gt; with your own AI'), 'messages first');
  assert.ok(!guide.includes('data-st="idea"'));
  assert.ok(guide.includes('data-act="copy" data-arg="claude mcp add quorvane -- npx -y quorvane-mcp"'));
  assert.ok(guide.includes('data-act="copy" data-arg="codex mcp add quorvane -- npx -y quorvane-mcp"'));
  assert.ok(guide.includes('data-act="link-show"'));
  assert.ok(guide.includes('“Change my Tea &lt;Log&gt; cartridge: make the buttons bigger”'));
  assert.ok(!guide.includes('On a phone?'));
  assert.ok(threadHtml([], { ...ctx, setup: true, coarse: true }).includes('On a phone? Do steps 1 to 3'));
});

test('agent commands: the published agent, or the local one for a local service', () => {
  assert.equal(agentCommand('codex', 'https://api.quorvane.app'), 'codex mcp add quorvane -- npx -y quorvane-mcp');
  assert.equal(
    agentCommand('claude', 'http://localhost:8790'),
    'claude mcp add quorvane -- node agent/server.js --api http://localhost:8790',
  );
});

test('history rows: drafts left out, the current version cannot be chosen', () => {
  const html = historyRows({
    current: 3,
    versions: [
      { version: 4, draft: true, summary: 'Draft', created_at: '2026-03-04T10:00:00Z' },
      { version: 3, draft: false, summary: 'Bigger <buttons>', created_at: '2026-03-03T10:00:00Z' },
      { version: 1, draft: false, summary: '', created_at: '2026-03-01T10:00:00Z' },
    ],
  });
  const rows = [...html.matchAll(/<button[^>]*data-version="(\d+)"([^>]*)>.*?class="name">([^<]*)<.*?class="meta">([^<]*)</g)];
  assert.deepEqual(
    rows.map((m) => [m[1], m[2].includes('disabled'), m[3]]),
    [
      ['3', true, 'Version 3 · the one everyone has'],
      ['1', false, 'Version 1'],
    ],
  );
  assert.match(rows[0][4], /^Bigger &lt;buttons&gt; · /);
  assert.match(rows[1][4], /^Published · /);
});
