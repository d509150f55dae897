// A cartridge's package: the signed address a device downloads it from to run it offline, and
// the package rules (names that collide among them) on every road a package takes.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { mkdtemp, writeFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { strFromU8, unzipSync } from 'fflate';
import { ON_POSTGRESQL, SERVICE_BIN, pgExec, startService } from '../helpers/service.mjs';
import { startFakeModel } from '../helpers/fake-model.mjs';
import { device } from '../helpers/signer.mjs';
import { eventually, pkg, publishedCart, roomWith, SAMPLE } from './fixtures.mjs';

const run = promisify(execFile);
const CASES = JSON.parse(readFileSync(new URL('../../common/package-cases.json', import.meta.url), 'utf8'));
// The cases a package of plain files can hold (a folder entry is a zip's own thing).
const COLLIDING = CASES.names.filter((c) => c.fault && !c.paths.some((p) => p.endsWith('/')));

/** Unpacked files of a zip answer, path → text. */
async function unzipped(res) {
  const files = unzipSync(new Uint8Array(await res.arrayBuffer()));
  return Object.fromEntries(Object.entries(files).map(([p, d]) => [p, strFromU8(d)]));
}

describe('the package address of an open', () => {
  let svc, owner, id;
  before(async () => {
    svc = await startService({ args: ['--file-url-ttl', '2s'] });
    owner = await device(svc.base);
    id = await publishedCart(owner);
  });
  after(() => svc.stop());

  test('is handed to whoever may open the current version, and serves exactly its files', async () => {
    const open = await owner.call('POST', `/v1/cartridges/${id}/open`);
    assert.match(open.package, new RegExp(`^/p/${id}/1/\\d+/[\\w-]{32}$`));
    const res = await fetch(svc.base + open.package);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/zip');
    assert.equal(res.headers.get('cache-control'), 'no-store');
    assert.deepEqual(await unzipped(res), SAMPLE);

    // A room's member opens the room's cartridge, and so gets its package too.
    const { people, cart } = await roomWith(svc.base, ['Owner', 'Member']);
    const member = await people[1].call('POST', `/v1/cartridges/${cart}/open`);
    assert.equal((await fetch(svc.base + member.package)).status, 200);

    // A stranger can't open it, so gets no address at all; a draft (opened by number) has none.
    const stranger = await device(svc.base);
    const refused = await stranger.send('POST', `/v1/cartridges/${id}/open`);
    assert.equal(refused.status, 404);
    assert.equal(refused.data.package, undefined);
    const byNumber = await owner.call('POST', `/v1/cartridges/${id}/open`, { version: 1 });
    assert.equal(byNumber.package, undefined);
  });

  test('holds only for its cartridge and version, and until it expires', async () => {
    const { package: path } = await owner.call('POST', `/v1/cartridges/${id}/open`);
    const parts = path.split('/');
    const forged = [...parts];
    forged[5] = forged[5].replace(/^./, (c) => (c === 'A' ? 'B' : 'A'));
    const other = await publishedCart(owner, 'Other');
    for (const [what, p] of [
      ['a changed signature', forged],
      ['another version', [...parts.slice(0, 3), '2', ...parts.slice(4)]],
      ['another cartridge', [parts[0], parts[1], other, ...parts.slice(3)]],
      ['the files host\'s signature', ['', 'p', ...(await owner.call('POST', `/v1/cartridges/${id}/open`)).path.split('/').slice(2, 6)]],
    ]) {
      const r = await fetch(svc.base + p.join('/'));
      assert.equal(r.status, 403, what);
    }
    await new Promise((r) => setTimeout(r, 3100));
    const late = await fetch(svc.base + path);
    assert.equal(late.status, 403);
    assert.equal((await late.json()).error, 'link_expired');
  });

  test('stops with a takedown', async () => {
    const target = await publishedCart(owner, 'Bad');
    const { package: path } = await owner.call('POST', `/v1/cartridges/${target}/open`);
    await run(SERVICE_BIN, ['takedown', target, '--reason', 'Spam.', '--data', svc.dataDir, ...svc.dbArgs]);
    assert.equal((await fetch(svc.base + path)).status, 410);
  });
});

describe('names that collide', () => {
  let svc, owner;
  before(async () => {
    svc = await startService();
    owner = await device(svc.base);
  });
  after(() => svc.stop());

  /** Writes straight into the stored files, as a version kept from before a rule would be. */
  async function storeBehindTheRules(cart, version, path) {
    const sql = `INSERT INTO files(cart_id, version, path, ord, data) VALUES('${cart}', ${version}, '${path}', 99, ${ON_POSTGRESQL ? "'\\x3c703e'::bytea" : "X'3c703e'"})`;
    if (ON_POSTGRESQL) await pgExec(sql, svc.dbUrl);
    else await run('sqlite3', [join(svc.dataDir, 'service.db'), sql]);
  }

  test('are refused on upload, with a sentence naming both', async () => {
    const { id } = await owner.call('POST', '/v1/cartridges', { name: 'Clash' });
    for (const c of COLLIDING) {
      const files = Object.fromEntries(c.paths.map((p) => [p, '<p>']));
      const r = await owner.send('POST', `/v1/cartridges/${id}/versions`, pkg(files));
      assert.equal(r.status, 400, c.case);
      assert.equal(r.data.error, 'bad_package', c.case);
      assert.equal(r.data.message, c.fault, c.case);
    }
    assert.equal((await owner.call('GET', `/v1/cartridges/${id}/history`)).versions.length, 0);
  });

  test('in a stored version keep it from being restored or copied', async () => {
    const id = await publishedCart(owner, 'Old');
    await owner.call('POST', `/v1/cartridges/${id}/versions`, pkg({ ...SAMPLE, 'app.js': 'window.sample = 2;' }));
    await storeBehindTheRules(id, 1, 'INDEX.HTML');
    const back = await owner.send('POST', `/v1/cartridges/${id}/restore`, { version: 1 });
    assert.equal(back.status, 400);
    assert.equal(back.data.message, '"index.html" and "INDEX.HTML" differ only in case or accents, so other systems would take them for one name.');
    assert.equal((await owner.call('GET', `/v1/cartridges/${id}/history`)).current, 2);

    await storeBehindTheRules(id, 2, 'App.js');
    const friend = await device(svc.base);
    const copy = await friend.send('POST', `/v1/cartridges/${id}/copy`);
    assert.equal(copy.status, 400);
    assert.equal(copy.data.message, '"app.js" and "App.js" differ only in case or accents, so other systems would take them for one name.');
    assert.deepEqual((await friend.call('GET', '/v1/cartridges')).cartridges, []);
  });
});

describe('names that collide in an AI draft', () => {
  const KEY = 'sk-test-packages';
  let dir, model, svc, person, cart;
  before(async () => {
    dir = await mkdtemp(join(tmpdir(), 'qv-names-ai-'));
    await writeFile(join(dir, 'key'), `${KEY}\n`);
    model = await startFakeModel({ key: KEY });
    svc = await startService({
      args: ['--ai-url', model.url, '--ai-model', 'test-model', '--ai-key-file', join(dir, 'key'), '--ai-wait', '5s', '--ai-timeout', '10s'],
    });
    person = await device(svc.base);
    cart = await publishedCart(person);
  });
  after(async () => {
    await svc?.stop();
    await model?.close();
    await rm(dir, { recursive: true, force: true });
  });

  test('fail the edit with the sentence, and no draft is made', async () => {
    const clash = { calls: [{ name: 'write_file', args: { path: 'Index.html', content: '<p>again' } }] };
    const finish = (summary) => ({ calls: [{ name: 'finish', args: { summary } }] });
    model.script([clash, finish('a'), finish('b'), finish('c')]);
    const sent = await person.call('POST', `/v1/cartridges/${cart}/edits`, { prompt: 'Add a second index', brain: 'ai' });
    const done = await eventually(async () => {
      const e = await person.call('GET', `/v1/cartridges/${cart}/edits/${sent.id}`);
      return ['queued', 'working'].includes(e.status) ? null : e;
    }, 20000);
    assert.equal(done.status, 'failed');
    assert.match(done.error, /"index\.html" and "Index\.html" differ only in case or accents/);
    assert.equal(done.draft_version, null);
  });
});
