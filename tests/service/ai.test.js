// The service's own AI against a scripted model server: edits from prompt to draft, stops,
// a model server that is down, slow, busy or talks nonsense, the package check, and the limits.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, writeFile, rm, readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService } from '../helpers/service.mjs';
import { startFakeModel } from '../helpers/fake-model.mjs';
import { device } from '../helpers/signer.mjs';
import { publishedCart, eventually, SAMPLE } from './fixtures.mjs';

const KEY = 'sk-test-7f3a9c1e55d2';
const BIG = '<!doctype html><title>Sample</title><style>button{font-size:2em}</style><script src="app.js"></script>';

let dir;
before(async () => {
  dir = await mkdtemp(join(tmpdir(), 'qv-ai-'));
  await writeFile(join(dir, 'key'), `${KEY}\n`);
});
after(() => rm(dir, { recursive: true, force: true }));

/** A service pointed at `url`, with short waits so failures come quickly. */
function aiService(url, extra = []) {
  return startService({
    args: ['--ai-url', url, '--ai-model', 'test-model', '--ai-key-file', join(dir, 'key'), '--ai-wait', '5s', '--ai-timeout', '10s', ...extra],
  });
}

const edits = (cart) => `/v1/cartridges/${cart}/edits`;

/** Waits until the edit has left the running statuses; answers it. */
function settled(dev, cart, id) {
  return eventually(async () => {
    const e = await dev.call('GET', `${edits(cart)}/${id}`);
    return ['queued', 'working'].includes(e.status) ? null : e;
  }, 20000);
}

/** The files of a version as the files host serves them to the person (absent: undefined). */
async function draftFiles(dev, base, cart, version, paths) {
  const { path } = await dev.call('POST', `/v1/cartridges/${cart}/open`, { version });
  const dir = base + path.slice(0, path.lastIndexOf('/') + 1);
  const out = {};
  for (const p of paths) {
    const r = await fetch(dir + p);
    out[p] = r.status === 200 ? await r.text() : undefined;
  }
  return out;
}

const write = (path, content, step) => ({ calls: [{ name: 'write_file', args: { path, content, ...(step ? { step } : {}) } }] });
const finish = (summary) => ({ calls: [{ name: 'finish', args: { summary } }] });

describe('an edit made by the service AI', () => {
  let model, svc, person, cart;
  before(async () => {
    model = await startFakeModel({ key: KEY });
    svc = await aiService(model.url);
    person = await device(svc.base);
    cart = await publishedCart(person);
  });
  after(async () => {
    await svc?.stop();
    await model?.close();
  });

  test('goes from the prompt to a ready draft that holds the written file', async () => {
    const me = await person.call('GET', '/v1/me');
    assert.equal(me.ai.available, true);
    assert.equal((await person.call('GET', edits(cart))).ai.available, true);

    model.script([
      { calls: [{ name: 'read_file', args: { path: 'index.html' } }] },
      write('index.html', BIG, "Changing the buttons' size"),
      finish('The buttons are bigger.'),
    ]);
    const sent = await person.call('POST', edits(cart), { prompt: 'Make the buttons bigger', brain: 'ai' });
    assert.equal(sent.status, 'queued');
    assert.equal(sent.brain, 'ai');

    const done = await settled(person, cart, sent.id);
    assert.equal(done.status, 'draft_ready', done.error);
    assert.equal(done.summary, 'The buttons are bigger.');
    assert.deepEqual(done.log, ['Reading index.html', "Changing the buttons' size", 'Checking the draft']);

    const files = await draftFiles(person, svc.base, cart, done.draft_version, ['index.html', 'app.js', 'demo/index.html']);
    assert.equal(files['index.html'], BIG);
    assert.equal(files['app.js'], SAMPLE['app.js']);
    assert.equal(files['demo/index.html'], SAMPLE['demo/index.html']);
    // Only the person sees a draft: the published version is unchanged.
    const list = await person.call('GET', '/v1/cartridges');
    assert.equal(list.cartridges.find((c) => c.id === cart).version, 1);

    const [first, second] = model.requests;
    assert.equal(first.headers.authorization, `Bearer ${KEY}`);
    assert.equal(first.body.model, 'test-model');
    assert.deepEqual(first.body.tools.map((t) => t.function.name).sort(), ['delete_file', 'finish', 'give_up', 'list_files', 'read_file', 'write_file']);
    const [system, user] = first.body.messages;
    assert.equal(system.role, 'system');
    assert.match(system.content, /quorv\.store\.get/);
    assert.match(system.content, /storage key/);
    assert.match(user.content, /Make the buttons bigger/);
    assert.match(user.content, /- app\.js \(18 bytes\)/);
    const answer = second.body.messages.at(-1);
    assert.equal(answer.role, 'tool');
    assert.equal(answer.content, SAMPLE['index.html']);
    assert.doesNotMatch(svc.stderr(), new RegExp(KEY));
  });

  test('a second edit builds on the ready draft and replaces it', async () => {
    const { edits: thread } = await person.call('GET', edits(cart));
    const ready = thread.at(-1);
    assert.equal(ready.status, 'draft_ready');
    model.script([
      { calls: [{ name: 'read_file', args: { path: 'index.html' } }, { name: 'delete_file', args: { path: 'pages/more.html' } }] },
      finish('The extra page is gone.'),
    ]);
    const from = model.requests.length;
    const sent = await person.call('POST', edits(cart), { prompt: 'Drop the extra page', brain: 'ai', on_draft: ready.draft_version });
    const done = await settled(person, cart, sent.id);
    assert.equal(done.status, 'draft_ready', done.error);
    assert.equal(done.base_version, ready.draft_version);
    // The model read the draft's page, not the published one.
    const results = model.requests[from + 1].body.messages.filter((m) => m.role === 'tool');
    assert.equal(results[0].content, BIG);
    const files = await draftFiles(person, svc.base, cart, done.draft_version, ['pages/more.html', 'index.html']);
    assert.equal(files['pages/more.html'], undefined);
    assert.equal(files['index.html'], BIG);
    assert.equal((await person.call('GET', `${edits(cart)}/${ready.id}`)).status, 'replaced');
  });

  test('Stop ends the edit at once and abandons the call in flight', async () => {
    model.script([{ calls: [{ name: 'list_files' }] }, { hang: true }]);
    const from = model.requests.length;
    const sent = await person.call('POST', edits(cart), { prompt: 'Add a dark theme', brain: 'ai' });
    await eventually(() => model.requests.length >= from + 2);
    assert.equal((await person.call('GET', `${edits(cart)}/${sent.id}`)).status, 'working');
    const stopped = await person.call('POST', `${edits(cart)}/${sent.id}/stop`);
    assert.equal(stopped.status, 'stopped');
    await eventually(() => model.requests[from + 1].closed, 2000);
    const after = await person.call('GET', `${edits(cart)}/${sent.id}`);
    assert.equal(after.status, 'stopped');
    assert.equal(after.draft_version, null);
  });

  test('a draft that breaks the package rules goes back to the model, which fixes it', async () => {
    model.script([
      { calls: [{ name: 'delete_file', args: { path: 'index.html' } }] },
      finish('Tidied up.'),
      write('index.html', '<!doctype html><title>Fixed</title>'),
      finish('Tidied up, with a new start page.'),
    ]);
    const from = model.requests.length;
    const sent = await person.call('POST', edits(cart), { prompt: 'Tidy up', brain: 'ai' });
    const done = await settled(person, cart, sent.id);
    assert.equal(done.status, 'draft_ready', done.error);
    const refusal = model.requests[from + 2].body.messages.at(-1);
    assert.equal(refusal.role, 'tool');
    assert.match(refusal.content, /refused.*index\.html/);
    assert.ok(done.log.includes('Fixing what the check refused'));
    const files = await draftFiles(person, svc.base, cart, done.draft_version, ['index.html']);
    assert.equal(files['index.html'], '<!doctype html><title>Fixed</title>');
  });

  test('a model that keeps breaking the rules, or writes outside the cartridge, changes nothing', async () => {
    const bad = { calls: [{ name: 'write_file', args: { path: '../escape.html', content: 'x' } }, { name: 'delete_file', args: { path: 'index.html' } }] };
    model.script([bad, finish('a'), finish('b'), finish('c')]);
    const sent = await person.call('POST', edits(cart), { prompt: 'Break it', brain: 'ai' });
    const done = await settled(person, cart, sent.id);
    assert.equal(done.status, 'failed');
    assert.match(done.error, /kept breaking the cartridge rules.*index\.html/);
    assert.equal(done.draft_version, null);
  });

  test('answers the service cannot use fail the edit with a sentence', async () => {
    const cases = [
      { name: 'malformed JSON', script: [{ raw: '{"choices": [' }], error: /couldn't be read/ },
      { name: 'not a completion', script: [{ raw: '{"hello": 1}' }], error: /couldn't be read/ },
      { name: 'no tool call', script: [{ content: 'Sure!' }, { content: 'Done.' }, { content: 'Really.' }], error: /without making the change/ },
      {
        name: 'arguments that are not JSON',
        script: ['{path', 'nope', '[1]'].map((argsText) => ({ calls: [{ name: 'read_file', argsText }] })),
        error: /can't use/,
      },
      {
        name: 'arguments nested past the reader bound',
        script: Array(3).fill({ calls: [{ name: 'read_file', argsText: `{"path": ${'['.repeat(100)}${']'.repeat(100)}}` }] }),
        error: /can't use/,
      },
      { name: 'a refusal', script: [{ status: 400 }], error: /refused the request \(status 400\)/ },
      { name: 'an answer too large', script: [{ raw: `{"x":"${'a'.repeat(9 * 1024 * 1024)}"}` }], error: /more than this service takes/ },
      // Over the 400,000 a change may use, as the model server counts them.
      { name: 'reported usage past the bound', script: [{ ...write('index.html', BIG), usage: 500_000 }], error: /needed more work/ },
      { name: 'giving up', script: [{ calls: [{ name: 'give_up', args: { reason: 'That would lose your notes.' } }] }], error: /^That would lose your notes\.$/ },
    ];
    for (const c of cases) {
      model.script(c.script);
      const sent = await person.call('POST', edits(cart), { prompt: `Case: ${c.name}`, brain: 'ai' });
      const done = await settled(person, cart, sent.id);
      assert.equal(done.status, 'failed', c.name);
      assert.match(done.error, c.error, c.name);
      assert.equal(model.left(), 0, c.name);
    }
  });

  test('429 with Retry-After is waited out, then the edit goes on', async () => {
    model.script([{ status: 429, retryAfter: '1' }, { status: 503 }, finish('Nothing to change.')]);
    const from = model.requests.length;
    const sent = await person.call('POST', edits(cart), { prompt: 'Keep it as it is', brain: 'ai' });
    const done = await settled(person, cart, sent.id);
    assert.equal(done.status, 'draft_ready', done.error);
    const [a, b, c] = model.requests.slice(from);
    assert.ok(b.at - a.at >= 950, `waited ${b.at - a.at} ms after the 429`);
    assert.ok(c.at - b.at >= 950, `waited ${c.at - b.at} ms after the 503`);
  });

  test('a failing model server fails the edit after the bound', async () => {
    model.script([{ status: 500 }, { status: 502 }, { status: 500 }, { status: 500 }]);
    const sent = await person.call('POST', edits(cart), { prompt: 'Anything', brain: 'ai' });
    const done = await settled(person, cart, sent.id);
    assert.equal(done.status, 'failed');
    assert.match(done.error, /kept failing/);
    assert.equal(model.left(), 0);
  });
});

describe('the service AI and its model server', () => {
  test('while the model server is down an edit waits as queued, then fails with a sentence', async () => {
    const gone = await startFakeModel();
    const url = gone.url;
    await gone.close();
    const svc = await aiService(url);
    try {
      const person = await device(svc.base);
      const cart = await publishedCart(person);
      const sent = await person.call('POST', edits(cart), { prompt: 'Make it blue', brain: 'ai' });
      const waiting = await eventually(async () => {
        const e = await person.call('GET', `${edits(cart)}/${sent.id}`);
        return e.log.length ? e : null;
      });
      assert.equal(waiting.status, 'queued');
      assert.deepEqual(waiting.log, ['Waiting for the model server']);
      const done = await settled(person, cart, sent.id);
      assert.equal(done.status, 'failed');
      assert.match(done.error, /isn't answering/);
    } finally {
      await svc.stop();
    }
  });

  test('a model server slower than the call limit fails the edit after the bound', async () => {
    const model = await startFakeModel({ key: KEY });
    const svc = await aiService(model.url, ['--ai-timeout', '1s', '--ai-wait', '3s']);
    try {
      const person = await device(svc.base);
      const cart = await publishedCart(person);
      model.script([{ delay: 4000, content: 'late' }, { delay: 4000, content: 'late' }]);
      const sent = await person.call('POST', edits(cart), { prompt: 'Anything', brain: 'ai' });
      const done = await settled(person, cart, sent.id);
      assert.equal(done.status, 'failed');
      assert.match(done.error, /took too long/);
      assert.equal(model.requests.length, 2);
      await eventually(() => model.requests.every((r) => r.closed), 2000);
    } finally {
      await svc.stop();
      await model.close();
    }
  });

  test('a service without the key the model server wants fails the edit, and shows no key', async () => {
    const model = await startFakeModel({ key: KEY });
    const svc = await startService({ args: ['--ai-url', model.url] });
    try {
      const person = await device(svc.base);
      const cart = await publishedCart(person);
      model.script([finish('x')]);
      const sent = await person.call('POST', edits(cart), { prompt: 'Make it blue', brain: 'ai' });
      const done = await settled(person, cart, sent.id);
      assert.equal(done.status, 'failed');
      assert.match(done.error, /refused this service's key/);
      assert.equal(model.requests[0].headers.authorization, undefined);
    } finally {
      await svc.stop();
      await model.close();
    }
  });
});

/** The most memory the process has held at once, in bytes (Linux). */
async function peakMemory(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmHWM:\s+(\d+) kB/m.exec(status)[1]) * 1024;
}

describe('what tool results may add to the conversation', () => {
  const BOUND = 1024 * 1024; // --ai-context's default
  const bigFile = 'x'.repeat(100_000);
  const reads = (n) => ({ calls: Array.from({ length: n }, () => ({ name: 'read_file', args: { path: 'big.txt' } })) });
  let model, svc, person, cart;
  before(async () => {
    model = await startFakeModel({ key: KEY });
    svc = await aiService(model.url);
    person = await device(svc.base);
    cart = await publishedCart(person, 'Big', { ...SAMPLE, 'big.txt': bigFile });
  });
  after(async () => {
    await svc?.stop();
    await model?.close();
  });
  const toolResults = (r) => r.body.messages.filter((m) => m.role === 'tool').map((m) => m.content);

  test('a model that keeps reading is told when the change has read its share, then stopped', async () => {
    model.script([reads(4), reads(4), reads(4), reads(4), reads(4), finish('Read it all.')]);
    const from = model.requests.length;
    const sent = await person.call('POST', edits(cart), { prompt: 'Read it', brain: 'ai' });
    const done = await settled(person, cart, sent.id);
    assert.equal(done.status, 'failed');
    assert.match(done.error, /kept reading past/);
    // Told in the last call the model had; its next answer read on and ended the change.
    const mine = model.requests.slice(from);
    const told = mine.findIndex((r) => toolResults(r).some((c) => c.startsWith('Left out: this change')));
    assert.equal(told, mine.length - 1);
    assert.ok(model.left() >= 1);
    const last = toolResults(model.requests.at(-1));
    assert.ok(last.some((c) => c === bigFile));
    assert.match(last.at(-1), /^Left out: this change has read all .* \(1 MB\)\. Finish with what you have, or give up\.$/);
    for (const r of model.requests.slice(from)) assert.ok(JSON.stringify(r.body).length < BOUND + 16_384);
  });

  test('told so, a model that writes and finishes still makes its draft', async () => {
    model.script([reads(4), reads(4), reads(4), write('index.html', BIG), finish('Bigger buttons.')]);
    const from = model.requests.length;
    const sent = await person.call('POST', edits(cart), { prompt: 'Read it, then change it', brain: 'ai' });
    const done = await settled(person, cart, sent.id);
    assert.equal(done.status, 'draft_ready', done.error);
    const told = model.requests.slice(from).findIndex((r) => toolResults(r).some((c) => c.startsWith('Left out: this change')));
    assert.ok(told > 0, 'the model was told that the change had read its share');
    assert.equal(model.left(), 0);
  });

  test('one answer of thousands of reads never reaches the model, and memory stays bounded', async () => {
    model.script([reads(3000), finish('Read it all.')]);
    const from = model.requests.length;
    const before = await peakMemory(svc.proc.pid);
    const sent = await person.call('POST', edits(cart), { prompt: 'Read it', brain: 'ai' });
    const done = await settled(person, cart, sent.id);
    assert.equal(done.status, 'failed');
    assert.match(done.error, /grew past what this service sends to the model/);
    assert.equal(model.requests.length, from + 1);
    const grew = (await peakMemory(svc.proc.pid)) - before;
    assert.ok(grew < 64 * 1024 * 1024, `the service's peak memory grew by ${grew} bytes`);
  });
});

describe('limits on the service AI', () => {
  let model, svc;
  before(async () => {
    model = await startFakeModel({ key: KEY });
    svc = await aiService(model.url, ['--ai-running', '1', '--ai-per-day', '2']);
  });
  after(async () => {
    await svc?.stop();
    await model?.close();
  });

  test('one edit runs at a time service-wide and per person; the rest wait as queued', async () => {
    const ann = await device(svc.base);
    const bob = await device(svc.base);
    const annCart = await publishedCart(ann);
    const annOther = await publishedCart(ann, 'Other');
    const bobCart = await publishedCart(bob);

    model.script([{ calls: [{ name: 'list_files' }] }, { hang: true }]);
    const first = await ann.call('POST', edits(annCart), { prompt: 'First', brain: 'ai' });
    await eventually(() => model.requests.length === 2);
    // A cartridge takes one running edit at a time.
    const busy = await ann.send('POST', edits(annCart), { prompt: 'Not now', brain: 'ai' });
    assert.equal(busy.status, 409);
    const second = await bob.call('POST', edits(bobCart), { prompt: 'Second', brain: 'ai' });
    const third = await ann.call('POST', edits(annOther), { prompt: 'Third', brain: 'ai' });
    // Long enough for a free worker to have picked them up.
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(model.requests.length, 2);
    for (const [dev, cart, e] of [[bob, bobCart, second], [ann, annOther, third]]) {
      const now = await dev.call('GET', `${edits(cart)}/${e.id}`);
      assert.equal(now.status, 'queued');
      assert.deepEqual(now.log, []);
    }

    model.script([finish('Second done.'), finish('Third done.')]);
    await ann.call('POST', `${edits(annCart)}/${first.id}/stop`);
    assert.equal((await settled(bob, bobCart, second.id)).status, 'draft_ready');
    assert.equal((await settled(ann, annOther, third.id)).status, 'draft_ready');
    // In the order they were asked for.
    assert.match(model.requests[2].body.messages[1].content, /Second/);
    assert.match(model.requests[3].body.messages[1].content, /Third/);

    // Ann has had her two for today.
    const over = await ann.send('POST', edits(annCart), { prompt: 'Fifth', brain: 'ai' });
    assert.equal(over.status, 429);
    assert.equal(over.data.error, 'ai_limit');
  });

  test("deleting the cartridge doesn't give back the day's changes", async () => {
    const cy = await device(svc.base);
    let cart = await publishedCart(cy);
    model.script([finish('One.'), finish('Two.')]);
    for (const prompt of ['One', 'Two']) {
      const e = await cy.call('POST', edits(cart), { prompt, brain: 'ai' });
      assert.equal((await settled(cy, cart, e.id)).status, 'draft_ready');
    }
    await cy.call('DELETE', `/v1/cartridges/${cart}`);
    cart = await publishedCart(cy, 'Again');
    const over = await cy.send('POST', edits(cart), { prompt: 'Three', brain: 'ai' });
    assert.deepEqual([over.status, over.data.error], [429, 'ai_limit']);
    const { ai_changes_asked_at: asked } = await cy.call('GET', '/v1/me/export');
    assert.equal(asked.length, 2);
  });

  test('after a restart queued edits run and working ones fail with a sentence', async () => {
    const ann = await device(svc.base);
    const bob = await device(svc.base);
    const annCart = await publishedCart(ann);
    const bobCart = await publishedCart(bob);
    model.script([{ calls: [{ name: 'list_files' }] }, { hang: true }]);
    const from = model.requests.length;
    const working = await ann.call('POST', edits(annCart), { prompt: 'Working', brain: 'ai' });
    await eventually(() => model.requests.length === from + 2);
    const queued = await bob.call('POST', edits(bobCart), { prompt: 'Queued', brain: 'ai' });

    const dataDir = svc.dataDir;
    svc.proc.kill('SIGKILL');
    await new Promise((r) => svc.proc.once('exit', r));
    model.script([finish('Done after the restart.')]);
    const again = await startService({
      dataDir,
      args: ['--ai-url', model.url, '--ai-key-file', join(dir, 'key'), '--ai-running', '1'],
    });
    try {
      const a2 = await device(again.base, { identity: ann.identity });
      const b2 = await device(again.base, { identity: bob.identity });
      const failed = await a2.call('GET', `${edits(annCart)}/${working.id}`);
      assert.equal(failed.status, 'failed');
      assert.match(failed.error, /restarted/);
      assert.equal((await settled(b2, bobCart, queued.id)).status, 'draft_ready');
    } finally {
      await again.stop();
      await rm(dataDir, { recursive: true, force: true });
    }
  });
});
