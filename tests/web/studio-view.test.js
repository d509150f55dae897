// The Studio panel's text and HTML pieces.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  footText,
  historyRows,
  messageHtml,
  placeholderFor,
  stepCount,
  threadHtml,
  workingLabel,
} from '../../web/studio-view.js';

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
  assert.ok(guide.includes('data-act="copy" data-arg="claude mcp add quorvane -- npx -y quorvane-mcp --api https://api.example"'));
  assert.ok(guide.includes('data-act="copy" data-arg="codex mcp add quorvane -- npx -y quorvane-mcp --api https://api.example"'));
  assert.ok(guide.includes('data-act="link-show"'));
  assert.ok(guide.includes('“Change my Tea &lt;Log&gt; cartridge: make the buttons bigger”'));
  assert.ok(!guide.includes('On a phone?'));
  assert.ok(threadHtml([], { ...ctx, setup: true, coarse: true }).includes('On a phone? Do steps 1 to 3'));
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
