// The service's refusals reach the person in words: an upload over the limit, a synced key it won't take.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openShell, shellWithService } from '../helpers/browser.mjs';
import { pageApi } from '../helpers/devices.mjs';

let web;
let browser;
let service;
shellWithService((h) => ({ web, browser, service } = h));

async function device() {
  const d = await openShell(browser, web.url, { api: service.base });
  await d.page.waitForFunction(() => document.querySelector('#view h1'));
  return d;
}

test('a package over the upload limit gets the service\'s sentence, not "Can\'t reach Quorvane"', async () => {
  const { ctx, page } = await device();
  const message = await page.evaluate(async () => {
    const { api } = await import(new URL('api.js', location.href).href);
    try {
      await api('POST', '/v1/cartridges/c_none/versions', new Uint8Array(11 * 1024 * 1024), 'application/zip');
      return 'accepted';
    } catch (e) {
      return e.message;
    }
  });
  assert.equal(message, 'That request is larger than this address accepts: at most 10 MB.');
  await ctx.close();
});

test('a key the service refuses is set aside: the others sync and the person is told why', async () => {
  const { ctx, page } = await device();
  const toast = await page.evaluate(async () => {
    const { state } = await import(new URL('state.js', location.href).href);
    // Sync runs once the shell has the person's profile.
    for (let i = 0; i < 100 && !state.me; i++) await new Promise((r) => setTimeout(r, 100));
    const { changed, sync, storeKey } = await import(new URL('sync.js', location.href).href);
    for (const [key, value] of [['half \ud800', '1'], ['fine', '2']]) {
      localStorage.setItem(storeKey('builtin:dice', key), value);
      changed('builtin:dice', key);
    }
    await sync('builtin:dice');
    return document.getElementById('toast').textContent;
  });
  assert.match(toast, /couldn't sync one of its values\. A key can't hold half of a surrogate pair\./);
  const { items } = await pageApi(page, 'GET', '/v1/store/builtin%3Adice?since=0');
  assert.deepEqual(items, [{ key: 'fine', value: 2 }]);
  const marks = await page.evaluate(() => JSON.parse(localStorage.getItem('qv:dirty:builtin:dice')));
  assert.deepEqual(marks, ['half \ud800']);
  await ctx.close();
});
