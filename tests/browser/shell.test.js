// The shell in Chromium without a service: shelf, routes, keys, slot, bridge, sheet and toast.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveStatic } from '../helpers/static.mjs';
import { launchBrowser, NO_SERVICE, watchErrors } from '../helpers/browser.mjs';

let web;
let browser;
before(async () => {
  web = await serveStatic(new URL('../../web/', import.meta.url).pathname);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await web?.close();
});

/** A fresh device: its own context, the page opened with the service out of reach. */
async function device({ width = 1100, height = 760, storage = {} } = {}) {
  const ctx = await browser.newContext({ viewport: { width, height } });
  if (Object.keys(storage).length) {
    await ctx.addInitScript((entries) => {
      if (window !== top || sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  return { ctx, page, errors, open: (hash = '') => page.goto(`${web.url}index.html?api=${NO_SERVICE}${hash}`) };
}

const rows = (page) => page.locator('#view ul.shelf > li');

test('first start offline: shelf at once, offline lede, then the welcome sheet', async () => {
  const { ctx, page, errors, open } = await device();
  await open();
  await page.waitForSelector('#view ul.shelf > li');
  assert.deepEqual(await rows(page).locator('.name').allTextContents(), ['Notes', 'Timer', 'Groceries', 'Dice']);
  assert.deepEqual(await rows(page).locator('.meta').allTextContents(), [
    'Built in · quick notes on all your devices',
    'Built in · focus timer that notifies you',
    'Built in · a list to share live',
    'Built in · roll dice, alone or together',
  ]);
  assert.deepEqual(await rows(page).locator('.hint').allTextContents(), ['Ctrl+1', 'Ctrl+2', 'Ctrl+3', 'Ctrl+4']);
  assert.equal(await rows(page).locator('img.icon').first().getAttribute('src'), 'cartridges/notes/icon.svg');
  await page.getByText('Offline: built-in cartridges still work.').waitFor();
  await page.getByText('Welcome to Quorvane').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('qv:welcomed')), '1');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "I'm new here");
  await page.keyboard.press('Escape');
  assert.ok(await page.locator('#sheet').isHidden());
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a start on a join link never welcomes', async () => {
  const { ctx, page, open } = await device();
  await open('#/join/ABCD-EFGH');
  // The join flow fails offline with a toast; a welcome would be shown right after it.
  await page.locator('#toast.show', { hasText: "Can't reach Quorvane" }).waitFor();
  assert.equal(new URL(page.url()).hash, '#/shared');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.ok(await page.locator('#sheet').isHidden());
  await ctx.close();
});

const cachedCarts = Array.from({ length: 6 }, (_, i) => ({
  id: `c_${i}`,
  name: `Cart ${i}`,
  version: 1,
  size_bytes: 2500,
  last_used_at: '',
}));

test('cached lists draw with the built-ins; ten items, the tenth without a hint; Ctrl+9 opens the ninth', async () => {
  const cache = JSON.stringify({ carts: cachedCarts, rooms: [{ id: 'r_1', name: 'Kitchen', state: 'live', members: 2 }] });
  const { ctx, page, open } = await device({ storage: { 'qv:cache': cache, 'qv:welcomed': '1' } });
  await open();
  await page.waitForSelector('#view ul.shelf > li >> nth=10');
  const names = await rows(page).locator('.name').allTextContents();
  assert.equal(names.length, 11);
  assert.equal(names[0], 'Kitchen');
  assert.equal(await rows(page).nth(0).locator('.dot.live').count(), 1);
  assert.equal(await rows(page).nth(8).locator('.hint').textContent(), 'Ctrl+9');
  assert.equal(await rows(page).nth(9).locator('.hint').count(), 0);
  await page.keyboard.press('Control+9');
  await page.waitForSelector('#slot:not([hidden]) iframe');
  assert.equal(await page.locator('#slot-name').textContent(), 'Timer');
  assert.equal(new URL(page.url()).hash, '#/play/builtin/timer');
  await ctx.close();
});

test('a corrupt cache is ignored; Ctrl+5 on four items leaves the key alone', async () => {
  const { ctx, page, errors, open } = await device({ storage: { 'qv:cache': '{not json', 'qv:welcomed': '1' } });
  await open();
  await page.waitForSelector('#view ul.shelf > li >> nth=3');
  assert.equal(await rows(page).count(), 4);
  const prevented = await page.evaluate(() => {
    let seen = null;
    window.addEventListener('keydown', (e) => (seen = e.defaultPrevented), { once: true });
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: '5', ctrlKey: true, bubbles: true, cancelable: true }));
    return seen;
  });
  assert.equal(prevented, false);
  assert.ok(await page.locator('#slot').isHidden());
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('routes: unknown fragment draws the shelf, play opens, a tab ejects; tabs are marked', async () => {
  const { ctx, page, open } = await device({ storage: { 'qv:welcomed': '1' } });
  await open('#/nowhere');
  await page.waitForSelector('#view ul.shelf > li');
  await page.evaluate(() => (location.hash = '#/play/builtin/dice'));
  const frame = page.locator('#frame iframe');
  await frame.waitFor();
  assert.equal(await frame.getAttribute('src'), 'cartridges/dice/index.html');
  assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts allow-forms allow-modals allow-popups allow-downloads');
  assert.equal(await frame.getAttribute('allow'), 'camera; microphone; geolocation; clipboard-write; fullscreen');
  assert.equal(await frame.getAttribute('title'), 'Dice');
  assert.equal(await page.title(), 'Dice · Quorvane');
  assert.ok(await page.locator('#slot-share').isHidden());
  await page.evaluate(() => (location.hash = '#/make'));
  await page.waitForSelector('#slot', { state: 'hidden' });
  assert.equal(await page.title(), 'Quorvane');
  assert.equal(await page.locator('.tabs [aria-current]').textContent(), 'Make');
  assert.equal(await page.locator('#frame iframe').count(), 0);
  await ctx.close();
});

test('Escape closes the sheet and keeps the slot; a second Escape ejects; the publish sheet toasts', async () => {
  const { ctx, page, open } = await device({ storage: { 'qv:welcomed': '1' } });
  await open();
  await page.waitForSelector('#view ul.shelf > li');
  await page.keyboard.press('Control+2');
  await page.waitForSelector('#frame iframe');
  await page.click('#slot-more');
  const menu = page.locator('#sheet [data-menu]');
  await menu.first().waitFor();
  // Timer is not live: no room offer, and a built-in is never reported or removed.
  assert.deepEqual(await menu.locator('.name').allTextContents(), ['Publish as its own app', 'Reload', 'Data history']);
  await page.keyboard.press('Escape');
  assert.ok(await page.locator('#sheet').isHidden());
  assert.ok(await page.locator('#slot').isVisible());

  await page.click('#slot-more');
  await page.click('#sheet [data-menu=publish]');
  await page.getByText('Publish Timer as its own app').waitFor();
  assert.deepEqual(await page.locator('#sheet input[name=target]:checked').evaluateAll((l) => l.map((i) => i.value)), ['ios', 'android']);
  for (const key of ['ios', 'android']) await page.locator(`#sheet input[value=${key}]`).uncheck();
  await page.getByRole('button', { name: 'Tell me when it opens' }).click();
  await page.locator('#toast.show', { hasText: 'Pick at least one place to publish.' }).waitFor();

  await page.keyboard.press('Escape');
  await page.waitForSelector('#slot', { state: 'hidden' });
  assert.equal(new URL(page.url()).hash, '#/shelf');
  await ctx.close();
});

test('the More menu of a live built-in offers a room', async () => {
  const { ctx, page, open } = await device({ storage: { 'qv:welcomed': '1' } });
  await open('#/play/builtin/groceries');
  await page.waitForSelector('#frame iframe');
  await page.click('#slot-more');
  await page.locator('#sheet [data-menu]').first().waitFor();
  assert.equal(await page.locator('#sheet [data-menu=room]').count(), 1);
  await ctx.close();
});

/**
 * Posts raw bridge messages from inside the cartridge frame, then a "hello" marker, and answers
 * every reply that arrived before the marker's: the bridge answers in the order it was asked.
 */
async function exchange(page, msgs) {
  await page.frameLocator('#frame iframe').locator('body').waitFor();
  const f = page.frames().find((x) => x !== page.mainFrame());
  return f.evaluate(
    (list) =>
      new Promise((resolve) => {
        const replies = [];
        addEventListener('message', function on(e) {
          if (!e.data || e.data.quorvane !== 1 || 'method' in e.data) return;
          if (e.data.id === '__marker__') {
            removeEventListener('message', on);
            resolve(replies);
          } else replies.push(e.data);
        });
        for (const m of list) parent.postMessage(m, '*');
        parent.postMessage({ quorvane: 1, id: '__marker__', method: 'hello' }, '*');
      }),
    msgs,
  );
}

/** One request and its reply, however long the shell takes to answer. */
async function reply(page, msg) {
  await page.frameLocator('#frame iframe').locator('body').waitFor();
  const f = page.frames().find((x) => x !== page.mainFrame());
  return f.evaluate(
    (m) =>
      new Promise((resolve) => {
        addEventListener('message', function on(e) {
          if (e.data && e.data.quorvane === 1 && e.data.id === m.id && !('method' in e.data)) {
            removeEventListener('message', on);
            resolve(e.data);
          }
        });
        parent.postMessage(m, '*');
      }),
    msg,
  );
}

/** One quick request and its reply (or undefined when it got none). */
async function call(page, msg) {
  const replies = await exchange(page, [msg]);
  return replies.find((r) => r.id === msg.id);
}

test('bridge: stores, errors, and messages without the tag get no reply', async () => {
  const { ctx, page, open } = await device({ storage: { 'qv:welcomed': '1' } });
  await open('#/play/builtin/notes');
  await page.waitForSelector('#frame iframe');
  const r = (id, method, params) => call(page, { quorvane: 1, id, method, params });

  assert.deepEqual((await r('h1', 'hello')).result, {
    cartridge: { id: 'builtin:notes', name: 'Notes' },
    me: { id: 'local', name: 'You' },
    room: null,
    platform: 'linux',
    app: false,
    restored: [],
  });
  assert.deepEqual(await r('s1', 'store.set', { key: 'k' }), { quorvane: 1, id: 's1', result: true });
  assert.equal((await r('s2', 'store.get', { key: 'k' })).result, null);
  await r('l1', 'local.set', { key: 'dev', value: { a: 1 } });
  assert.deepEqual((await r('s3', 'store.keys')).result, ['k']);
  // Notes keeps a device copy of its own list beside what the test stores.
  assert.deepEqual((await r('l2', 'local.keys')).result.filter((k) => k !== 'copy'), ['dev']);
  assert.deepEqual((await r('l3', 'local.get', { key: 'dev' })).result, { a: 1 });
  const stored = await page.evaluate(() => [localStorage.getItem('qv:store:builtin:notes:k'), localStorage.getItem('qv:dirty:builtin:notes')]);
  assert.deepEqual(stored, ['null', '["k"]']);

  assert.deepEqual((await r('u1', 'store.clear')).error, { code: 'unknown', message: 'Unknown call store.clear.' });
  assert.deepEqual((await r('u2', 'room.get', { key: 'x' })).error, {
    code: 'not_in_room',
    message: "This cartridge isn't open in a live room.",
  });
  const stray = await exchange(page, [
    { quorvane: 2, id: 'x1', method: 'hello' },
    { quorvane: 1, id: 0, method: 'hello' },
    { quorvane: 1, id: 'x2' },
    { id: 'x3', method: 'hello' },
  ]);
  assert.deepEqual(stray, []);
  for (const inherited of ['__proto__', 'constructor', 'toString']) {
    assert.equal((await r(`p-${inherited}`, inherited)).error.code, 'unknown', inherited);
  }
  await ctx.close();
});

test('bridge: notification permission asked once per load; Not now refuses', async () => {
  const { ctx, page, open } = await device({ storage: { 'qv:welcomed': '1' } });
  await open('#/play/builtin/timer');
  await page.waitForSelector('#frame iframe');
  const first = reply(page, { quorvane: 1, id: 'n1', method: 'notify.now', params: { title: 'x' } });
  await page.getByText('Timer wants to send you notifications').waitFor();
  const second = await reply(page, { quorvane: 1, id: 'n2', method: 'notify.now', params: {} });
  assert.equal(second.error.code, 'denied');
  await page.getByRole('button', { name: 'Not now' }).click();
  assert.deepEqual((await first).error, { code: 'denied', message: 'Notifications are off for this cartridge.' });
  assert.equal(await page.evaluate(() => localStorage.getItem('qv:perm:builtin:timer:notify')), null);
  await ctx.close();
});

test('shortcuts follow the physical key: an AZERTY digit row, the keypad, Ctrl+E on a Cyrillic layout', async () => {
  const { ctx, page, open } = await device({ storage: { 'qv:welcomed': '1' } });
  await open();
  await page.waitForSelector('#view ul.shelf > li >> nth=3');
  const press = (init) =>
    page.evaluate((i) => {
      const e = new KeyboardEvent('keydown', { ...i, ctrlKey: true, bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    }, init);
  // On AZERTY the key under "2" types "é" without Shift.
  assert.equal(await press({ key: 'é', code: 'Digit2' }), true);
  await page.waitForSelector('#frame iframe');
  assert.equal(await page.locator('#slot-name').textContent(), 'Timer');
  // On a Russian layout the E key types "у".
  assert.equal(await press({ key: 'у', code: 'KeyE' }), true);
  await page.waitForSelector('#slot', { state: 'hidden' });
  assert.equal(await press({ key: '3', code: 'Numpad3' }), true);
  await page.waitForSelector('#frame iframe');
  assert.equal(await page.locator('#slot-name').textContent(), 'Groceries');
  // Only the physical key counts: a "1" that another key types opens nothing.
  await page.keyboard.press('Escape');
  await page.waitForSelector('#slot', { state: 'hidden' });
  assert.equal(await press({ key: '1', code: 'KeyQ' }), false);
  assert.ok(await page.locator('#slot').isHidden());
  await ctx.close();
});

/**
 * Posts a request from the cartridge and returns once the shell has taken it in (a "hello" sent
 * after it has been answered); `answer()` then waits for the request's own reply.
 */
async function ask(page, msg) {
  const f = page.frames().find((x) => x !== page.mainFrame());
  await f.evaluate((id) => {
    window.__answers = window.__answers || {};
    addEventListener('message', (e) => {
      if (e.data && e.data.quorvane === 1 && e.data.id === id && !('method' in e.data)) window.__answers[id] = e.data;
    });
  }, msg.id);
  await exchange(page, [msg]);
  return {
    answer: () =>
      f.waitForFunction((id) => window.__answers[id], msg.id).then((h) => h.jsonValue()),
  };
}

test("a cartridge's question waits for the open sheet, which keeps its own answer", async () => {
  const { ctx, page, open } = await device({ storage: { 'qv:welcomed': '1' } });
  await open('#/play/builtin/timer');
  await page.waitForSelector('#frame iframe');
  await page.click('#slot-more');
  await page.locator('#sheet [data-menu=reload]').waitFor();
  const asked = await ask(page, { quorvane: 1, id: 'q1', method: 'notify.now', params: { title: 'x' } });
  // The menu stays on screen, unanswered.
  assert.equal(await page.locator('#sheet [data-menu=reload]').count(), 1);
  assert.equal(await page.getByText('Timer wants to send you notifications').count(), 0);
  await page.keyboard.press('Escape');
  await page.getByText('Timer wants to send you notifications').waitFor();
  await page.getByRole('button', { name: 'Allow' }).click();
  assert.ok(!(await asked.answer()).error, 'allowed');
  assert.equal(await page.evaluate(() => localStorage.getItem('qv:perm:builtin:timer:notify')), 'granted');
  await ctx.close();
});

test('"room.create" asks about the slot it came from, after the open sheet; a slot left meanwhile drops it', async () => {
  const { ctx, page, open } = await device({ storage: { 'qv:welcomed': '1' } });
  await open('#/play/builtin/groceries');
  await page.waitForSelector('#frame iframe');
  await page.click('#slot-more');
  await page.locator('#sheet [data-menu=reload]').waitFor();
  const first = await ask(page, { quorvane: 1, id: 'r1', method: 'room.create' });
  assert.equal(await page.locator('#sheet [data-menu=reload]').count(), 1);
  await page.keyboard.press('Escape');
  await page.getByText('Make a live room for Groceries?').waitFor();
  await page.getByRole('button', { name: 'Cancel' }).click();
  assert.equal((await first.answer()).result, null);

  // Asked while the menu is open; then a link opens Dice, which the question must not cover.
  await page.click('#slot-more');
  await page.locator('#sheet [data-menu=reload]').waitFor();
  await ask(page, { quorvane: 1, id: 'r2', method: 'room.create' });
  await page.evaluate(() => (location.hash = '#/play/builtin/dice'));
  await page.waitForFunction(() => document.getElementById('slot-name').textContent === 'Dice');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal(await page.getByText('Make a live room for Groceries?').count(), 0);
  await ctx.close();
});

test('identity edges: an unreadable key store answers "no key"; forgetting waits for a key being made', async () => {
  const { ctx, page, open } = await device({ storage: { 'qv:welcomed': '1' } });
  await open();
  await page.waitForSelector('#view ul.shelf > li');
  const forgotten = await page.evaluate(async () => {
    const m = await import('./api.js');
    await m.forgetIdentity();
    const making = m.getIdentity();
    await m.forgetIdentity();
    await making;
    return m.hasIdentity();
  });
  assert.equal(forgotten, false);
  const unreadable = await page.evaluate(async () => {
    const m = await import('./api.js');
    indexedDB.open = () => {
      throw new DOMException('no database here', 'UnknownError');
    };
    return m.hasIdentity();
  });
  assert.equal(unreadable, false);
  await ctx.close();
});

test('the link the host started with is followed once, not again after a reload', async () => {
  const { ctx, page, open } = await device({ storage: { 'qv:welcomed': '1' } });
  await ctx.addInitScript(() => {
    if (window !== top) return;
    window.__HOST__ = {
      deepLink: { getCurrent: async () => ['quorvane://join/ABCD-EFGH'], onOpenUrl: async () => {} },
    };
  });
  await open();
  await page.waitForFunction(() => location.hash === '#/shared');
  await page.evaluate(() => (location.hash = '#/make'));
  await page.reload();
  await page.waitForSelector('#view h1');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
  assert.equal(new URL(page.url()).hash, '#/make');
  await ctx.close();
});

test('a cartridge opened while the shell is still starting is not loaded again when the start ends', async () => {
  const { ctx, page, errors } = await device();
  // The service holds its answers, so the start waits in its first refresh.
  const API = 'http://127.0.0.1:9';
  const held = [];
  let answering = false;
  await ctx.route(`${API}/**`, (route) => (answering ? route.abort() : held.push(route)));
  await page.goto(`${web.url}index.html?api=${API}`);
  await page.waitForSelector('#view ul.shelf > li');
  await page.evaluate(() => (location.hash = '#/play/builtin/dice'));
  const frame = await page.waitForSelector('#frame iframe');
  assert.ok(held.length > 0, 'the start asked the service');
  // Once the service answers, the start ends with the first-run welcome.
  answering = true;
  for (const route of held) await route.abort();
  await page.getByText('Welcome to Quorvane').waitFor();
  assert.ok(await frame.evaluate((f) => f.isConnected), 'the same frame');
  assert.equal(await page.locator('#frame iframe').count(), 1);
  assert.deepEqual(errors, []);
  await ctx.close();
});
