// The Studio's thread model: what is busy, who makes the change, how edits merge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { brainChoice, canSend, editBody, isBusy, mergeEdit, withPending } from '../../web/studio-thread.js';

const edit = (id, status, more = {}) => ({ id, prompt: `ask ${id}`, status, log: [], ...more });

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
