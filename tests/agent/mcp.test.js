// The agent server driven by an MCP client over stdio, against the reference service. The tests
// run in order: one person (a signed device here) and their agent, linked in the third test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir, mkdtemp, readFile, readdir, symlink, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { unzipSync, strFromU8 } from 'fflate';
import { SERVICE_BIN, startService } from '../helpers/service.mjs';
import { device } from '../helpers/signer.mjs';
import { startAgent } from './client.mjs';

let svc;
/** a service whose link codes last one second */
let brief;
let person;
let agent;
let cartId = '';

before(async () => {
  svc = await startService();
  brief = await startService({ args: ['--link-ttl', '1s'] });
  person = await device(svc.base);
  await person.call('GET', '/v1/me');
  agent = await startAgent({ apiBase: svc.base });
});

after(async () => {
  await agent?.close();
  await svc?.stop();
  await brief?.stop();
});

/** Raw bytes of a package (send() decodes text, so fetch it signed by hand). */
async function packageOf(id, n) {
  const { signRequest } = await import('../../web/sign.js');
  const url = `${svc.base}/v1/cartridges/${id}/versions/${n}/package`;
  const s = await signRequest(person.identity, 'GET', url, null);
  const res = await fetch(url, { headers: { 'x-qv-key': s.key, 'x-qv-time': s.time, 'x-qv-nonce': s.nonce, 'x-qv-sig': s.sig } });
  assert.equal(res.status, 200);
  return unzipSync(new Uint8Array(await res.arrayBuffer()));
}

const carts = async () => (await person.call('GET', '/v1/cartridges')).cartridges;
const PNG = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0xd, 0xff, 0xfe]);

test('it lists its tools with descriptions; before linking, the cartridge tools say how to link', async () => {
  const { tools } = await agent.client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(), [
    'create_cartridge',
    'deliver_draft',
    'fail_edit',
    'link',
    'list_cartridges',
    'next_edit',
    'publish_version',
    'read_cartridge',
    'report_step',
    'status',
    'wait_for_link',
  ]);
  for (const t of tools) assert.ok(t.description.length > 40, `${t.name} has a real description`);

  for (const [name, args] of [
    ['list_cartridges', {}],
    ['create_cartridge', { name: 'Water', files: { 'index.html': 'x' } }],
    ['next_edit', {}],
  ]) {
    const r = await agent.call(name, args);
    assert.equal(r.isError, true, name);
    assert.match(r.text, /not linked .*link code.*call link/s, name);
  }
  const s = await agent.ok('status');
  assert.equal(s.data.linked, false);
  assert.match(s.data.key, /^ed25519:[A-Za-z0-9_-]{43}$/);
  assert.match(s.text, /Not linked yet/);
  assert.deepEqual(await carts(), [], 'nothing was made for anyone');
});

test('a code that expired, one that never existed and one already used are refused with what to do', async () => {
  const other = await device(brief.base);
  const link = await other.call('POST', '/v1/links');
  const late = await startAgent({ apiBase: brief.base });
  try {
    // The code lives one second; wait until the service's own expiry has passed.
    const expires = Date.parse(link.expires_at);
    await new Promise((r) => setTimeout(r, Math.max(0, expires - Date.now()) + 300));
    const expired = await late.call('link', { code: link.code });
    assert.equal(expired.isError, true);
    assert.match(expired.text, /expired/);
    assert.match(expired.text, /Me → Link a device/);

    const wrong = await late.call('link', { code: 'ZZZZ-ZZZZ' });
    assert.equal(wrong.isError, true);
    assert.match(wrong.text, /doesn't work/);

    const fresh = await other.call('POST', '/v1/links');
    await late.ok('link', { code: fresh.code });
    const used = await late.call('link', { code: fresh.code });
    assert.equal(used.isError, true);
    assert.match(used.text, /already used/);

    const nothing = await late.call('link', { code: '   ' });
    assert.equal(nothing.isError, true);
  } finally {
    await late.close();
  }
});

test('link claims as an agent with the same four words; a denial is reported; approval links it', async () => {
  // Denied first.
  let link = await person.call('POST', '/v1/links');
  let r = await agent.ok('link', { code: link.code });
  assert.match(r.data.words, /^\S+ \S+ \S+ \S+$/);
  assert.ok(r.text.includes(r.data.words), 'the words are in the text the assistant shows');
  let { pending } = await person.call('GET', '/v1/links/pending');
  assert.equal(pending.length, 1);
  assert.deepEqual(
    { name: pending[0].name, role: pending[0].role, words: pending[0].words },
    { name: 'Test Assistant', role: 'agent', words: r.data.words },
  );
  await person.call('POST', `/v1/links/${pending[0].id}/deny`);
  const denied = await agent.call('wait_for_link', { seconds: 10 });
  assert.equal(denied.isError, true);
  assert.match(denied.text, /said no/);

  // Then approved, by a secret given as the QR code's address, under a name of its own.
  link = await person.call('POST', '/v1/links');
  r = await agent.ok('link', { code: `quorvane://link/${link.secret}`, device_name: 'Claude Code' });
  const waiting = await agent.ok('wait_for_link', { seconds: 0 });
  assert.equal(waiting.data.status, 'pending');
  assert.match(waiting.text, /Still waiting/);
  ({ pending } = await person.call('GET', '/v1/links/pending'));
  assert.equal(pending[0].name, 'Claude Code');
  assert.equal(pending[0].words, r.data.words);
  await person.call('POST', `/v1/links/${pending[0].id}/approve`);
  const linked = await agent.ok('wait_for_link', { seconds: 10 });
  assert.equal(linked.data.status, 'approved');
  assert.match(linked.text, /^Linked/);

  const s = await agent.ok('status');
  assert.equal(s.data.linked, true);
  const me = await person.call('GET', '/v1/me');
  const mine = me.devices.find((d) => d.key === s.data.key);
  assert.deepEqual({ name: mine.name, role: mine.role }, { name: 'Claude Code', role: 'agent' });
  const nothing = await agent.call('wait_for_link');
  assert.equal(nothing.isError, true, 'no request left to wait for');
});

test('create from files: "being made" until the first publish; changes publish on top of the current version', async () => {
  const made = await agent.ok('create_cartridge', {
    name: 'Water',
    files: { 'index.html': '<!doctype html><h1>Water</h1><script src="js/app.js"></script>', 'js/app.js': 'let glasses = 0;' },
    binary_files: { 'icon.png': Buffer.from(PNG).toString('base64') },
  });
  cartId = made.data.cartridge_id;
  assert.match(cartId, /^c_[a-z0-9]+$/);
  assert.match(made.text, /Being made/);
  let mine = (await carts()).find((c) => c.id === cartId);
  assert.deepEqual({ name: mine.name, version: mine.version }, { name: 'Water', version: 0 });

  const listed = await agent.ok('list_cartridges');
  assert.match(listed.text, new RegExp(`${cartId}  Water  being made`));

  // The held files go out as version 1.
  const first = await agent.ok('publish_version', { cartridge_id: cartId });
  assert.equal(first.data.version, 1);
  mine = (await carts()).find((c) => c.id === cartId);
  assert.equal(mine.version, 1);
  let files = await packageOf(cartId, 1);
  assert.deepEqual(Object.keys(files).sort(), ['icon.png', 'index.html', 'js/app.js']);
  assert.deepEqual(files['icon.png'], PNG, 'binary bytes arrive unchanged');

  // A change names only what it touches.
  const second = await agent.ok('publish_version', {
    cartridge_id: cartId,
    files: { 'index.html': '<!doctype html><h1>Water tracker</h1>', 'style.css': 'h1{color:blue}' },
    remove: ['js/app.js'],
  });
  assert.equal(second.data.version, 2);
  files = await packageOf(cartId, 2);
  assert.deepEqual(Object.keys(files).sort(), ['icon.png', 'index.html', 'style.css']);
  assert.equal(strFromU8(files['index.html']), '<!doctype html><h1>Water tracker</h1>');
  assert.deepEqual(files['icon.png'], PNG);

  // Reading: the current version by default, an older one by number; text shown, binaries listed.
  const now = await agent.ok('read_cartridge', { cartridge_id: cartId });
  assert.equal(now.data.version, 2);
  assert.match(now.text, /===== index.html =====\n<!doctype html><h1>Water tracker<\/h1>/);
  assert.match(now.text, /icon\.png \(14 bytes\): binary/);
  const old = await agent.ok('read_cartridge', { cartridge_id: cartId, version: 1, paths: ['js/app.js'] });
  assert.deepEqual(
    old.data.files.map((f) => [f.path, f.text]),
    [
      ['index.html', undefined],
      ['js/app.js', 'let glasses = 0;'],
      ['icon.png', undefined],
    ],
  );
  const folder = join(await mkdtemp(join(tmpdir(), 'qv-read-')), 'water');
  await agent.ok('read_cartridge', { cartridge_id: cartId, to_folder: folder });
  assert.deepEqual((await readdir(folder)).sort(), ['icon.png', 'index.html', 'style.css']);
  assert.deepEqual(new Uint8Array(await readFile(join(folder, 'icon.png'))), PNG);

  const none = await agent.call('read_cartridge', { cartridge_id: 'c_nosuchcart' });
  assert.equal(none.isError, true);
  assert.match(none.text, /no cartridge c_nosuchcart/);
});

test('a folder is the whole cartridge: hidden files, node_modules and links stay out; published at once', async () => {
  const dir = await mkdtemp(join(tmpdir(), 'qv-folder-'));
  await mkdir(join(dir, '.git'));
  await mkdir(join(dir, 'node_modules', 'x'), { recursive: true });
  await mkdir(join(dir, 'img'));
  await writeFile(join(dir, '.git', 'HEAD'), 'ref');
  await writeFile(join(dir, 'node_modules', 'x', 'i.js'), '1');
  await writeFile(join(dir, '.env'), 'SECRET=1');
  await writeFile(join(dir, 'index.html'), '<h1>Folder</h1>');
  await writeFile(join(dir, 'img', 'a.svg'), '<svg/>');
  await symlink('/etc/passwd', join(dir, 'passwd'));
  const r = await agent.ok('create_cartridge', { name: 'From a folder', folder: dir, publish: true });
  assert.equal(r.data.version, 1);
  assert.match(r.text, /Left out of the folder: \.env, \.git\/, node_modules\/, passwd \(not a plain file\)/);
  const files = await packageOf(r.data.cartridge_id, 1);
  assert.deepEqual(Object.keys(files).sort(), ['img/a.svg', 'index.html']);
});

test('a Studio change: taken with its files, steps shown, draft delivered; a change to a draft builds on it', async () => {
  const empty = await agent.ok('next_edit');
  assert.equal(empty.data.edit, null);
  assert.match(empty.text, /No change requests/);

  const asked = await person.call('POST', `/v1/cartridges/${cartId}/edits`, { prompt: 'Make the buttons bigger', brain: 'agent' });
  const taken = await agent.ok('next_edit');
  const e = taken.data.edit;
  assert.deepEqual(
    { id: e.edit_id, cart: e.cartridge_id, name: e.cartridge_name, prompt: e.prompt, base: e.base_version, onDraft: e.on_draft },
    { id: asked.id, cart: cartId, name: 'Water', prompt: 'Make the buttons bigger', base: 2, onDraft: null },
  );
  assert.match(taken.text, /“Make the buttons bigger”/);
  assert.match(taken.text, /===== index.html =====\n<!doctype html><h1>Water tracker<\/h1>/);
  assert.equal((await agent.ok('next_edit')).data.edit, null, 'a taken request is not offered again');

  await agent.ok('report_step', { edit_id: e.edit_id, step: 'Reading index.html' });
  const two = await agent.ok('report_step', { edit_id: e.edit_id, step: 'Making the buttons 48 px' });
  assert.equal(two.data.steps, 2);
  let seen = await person.call('GET', `/v1/cartridges/${cartId}/edits/${e.edit_id}`);
  assert.deepEqual([seen.status, seen.log], ['working', ['Reading index.html', 'Making the buttons 48 px']]);

  // Names that other systems would merge never leave the agent; the change stays open.
  const clash = await agent.call('deliver_draft', {
    edit_id: e.edit_id,
    summary: 'Two index pages',
    files: { 'Index.html': '<h1>again</h1>' },
  });
  assert.equal(clash.isError, true);
  assert.match(clash.text, /"index\.html" and "Index\.html" differ only in case or accents, so other systems would take them for one name\./);
  assert.equal((await person.call('GET', `/v1/cartridges/${cartId}/edits/${e.edit_id}`)).status, 'working');

  const draft = await agent.ok('deliver_draft', {
    edit_id: e.edit_id,
    summary: 'Buttons are 48 px now.',
    files: { 'style.css': 'button{min-height:48px}' },
  });
  assert.equal(draft.data.draft_version, 3);
  seen = await person.call('GET', `/v1/cartridges/${cartId}/edits/${e.edit_id}`);
  assert.deepEqual([seen.status, seen.draft_version, seen.summary], ['draft_ready', 3, 'Buttons are 48 px now.']);
  let files = await packageOf(cartId, 3);
  assert.deepEqual(Object.keys(files).sort(), ['icon.png', 'index.html', 'style.css']);
  assert.equal(strFromU8(files['style.css']), 'button{min-height:48px}');
  assert.equal((await carts()).find((c) => c.id === cartId).version, 2, 'a draft changes nothing for anyone yet');

  // Asked again while trying draft 3: the agent gets draft 3's files.
  const again = await person.call('POST', `/v1/cartridges/${cartId}/edits`, { prompt: 'And pink', brain: 'agent', on_draft: 3 });
  const next = (await agent.ok('next_edit')).data.edit;
  assert.deepEqual([next.edit_id, next.on_draft, next.base_version], [again.id, 3, 3]);
  assert.equal(next.files.find((f) => f.path === 'style.css').text, 'button{min-height:48px}');
  const pink = await agent.ok('deliver_draft', { edit_id: next.edit_id, summary: 'Pink.', files: { 'style.css': 'button{min-height:48px;background:pink}' } });
  assert.equal(pink.data.draft_version, 4);
  await person.call('POST', `/v1/cartridges/${cartId}/versions/4/keep`);
  assert.equal((await carts()).find((c) => c.id === cartId).version, 4);
  files = await packageOf(cartId, 4);
  assert.equal(strFromU8(files['index.html']), '<!doctype html><h1>Water tracker</h1>');

  const finished = await agent.call('report_step', { edit_id: next.edit_id, step: 'One more' });
  assert.equal(finished.isError, true);
  assert.match(finished.text, /already finished/);
});

test('next_edit waits for a request that comes; fail_edit tells the person why', async () => {
  // The request is made once the agent reports its first empty look, so the wait is what finds it.
  let asked;
  let ask;
  const waiting = agent.client.callTool({ name: 'next_edit', arguments: { wait_seconds: 20 } }, undefined, {
    timeout: 60_000,
    onprogress: (p) => {
      assert.match(p.message, /Waiting for a change request/);
      ask ??= person.call('POST', `/v1/cartridges/${cartId}/edits`, { prompt: 'Add a weekly chart', brain: 'agent' }).then((e) => (asked = e));
    },
  });
  const result = await waiting;
  await ask;
  assert.ok(asked, 'the agent waited before the request existed');
  const got = /** @type {any} */ (result.structuredContent).edit;
  assert.equal(got.edit_id, asked.id);
  await agent.ok('fail_edit', { edit_id: got.edit_id, reason: "Couldn't draw a chart without a library." });
  const seen = await person.call('GET', `/v1/cartridges/${cartId}/edits/${asked.id}`);
  assert.deepEqual([seen.status, seen.error], ['failed', "Couldn't draw a chart without a library."]);
});

test('a change asked on a draft that was undone before the agent came is failed with a reason, not left hanging', async () => {
  await person.call('POST', `/v1/cartridges/${cartId}/edits`, { prompt: 'Try a border', brain: 'agent' });
  const e = (await agent.ok('next_edit')).data.edit;
  const { draft_version: n } = (await agent.ok('deliver_draft', { edit_id: e.edit_id, summary: 'A border.', files: { 'b.css': 'x' } })).data;
  const onDraft = await person.call('POST', `/v1/cartridges/${cartId}/edits`, { prompt: 'Thicker', brain: 'agent', on_draft: n });
  await person.call('POST', `/v1/cartridges/${cartId}/versions/${n}/discard`);
  const none = await agent.ok('next_edit');
  assert.equal(none.data.edit, null);
  const seen = await person.call('GET', `/v1/cartridges/${cartId}/edits/${onDraft.id}`);
  assert.deepEqual([seen.status, seen.error], ['failed', 'The draft this change builds on was undone. Ask again.']);
});

test('a change the person stopped meanwhile is refused for steps, drafts and failures', async () => {
  const versions = (await person.call('GET', `/v1/cartridges/${cartId}/history`)).versions.length;
  await person.call('POST', `/v1/cartridges/${cartId}/edits`, { prompt: 'Make it blue', brain: 'agent' });
  const e = (await agent.ok('next_edit')).data.edit;
  await agent.ok('report_step', { edit_id: e.edit_id, step: 'Starting' });
  await person.call('POST', `/v1/cartridges/${cartId}/edits/${e.edit_id}/stop`);
  for (const [name, args] of [
    ['report_step', { edit_id: e.edit_id, step: 'Painting' }],
    ['deliver_draft', { edit_id: e.edit_id, summary: 'Blue.', files: { 'style.css': 'body{color:blue}' } }],
    ['fail_edit', { edit_id: e.edit_id, reason: 'No blue left.' }],
  ]) {
    const r = await agent.call(name, args);
    assert.equal(r.isError, true, name);
    assert.match(r.text, /stopped this change/, name);
  }
  const history = await person.call('GET', `/v1/cartridges/${cartId}/history`);
  assert.equal(history.versions.length, versions, 'no draft was added');
  const seen = await person.call('GET', `/v1/cartridges/${cartId}/edits/${e.edit_id}`);
  assert.deepEqual([seen.status, seen.log], ['stopped', ['Starting']]);
});

test('files and texts over the limits are refused before anything is uploaded; the service’s refusals come through', async () => {
  const before = await carts();
  const many = Object.fromEntries(Array.from({ length: 301 }, (_, i) => [`f${i}.txt`, 'x']));
  many['index.html'] = 'x';
  const big = await mkdtemp(join(tmpdir(), 'qv-big-'));
  await writeFile(join(big, 'index.html'), 'x');
  await writeFile(join(big, 'video.bin'), Buffer.alloc(16 * 1024 * 1024 + 1));
  const cases = [
    [{ name: 'Many', files: many }, /302 files; the service takes at most 300/],
    [{ name: 'Big', folder: big }, /video\.bin has 16777217 bytes; one file may have at most 16 MB/],
    [{ name: 'No index', files: { 'main.html': 'x' } }, /no index\.html/],
    [{ name: 'Escape', files: { 'index.html': 'x', '../x.js': 'x' } }, /"\.\.\/x\.js": the path has an empty, "\." or "\.\." part/],
    [{ name: 'Absolute', files: { 'index.html': 'x', '/etc/x': 'x' } }, /must be relative/],
    [{ name: 'Relative folder', folder: 'some/folder' }, /absolute path/],
    [{ name: 'x'.repeat(61), files: { 'index.html': 'x' } }, /at most 60 characters/],
  ];
  for (const [args, re] of cases) {
    const r = await agent.call('create_cartridge', args);
    assert.equal(r.isError, true, args.name);
    assert.match(r.text, re, args.name);
  }
  assert.deepEqual(await carts(), before, 'no cartridge was made from refused files');

  const e = await person.call('POST', `/v1/cartridges/${cartId}/edits`, { prompt: 'Wordy', brain: 'agent' });
  await agent.ok('next_edit');
  const longStep = await agent.call('report_step', { edit_id: e.id, step: 's'.repeat(301) });
  assert.match(longStep.text, /under 300 characters/);
  const longSummary = await agent.call('deliver_draft', { edit_id: e.id, summary: 's'.repeat(2001) });
  assert.match(longSummary.text, /under 2000 characters/);
  const wide = await agent.call('deliver_draft', { edit_id: e.id, summary: '😀'.repeat(1100) });
  assert.match(wide.text, /under 2000 characters/, 'a summary too long for the address once encoded');
  const unknownRemove = await agent.call('deliver_draft', { edit_id: e.id, summary: 'x', remove: ['nope.js'] });
  assert.match(unknownRemove.text, /Can't remove "nope.js"/);
  await agent.ok('fail_edit', { edit_id: e.id, reason: 'Too wordy.' });

  // Taken down by the operator: the service's own sentence reaches the assistant.
  execFileSync(SERVICE_BIN, ['takedown', cartId, '--reason', 'test', '--data', svc.dataDir, ...svc.dbArgs]);
  const down = await agent.call('publish_version', { cartridge_id: cartId, files: { 'index.html': 'x' } });
  assert.equal(down.isError, true);
  assert.match(down.text, /removed after a report/);
});

test('removed by the person, it says so; linking again makes a new key', async () => {
  const old = (await agent.ok('status')).data.key;
  await person.call('DELETE', `/v1/devices/${encodeURIComponent(old)}`);
  const r = await agent.call('list_cartridges');
  assert.equal(r.isError, true);
  assert.match(r.text, /removed this agent/);
  assert.equal((await agent.ok('status')).data.removed, true);

  const link = await person.call('POST', '/v1/links');
  await agent.ok('link', { code: link.code });
  const { pending } = await person.call('GET', '/v1/links/pending');
  await person.call('POST', `/v1/links/${pending[0].id}/approve`);
  await agent.ok('wait_for_link', { seconds: 10 });
  const now = (await agent.ok('status')).data;
  assert.equal(now.linked, true);
  assert.notEqual(now.key, old);
  const files = await readdir(join(agent.configHome, 'quorvane-mcp'));
  assert.equal(files.filter((f) => f.startsWith('device-')).length, 1, 'the dead key is gone from disk');
  const listed = await agent.ok('list_cartridges');
  assert.match(listed.text, /From a folder/);
});
