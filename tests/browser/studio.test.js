// The Studio against the real service: one person's shell in Chromium, their AI agent played
// here through the agent routes. The tests run in order on one person and one cartridge.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { zipSync, strToU8 } from 'fflate';
import { serveStatic } from '../helpers/static.mjs';
import { launchBrowser, watchErrors } from '../helpers/browser.mjs';
import { startService } from '../helpers/service.mjs';
import { device } from '../helpers/signer.mjs';

const WIDE = { width: 1100, height: 760 };
const NARROW = { width: 390, height: 760 };
// Set QV_SHOTS to a folder to keep screenshots of the Studio as a person sees it.
const SHOTS = process.env.QV_SHOTS || '';

let web;
let svc;
let browser;
let ctx;
/** @type {import('playwright-core').Page} */
let page;
let errors;
let agent;
let cartId = '';

before(async () => {
  web = await serveStatic(new URL('../../web/', import.meta.url).pathname);
  svc = await startService();
  browser = await launchBrowser();
  ctx = await browser.newContext({ viewport: WIDE, colorScheme: 'light' });
  // Only the shell's own window: the cartridge frames are sandboxed and have no storage.
  await ctx.addInitScript(() => window === top && localStorage.setItem('qv:welcomed', '1'));
  page = await ctx.newPage();
  errors = watchErrors(page);
  agent = await device(svc.base);
  if (SHOTS) mkdirSync(SHOTS, { recursive: true });
});

after(async () => {
  await ctx?.close();
  await browser?.close();
  await svc?.stop();
  await web?.close();
});

// A test that fails halfway must not leave its fake answers to the next one.
afterEach(() => page?.unrouteAll({ behavior: 'ignoreErrors' }));

const studio = () => page.locator('#studio');
const box = () => page.getByRole('textbox', { name: 'Ask for a change' });
const sendBtn = () => page.locator('#studio .st-send');
const messages = () => page.locator('#studio .st-msg');
const lastMessage = () => messages().last();
const draftBadge = () => page.locator('#slot-draft');
const isPath = (res, method, re) => res.request().method() === method && re.test(new URL(res.url()).pathname);

/** A signed call from the page itself, with its own device key. */
function pageApi(method, path, body) {
  return page.evaluate(([m, p, b]) => import('./api.js').then((api) => api.api(m, p, b ?? undefined)), [method, path, body ?? null]);
}

async function shot(name) {
  if (SHOTS) await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

/** Types a prompt and presses Enter; answers what went out and what came back. */
async function sendPrompt(text) {
  const posted = page.waitForResponse((r) => isPath(r, 'POST', /\/edits$/));
  await box().fill(text);
  await box().press('Enter');
  const res = await posted;
  assert.equal(res.status(), 200, await res.text());
  return { body: res.request().postDataJSON(), edit: await res.json() };
}

/** The agent takes an edit, logs its steps and uploads a draft whose page shows `heading`. */
async function agentDraft(editId, heading, { steps = [], summary = heading } = {}) {
  await agent.call('POST', `/v1/agent/edits/${editId}/claim`);
  for (const step of steps) await agent.call('POST', `/v1/agent/edits/${editId}/log`, { step });
  const zip = zipSync({ 'index.html': strToU8(`<!doctype html><title>t</title><h1>${heading}</h1>`) });
  return agent.call('POST', `/v1/agent/edits/${editId}/draft?summary=${encodeURIComponent(summary)}`, zip);
}

/** The shell's own errors; a cartridge page that touches storage in its opaque origin is not the shell's. */
const shellErrors = () => errors;

const frameHeading = () => page.frameLocator('#frame iframe').locator('h1');

test('without any AI the setup guide shows and the composer hides; linking the agent brings the composer', async () => {
  const me = page.waitForResponse((r) => isPath(r, 'GET', /\/v1\/me$/) && r.ok());
  await page.goto(`${web.url}index.html?api=${svc.base}#/play/builtin/notes`);
  await me;
  await page.locator('#frame iframe').waitFor();

  await page.click('#slot-edit');
  await page.getByText('Make Notes yours?').waitFor();
  await page.getByText('You get your own copy to change however you like.').waitFor();
  await page.getByRole('button', { name: 'Make it mine' }).click();

  await page.getByRole('heading', { name: 'Change Notes with your own AI' }).waitFor();
  cartId = decodeURIComponent(new URL(page.url()).hash.replace('#/play/cloud/', ''));
  assert.match(cartId, /^c_/);
  assert.equal(await page.locator('#slot-name').textContent(), 'Notes');
  assert.ok(await page.locator('#studio .st-composer').isHidden(), 'no composer while setup is needed');
  assert.equal(await page.locator('#studio .st-thread').evaluate((t) => t.scrollTop), 0);
  assert.deepEqual(await page.locator('#studio .st-cmd code').allTextContents(), [
    'claude mcp add quorvane -- npx -y quorvane-mcp',
    'codex mcp add quorvane -- npx -y quorvane-mcp',
  ]);
  await shot('wide-setup');
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: web.url.slice(0, -1) });
  await page.locator('#studio .st-cmd').nth(1).getByRole('button', { name: 'Copy' }).click();
  await page.locator('#toast.show', { hasText: 'Copied.' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'codex mcp add quorvane -- npx -y quorvane-mcp');

  // The guide's own button makes the code; the agent claims it; the person approves here.
  const made = page.waitForResponse((r) => isPath(r, 'POST', /\/v1\/links$/));
  await page.getByRole('button', { name: 'Show a link code' }).click();
  const link = await (await made).json();
  await agent.call('POST', '/v1/links/claim', { code: link.code, device_name: 'Claude Code', role: 'agent' });
  await page.getByText('Add “Claude Code” to your Quorvane?').waitFor({ timeout: 20000 });
  await page.getByRole('button', { name: 'Approve' }).click();

  await box().waitFor();
  await page.getByRole('heading', { name: 'What should change in Notes?' }).waitFor();
  assert.ok(await page.locator('#studio .st-brain').isHidden(), 'no brain switch without the service AI');
  assert.equal(await page.locator('#studio .st-ideas button').count(), 4);
  await page.getByText("Your AI on your computer makes the change. You'll try it before anything changes for anyone else.").waitFor();
  assert.equal(
    await page.locator('#studio .st-foot').textContent(),
    'Your own AI on your computer makes the change · Changes stay a draft until you keep them.',
  );
  assert.equal(await page.locator('#studio .st-guide').count(), 0);
  await shot('wide-empty');

  // Two characters don't go out, not even with Enter.
  let posts = 0;
  const count = (r) => r.method() === 'POST' && /\/edits$/.test(new URL(r.url()).pathname) && posts++;
  page.on('request', count);
  await box().fill('OK');
  assert.equal(await sendBtn().isDisabled(), true);
  await box().press('Enter');
  await box().fill('OK!');
  assert.equal(await sendBtn().isDisabled(), false);

  // Shift+Enter, an Enter that ends a composition, and Enter on a touch screen make no request.
  await box().fill('Bigger');
  await box().press('Shift+Enter');
  assert.equal(await box().inputValue(), 'Bigger\n');
  const composing = await box().evaluate((b) => {
    const e = new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true });
    b.dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(composing, false);
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
  await box().press('End');
  await box().press('Enter');
  await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: false });
  await cdp.detach();
  assert.equal(await box().inputValue(), 'Bigger\n\n');
  const height = await box().evaluate((b) => b.getBoundingClientRect().height);
  await box().fill('');
  assert.ok(height > (await box().evaluate((b) => b.getBoundingClientRect().height)), 'the box grows with its lines');
  page.off('request', count);
  assert.equal(posts, 0);
  assert.deepEqual(shellErrors(), []);
});

test('an edit waits for the computer, shows its steps, opens its draft by itself, and Keep publishes it', async () => {
  const { body, edit } = await sendPrompt('Make the buttons bigger');
  assert.deepEqual(body, { prompt: 'Make the buttons bigger', brain: 'agent' });
  assert.equal(await box().inputValue(), '', 'the box empties on send');
  await lastMessage().getByText('Waiting for your computer…').waitFor();
  assert.equal(await lastMessage().locator('.st-you').textContent(), 'Make the buttons bigger');
  assert.equal(await sendBtn().getAttribute('aria-label'), 'Stop');
  assert.equal(await box().getAttribute('placeholder'), 'Working on it…');

  await agent.call('POST', `/v1/agent/edits/${edit.id}/claim`);
  await agent.call('POST', `/v1/agent/edits/${edit.id}/log`, { step: 'Reading index.html' });
  await lastMessage().locator('.st-stepl li.current', { hasText: 'Reading index.html' }).waitFor();
  assert.equal(await lastMessage().locator('.st-working').textContent(), 'Working on it…');
  await agent.call('POST', `/v1/agent/edits/${edit.id}/log`, { step: 'Making the buttons 48 px' });
  await lastMessage().locator('.st-stepl li.current', { hasText: 'Making the buttons 48 px' }).waitFor();
  assert.equal(await lastMessage().locator('.st-stepl li').count(), 2);
  await shot('wide-working');

  const zip = zipSync({ 'index.html': strToU8('<!doctype html><title>t</title><h1>Big buttons</h1>') });
  await agent.call('POST', `/v1/agent/edits/${edit.id}/draft?summary=${encodeURIComponent('Buttons are 48 px now.')}`, zip);

  // The draft opens in the slot by itself.
  await draftBadge().waitFor();
  await frameHeading().getByText('Big buttons').waitFor();
  const card = lastMessage().locator('.st-card');
  assert.equal(await card.locator('b').textContent(), 'Draft 2');
  assert.equal(await card.locator('.st-card-head span').textContent(), 'Showing it now');
  assert.deepEqual(await card.locator('button').allTextContents(), ['Undo', 'Keep']);
  assert.equal(await page.locator('#studio .st-sub').textContent(), 'Notes · trying draft 2');
  assert.equal(await lastMessage().locator('.st-summary').textContent(), 'Buttons are 48 px now.');
  assert.equal(await lastMessage().locator('summary').textContent(), '2 steps');
  assert.equal(await box().getAttribute('placeholder'), 'Ask for another change to this draft…');
  await shot('wide-draft');

  await card.getByRole('button', { name: 'Keep' }).click();
  await page.locator('#toast.show', { hasText: 'Kept. Everyone with this cartridge gets it now.' }).waitFor();
  await draftBadge().waitFor({ state: 'hidden' });
  await lastMessage().getByText('✓ Kept as version 2').waitFor();
  assert.equal(await page.locator('#studio .st-sub').textContent(), 'Notes');
  await frameHeading().getByText('Big buttons').waitFor();
  const { cartridges } = await pageApi('GET', '/v1/cartridges');
  assert.equal(cartridges.find((c) => c.id === cartId).version, 2);
});

test('a newer draft changes the older one; typing survives the poll redraws; Undo discards', async () => {
  const first = await sendPrompt('Add a weekly chart');
  await agentDraft(first.edit.id, 'Chart', { steps: ['Adding a chart'] });
  await lastMessage().locator('.st-card b', { hasText: 'Draft 3' }).waitFor();
  await draftBadge().waitFor();

  const second = await sendPrompt('Make it pink');
  assert.deepEqual(second.body, { prompt: 'Make it pink', brain: 'agent', on_draft: 3 });
  await lastMessage().getByText('Waiting for your computer…').waitFor();

  // While polls redraw the thread every second, the prompt keeps its text, caret and focus, and
  // an open step list stays open.
  await messages().first().locator('details.st-steps summary').click();
  await box().click();
  await box().pressSequentially('Also a title');
  await box().evaluate((b) => b.setSelectionRange(4, 4));
  await page.locator('#studio .st-msg').first().evaluate((m) => (m.dataset.marked = '1'));
  for (let i = 0; i < 2; i++) await page.waitForResponse((r) => isPath(r, 'GET', /\/edits\/[^/]+$/));
  await page.locator('#studio .st-msg[data-marked]').waitFor({ state: 'detached' });
  assert.deepEqual(
    await box().evaluate((b) => [b.value, b.selectionStart, b.selectionEnd, document.activeElement === b]),
    ['Also a title', 4, 4, true],
  );
  await page.keyboard.type(',');
  assert.equal(await box().inputValue(), 'Also, a title');
  assert.equal(await messages().first().locator('details.st-steps').getAttribute('open'), '');
  await box().fill('');

  await agentDraft(second.edit.id, 'Pink');
  await lastMessage().locator('.st-card b', { hasText: 'Draft 4' }).waitFor();
  await messages().nth(-2).getByText('Changed again below').waitFor();
  assert.equal(await messages().nth(-2).locator('.st-card').count(), 0);
  await frameHeading().getByText('Pink').waitFor();
  await lastMessage().getByRole('button', { name: 'Keep' }).click();
  await lastMessage().getByText('✓ Kept as version 4').waitFor();
  await draftBadge().waitFor({ state: 'hidden' });

  // A draft nobody wants goes back to the version everyone has.
  const third = await sendPrompt('Remind me every evening');
  await agentDraft(third.edit.id, 'Reminders');
  await frameHeading().getByText('Reminders').waitFor();
  await lastMessage().getByRole('button', { name: 'Undo' }).click();
  await lastMessage().getByText('Undone').waitFor();
  await draftBadge().waitFor({ state: 'hidden' });
  await frameHeading().getByText('Pink').waitFor();
  const history = await pageApi('GET', `/v1/cartridges/${cartId}/history`);
  assert.equal(history.current, 4);
  assert.ok(!history.versions.some((v) => v.version === 5), 'an undone draft leaves the list');
});

test('Stop while the edit is still being sent does nothing; afterwards it stops the edit', async () => {
  let release;
  const gate = new Promise((r) => (release = r));
  await page.route('**/edits', async (route) => {
    if (route.request().method() === 'POST') await gate;
    await route.continue();
  });
  const stops = [];
  const onRequest = (r) => /\/stop$/.test(new URL(r.url()).pathname) && stops.push(r.url());
  page.on('request', onRequest);

  await box().fill('Make it blue');
  await box().press('Enter');
  await lastMessage().getByText('Starting…').waitFor();
  await sendBtn().click();
  await page.locator('#studio .st-send[data-st=stop]').waitFor();
  const created = page.waitForResponse((r) => isPath(r, 'POST', /\/edits$/));
  release();
  const edit = await (await created).json();
  await page.unroute('**/edits');
  await lastMessage().getByText('Waiting for your computer…').waitFor();
  assert.deepEqual(stops, [], 'no stop was sent for a pending edit');

  // A poll that lands while the stop is on its way must not bring the edit back to life.
  await page.route('**/stop', async (route) => {
    await page.waitForResponse((r) => isPath(r, 'GET', new RegExp(`/edits/${edit.id}$`)));
    await route.continue();
  });
  await sendBtn().click();
  await lastMessage().getByText('Stopped. Nothing changed.').waitFor();
  page.off('request', onRequest);
  assert.equal(stops.length, 1);
  assert.equal(await sendBtn().getAttribute('aria-label'), 'Send');
  const waiting = await agent.call('GET', '/v1/agent/edits');
  assert.ok(!waiting.edits.some((e) => e.id === edit.id));
});

test('a refused send is a note until the next send; a failed poll waits 3 s; Try again; closing stops the polls', async () => {
  const refusal = 'Quorvane AI isn’t here yet. <b>Link</b> your own AI agent.';
  await page.route('**/edits', (route) =>
    route.request().method() === 'POST'
      ? route.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ error: 'ai_soon', message: refusal }) })
      : route.continue(),
  );
  await box().fill('Add a weekly chart');
  await box().press('Enter');
  await lastMessage().locator('.st-error', { hasText: refusal }).waitFor();
  await page.unroute('**/edits');

  // The first poll of the next edit fails: the next one comes 3 s later, not 1 s.
  let failedAt = 0;
  await page.route('**/edits/*', (route) => {
    if (route.request().method() !== 'GET' || failedAt) return route.continue();
    failedAt = Date.now();
    return route.abort();
  });
  const { edit } = await sendPrompt('Add a weekly chart');
  assert.equal(await page.getByText(refusal).count(), 0, 'the note goes with the next send');
  const retried = await page.waitForRequest((r) => r.method() === 'GET' && r.url().endsWith(`/edits/${edit.id}`), { timeout: 10000 });
  assert.ok(failedAt > 0);
  assert.ok(Date.now() - failedAt >= 2900, `the poll came back after ${Date.now() - failedAt} ms`);
  await page.unroute('**/edits/*');
  await retried.response();

  await agent.call('POST', `/v1/agent/edits/${edit.id}/claim`);
  await agent.call('POST', `/v1/agent/edits/${edit.id}/fail`, { error: "Couldn't find a chart library." });
  await lastMessage().locator('.st-error', { hasText: "Couldn't find a chart library." }).waitFor();
  const again = page.waitForResponse((r) => isPath(r, 'POST', /\/edits$/));
  await lastMessage().getByRole('button', { name: 'Try again' }).click();
  const resent = await again;
  assert.deepEqual(resent.request().postDataJSON(), { prompt: 'Add a weekly chart', brain: 'agent' });
  const second = await resent.json();
  await lastMessage().getByText('Waiting for your computer…').waitFor();

  // Closed, the Studio polls no more; opened again, it picks the running edit up.
  const isPoll = (r) => r.method() === 'GET' && r.url().endsWith(`/edits/${second.id}`);
  await page.click('#studio [data-st=close]');
  await studio().waitFor({ state: 'hidden' });
  await assert.rejects(page.waitForRequest(isPoll, { timeout: 2500 }), /Timeout/);
  const resumed = page.waitForRequest(isPoll);
  await page.click('#slot-edit');
  await resumed;
  await lastMessage().getByText('Waiting for your computer…').waitFor();
  await sendBtn().click();
  await lastMessage().getByText('Stopped. Nothing changed.').waitFor();
});

test('history: the current version cannot be chosen; going back to version 2 makes it everyone’s', async () => {
  await page.getByRole('button', { name: 'Versions' }).click();
  await page.getByText('Versions of Notes').waitFor();
  const rows = page.locator('#sheet button.row');
  assert.deepEqual(await rows.locator('.name').allTextContents(), [
    'Version 4 · the one everyone has',
    'Version 2',
    'Version 1',
  ]);
  assert.equal(await rows.nth(0).isDisabled(), true);
  assert.match(await rows.nth(1).locator('.meta').textContent(), /^Buttons are 48 px now\. · /);
  await rows.nth(0).click({ force: true });
  assert.ok(await page.getByText('Versions of Notes').isVisible(), 'the current row is inert');

  await rows.nth(1).click();
  await page.getByText('Go back to version 2?').waitFor();
  await page.getByRole('button', { name: 'Go back' }).click();
  await page.locator('#toast.show', { hasText: 'Back to version 2.' }).waitFor();
  await frameHeading().getByText('Big buttons').waitFor();
  const history = await pageApi('GET', `/v1/cartridges/${cartId}/history`);
  assert.equal(history.current, 2);
  const { cartridges } = await pageApi('GET', '/v1/cartridges');
  assert.equal(cartridges.find((c) => c.id === cartId).version, 2);
  // The thread is loaded again and still ends with the stopped request.
  await lastMessage().getByText('Stopped. Nothing changed.').waitFor();
});

test('narrow: a ready draft is not tried on opening; Try it shows the app with the floating bar; 720 px switch', async () => {
  const { edit } = await sendPrompt('Add a dark theme');
  await agentDraft(edit.id, 'Dark');
  await draftBadge().waitFor();

  // Back to the version everyone has, then open the Studio again on a phone-sized window.
  await page.click('#slot-edit');
  await studio().waitFor({ state: 'hidden' });
  await page.evaluate(() => (location.hash = '#/shelf'));
  await page.locator('#slot').waitFor({ state: 'hidden' });
  await page.evaluate((id) => (location.hash = `#/play/cloud/${id}`), cartId);
  await frameHeading().getByText('Big buttons').waitFor();
  await page.setViewportSize(NARROW);
  await page.click('#slot-edit');
  const card = lastMessage().locator('.st-card');
  await card.waitFor();
  assert.equal(await card.locator('.st-card-head span').textContent(), 'Only you can see it');
  assert.deepEqual(await card.locator('button').allTextContents(), ['Try it', 'Undo', 'Keep']);
  assert.ok(await draftBadge().isHidden(), 'the draft is not tried on a narrow window');
  assert.ok(await page.getByRole('button', { name: 'App' }).isVisible());
  assert.ok(await page.locator('.st-float').isHidden());
  const rect = await studio().boundingBox();
  assert.equal(Math.round(rect.width), NARROW.width, 'the Studio covers the slot');
  await shot('narrow-chat');

  await card.getByRole('button', { name: 'Try it' }).click();
  await draftBadge().waitFor();
  await studio().waitFor({ state: 'hidden' });
  const bar = page.locator('.st-float');
  await bar.waitFor();
  assert.deepEqual(await bar.locator('button').allTextContents(), ['✦ Chat', 'Undo', 'Keep']);
  await frameHeading().getByText('Dark').waitFor();
  await shot('narrow-preview');

  // Edit in the preview goes back to the chat; the App pill shows the app again.
  await page.click('#slot-edit');
  await studio().waitFor();
  assert.ok(await bar.isHidden());
  await page.getByRole('button', { name: 'App' }).click();
  await bar.waitFor();
  await bar.getByRole('button', { name: '✦ Chat' }).click();
  await studio().waitFor();
  await page.getByRole('button', { name: 'App' }).click();
  await bar.waitFor();

  // Widening past 720 px returns to the chat, with the draft showing beside it.
  await page.setViewportSize(WIDE);
  await studio().waitFor();
  await bar.waitFor({ state: 'hidden' });
  await card.locator('.st-card-head span', { hasText: 'Showing it now' }).waitFor();
  assert.equal(await page.locator('#slot.previewing').count(), 0);

  // On a narrow window a newly arrived draft keeps the chat in view.
  await page.setViewportSize(NARROW);
  const next = await sendPrompt('Make the buttons bigger');
  await agentDraft(next.edit.id, 'Darker');
  await lastMessage().locator('.st-card b', { hasText: 'Draft 7' }).waitFor();
  assert.ok(await studio().isVisible());
  assert.equal(await page.locator('#slot.previewing').count(), 0);

  // Undo from the floating bar.
  await page.getByRole('button', { name: 'App' }).click();
  await bar.getByRole('button', { name: 'Undo' }).click();
  await lastMessage().getByText('Undone').waitFor();
  await draftBadge().waitFor({ state: 'hidden' });
  await studio().waitFor();
  await page.setViewportSize(WIDE);
  assert.deepEqual(shellErrors(), []);
});

test('the Studio is dark in both appearances', async () => {
  const bg = () => studio().evaluate((s) => getComputedStyle(s).backgroundColor);
  assert.equal(await bg(), 'rgb(15, 15, 20)');
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await bg(), 'rgb(15, 15, 20)');
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--chrome').trim()), '#19191d');
  await shot('wide-dark');
  await page.setViewportSize(NARROW);
  await shot('narrow-dark');
  await page.setViewportSize(WIDE);
  await page.emulateMedia({ colorScheme: 'light' });
  await page.click('#studio [data-st=close]');
  await studio().waitFor({ state: 'hidden' });
  assert.equal(await page.locator('.st-float').count(), 0);
});
