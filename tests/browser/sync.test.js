// Personal sync between two linked devices through the reference service, and the signed calls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { openShell, shellWithService } from '../helpers/browser.mjs';
import { startService } from '../helpers/service.mjs';
import { linkDevices, pageApi } from '../helpers/devices.mjs';

let web;
let browser;
let service;
shellWithService((h) => ({ web, browser, service } = h));

async function device(base, hash = '') {
  const d = await openShell(browser, web.url, { api: base, hash });
  await d.page.waitForFunction(() => document.querySelector('#view h1'));
  return d;
}

const cartFrame = (page) => page.frames().find((f) => f !== page.mainFrame());
const dirty = (page) => page.evaluate(() => localStorage.getItem('qv:dirty:builtin:notes'));

async function openNotes(page) {
  await page.evaluate(() => (location.hash = '#/play/builtin/notes'));
  await page.waitForSelector('#frame iframe');
  const frame = cartFrame(page);
  await frame.waitForSelector('body:not(.loading)');
  return frame;
}

async function writeNote(page, frame, text) {
  const empty = await frame.locator('#write').isVisible();
  await frame.locator(empty ? '#write' : '#newTop').click();
  await page.keyboard.type(text);
  await page.waitForFunction(() => localStorage.getItem('qv:dirty:builtin:notes') === null, null, { timeout: 10000 });
}

test('a note written on one device reaches the other open Notes without disturbing typing', async () => {
  const a = await device(service.base);
  const b = await device(service.base);
  await linkDevices(a.page, b.page);
  await Promise.all([a.page.reload(), b.page.reload()]);
  await Promise.all([a.page.waitForSelector('#view h1'), b.page.waitForSelector('#view h1')]);

  const fb = await openNotes(b.page);
  await writeNote(b.page, fb, 'Typing on B');
  const fa = await openNotes(a.page);
  const sent = Date.now();
  await writeNote(a.page, fa, 'From A');

  await fb.locator('#list .row', { hasText: 'From A' }).waitFor({ timeout: 9000 });
  const took = Date.now() - sent;
  assert.ok(took < 8000, `arrived after ${took} ms`);
  const typing = await fb.evaluate(() => ({
    id: document.activeElement.id,
    value: document.getElementById('title').value,
    caret: document.getElementById('title').selectionStart,
  }));
  assert.deepEqual(typing, { id: 'title', value: 'Typing on B', caret: 'Typing on B'.length });
  const notes = JSON.parse(await b.page.evaluate(() => localStorage.getItem('qv:store:builtin:notes:notes')));
  assert.deepEqual(notes.map((n) => n.text).sort(), ['From A', 'Typing on B']);

  // Offline, writes wait; back online, they go up and reach the other device.
  await a.ctx.setOffline(true);
  await fa.locator('#newTop').click();
  await a.page.keyboard.type('Written offline');
  await a.page.waitForTimeout(1200);
  assert.equal(await dirty(a.page), '["notes"]');
  await a.ctx.setOffline(false);
  await a.page.waitForFunction(() => localStorage.getItem('qv:dirty:builtin:notes') === null, null, { timeout: 12000 });
  await fb.locator('#list .row', { hasText: 'Written offline' }).waitFor({ timeout: 9000 });
  assert.deepEqual(a.errors, []);
  assert.deepEqual(b.errors, []);
  await a.ctx.close();
  await b.ctx.close();
});

test('notes written on two devices offline at the same time both reach both, and so does a deletion', async () => {
  const a = await device(service.base);
  const b = await device(service.base);
  await linkDevices(a.page, b.page);
  await Promise.all([a.page.reload(), b.page.reload()]);
  await Promise.all([a.page.waitForSelector('#view h1'), b.page.waitForSelector('#view h1')]);
  const fa = await openNotes(a.page);
  const fb = await openNotes(b.page);
  await writeNote(a.page, fa, 'Shared before');
  await fb.locator('#list .row', { hasText: 'Shared before' }).waitFor({ timeout: 9000 });

  await Promise.all([a.ctx.setOffline(true), b.ctx.setOffline(true)]);
  for (const [d, f, text] of [[a, fa, 'Alpha offline'], [b, fb, 'Bravo offline']]) {
    await f.locator('#newTop').click();
    await d.page.keyboard.type(text);
    await f.locator('#done').click();
  }
  // B also deletes the note both had.
  await fb.locator('#list .row', { hasText: 'Shared before' }).click();
  await fb.getByRole('button', { name: 'Delete note' }).click();
  await Promise.all([a, b].map((d) => d.page.waitForFunction(() => localStorage.getItem('qv:dirty:builtin:notes') !== null)));
  await Promise.all([a.ctx.setOffline(false), b.ctx.setOffline(false)]);

  const texts = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('qv:store:builtin:notes:notes') || '[]').map((n) => n.text).sort());
  const want = ['Alpha offline', 'Bravo offline'];
  for (const [d, f] of [[a, fa], [b, fb]]) {
    await d.page.waitForFunction((w) => {
      const list = JSON.parse(localStorage.getItem('qv:store:builtin:notes:notes') || '[]').map((n) => n.text).sort();
      return JSON.stringify(list) === JSON.stringify(w) && localStorage.getItem('qv:dirty:builtin:notes') === null;
    }, want, { timeout: 30000 });
    assert.deepEqual((await f.locator('#list .row .t').allInnerTexts()).sort(), want);
  }
  // Settled: both hold the same list, and the service has it too.
  await a.page.waitForTimeout(5500);
  assert.deepEqual(await texts(a.page), want);
  assert.deepEqual(await texts(b.page), want);
  const onService = await pageApi(a.page, 'GET', '/v1/store/builtin%3Anotes?since=0');
  const value = onService.items.find((i) => i.key === 'notes').value;
  assert.deepEqual(value.map((n) => n.text).sort(), want);
  assert.deepEqual(a.errors, []);
  assert.deepEqual(b.errors, []);
  await a.ctx.close();
  await b.ctx.close();
});

test('signed calls: an encoded path and a prefixed base are accepted', async () => {
  const prefixed = await startService({ prefix: '/qv' });
  try {
    const d = await device(prefixed.base);
    const me = await pageApi(d.page, 'GET', '/v1/me');
    assert.ok(me.person.id);
    // Signed over the path as sent, percent-encoded by the URL parser; a refused signature is 401.
    const page = await pageApi(d.page, 'GET', '/v1/store/notes ü"x?since=0&q=ä b');
    assert.deepEqual(page.items, []);
    await d.ctx.close();
  } finally {
    await prefixed.stop();
  }
});

test('ApiError: empty 500 answer, empty 200 answer, unreachable service', async () => {
  const fake = createServer((req, res) => {
    res.setHeader('access-control-allow-origin', '*');
    res.setHeader('access-control-allow-headers', 'content-type, x-qv-key, x-qv-time, x-qv-nonce, x-qv-sig');
    if (req.method === 'OPTIONS') return res.writeHead(204).end();
    if (req.url.startsWith('/boom')) return res.writeHead(500).end();
    return res.writeHead(200).end();
  });
  await new Promise((r) => fake.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${fake.address().port}`;
  try {
    const d = await device(base);
    const outcome = (path) =>
      d.page.evaluate(async (p) => {
        const { api } = await import(new URL('api.js', location.href).href);
        return api('GET', p).then(
          (v) => ({ ok: v }),
          (e) => ({ name: e.name, status: e.status, code: e.code, message: e.message }),
        );
      }, path);
    assert.deepEqual(await outcome('/boom'), {
      name: 'ApiError',
      status: 500,
      code: 'error',
      message: 'Request failed (500).',
    });
    assert.deepEqual(await outcome('/fine'), { ok: {} });
    await new Promise((r) => fake.close(r));
    assert.deepEqual(await outcome('/fine'), {
      name: 'ApiError',
      status: 0,
      code: 'offline',
      message: "Can't reach Quorvane. Check the connection.",
    });
    await d.ctx.close();
  } finally {
    fake.close();
  }
});
