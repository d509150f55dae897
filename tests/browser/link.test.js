// Linking devices through the reference service: two browser contexts are two devices.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveStatic } from '../helpers/static.mjs';
import { launchBrowser, openShell } from '../helpers/browser.mjs';
import { startService } from '../helpers/service.mjs';
import { execFileSync } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

let web;
let browser;
let service;
/** a second service whose link codes last two seconds */
let brief;
before(async () => {
  web = await serveStatic(new URL('../../web/', import.meta.url).pathname);
  browser = await launchBrowser();
  service = await startService();
  brief = await startService({ args: ['--link-ttl', '2s'] });
});
after(async () => {
  await browser?.close();
  await web?.close();
  await service?.stop();
  await brief?.stop();
});

/** A device opened on `hash` against `base`, past the welcome unless `fresh`. */
const device = ({ base = service.base, hash = '#/me', fresh = false } = {}) =>
  openShell(browser, web.url, { api: base, hash, fresh });

/** Waits until the Me view shows the service connected. */
const online = (page) => page.locator('#view').getByText('· connected').waitFor();

const toastSays = (page, text) =>
  page.waitForFunction((t) => document.getElementById('toast').textContent === t, text);

const sheetTitle = (page) => page.locator('#sheet h3');
const words = (page) => page.locator('#sheet .words span').allTextContents();
const deviceNames = (page) => page.locator('#view .list .row .name').allTextContents();

/** Presses a sheet button by its label. */
const press = (page, label) => page.locator('#sheet .sheet-buttons button', { hasText: label }).click();

/** Shows a code on `page` and answers it with the link record the service made. */
async function showCode(page) {
  const made = page.waitForResponse((r) => r.url().endsWith('/v1/links') && r.request().method() === 'POST');
  await page.getByRole('button', { name: 'Link a device' }).click();
  const link = await (await made).json();
  await page.locator('#sheet .bigcode').waitFor();
  return link;
}

/** Types a code on `page` through Me → enter a code. */
async function enterCode(page, code) {
  await page.getByRole('button', { name: 'enter a code' }).click();
  await page.locator('#sheet input[name=code]').fill(code);
  await press(page, 'Continue');
  await sheetTitle(page).filter({ hasText: 'Approve it on your other device' }).waitFor();
}

let a;
let b;

test('B claims the code A shows; the same four words; A approves; both list two devices', async () => {
  a = await device();
  b = await device();
  await Promise.all([online(a.page), online(b.page)]);
  // The first device names itself as a linked one would be named.
  await a.page.locator('#view .list .row .name', { hasText: 'Linux PC (web) · this one' }).waitFor();
  assert.deepEqual(await deviceNames(a.page), ['Linux PC (web) · this one']);
  assert.equal(await a.page.locator('#view [data-act=remove]').count(), 0);

  const link = await showCode(a.page);
  assert.equal(await sheetTitle(a.page).textContent(), 'Link a device');
  assert.equal(await a.page.locator('#sheet .bigcode').textContent(), link.code);
  assert.match(await a.page.locator('#sheet .qr svg').getAttribute('viewBox'), /^0 0 \d+ \d+$/);

  // An empty code asks again.
  await b.page.getByRole('button', { name: 'enter a code' }).click();
  await press(b.page, 'Continue');
  await toastSays(b.page, 'Type the code from your other device.');
  await sheetTitle(b.page).filter({ hasText: 'Enter a link code' }).waitFor();
  await press(b.page, 'Cancel');

  // A code that doesn't work: the service's reason as a toast, and no waiting sheet: the code
  // sheet is back with the code as typed.
  await b.page.getByRole('button', { name: 'enter a code' }).click();
  await b.page.locator('#sheet input[name=code]').fill('ZZZZ-ZZZZ');
  await b.page.locator('#sheet input[name=code]').press('Enter');
  await b.page.waitForFunction(() => /code/i.test(document.getElementById('toast').textContent));
  await sheetTitle(b.page).filter({ hasText: 'Enter a link code' }).waitFor();
  assert.equal(await b.page.locator('#sheet input[name=code]').inputValue(), 'ZZZZ-ZZZZ');
  await press(b.page, 'Cancel');
  await b.page.locator('#sheet').waitFor({ state: 'hidden' });

  await enterCode(b.page, link.code);
  const claimWords = await words(b.page);
  assert.equal(claimWords.length, 4);

  // A's code sheet gives way to the approval sheet.
  await sheetTitle(a.page).filter({ hasText: 'Add “Linux PC (web)” to your Quorvane?' }).waitFor();
  assert.deepEqual(await words(a.page), claimWords);
  assert.match(await a.page.locator('#sheet').textContent(), /It will see all your cartridges and live rooms/);
  await press(a.page, 'Approve');
  await toastSays(a.page, 'Linux PC (web) linked.');
  await toastSays(b.page, 'Linked. Welcome back.');
  await b.page.locator('#sheet').waitFor({ state: 'hidden' });

  for (const { page } of [a, b]) {
    await page.waitForFunction(() => document.querySelectorAll('#view .list .row .name').length === 2);
    const names = await deviceNames(page);
    assert.equal(names.filter((n) => n.endsWith(' · this one')).length, 1);
    assert.equal(await page.locator('#view [data-act=remove]').count(), 1);
  }
  // Each lists the other as the one to remove.
  const keyOf = (page) => page.evaluate(async () => (await import('./api.js').then((m) => m.getIdentity())).key);
  assert.equal(await a.page.locator('#view [data-act=remove]').getAttribute('data-arg'), await keyOf(b.page));
  assert.equal(await b.page.locator('#view [data-act=remove]').getAttribute('data-arg'), await keyOf(a.page));
  assert.deepEqual([...a.errors, ...b.errors], []);
});

test('Make it mine on A uploads the five files in catalogue order; Notes steps aside on both', async () => {
  const notes = JSON.parse(await readFile(new URL('../../web/cartridges/index.json', import.meta.url), 'utf8')).find(
    (c) => c.slug === 'notes',
  );
  const shelfNames = (page) => page.locator('#view ul.shelf .name').allTextContents();
  await a.page.evaluate(() => (location.hash = '#/shelf'));
  await a.page.locator('#view ul.shelf .row', { hasText: 'Notes' }).click();
  await a.page.locator('#frame iframe').waitFor();
  const upload = a.page.waitForRequest((r) => /\/v1\/cartridges\/[^/]+\/versions$/.test(r.url()) && r.method() === 'POST');
  await a.page.click('#slot-edit');
  await sheetTitle(a.page).filter({ hasText: 'Make Notes yours?' }).waitFor();
  await press(a.page, 'Make it mine');
  const zip = (await upload).postDataBuffer();
  const dir = await mkdtemp(join(tmpdir(), 'qv-pack-'));
  try {
    await writeFile(join(dir, 'notes.zip'), zip);
    const listing = execFileSync('unzip', ['-l', join(dir, 'notes.zip')], { encoding: 'utf8' });
    // Rows of the listing: length, date, time, name; the header and footer have no date.
    const names = listing
      .split('\n')
      .map((l) => /^\s*\d+\s+\S+-\S+\s+\S+\s+(.+)$/.exec(l)?.[1])
      .filter(Boolean);
    assert.deepEqual(names, notes.files);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
  await a.page.waitForFunction(() => location.hash.startsWith('#/play/cloud/'));
  await a.page.keyboard.press('Escape');
  await a.page.waitForFunction(() => location.hash === '#/shelf');
  // The person's copy takes the built-in's place here, and by its name on the other device.
  await a.page.waitForFunction(() => document.querySelectorAll('#view ul.shelf .row[data-arg^="cloud:"]').length === 1);
  assert.equal((await shelfNames(a.page)).filter((n) => n === 'Notes').length, 1);
  await b.page.evaluate(() => (location.hash = '#/shelf'));
  await b.page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await b.page.waitForFunction(() => document.querySelectorAll('#view ul.shelf .row[data-arg^="cloud:"]').length === 1);
  assert.equal((await shelfNames(b.page)).filter((n) => n === 'Notes').length, 1);
  assert.equal(await b.page.locator('#view ul.shelf .row[data-arg="builtin:notes"]').count(), 0);
  assert.equal(await a.page.locator('#view ul.shelf .row[data-arg="builtin:notes"]').count(), 0);
  await a.page.evaluate(() => (location.hash = '#/me'));
  await b.page.evaluate(() => (location.hash = '#/me'));
  await a.page.locator('#view [data-act=remove]').waitFor();
  await b.page.locator('#view [data-act=remove]').waitFor();
});

test('A removes B after asking; B no longer reaches the person', async () => {
  await a.page.locator('#view [data-act=remove]').click();
  assert.equal(await sheetTitle(a.page).textContent(), 'Remove Linux PC (web)?');
  await press(a.page, 'Cancel');
  assert.equal(await a.page.locator('#view [data-act=remove]').count(), 1);

  await a.page.locator('#view [data-act=remove]').click();
  await press(a.page, 'Remove');
  await toastSays(a.page, 'Removed.');
  await a.page.waitForFunction(() => document.querySelectorAll('#view .list .row .name').length === 1);

  // B's next refresh fails: offline for the shelf and sync, its last profile still drawn.
  await b.page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await b.page.locator('#view').getByText('· offline').waitFor();
  await Promise.all([a.ctx.close(), b.ctx.close()]);
});

test('a link route claims with its secret; Escape on the approval sheet denies', async () => {
  const c = await device();
  await online(c.page);
  const link = await showCode(c.page);
  // A fresh device opened on the link never sees the welcome: it goes straight to the words.
  const d = await device({ fresh: true, hash: `#/link/${link.secret}` });
  await sheetTitle(d.page).filter({ hasText: 'Approve it on your other device' }).waitFor();
  assert.equal(new URL(d.page.url()).hash, '#/me');

  await sheetTitle(c.page).filter({ hasText: 'to your Quorvane?' }).waitFor();
  assert.deepEqual(await words(c.page), await words(d.page));
  await c.page.keyboard.press('Escape');
  await toastSays(c.page, 'Denied.');
  await toastSays(d.page, 'The other device said no.');
  await d.page.locator('#sheet').waitFor({ state: 'hidden' });
  assert.equal(await d.page.evaluate(() => localStorage.getItem('qv:welcomed')), null);
  await Promise.all([c.ctx.close(), d.ctx.close()]);
});

test('a claim on an older code leaves the open code sheet; the next refresh offers it', async () => {
  const e = await device();
  await online(e.page);
  const first = await showCode(e.page);
  await press(e.page, 'Close');
  const second = await showCode(e.page);
  assert.notEqual(first.id, second.id);

  // The claimer comes through the welcome sheet's "Yes, link this device".
  const f = await device({ fresh: true });
  await sheetTitle(f.page).filter({ hasText: 'Welcome to Quorvane' }).waitFor();
  await press(f.page, 'Yes, link this device');
  await f.page.locator('#sheet input[name=code]').fill(first.code);
  await press(f.page, 'Continue');
  await sheetTitle(f.page).filter({ hasText: 'Approve it on your other device' }).waitFor();

  // E's poll sees the claim (wait for two polls of the pending list) and keeps its sheet.
  for (let i = 0; i < 2; i++) await e.page.waitForResponse((r) => r.url().endsWith('/v1/links/pending'));
  assert.equal(await e.page.locator('#sheet .bigcode').textContent(), second.code);

  await press(e.page, 'Close');
  await e.page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await sheetTitle(e.page).filter({ hasText: 'Add “Linux PC (web)” to your Quorvane?' }).waitFor();
  await press(e.page, 'Approve');
  await toastSays(f.page, 'Linked. Welcome back.');
  await Promise.all([e.ctx.close(), f.ctx.close()]);
});

test('an agent never approves; a full device does', async () => {
  const g = await device();
  await online(g.page);
  const agent = await device();
  await online(agent.page);
  // This page claims as an agent would, through its own signed calls.
  const link = await showCode(g.page);
  await agent.page.evaluate(
    (code) => import('./api.js').then((m) => m.api('POST', '/v1/links/claim', { code, device_name: 'Helper', role: 'agent' })),
    link.code,
  );
  await sheetTitle(g.page).filter({ hasText: 'Add “Helper” to your Quorvane?' }).waitFor();
  assert.match(await g.page.locator('#sheet').textContent(), /An AI agent can make, change and publish your cartridges\./);
  await press(g.page, 'Approve');
  await toastSays(g.page, 'Helper linked.');
  await g.page.getByText('AI agent · cartridges only').waitFor();

  // A third device claims; the agent never even asks about it.
  const h = await device();
  await online(h.page);
  const next = await showCode(g.page);
  await press(g.page, 'Close');
  await enterCode(h.page, next.code);

  /** Runs the pending check: did it ask the service, and did it finish or open a sheet? */
  const check = async (page) => {
    let asked = false;
    const onRequest = (r) => r.url().endsWith('/v1/links/pending') && (asked = true);
    page.on('request', onRequest);
    const outcome = await page.evaluate(async () => {
      const { shell } = await import('./hooks.js');
      const { checkPendingLinks } = await import('./link.js');
      await shell.loadMe();
      const sheet = document.getElementById('sheet');
      // The 15 s refresh may have offered it already.
      if (!sheet.hidden) return 'sheet';
      const opened = new Promise((r) => new MutationObserver(() => !sheet.hidden && r('sheet')).observe(sheet, { attributes: true }));
      return Promise.race([checkPendingLinks().then(() => 'done'), opened]);
    });
    page.off('request', onRequest);
    return { asked, outcome };
  };
  assert.deepEqual(await check(agent.page), { asked: false, outcome: 'done' });
  assert.equal(await agent.page.evaluate(async () => (await import('./state.js')).state.me?.role), 'agent');
  assert.ok(await agent.page.locator('#sheet').isHidden());
  assert.equal((await check(g.page)).outcome, 'sheet');
  await sheetTitle(g.page).filter({ hasText: 'Add “Linux PC (web)” to your Quorvane?' }).waitFor();
  await Promise.all([g.ctx.close(), agent.ctx.close(), h.ctx.close()]);
});

test('a code sheet closes by itself when the code expires', async () => {
  const x = await device({ base: brief.base });
  await online(x.page);
  await showCode(x.page);
  await toastSays(x.page, 'The link code expired.');
  assert.ok(await x.page.locator('#sheet').isHidden());
  await x.ctx.close();
});
