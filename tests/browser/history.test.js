// Data history in the shell, against the real service: Notes brings back a deleted note on both
// devices, and the owner of a Groceries room undoes what a member emptied.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openShell, shellWithService } from '../helpers/browser.mjs';
import { linkDevices, pageApi } from '../helpers/devices.mjs';

let web;
let browser;
let service;
shellWithService((h) => ({ web, browser, service } = h));

async function device(hash = '') {
  const d = await openShell(browser, web.url, { api: service.base, hash });
  await d.page.waitForFunction(() => document.querySelector('#view h1'));
  return d;
}

const cartFrame = (page) => page.frames().find((f) => f !== page.mainFrame());
const storedNotes = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('qv:store:builtin:notes:notes') || '[]'));

async function openNotes(page) {
  await page.evaluate(() => (location.hash = '#/play/builtin/notes'));
  await page.waitForSelector('#frame iframe');
  const frame = cartFrame(page);
  await frame.waitForSelector('body:not(.loading)');
  return frame;
}

const synced = (page) => page.waitForFunction(() => localStorage.getItem('qv:dirty:builtin:notes') === null, null, { timeout: 10000 });

/** Opens the More menu's "Data history" and answers the sheet. */
async function dataHistory(page) {
  await page.click('#slot-more');
  await page.locator('.sheet [data-menu=history]').click();
  await page.waitForSelector('.sheet .history-points');
  return page.locator('.sheet');
}

test("Notes' data history brings back a deleted note after the toast has gone, on both devices", async () => {
  const a = await device();
  const b = await device();
  await linkDevices(a.page, b.page);
  await Promise.all([a.page.reload(), b.page.reload()]);
  await Promise.all([a.page.waitForSelector('#view h1'), b.page.waitForSelector('#view h1')]);

  // Written on B, so A's deletion is a point of its own.
  const fb = await openNotes(b.page);
  await fb.locator('#write').click();
  await b.page.keyboard.type('Passport number: "X 12 ✓"');
  await b.page.waitForFunction(() => (localStorage.getItem('qv:store:builtin:notes:notes') || '').includes('X 12'));
  await synced(b.page);
  const written = await storedNotes(b.page);
  assert.equal(written.length, 1);

  const fa = await openNotes(a.page);
  await fa.locator('#list .row', { hasText: 'Passport number' }).waitFor({ timeout: 9000 });
  await fa.locator('#list .row', { hasText: 'Passport number' }).click();
  await fa.locator('#delete').click();
  await a.page.waitForFunction(() => !(localStorage.getItem('qv:store:builtin:notes:notes') || '').includes('X 12'));
  await synced(a.page);
  // Notes' own Undo comes and goes.
  await fa.locator('#toast.show').waitFor();
  await fa.locator('#toast:not(.show)').waitFor({ state: 'attached', timeout: 15000 });
  assert.deepEqual(await storedNotes(a.page), []);

  const sheet = await dataHistory(a.page);
  // A's deletion changed both of Notes' keys: the notes and their tombstones.
  const deletion = sheet.locator('[data-point]', { hasText: '2 keys changed' }).first();
  await deletion.waitFor();
  assert.match(await sheet.locator('.history-day').first().innerText(), /Today/);
  await deletion.click();
  await a.page.locator('.sheet h3', { hasText: 'Put it back to' }).waitFor();
  await a.page.locator('.sheet-buttons button', { hasText: 'Put it back' }).click();
  await a.page.locator('#toast.show', { hasText: /^Put back to .*\.\s*Undo$/ }).waitFor();

  // Back on A at once, and on B with its next sync; byte for byte as it was written.
  await fa.locator('#list .row', { hasText: 'Passport number' }).waitFor({ timeout: 9000 });
  await fb.locator('#list .row', { hasText: 'Passport number' }).waitFor({ timeout: 12000 });
  assert.deepEqual(await storedNotes(a.page), written);
  assert.deepEqual(await storedNotes(b.page), written);
  // The restore stays: neither device merges its deletion back in.
  await a.page.waitForTimeout(6000);
  assert.deepEqual(await storedNotes(a.page), written);
  assert.deepEqual(await storedNotes(b.page), written);
});

test('offline, Data history says it needs a connection and asks nothing', async () => {
  const a = await device();
  await openNotes(a.page);
  await a.page.context().setOffline(true);
  await a.page.waitForFunction(() => !navigator.onLine);
  await a.page.click('#slot-more');
  const row = a.page.locator('.sheet [data-menu=history]');
  await row.waitFor();
  assert.match(await row.innerText(), /Data history\s*Needs a connection/);
  await row.click();
  await a.page.locator('#toast.show', { hasText: 'Data history needs a connection.' }).waitFor();
  assert.equal(await a.page.locator('.sheet .history-points').count(), 0);
  await a.page.context().setOffline(false);
});
