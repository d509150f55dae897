// The Me, Make and Shared views against the reference service: name, blocks, data, deletion, offline.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { openShell, shellWithService } from '../helpers/browser.mjs';
import { startService } from '../helpers/service.mjs';
import { device as signedDevice } from '../helpers/signer.mjs';

let web;
let browser;
let service;
shellWithService((h) => ({ web, browser, service } = h));

/** A device opened on `hash` against `base`; past the welcome unless `fresh` (only on its first load). */
const device = ({ base = service.base, hash = '#/me', fresh = false, width = 1100 } = {}) =>
  openShell(browser, web.url, { api: base, hash, fresh, width, context: { acceptDownloads: true } });

const toastSays = (page, text) =>
  page.waitForFunction((t) => document.getElementById('toast').textContent === t, text);
const press = (page, label) => page.locator('#sheet .sheet-buttons button', { hasText: label }).click();
const view = (page) => page.locator('#view');
const keyShown = (page) => page.locator('#view dd.mono').textContent();
const go = (page, hash) => page.evaluate((h) => (location.hash = h), hash);

test('a first start with the service away is offline; the next refresh after it returns loads the profile', async () => {
  // Find a free port, then leave it empty.
  const probe = await startService();
  const port = probe.port;
  await probe.stop();
  const base = `http://127.0.0.1:${port}`;
  const { ctx, page, errors } = await device({ base, hash: '', fresh: true });
  await page.getByText('Offline: built-in cartridges still work.').waitFor();
  await page.getByText('Welcome to Quorvane').waitFor();
  await press(page, "I'm new here");

  await go(page, '#/me');
  await view(page).getByText(`${base} · offline`).waitFor();
  assert.equal(await view(page).locator('.list .empty').textContent(), 'Not connected.');
  assert.equal(await view(page).getByText('Blocked', { exact: true }).count(), 0);
  assert.match(await keyShown(page), /^[0-9A-F]{4}-[0-9A-F]{4}$/);

  const back = await startService({ args: ['--listen', `127.0.0.1:${port}`] });
  try {
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await view(page).getByText(`${base} · connected`).waitFor();
    assert.match((await view(page).locator('.list .row .name').allTextContents())[0], / · this one$/);
    await go(page, '#/shelf');
    await page.getByText('Slot in a cartridge. Make new ones with your own AI.').waitFor();
    // One device of its own: the shelf offers to link another.
    await page.getByText('Use Quorvane on another phone or computer too?').waitFor();
    await page.getByRole('button', { name: 'Hide this' }).click();
    await page.getByText('Use Quorvane on another phone or computer too?').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('qv:nudge-link-off')), '1');
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
    await back.stop();
  }
});

test('the display name survives a redraw while typed, is saved, and shows again after a reload', async () => {
  const { ctx, page, errors } = await device();
  await view(page).getByText('· connected').waitFor();
  // The draws that follow the start replace the field; a fill that lands between its focus and
  // its text would type into a field that is already gone. Type once the view has stood still.
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        const done = () => (obs.disconnect(), resolve());
        let timer = setTimeout(done, 300);
        const obs = new MutationObserver(() => (clearTimeout(timer), (timer = setTimeout(done, 300))));
        obs.observe(document.querySelector('#view'), { childList: true });
      }),
  );
  const field = page.locator('#view input[name=display_name]');
  const name = 'Ann "A" <&>';
  await field.fill(name);
  // A refresh redraws the view under the person's fingers: what they typed stays, and so does focus.
  await field.evaluate((el) => (el.dataset.old = '1'));
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForFunction(() => !document.querySelector('#view input[name=display_name]').dataset.old);
  assert.equal(await field.inputValue(), name);
  await page.waitForFunction(() => document.activeElement?.name === 'display_name');

  await page.getByRole('button', { name: 'Save' }).click();
  await toastSays(page, 'Saved.');
  assert.equal(await page.evaluate(async () => (await import('./state.js')).state.me.person.display_name), name);
  await page.reload();
  // The profile arrives after the first draw; the field shows the saved name once it has.
  await view(page).getByText(' · this one').waitFor();
  assert.equal(await field.inputValue(), name);
  assert.equal(await field.getAttribute('maxlength'), '40');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a blocked person is listed with Unblock; unblocking lifts it', async () => {
  const other = await signedDevice(service.base);
  await other.call('POST', '/v1/me', { display_name: 'Bo' });
  const otherId = (await other.call('GET', '/v1/me')).person.id;
  const quiet = await signedDevice(service.base);
  const quietId = (await quiet.call('GET', '/v1/me')).person.id;

  const { ctx, page } = await device();
  await view(page).getByText('· connected').waitFor();
  assert.equal(await view(page).getByRole('heading', { name: 'Blocked' }).count(), 0);
  await page.evaluate(
    (ids) => import('./api.js').then((m) => Promise.all(ids.map((id) => m.api('POST', '/v1/blocks', { person_id: id })))),
    [otherId, quietId],
  );
  await go(page, '#/shelf');
  await go(page, '#/me');
  await view(page).getByRole('heading', { name: 'Blocked' }).waitFor();
  const blocked = view(page).locator('.list', { has: page.locator('[data-act=unblock]') });
  assert.deepEqual((await blocked.locator('.name').allTextContents()).sort(), ['Bo', 'Someone']);

  await blocked.locator('.row', { hasText: 'Bo' }).getByRole('button', { name: 'Unblock' }).click();
  await toastSays(page, 'Unblocked.');
  await page.waitForFunction(() => document.querySelectorAll('#view [data-act=unblock]').length === 1);
  assert.deepEqual(await blocked.locator('.name').allTextContents(), ['Someone']);
  const left = await page.evaluate(() => import('./api.js').then((m) => m.api('GET', '/v1/blocks')));
  assert.deepEqual(left.blocks.map((b) => b.person_id), [quietId]);
  await ctx.close();
});

test('Download my data saves the export as dated JSON, also after a cancelled share sheet', async () => {
  const { ctx, page } = await device();
  await view(page).getByText('· connected').waitFor();
  const me = await page.evaluate(async () => (await import('./state.js')).state.me);
  const today = new Date().toISOString().slice(0, 10);

  for (const share of [false, true]) {
    if (share) {
      // A platform that can share files, where the person cancels the share sheet.
      await page.evaluate(() => {
        window.__shares = 0;
        Object.defineProperty(navigator, 'canShare', { configurable: true, value: () => true });
        Object.defineProperty(navigator, 'share', {
          configurable: true,
          value: () => {
            window.__shares++;
            return Promise.reject(new DOMException('cancelled', 'AbortError'));
          },
        });
      });
    }
    const download = page.waitForEvent('download');
    await page.getByRole('button', { name: 'Download my data' }).click();
    const file = await download;
    assert.equal(file.suggestedFilename(), `quorvane-data-${today}.json`);
    const text = await readFile(await file.path(), 'utf8');
    assert.match(text, /^\{\n {2}"/);
    assert.ok(text.includes(me.person.id), 'the export names the person');
    await toastSays(page, 'Saved your data.');
    if (share) assert.equal(await page.evaluate(() => window.__shares), 1);
  }
  await ctx.close();
});

test('Delete everything: "delete" keeps all; "DELETE" deletes and the device starts over as new', async () => {
  const { ctx, page, errors } = await device();
  await view(page).getByText('· connected').waitFor();
  const before = await page.evaluate(async () => (await import('./state.js')).state.me.person.id);
  const key = await keyShown(page);
  await page.evaluate(() => localStorage.setItem('qv:store:builtin:notes:notes', '[]'));

  await page.getByRole('button', { name: 'Delete everything' }).click();
  await page.locator('#sheet input[name=confirm]').fill('delete');
  await press(page, 'Delete everything');
  await toastSays(page, 'Not deleted: type DELETE to confirm.');
  const still = await page.evaluate(() => import('./api.js').then((m) => m.api('GET', '/v1/me')));
  assert.equal(still.person.id, before);

  await page.getByRole('button', { name: 'Delete everything' }).click();
  await press(page, 'Cancel');
  assert.ok(await page.locator('#sheet').isHidden());

  await page.getByRole('button', { name: 'Delete everything' }).click();
  await page.locator('#sheet input[name=confirm]').fill('  DELETE ');
  const reloaded = page.waitForEvent('load');
  await press(page, 'Delete everything');
  await toastSays(page, 'Deleted.');
  await reloaded;
  // A new device: the welcome again, a new key, a new person, nothing kept.
  await page.getByText('Welcome to Quorvane').waitFor();
  await press(page, "I'm new here");
  await view(page).getByText('· connected').waitFor();
  assert.notEqual(await keyShown(page), key);
  const after = await page.evaluate(async () => (await import('./state.js')).state.me.person.id);
  assert.notEqual(after, before);
  assert.equal(await page.evaluate(() => localStorage.getItem('qv:store:builtin:notes:notes')), null);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('Make shows the agent command and copies it; Shared without rooms says how to make one', async () => {
  const { ctx, page } = await device({ hash: '#/make' });
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: web.url.replace(/\/$/, '') });
  // The page's API base is 127.0.0.1, not "localhost": the published agent then.
  const shown = await page.locator('#view .codebox code').textContent();
  assert.equal(shown, 'claude mcp add quorvane -- npx -y quorvane-mcp');
  await page.getByRole('button', { name: 'Copy' }).click();
  await toastSays(page, 'Copied.');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), shown);

  // "get a link code" shows a code sheet here too.
  await page.getByRole('button', { name: 'get a link code' }).click();
  await page.locator('#sheet .bigcode').waitFor();
  await press(page, 'Close');

  await go(page, '#/shared');
  await page.getByText('No live rooms yet. Open a cartridge and choose ⋯ → Make a live room.').waitFor();
  await ctx.close();
});

test('Delete everything: a refresh before the reload makes no key, so the device starts over with the welcome', async () => {
  const { ctx, page } = await device();
  await view(page).getByText('· connected').waitFor();
  await page.getByRole('button', { name: 'Delete everything' }).click();
  await page.locator('#sheet input[name=confirm]').fill('DELETE');
  const reloaded = page.waitForEvent('load');
  await press(page, 'Delete everything');
  await toastSays(page, 'Deleted.');
  // A window focus refreshes the profile before the reload comes.
  const madeKey = await page.evaluate(async () => {
    window.dispatchEvent(new Event('focus'));
    await new Promise((r) => setTimeout(r, 200));
    return (await import('./api.js')).hasIdentity();
  });
  assert.equal(madeKey, false);
  await reloaded;
  await page.getByText('Welcome to Quorvane').waitFor();
  await ctx.close();
});

test("a stored key that can't sign is said plainly, and starting over gives a working key", async () => {
  const { ctx, page } = await device({ hash: '#/shelf' });
  await page.waitForSelector('#view ul.shelf > li');
  // The stored entry keeps its key text but loses its private key.
  await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const req = indexedDB.open('quorvane', 1);
        req.onsuccess = () => {
          const tx = req.result.transaction('kv', 'readwrite');
          const s = tx.objectStore('kv');
          const get = s.get('identity');
          get.onsuccess = () => s.put({ ...get.result, privateKey: null, jwk: undefined }, 'identity');
          tx.oncomplete = () => resolve();
          tx.onerror = () => reject(tx.error);
        };
      }),
  );
  await page.reload();
  await page.getByText("This device's key can't be used").waitFor();
  const reloaded = page.waitForEvent('load');
  await press(page, 'Start this device over');
  await reloaded;
  await page.getByText('Welcome to Quorvane').waitFor();
  await press(page, "I'm new here");
  await go(page, '#/me');
  await view(page).getByText('· connected').waitFor();
  await ctx.close();
});
