// The Studio with the service's own AI: the service points at a scripted model server. The tests
// run in order on one person and one cartridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveStatic } from '../helpers/static.mjs';
import { launchBrowser, watchErrors } from '../helpers/browser.mjs';
import { startService } from '../helpers/service.mjs';
import { startFakeModel } from '../helpers/fake-model.mjs';
import { device } from '../helpers/signer.mjs';

// Set QV_SHOTS to a folder to keep screenshots of the Studio as a person sees it.
const SHOTS = process.env.QV_SHOTS || '';
const shot = (name) => SHOTS && page.screenshot({ path: `${SHOTS}/${name}.png` });

let web, svc, model, browser, ctx, page, errors, agent;
let cartId = '';

before(async () => {
  web = await serveStatic(new URL('../../web/', import.meta.url).pathname);
  model = await startFakeModel();
  svc = await startService({ args: ['--ai-url', model.url] });
  browser = await launchBrowser();
  ctx = await browser.newContext({ viewport: { width: 1100, height: 760 }, colorScheme: 'light' });
  await ctx.addInitScript(() => window === top && localStorage.setItem('qv:welcomed', '1'));
  page = await ctx.newPage();
  errors = watchErrors(page);
  agent = await device(svc.base);
});

after(async () => {
  await ctx?.close();
  await browser?.close();
  await svc?.stop();
  await model?.close();
  await web?.close();
});

const box = () => page.getByRole('textbox', { name: 'Ask for a change' });
const lastMessage = () => page.locator('#studio .st-msg').last();
const brainBtn = () => page.locator('#studio .st-brain');
const frameHeading = () => page.frameLocator('#frame iframe').locator('h1');
const isEditPost = (r) => r.request().method() === 'POST' && /\/edits$/.test(new URL(r.url()).pathname);

function pageApi(method, path, body) {
  return page.evaluate(([m, p, b]) => import('./api.js').then((api) => api.api(m, p, b ?? undefined)), [method, path, body ?? null]);
}

async function sendPrompt(text) {
  const posted = page.waitForResponse(isEditPost);
  await box().fill(text);
  await box().press('Enter');
  const res = await posted;
  assert.equal(res.status(), 200, await res.text());
  return { body: res.request().postDataJSON(), edit: await res.json() };
}

/** A promise and the function that settles it: a scripted answer waits for the test. */
function gate() {
  let open;
  const p = new Promise((r) => (open = r));
  return { p, open };
}

test('with the AI and no agent: the composer and no brain switch; a change runs to a draft that is kept', async () => {
  await page.goto(`${web.url}index.html?api=${svc.base}#/play/builtin/notes`);
  await page.locator('#frame iframe').waitFor();
  await page.click('#slot-edit');
  await page.getByRole('button', { name: 'Make it mine' }).click();

  await page.getByRole('heading', { name: 'What should change in Notes?' }).waitFor();
  cartId = decodeURIComponent(new URL(page.url()).hash.replace('#/play/cloud/', ''));
  await box().waitFor();
  assert.ok(await brainBtn().isHidden(), 'no brain switch without an agent');
  assert.equal(await page.locator('#studio .st-guide').count(), 0);
  await page.getByText("Say it like you'd tell a friend. You'll try it before anything changes for anyone else.").waitFor();
  assert.equal(await page.locator('#studio .st-foot').textContent(), 'Changes stay a draft until you keep them.');

  const first = gate();
  const second = gate();
  model.script([
    { wait: first.p, calls: [{ name: 'read_file', args: { path: 'index.html' } }] },
    {
      wait: second.p,
      calls: [{ name: 'write_file', args: { path: 'index.html', content: '<!doctype html><title>Notes</title><h1>Big buttons</h1>', step: "Changing the buttons' size" } }],
    },
    { calls: [{ name: 'finish', args: { summary: 'The buttons are bigger now.' } }] },
  ]);
  const { body } = await sendPrompt('Make the buttons bigger');
  assert.deepEqual(body, { prompt: 'Make the buttons bigger', brain: 'ai' });
  // Queued until the model first answers.
  await lastMessage().getByText('Starting…').waitFor();
  await page.waitForTimeout(1200);
  await lastMessage().getByText('Starting…').waitFor();
  assert.equal(await page.locator('#studio .st-send').getAttribute('aria-label'), 'Stop');

  first.open();
  await lastMessage().locator('.st-stepl li.current', { hasText: 'Reading index.html' }).waitFor();
  assert.equal(await lastMessage().locator('.st-working').textContent(), 'Working on it…');
  await shot('ai-working');
  second.open();

  await page.locator('#slot-draft').waitFor();
  await frameHeading().getByText('Big buttons').waitFor();
  const card = lastMessage().locator('.st-card');
  assert.equal(await card.locator('b').textContent(), 'Draft 2');
  assert.equal(await lastMessage().locator('.st-summary').textContent(), 'The buttons are bigger now.');
  assert.equal(await lastMessage().locator('summary').textContent(), '3 steps');
  await shot('ai-draft');
  await card.getByRole('button', { name: 'Keep' }).click();
  await page.locator('#toast.show', { hasText: 'Kept. Everyone with this cartridge gets it now.' }).waitFor();
  await page.locator('#slot-draft').waitFor({ state: 'hidden' });
  await frameHeading().getByText('Big buttons').waitFor();
  const { cartridges } = await pageApi('GET', '/v1/cartridges');
  assert.equal(cartridges.find((c) => c.id === cartId).version, 2);
  assert.deepEqual(errors, []);
});

test('with an agent linked too: the brain switch shows and each brain gets its own requests', async () => {
  const link = await pageApi('POST', '/v1/links');
  const claim = await agent.call('POST', '/v1/links/claim', { code: link.code, device_name: 'Claude Code', role: 'agent' });
  await pageApi('POST', `/v1/links/${claim.id}/approve`);
  await page.reload();
  await page.locator('#frame iframe').waitFor();
  await page.click('#slot-edit');
  await box().waitFor();
  await brainBtn().waitFor();
  assert.equal(await brainBtn().textContent(), 'Quorvane AI ▾');
  assert.equal(await page.locator('#studio .st-foot').textContent(), 'Changes stay a draft until you keep them.');

  const asked = model.requests.length;
  model.script([{ calls: [{ name: 'finish', args: { summary: 'It is blue.' } }] }]);
  const ai = await sendPrompt('Make it blue');
  assert.equal(ai.body.brain, 'ai');
  await lastMessage().locator('.st-card').waitFor();
  assert.equal(model.requests.length, asked + 1);
  assert.match(model.requests[asked].body.messages[1].content, /Make it blue/);

  await brainBtn().click();
  assert.equal(await brainBtn().textContent(), 'My computer ▾');
  await shot('ai-brain-switch');
  assert.equal(
    await page.locator('#studio .st-foot').textContent(),
    'Your own AI on your computer makes this change. · Changes stay a draft until you keep them.',
  );
  const mine = await sendPrompt('Make it pink');
  assert.equal(mine.body.brain, 'agent');
  assert.equal(mine.body.on_draft, 3, 'it builds on the AI’s draft');
  await lastMessage().getByText('Waiting for your computer…').waitFor();
  const { edits } = await agent.call('GET', '/v1/agent/edits');
  assert.deepEqual(edits.map((e) => e.prompt), ['Make it pink']);
  assert.equal(model.requests.length, asked + 1, 'the model never sees the agent’s request');
  await page.locator('#studio .st-send').click();
  await lastMessage().getByText('Stopped. Nothing changed.').waitFor();
  assert.deepEqual(errors, []);
});
