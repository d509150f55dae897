// The person's own agent end to end: the agent server started with the command the Make view
// shows, driven by an MCP client, against the service and the shell in Chromium. The tests run in
// order: the first links the agent and makes a cartridge, the second changes it from the Studio.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveStatic } from '../helpers/static.mjs';
import { launchBrowser, watchErrors } from '../helpers/browser.mjs';
import { startService } from '../helpers/service.mjs';
import { linkDevices } from '../helpers/devices.mjs';
import { ROOT, startAgent } from '../agent/client.mjs';

let web;
let svc;
let browser;
let base = '';
/** the person's two devices */
let a;
let b;
let agent;
let cartId = '';

before(async () => {
  web = await serveStatic(new URL('../../web/', import.meta.url).pathname);
  svc = await startService();
  // On "localhost" the Make view offers the agent from this repository.
  base = `http://localhost:${svc.port}`;
  browser = await launchBrowser();
});

after(async () => {
  await agent?.close();
  await a?.ctx.close();
  await b?.ctx.close();
  await browser?.close();
  await svc?.stop();
  await web?.close();
});

/** A device of the person: its own context, opened on `hash`, past the welcome. */
async function device(hash) {
  const ctx = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  await ctx.addInitScript(() => window === top && localStorage.setItem('qv:welcomed', '1'));
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  const me = page.waitForResponse((r) => new URL(r.url()).pathname === '/v1/me' && r.ok());
  await page.goto(`${web.url}index.html?api=${base}${hash}`);
  await me;
  return { ctx, page, errors };
}

/** Asks the page for a refresh as a window focus does, with no slot open. */
const refresh = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));
const toastSays = (page, text) => page.waitForFunction((t) => document.getElementById('toast').textContent === t, text);
/** The shell's own errors; a cartridge page that touches storage in its opaque origin is not the shell's. */
const shellErrors = (d) => d.errors.filter((m) => !/sandboxed and lacks the 'allow-same-origin' flag/.test(m));

test('linked from the Make view and approved in the shell; its new cartridge is "Being made" on another device, then on the shelf', async () => {
  a = await device('#/make');
  const shown = await a.page.locator('#view .codebox code').textContent();
  assert.equal(shown, `claude mcp add quorvane -- node agent/server.js --api ${base}`);
  // Start exactly what the command registers, from the repository's folder.
  const [command, ...args] = shown.split(' -- ')[1].split(' ');
  agent = await startAgent({ command, args, cwd: ROOT, clientName: 'Claude Code' });

  const made = a.page.waitForResponse((r) => new URL(r.url()).pathname === '/v1/links' && r.request().method() === 'POST');
  await a.page.getByRole('button', { name: 'get a link code' }).click();
  const link = await (await made).json();
  assert.equal(await a.page.locator('#sheet .bigcode').textContent(), link.code);

  const claimed = await agent.ok('link', { code: link.code });
  // The code sheet gives way to the approval sheet, with the words the assistant shows.
  await a.page.locator('#sheet h3', { hasText: 'Add “Claude Code” to your Quorvane?' }).waitFor({ timeout: 10000 });
  assert.deepEqual(await a.page.locator('#sheet .words span').allTextContents(), claimed.data.words.split(' '));
  assert.ok(claimed.text.includes(claimed.data.words));
  assert.match(
    await a.page.locator('#sheet').textContent(),
    /An AI agent can make, change and publish your cartridges\. It can't see your live rooms or add devices\./,
  );
  await a.page.locator('#sheet .sheet-buttons button', { hasText: 'Approve' }).click();
  await toastSays(a.page, 'Claude Code linked.');
  const linked = await agent.ok('wait_for_link', { seconds: 20 });
  assert.equal(linked.data.status, 'approved');

  b = await device('#/shelf');
  await linkDevices(a.page, b.page);

  const created = await agent.ok('create_cartridge', {
    name: 'Water',
    files: { 'index.html': '<!doctype html><title>Water</title><h1>Water</h1><button>+1 glass</button>' },
  });
  cartId = created.data.cartridge_id;
  await refresh(b.page);
  const making = b.page.locator('#view h2', { hasText: 'Being made' });
  await making.waitFor();
  const row = b.page.locator('#view .row.inert', { hasText: 'Water' });
  assert.equal(await row.locator('.meta').textContent(), 'Waiting for the first publish');
  assert.equal(await b.page.locator('#view ul.shelf .name', { hasText: 'Water' }).count(), 0);

  await agent.ok('publish_version', { cartridge_id: cartId });
  await refresh(b.page);
  await b.page.locator('#view ul.shelf .name', { hasText: /^Water$/ }).waitFor();
  await making.waitFor({ state: 'detached' });
  assert.deepEqual([...shellErrors(a), ...shellErrors(b)], []);
});

test('the Studio round trip: the agent takes "Make the buttons bigger", shows two steps, delivers a draft, and Keep publishes it', async () => {
  const { page } = a;
  // From the shelf, as the person would: it is there after the next refresh.
  await page.evaluate(() => (location.hash = '#/shelf'));
  await refresh(page);
  await page.locator('#view ul.shelf .name', { hasText: /^Water$/ }).click();
  const heading = () => page.frameLocator('#frame iframe').locator('h1');
  await heading().getByText('Water').waitFor();
  assert.equal(new URL(page.url()).hash, `#/play/cloud/${cartId}`);
  await page.click('#slot-edit');
  const box = page.getByRole('textbox', { name: 'Ask for a change' });
  await box.waitFor();

  const posted = page.waitForResponse((r) => r.request().method() === 'POST' && /\/edits$/.test(new URL(r.url()).pathname));
  await box.fill('Make the buttons bigger');
  await box.press('Enter');
  const sent = await posted;
  assert.deepEqual(sent.request().postDataJSON(), { prompt: 'Make the buttons bigger', brain: 'agent' });
  const last = page.locator('#studio .st-msg').last();
  await last.getByText('Waiting for your computer…').waitFor();

  const taken = (await agent.ok('next_edit', { wait_seconds: 20 })).data.edit;
  assert.equal(taken.prompt, 'Make the buttons bigger');
  assert.equal(taken.cartridge_id, cartId);
  assert.match(taken.files.find((f) => f.path === 'index.html').text, /<button>\+1 glass<\/button>/);

  await agent.ok('report_step', { edit_id: taken.edit_id, step: 'Reading index.html' });
  await last.locator('.st-stepl li.current', { hasText: 'Reading index.html' }).waitFor();
  await agent.ok('report_step', { edit_id: taken.edit_id, step: 'Making the buttons 48 px tall' });
  await last.locator('.st-stepl li.current', { hasText: 'Making the buttons 48 px tall' }).waitFor();
  assert.deepEqual(await last.locator('.st-stepl li').allTextContents(), ['Reading index.html', 'Making the buttons 48 px tall']);

  const draft = await agent.ok('deliver_draft', {
    edit_id: taken.edit_id,
    summary: 'The buttons are 48 px tall now.',
    files: { 'index.html': '<!doctype html><title>Water</title><style>button{min-height:48px}</style><h1>Big buttons</h1><button>+1 glass</button>' },
  });
  assert.equal(draft.data.draft_version, 2);

  // The draft opens in the slot by itself, marked as one.
  await page.locator('#slot-draft').waitFor();
  assert.equal(await page.locator('#slot-draft').textContent(), 'DRAFT');
  await heading().getByText('Big buttons').waitFor();
  const card = last.locator('.st-card');
  assert.equal(await card.locator('b').textContent(), 'Draft 2');
  assert.equal(await last.locator('.st-summary').textContent(), 'The buttons are 48 px tall now.');
  assert.equal((await agent.ok('list_cartridges')).data.cartridges.find((c) => c.id === cartId).version, 1, 'nobody else has it yet');

  await card.getByRole('button', { name: 'Keep' }).click();
  await toastSays(page, 'Kept. Everyone with this cartridge gets it now.');
  await page.locator('#slot-draft').waitFor({ state: 'hidden' });
  await last.getByText('✓ Kept as version 2').waitFor();
  await heading().getByText('Big buttons').waitFor();
  const now = (await agent.ok('read_cartridge', { cartridge_id: cartId })).data;
  assert.equal(now.version, 2);
  assert.match(now.files[0].text, /Big buttons/);
  assert.deepEqual(shellErrors(a), []);
});
