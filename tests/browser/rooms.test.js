// Live rooms and sharing in Chromium against the reference service: people are browser contexts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { readFile } from 'node:fs/promises';
import { zipSync, strToU8 } from 'fflate';
import { serveStatic } from '../helpers/static.mjs';
import { launchBrowser, watchErrors } from '../helpers/browser.mjs';
import { startService, SERVICE_BIN } from '../helpers/service.mjs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

let web;
let svc;
let browser;
before(async () => {
  web = await serveStatic(new URL('../../web/', import.meta.url).pathname);
  svc = await startService();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await svc?.stop();
  await web?.close();
});

/** A cartridge that records every event the shell pushes into it. */
const PROBE = zipSync({
  'index.html': strToU8(
    '<!doctype html><html lang="en"><meta charset="utf-8"><title>Probe</title><body>probe<script>' +
      'window.events=[];addEventListener("message",(e)=>{if(e.data&&e.data.quorvane===1&&e.data.event)events.push(e.data)});' +
      '</script></body></html>',
  ),
  'cartridge.json': strToU8(JSON.stringify({ name: 'Probe', entry: 'index.html', version: 1, permissions: ['room'] })),
});

/**
 * One person's device: its own context, the shell pointed at the service, shown notifications
 * recorded in `window.shown`.
 * @param {string} [name] the display name to save, when given
 * @param {{openedWith?: string, clock?: boolean, base?: string}} [opts] a deep link the (fake) native host was
 *   started with; `clock`: timers the test can run ahead; `base`: another service than the file's
 */
async function device(name, { openedWith, clock, base = svc.base } = {}) {
  const ctx = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  if (clock) await ctx.clock.install();
  if (openedWith) {
    await ctx.addInitScript((url) => {
      if (window.top !== window) return;
      window.__HOST__ = { deepLink: { getCurrent: async () => [url], onOpenUrl: async () => {} } };
    }, openedWith);
  }
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write']);
  await ctx.addInitScript(() => {
    if (window.top !== window) return;
    localStorage.setItem('qv:welcomed', '1');
    window.shown = [];
    window.Notification = class {
      static permission = 'granted';
      static requestPermission = async () => 'granted';
      constructor(title, opts) {
        window.shown.push({ title, body: opts?.body ?? '' });
      }
    };
  });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await page.goto(`${web.url}index.html?api=${base}`, { waitUntil: 'domcontentloaded' });
  await started(page);
  if (name) {
    await page.evaluate(async (n) => {
      await window.qv.api('POST', '/v1/me', { display_name: n });
      await window.qv.shell.loadMe();
    }, name);
  }
  const me = await page.evaluate(() => window.qv.state.me.person.id);
  return { ctx, page, errors, me };
}

/** Waits for the shelf and the profile, with the shell's modules at hand as `window.qv`. */
async function started(page) {
  await page.waitForSelector('#view ul.shelf');
  await page.evaluate(async () => {
    window.qv = {
      state: (await import('/state.js')).state,
      api: (await import('/api.js')).api,
      shell: (await import('/hooks.js')).shell,
      notices: await import('/notices.js'),
    };
  });
  await page.waitForFunction(() => window.qv.state.me);
}

/** Starts the shell again on the same device; its notifications are counted afresh. */
async function restart(page) {
  await page.reload({ waitUntil: 'domcontentloaded' });
  await started(page);
}

/** Fetches what waits (or joins the fetch under way) and answers every notification shown. */
const fetchedShown = (page) =>
  page.evaluate(async () => {
    await window.qv.notices.fetchNotices();
    return window.shown;
  });

/** The cartridge frame of the slot. */
async function cartFrame(page) {
  // An opening slot may still replace its frame: take the one that stays.
  for (;;) {
    const el = await page.waitForSelector('#frame iframe');
    const f = await el.contentFrame();
    if (f) {
      await f.waitForLoadState();
      return f;
    }
  }
}

/** Posts a raw bridge request from inside the slot's frame and waits for the reply. */
async function call(page, method, params) {
  const f = await cartFrame(page);
  return f.evaluate(
    ([m, p]) =>
      new Promise((resolve) => {
        const id = `t${Math.random()}`;
        addEventListener('message', function on(e) {
          if (e.data && e.data.quorvane === 1 && e.data.id === id && !('method' in e.data)) {
            removeEventListener('message', on);
            resolve(e.data);
          }
        });
        parent.postMessage({ quorvane: 1, id, method: m, params: p }, '*');
      }),
    [method, params],
  );
}

/** Uploads the probe cartridge as one of the person's own and lists it. */
async function uploadProbe(page, name = 'Probe') {
  return page.evaluate(
    async ([n, bytes]) => {
      const { id } = await window.qv.api('POST', '/v1/cartridges', { name: n });
      await window.qv.api('POST', `/v1/cartridges/${id}/versions`, new Uint8Array(bytes), 'application/zip');
      await window.qv.shell.loadCloud();
      return id;
    },
    [name, [...PROBE]],
  );
}

const sheetText = (page) => page.locator('#sheet .sheet-body').innerText();
const toastShows = (page, text) => page.locator('#toast.show', { hasText: text }).waitFor();

/** Opens a cartridge, makes a live room of it from the More menu, and answers the invite code. */
async function makeRoomFrom(page, hash) {
  await page.evaluate((h) => (location.hash = h), hash);
  await cartFrame(page);
  await page.click('#slot-more');
  await page.click('#sheet [data-menu=room]');
  await page.getByRole('button', { name: 'Make room' }).click();
  await page.locator('#sheet .invite-code').waitFor();
  const code = await page.locator('#sheet .invite-code').textContent();
  const link = await page.locator('#sheet .codebox code').textContent();
  const roomId = await page.evaluate(() => window.qv.state.slot.id);
  await page.getByRole('button', { name: 'Close' }).click();
  return { code, link, roomId };
}

/** Joins with the code typed into the Shared view's field. */
async function joinByField(page, code) {
  await page.evaluate(() => (location.hash = '#/shared'));
  await page.locator('#view input[name=invite]').fill(code);
  await page.locator('#view [data-act=join]').click();
}

const roomStatus = (page, roomId) => page.evaluate((id) => window.qv.state.conns.get(id)?.status, roomId);
const waitLive = (page, roomId) =>
  page.waitForFunction((id) => window.qv.state.conns.get(id)?.status === 'live', roomId);

test('a probe room: invite link, join by code, events only into the slot, notify as toast or notification', async () => {
  const a = await device('Ann');
  const b = await device('<img src=x onerror="window.pwned=1">Bo');
  const cart = await uploadProbe(a.page);
  const { code, link, roomId } = await makeRoomFrom(a.page, `#/play/cloud/${cart}`);
  assert.match(code, /^[A-Za-z0-9-]+$/);
  assert.equal(link, `${svc.base}/s/${cart}?join=${encodeURIComponent(code)}`);
  assert.equal(await a.page.locator('#slot-name').textContent(), 'Probe');
  await a.page.locator('#slot-room', { hasText: '● live' }).waitFor();
  await a.page.click('#slot-more');
  await a.page.click('#sheet [data-menu=invite]');
  const shownLink = await a.page.locator('#sheet .codebox code').textContent();
  await a.page.getByRole('button', { name: 'Copy link' }).click();
  await toastShows(a.page, 'Invite link copied.');
  assert.equal(await a.page.evaluate(() => navigator.clipboard.readText()), shownLink);

  // An empty code asks for one and calls nothing.
  await joinByField(b.page, '   ');
  await toastShows(b.page, 'Type the invite code first.');
  await joinByField(b.page, 'NOPE-NOPE');
  await b.page.waitForFunction(() => !/^(Type the invite code first\.)?$/.test(document.getElementById('toast').textContent));
  assert.ok(await b.page.locator('#slot').isHidden());
  await joinByField(b.page, code);
  const fb = await cartFrame(b.page);
  assert.equal(await b.page.evaluate(() => window.qv.state.slot.id), roomId);
  await waitLive(b.page, roomId);

  // A cartridge that asks for an invite gets it even when the sheet is simply closed.
  const asked = call(b.page, 'room.invite');
  await b.page.getByText('They open the link (or type the code in Shared).').waitFor();
  assert.match(await sheetText(b.page), /Works until .+\./);
  await b.page.getByRole('button', { name: 'Close' }).click();
  const invite = (await asked).result;
  assert.match(invite.code, /^[A-Za-z0-9-]+$/);
  assert.notEqual(invite.code, code);
  assert.equal(invite.link, `${svc.base}/s/${cart}?join=${encodeURIComponent(invite.code)}`);
  assert.ok(invite.expires_at);
  assert.deepEqual((await call(b.page, 'room.create')).result, { id: roomId });

  // B writes; A's frame gets the change, and both live copies agree.
  assert.equal((await call(b.page, 'room.set', { key: 'item:1', value: { name: 'Milk' } })).error, undefined);
  const fa = await cartFrame(a.page);
  await fa.waitForFunction(() => window.events.some((e) => e.event === 'room.change' && e.data.key === 'item:1'));
  assert.deepEqual((await call(a.page, 'room.all')).result, { 'item:1': { name: 'Milk' } });
  const people = (await call(a.page, 'room.people')).result;
  assert.deepEqual(people.map((p) => p.name).sort(), ['<img src=x onerror="window.pwned=1">Bo', 'Ann'].sort());

  // Visible and in the slot: a toast, and the frame hears it.
  await call(a.page, 'room.notify', { title: 'At the shop', body: '3 on the list', to: 'others' });
  await toastShows(b.page, 'At the shop — 3 on the list');
  await fb.waitForFunction(() => window.events.some((e) => e.event === 'room.notify' && e.data.title === 'At the shop'));
  assert.deepEqual(await b.page.evaluate(() => window.shown), []);

  // Hidden page: a local notification instead of a toast.
  await b.page.evaluate(() => Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true }));
  await call(a.page, 'room.notify', { title: 'Hidden', body: '', to: 'others' });
  await b.page.waitForFunction(() => window.shown.length === 1);
  assert.deepEqual(await b.page.evaluate(() => window.shown), [{ title: 'Hidden', body: '' }]);
  await b.page.evaluate(() => delete document.visibilityState);

  // Ejected: the connection stays and goes on notifying; nothing is posted into a frame.
  await b.page.keyboard.press('Escape');
  await b.page.waitForSelector('#slot', { state: 'hidden' });
  await call(a.page, 'room.notify', { title: 'Ejected', body: 'still told', to: 'others' });
  await b.page.waitForFunction(() => window.shown.length === 2);
  assert.deepEqual(await b.page.evaluate(() => window.shown[1]), { title: 'Ejected', body: 'still told' });
  assert.equal(await roomStatus(b.page, roomId), 'live');

  // Opening the room again reuses the connection, and its label shows at once.
  await b.page.evaluate((id) => (window.kept = window.qv.state.conns.get(id)), roomId);
  await b.page.evaluate((id) => (location.hash = `#/play/room/${id}`), roomId);
  const label = await b.page.waitForFunction(() => window.qv.state.slot && document.getElementById('slot-room').textContent);
  assert.equal(await label.jsonValue(), '● live');
  await cartFrame(b.page);
  assert.equal(await b.page.evaluate((id) => window.qv.state.conns.get(id) === window.kept, roomId), true);

  // A name is only ever text.
  assert.equal(await b.page.evaluate(() => window.pwned), undefined);
  assert.deepEqual(a.errors, []);
  assert.deepEqual(b.errors, []);
  await a.ctx.close();
  await b.ctx.close();
});

test('reminders and notifications of a room show once on each device: live when connected, else at the next start', async () => {
  const [a, b, c] = [await device('Ann'), await device('Bo'), await device('Cy')];
  const cart = await uploadProbe(a.page);
  // Made and joined through the service: Bo and Cy have no connection to the room.
  const roomId = await a.page.evaluate(async (cartId) => {
    const { id } = await window.qv.api('POST', '/v1/rooms', { cartridge_id: cartId });
    await window.qv.shell.loadCloud();
    return id;
  }, cart);
  const { code } = await a.page.evaluate((id) => window.qv.api('POST', `/v1/rooms/${id}/invites`), roomId);
  for (const p of [b, c]) {
    await p.page.evaluate((typed) => window.qv.api('POST', '/v1/rooms/join', { code: typed }), code);
    await p.page.evaluate(() => window.qv.shell.loadCloud());
  }
  await a.page.evaluate((id) => (location.hash = `#/play/room/${id}`), roomId);
  await cartFrame(a.page);
  await waitLive(a.page, roomId);
  const soon = () => new Date(Date.now() + 1500).toISOString();
  const due = /^Anything to add\? \(due .*\d:\d\d.*\)$/;

  // Cy's word that he saw it is lost on the way: his next start must not show it again.
  await c.page.route('**/v1/notices/seen', (r) => r.abort());
  // Due while only Ann is there: her toast at once; Bo and Cy at their next start, once.
  const first = await call(a.page, 'room.remind', { at: soon(), title: 'Groceries', body: 'Anything to add?' });
  assert.equal(first.error, undefined);
  await toastShows(a.page, 'Groceries — Anything to add?');
  for (const p of [b, c]) {
    await restart(p.page);
    await p.page.waitForFunction(() => window.shown.length > 0);
    const shown = await fetchedShown(p.page);
    assert.equal(shown.length, 1);
    assert.equal(shown[0].title, 'Groceries');
    assert.match(shown[0].body, due);
  }
  await restart(b.page);
  assert.deepEqual(await fetchedShown(b.page), []);
  await b.page.evaluate(() => window.qv.shell.refresh());
  assert.deepEqual(await fetchedShown(b.page), []);
  await restart(c.page);
  assert.equal((await c.page.evaluate(() => window.qv.api('GET', '/v1/notices'))).notices.length, 1);
  assert.deepEqual(await fetchedShown(c.page), []);
  await c.page.unroute('**/v1/notices/seen');
  await fetchedShown(c.page);
  assert.deepEqual((await c.page.evaluate(() => window.qv.api('GET', '/v1/notices'))).notices, []);
  await restart(a.page);
  assert.deepEqual(await fetchedShown(a.page), []);

  // Bo connected (his room open, then put away): live, and never again from the fetch; Cy later.
  await b.page.evaluate((id) => (location.hash = `#/play/room/${id}`), roomId);
  await cartFrame(b.page);
  await waitLive(b.page, roomId);
  await b.page.keyboard.press('Escape');
  await b.page.waitForSelector('#slot', { state: 'hidden' });
  await a.page.evaluate((id) => (location.hash = `#/play/room/${id}`), roomId);
  await cartFrame(a.page);
  await call(a.page, 'room.remind', { at: soon(), title: 'Bins', body: 'Out tonight' });
  await b.page.waitForFunction(() => window.shown.length === 1);
  assert.deepEqual(await b.page.evaluate(() => window.shown), [{ title: 'Bins', body: 'Out tonight' }]);
  await call(a.page, 'room.notify', { title: 'At the shop', body: '', to: 'others' });
  await b.page.waitForFunction(() => window.shown.length === 2);
  assert.equal((await fetchedShown(b.page)).length, 2);
  await restart(b.page);
  assert.deepEqual(await fetchedShown(b.page), []);
  await restart(c.page);
  await c.page.waitForFunction(() => window.shown.length === 2);
  const [bins, shop] = await fetchedShown(c.page);
  assert.equal(bins.title, 'Bins');
  assert.match(bins.body, /^Out tonight \(due .*\d:\d\d.*\)$/);
  assert.equal(shop.title, 'At the shop');
  assert.match(shop.body, /^Sent .*\d:\d\d/);

  for (const p of [a, b, c]) {
    assert.deepEqual(p.errors, []);
    await p.ctx.close();
  }
});

test('with a slot open, what waits for the device still shows within a minute', async () => {
  const a = await device('Ann');
  const b = await device('Bo', { clock: true });
  const cart = await uploadProbe(a.page);
  const { code, roomId } = await makeRoomFrom(a.page, `#/play/cloud/${cart}`);
  await b.page.evaluate((typed) => window.qv.api('POST', '/v1/rooms/join', { code: typed }), code);
  // Bo is in Notes: no shelf refresh runs, and he has no connection to the room.
  await b.page.evaluate(() => (location.hash = '#/play/builtin/notes'));
  await cartFrame(b.page);
  await call(a.page, 'room.notify', { title: 'At the shop', body: 'Anything?', to: 'others' });
  const waiting = await b.page.evaluate(() => window.qv.api('GET', '/v1/notices'));
  assert.deepEqual(waiting.notices.map((n) => [n.room, n.title]), [[roomId, 'At the shop']]);
  assert.deepEqual(await b.page.evaluate(() => window.shown), []);
  await b.page.clock.runFor(61_000);
  await b.page.waitForFunction(() => window.shown.length === 1);
  assert.match((await b.page.evaluate(() => window.shown))[0].body, /^Anything\? \(sent .*\d:\d\d/);
  assert.deepEqual(b.errors, []);
  await a.ctx.close();
  await b.ctx.close();
});

test('a room whose owner lets each person in: asked to join, waiting in Shared, let in from People', async () => {
  const a = await device('Ann');
  const b = await device('<b>Bo</b>');
  const cart = await uploadProbe(a.page, 'Club');
  const { code, roomId } = await makeRoomFrom(a.page, `#/play/cloud/${cart}`);

  // The owner turns on letting each new person in.
  await a.page.click('#slot-more');
  await a.page.click('#sheet [data-menu=people]');
  await a.page.getByText('Nobody is waiting.').waitFor();
  const box = a.page.locator('#sheet input[name=approve]');
  if (!(await box.isChecked())) await box.check();
  await a.page.getByRole('button', { name: 'Done' }).click();
  await a.page.waitForFunction((id) => window.qv.state.rooms.find((r) => r.id === id)?.approve_members === true, roomId);

  await b.page.evaluate((c) => (location.hash = `#/join/${c}`), code);
  await b.page.getByText('Asked to join Club').waitFor();
  assert.match(
    await sheetText(b.page),
    /The owner lets each new person in\. You'll get a notification when they do, and it shows up in Shared\./,
  );
  assert.equal(new URL(b.page.url()).hash, '#/shared');
  await b.page.getByRole('button', { name: 'Close' }).click();
  await b.page.getByRole('heading', { name: 'Waiting to be let in' }).waitFor();
  assert.match(await b.page.locator('#view').innerText(), /Club\s+The owner hasn't let you in yet\./);

  // The owner's People sheet: B's name as text, "Let in" acts at once and the row goes.
  await a.page.click('#slot-more');
  await a.page.click('#sheet [data-menu=people]');
  const row = a.page.locator('#sheet .pending-row');
  await row.waitFor();
  assert.equal(await row.locator('.name').textContent(), '<b>Bo</b>');
  assert.equal(await a.page.locator('#sheet .pending-row b').count(), 0);
  await row.getByRole('button', { name: 'Let in' }).click();
  await toastShows(a.page, 'Let in.');
  await a.page.getByText('Nobody is waiting.').waitFor();
  assert.ok(await a.page.locator('#sheet').isVisible());
  await a.page.getByRole('button', { name: 'Done' }).click();

  // B, refreshed, finds the room among the live ones and opens it.
  await b.page.evaluate(() => window.qv.shell.refresh());
  await b.page.locator(`#view [data-arg="room:${roomId}"]`).click();
  await cartFrame(b.page);
  await waitLive(b.page, roomId);
  await a.ctx.close();
  await b.ctx.close();
});

test('leave and block close the room for this person; the share link takes a copy once', async () => {
  const a = await device('Ann');
  const b = await device('Bo');
  const cart = await uploadProbe(a.page, 'Shared thing');

  // A share link: asked once, then the copy opens without asking.
  await b.page.evaluate((id) => (location.hash = `#/add/${id}`), cart);
  await b.page.getByText('Add Shared thing to your shelf?').waitFor();
  await b.page.getByRole('button', { name: 'Add to shelf' }).click();
  await cartFrame(b.page);
  const copy = await b.page.evaluate(() => window.qv.state.slot.id);
  assert.notEqual(copy, cart);
  assert.equal(await b.page.evaluate((id) => window.qv.state.carts.find((c) => c.id === id)?.copied_from, copy), cart);
  await b.page.keyboard.press('Escape');
  await b.page.waitForSelector('#slot', { state: 'hidden' });
  await b.page.evaluate((id) => (location.hash = `#/add/${id}`), cart);
  await cartFrame(b.page);
  assert.equal(await b.page.evaluate(() => window.qv.state.slot.id), copy);
  assert.equal(await b.page.locator('#sheet').isHidden(), true);
  // Its own cartridge opens at once for the owner too; "Not now" on another leaves the shelf.
  await a.page.evaluate((id) => (location.hash = `#/add/${id}`), cart);
  await cartFrame(a.page);
  assert.equal(await a.page.evaluate(() => window.qv.state.slot.id), cart);
  await a.page.keyboard.press('Escape');
  // The same offer when the app is started by the link "quorvane://add/<id>".
  const c = await device('Cy', { openedWith: `quorvane://add/${cart}` });
  await c.page.getByText('Add Shared thing to your shelf?').waitFor();
  assert.match(await sheetText(c.page), /You get your own copy\. Your data stays on your devices\./);
  await c.page.getByRole('button', { name: 'Not now' }).click();
  assert.equal(new URL(c.page.url()).hash, '#/shelf');
  assert.equal(await c.page.evaluate(() => window.qv.state.carts.length), 0);
  await c.ctx.close();

  const { code, roomId } = await makeRoomFrom(a.page, `#/play/cloud/${cart}`);
  await joinByField(b.page, code);
  await cartFrame(b.page);
  await waitLive(b.page, roomId);
  await b.page.click('#slot-more');
  const rows = await b.page.locator('#sheet [data-menu]').evaluateAll((l) => l.map((r) => r.dataset.menu));
  assert.deepEqual(rows, ['invite', 'publish', 'reload', 'leave', 'block', 'report']);
  await b.page.click('#sheet [data-menu=leave]');
  await b.page.getByText('Leave Shared thing?').waitFor();
  await b.page.getByRole('button', { name: 'Leave' }).click();
  await toastShows(b.page, 'Left the room.');
  assert.ok(await b.page.locator('#slot').isHidden());
  assert.equal(await b.page.evaluate((id) => window.qv.state.conns.has(id), roomId), false);
  assert.equal(await b.page.evaluate((id) => window.qv.state.rooms.some((r) => r.id === id), roomId), false);

  // Back with a new invite, then blocking the owner.
  const again = await a.page.evaluate((id) => window.qv.api('POST', `/v1/rooms/${id}/invites`), roomId);
  await joinByField(b.page, again.code);
  await cartFrame(b.page);
  await waitLive(b.page, roomId);
  await b.page.click('#slot-more');
  await b.page.click('#sheet [data-menu=block]');
  await b.page.getByText('Block the owner of Shared thing?').waitFor();
  assert.match(await sheetText(b.page), /Their rooms disappear from your shelf and they can't notify you\. You can undo this in Me\./);
  await b.page.getByRole('button', { name: 'Block' }).click();
  await toastShows(b.page, 'Blocked.');
  assert.ok(await b.page.locator('#slot').isHidden());
  assert.equal(await b.page.evaluate((id) => window.qv.state.conns.has(id), roomId), false);
  assert.equal(await b.page.evaluate((id) => window.qv.state.rooms.some((r) => r.id === id), roomId), false);
  await a.ctx.close();
  await b.ctx.close();
});

test('a room paused by the service shows "paused" and never reconnects', async () => {
  const a = await device('Ann');
  const cart = await uploadProbe(a.page, 'Frozen');
  const { roomId } = await makeRoomFrom(a.page, `#/play/cloud/${cart}`);
  await waitLive(a.page, roomId);
  await call(a.page, 'room.set', { key: 'item:1', value: 'kept' });
  // Count the sockets the page makes from here on.
  await a.page.evaluate(() => {
    window.sockets = 0;
    const Real = window.WebSocket;
    window.WebSocket = class extends Real {
      constructor(...args) {
        super(...args);
        window.sockets++;
      }
    };
  });
  await promisify(execFile)(SERVICE_BIN, ['freeze', roomId, '--data', svc.dataDir]);
  await a.page.locator('#slot-room', { hasText: 'paused' }).waitFor();
  const fa = await cartFrame(a.page);
  await fa.waitForFunction(() => window.events.some((e) => e.event === 'room.status' && e.data.status === 'paused'));
  // Past the first reconnect wait (500 ms) on the page's own clock, so a retry would have started.
  await a.page.evaluate(() => new Promise((r) => setTimeout(r, 1500)));
  assert.equal(await a.page.evaluate(() => window.sockets), 0);
  assert.equal(await roomStatus(a.page, roomId), 'paused');
  // Reads still answer from the copy it had; the room's data can be saved from Shared.
  assert.equal((await call(a.page, 'room.get', { key: 'item:1' })).result, 'kept');
  await a.page.keyboard.press('Escape');
  await a.page.evaluate(() => (location.hash = '#/shared'));
  await a.page.evaluate(() => window.qv.shell.refresh());
  await a.page.getByRole('heading', { name: 'Paused' }).waitFor();
  const saving = a.page.waitForEvent('download');
  await a.page.locator(`#view [data-act=snapshot][data-arg="${roomId}"]`).click();
  const file = await saving;
  assert.equal(file.suggestedFilename(), `${roomId}.json`);
  const text = await readFile(await file.path(), 'utf8');
  assert.equal(text, JSON.stringify(JSON.parse(text), null, 2));
  assert.equal(JSON.parse(text).items['item:1'].value, 'kept');
  await toastShows(a.page, "Saved a copy of the room's data.");
  await a.ctx.close();
});

/** Links a second device to the person of `first`, through a link code both pages use. */
async function linkSecondDevice(first) {
  const second = await device();
  const link = await first.page.evaluate(() => window.qv.api('POST', '/v1/links'));
  await second.page.evaluate((code) => window.qv.api('POST', '/v1/links/claim', { code, device_name: 'Second' }), link.code);
  await first.page.evaluate((id) => window.qv.api('POST', `/v1/links/${id}/approve`), link.id);
  await second.page.evaluate(() => window.qv.shell.refresh());
  assert.equal(await second.page.evaluate(() => window.qv.state.me.person.id), first.me);
  return second;
}

test('Dice in a room: a roll lands on the other table with its roller; the echo is not replayed; a late joiner sees the latest roll', async () => {
  const a = await device('Ann Lee');
  const b = await device('Bo');

  // "Roll together" in the built-in Dice: the shell asks, uploads Dice as Ann's own, opens the room.
  await a.page.evaluate(() => (location.hash = '#/play/builtin/dice'));
  let fa = await cartFrame(a.page);
  await fa.getByRole('button', { name: /Roll together/ }).click();
  await a.page.getByText('Make a live room for Dice?').waitFor();
  await a.page.getByRole('button', { name: 'Make room' }).click();
  await a.page.locator('#sheet .invite-code').waitFor();
  const code = await a.page.locator('#sheet .invite-code').textContent();
  await a.page.getByRole('button', { name: 'Close' }).click();
  const roomId = await a.page.evaluate(() => window.qv.state.slot.id);
  const own = await a.page.evaluate(() => localStorage.getItem('qv:builtin-cloud:dice'));
  assert.equal(await a.page.evaluate(() => window.qv.state.slot.room.cartridge_id), own);
  fa = await cartFrame(a.page);
  await fa.getByText('Everyone here sees each roll.').waitFor();

  await b.page.evaluate((c) => (location.hash = `#/join/${c}`), code);
  const fb = await cartFrame(b.page);
  await fb.getByText('Everyone here sees each roll.').waitFor();
  await waitLive(b.page, roomId);

  // Count what Ann's page announces and hear her own echo arrive.
  await fa.evaluate(() => {
    window.announced = 0;
    new MutationObserver(() => window.announced++).observe(document.getElementById('live'), { childList: true, characterData: true, subtree: true });
    window.echoes = 0;
    addEventListener('message', (e) => e.data?.event === 'room.change' && e.data.data.key === 'roll' && window.echoes++);
  });
  await fa.locator('#roll').click();
  await fb.waitForFunction(() => /^Ann Lee rolled .*Total \d+\.$/.test(document.getElementById('live').textContent));
  const rolled = await a.page.evaluate((id) => window.qv.state.conns.get(id).items.get('roll').value, roomId);
  const total = String(rolled.values.reduce((x, y) => x + y, 0));
  assert.equal(await fb.locator('#total').textContent(), total);
  assert.match(await fb.locator('#line').innerText(), /Ann Lee\s*rolled/);
  await fa.waitForFunction(() => window.echoes === 1 && window.announced === 1);
  // A replayed roll would announce itself 950 ms after the echo; this wait, queued later on the
  // frame's own clock, ends after that.
  await fa.evaluate(() => new Promise((r) => setTimeout(r, 1500)));
  assert.equal(await fa.evaluate(() => window.announced), 1);
  assert.equal(await fa.locator('#recent .card').count(), 1);
  assert.match(await fa.locator('#line').innerText(), /You\s*rolled/);

  // Another roll; then Bo's second device opens the room and sees only the latest one.
  await fa.locator('#roll').click();
  await fb.locator('#recent .card >> nth=1').waitFor();
  const latest = await a.page.evaluate((id) => window.qv.state.conns.get(id).items.get('roll').value, roomId);
  const b2 = await linkSecondDevice(b);
  await b2.page.locator(`#view [data-arg="room:${roomId}"]`).click();
  const f2 = await cartFrame(b2.page);
  await f2.locator('#recent .card').waitFor();
  assert.equal(await f2.locator('#recent .card').count(), 1);
  assert.equal(await f2.locator('#recent .card .sum').textContent(), String(latest.values.reduce((x, y) => x + y, 0)));
  // Rolls of the wrong shape leave every table as it was.
  const before = await fb.locator('#total').textContent();
  for (const f of [fb, f2]) {
    await f.evaluate(() => {
      window.odd = 0;
      addEventListener('message', (e) => e.data?.event === 'room.change' && e.data.data.key === 'roll' && window.odd++);
    });
  }
  for (const value of [{ values: [7] }, { values: 'six' }, 'roll', 12]) {
    assert.equal((await call(b.page, 'room.set', { key: 'roll', value })).error, undefined);
  }
  // Each frame's own listener runs after the cartridge's, so the cartridge has seen all four.
  for (const f of [fb, f2]) await f.waitForFunction(() => window.odd === 4);
  assert.equal(await fb.locator('#total').textContent(), before);
  assert.equal(await f2.locator('#recent .card').count(), 1);
  for (const p of [a, b, b2]) assert.deepEqual(p.errors, []);
  for (const p of [a, b, b2]) await p.ctx.close();
});

test('Groceries in a room: additions and ticks reach everyone, "I\'m at the shop" reaches the others, bad values are ignored', async () => {
  const a = await device('Ann');
  const b = await device('<i>Bo</i>');
  const { code, roomId } = await makeRoomFrom(a.page, '#/play/builtin/groceries');
  const fa = await cartFrame(a.page);
  await joinByField(b.page, code);
  const fb = await cartFrame(b.page);
  await waitLive(b.page, roomId);
  await fb.getByText('Shared live').waitFor();

  // Bo adds Milk; Ann's list has it within a second of Bo's (each page notes when its row appears).
  for (const f of [fa, fb]) {
    await f.evaluate(() => {
      window.milkAt = 0;
      new MutationObserver(() => {
        if (!window.milkAt && document.querySelector('#toget [role=checkbox][aria-label="Milk"]')) window.milkAt = Date.now();
      }).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
  }
  await fb.locator('#add').fill('Milk');
  await fb.locator('#add').press('Enter');
  await fa.getByRole('checkbox', { name: 'Milk' }).waitFor();
  const took = (await fa.evaluate(() => window.milkAt)) - (await fb.evaluate(() => window.milkAt));
  assert.ok(took > 0 && took < 1000, `Milk reached the other page after ${took} ms`);
  // Bo's name is text wherever Ann sees it.
  assert.equal(await fa.locator('#toget li [title="Added by <i>Bo</i>"]').count(), 1);
  await fa.locator('#side', { hasText: '<i>Bo</i>' }).waitFor();
  assert.equal(await fa.locator('#side i, #toget i').count(), 0);

  await fa.locator('#add').fill('Eggs');
  await fa.locator('#add').press('Enter');
  await fb.getByRole('checkbox', { name: 'Eggs' }).waitFor();

  // Both tick a different item at the same moment; both lists end the same.
  await Promise.all([fa.getByRole('checkbox', { name: 'Milk' }).click(), fb.getByRole('checkbox', { name: 'Eggs' }).click()]);
  for (const f of [fa, fb]) {
    await f.waitForFunction(() => {
      const basket = document.getElementById('blist').innerText;
      return /Milk/.test(basket) && /Eggs/.test(basket) && !document.getElementById('toget').querySelector('li');
    });
  }
  const all = async (page) => (await call(page, 'room.all')).result;
  const seenA = await all(a.page);
  assert.deepEqual(await all(b.page), seenA);
  assert.deepEqual(Object.values(seenA).map((i) => [i.name, i.done]).sort(), [['Eggs', true], ['Milk', true]]);

  // At the shop: a toast on Bo's open list, a notification once it is not in front of him.
  await fa.getByRole('button', { name: "I'm at the shop" }).click();
  await toastShows(b.page, 'Ann is at the shop — 0 on the list. Add anything now.');
  assert.deepEqual(await b.page.evaluate(() => window.shown), []);
  await b.page.click('#eject');
  await b.page.waitForSelector('#slot', { state: 'hidden' });
  await fa.getByRole('button', { name: "I'm at the shop" }).click();
  await b.page.waitForFunction(() => window.shown.length === 1);
  assert.deepEqual(await b.page.evaluate(() => window.shown[0]), {
    title: 'Ann is at the shop',
    body: '0 on the list. Add anything now.',
  });
  // The one who pressed it is not told.
  assert.deepEqual(await a.page.evaluate(() => window.shown), []);

  // Values of the wrong shape and keys that are not items change nothing on Ann's list.
  await b.page.evaluate((id) => (location.hash = `#/play/room/${id}`), roomId);
  await cartFrame(b.page);
  for (const [key, value] of [
    ['note:x', { name: 'Not an item', done: false }],
    ['item:n', 42],
    ['item:s', 'Bread'],
    ['item:l', true],
  ]) {
    assert.equal((await call(b.page, 'room.set', { key, value })).error, undefined);
  }
  await call(b.page, 'room.set', { key: 'item:ok', value: { name: 'Tea', done: false, at: new Date().toISOString(), by: b.me, byName: '<i>Bo</i>' } });
  await fa.getByRole('checkbox', { name: 'Tea' }).waitFor();
  assert.deepEqual((await fa.locator('[role=checkbox]').evaluateAll((l) => l.map((c) => c.getAttribute('aria-label')))).sort(), [
    'Eggs',
    'Milk',
    'Tea',
  ]);
  assert.deepEqual(a.errors, []);
  assert.deepEqual(b.errors, []);
  await a.ctx.close();
  await b.ctx.close();
});

test('Groceries edits made while the service is down show at once after it returns, and none times out', async () => {
  const dataDir = await mkdtemp(join(tmpdir(), 'qv-rejoin-'));
  let own = await startService({ dataDir });
  const base = own.base;
  const a = await device('Ann', { base, clock: true });
  const b = await device('Bo', { base, clock: true });
  try {
    const { code, roomId } = await makeRoomFrom(a.page, '#/play/builtin/groceries');
    const fa = await cartFrame(a.page);
    for (const name of ['Milk', 'Eggs']) {
      await fa.locator('#add').fill(name);
      await fa.locator('#add').press('Enter');
    }
    await joinByField(b.page, code);
    const fb = await cartFrame(b.page);
    await waitLive(b.page, roomId);
    await fb.getByRole('checkbox', { name: 'Eggs' }).waitFor();

    await own.stop();
    await Promise.all([a, b].map((d) => d.page.waitForFunction((id) => window.qv.state.conns.get(id)?.status !== 'live', roomId)));
    // Offline: Ann ticks both, Bo adds Tea.
    await fa.getByRole('checkbox', { name: 'Milk' }).click();
    await fa.getByRole('checkbox', { name: 'Eggs' }).click();
    await fa.waitForFunction(() => !document.querySelector('#toget [role=checkbox]'));
    await fb.locator('#add').fill('Tea');
    await fb.locator('#add').press('Enter');
    await fb.getByRole('checkbox', { name: 'Tea' }).waitFor();
    // From now on each page notes any moment its own edits are undone, and every toast.
    const watch = (f, undone) =>
      f.evaluate((test) => {
        window.undone = 0;
        window.toasts = [];
        const check = new Function('return ' + test);
        new MutationObserver(() => {
          if (check()) window.undone++;
          const t = document.getElementById('toastText').textContent;
          if (document.getElementById('toast').classList.contains('show') && !window.toasts.includes(t)) window.toasts.push(t);
        }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      }, undone);
    await watch(fa, `!!document.querySelector('#toget [role=checkbox][aria-label="Milk"], #toget [role=checkbox][aria-label="Eggs"]')`);
    await watch(fb, `!document.querySelector('[role=checkbox][aria-label="Tea"]')`);
    // Longer away than a reply's wait.
    await Promise.all([a, b].map((d) => d.page.clock.fastForward(16_000)));

    own = await startService({ dataDir, args: ['--listen', `127.0.0.1:${new URL(base).port}`] });
    await Promise.all([a, b].map((d) => d.page.clock.fastForward(16_000)));
    for (const f of [fa, fb]) {
      await f.waitForFunction(() => {
        const basket = document.getElementById('blist').innerText;
        const toget = document.getElementById('toget').innerText;
        return /Milk/.test(basket) && /Eggs/.test(basket) && /Tea/.test(toget) && !/Milk|Eggs/.test(toget);
      }, null, { timeout: 20000 });
    }
    for (const f of [fa, fb]) {
      assert.equal(await f.evaluate(() => window.undone), 0);
      assert.deepEqual(await f.evaluate(() => window.toasts), []);
    }
    assert.deepEqual(a.errors, []);
    assert.deepEqual(b.errors, []);
  } finally {
    await a.ctx.close();
    await b.ctx.close();
    await own.stop();
    await rm(dataDir, { recursive: true, force: true });
  }
});

test('"Share live with family…" in the personal Groceries list offers its items in the new room, once', async () => {
  const a = await device('Ann');
  await a.page.evaluate(() => (location.hash = '#/play/builtin/groceries'));
  let f = await cartFrame(a.page);
  for (const name of ['Milk', 'Eggs', 'Bread', 'Tea']) {
    await f.locator('#add').fill(name);
    await f.locator('#add').press('Enter');
  }
  await f.getByRole('checkbox', { name: 'Tea' }).waitFor();
  await f.getByRole('button', { name: 'Share live with family…' }).click();
  await a.page.getByRole('button', { name: 'Make room' }).click();
  await a.page.locator('#sheet .invite-code').waitFor();
  await a.page.getByRole('button', { name: 'Close' }).click();
  const roomId = await a.page.evaluate(() => window.qv.state.slot.id);
  f = await cartFrame(a.page);
  await f.getByRole('heading', { name: 'Bring your 4 items?' }).waitFor();
  await f.getByRole('button', { name: 'Bring them' }).click();
  await a.page.waitForFunction((id) => window.qv.state.conns.get(id)?.items.size === 4, roomId);
  const all = (await call(a.page, 'room.all')).result;
  assert.deepEqual(Object.values(all).map((i) => i.name).sort(), ['Bread', 'Eggs', 'Milk', 'Tea']);
  // The personal list stays as it was; the room, opened again, asks nothing.
  const ownKey = await a.page.evaluate(() => localStorage.getItem('qv:builtin-cloud:groceries'));
  const own = await a.page.evaluate((k) => JSON.parse(localStorage.getItem(`qv:store:${k}:items`)), ownKey);
  assert.deepEqual(Object.keys(own).sort(), Object.keys(all).sort());
  await a.page.evaluate(() => (location.hash = '#/shelf'));
  await a.page.waitForSelector('#slot', { state: 'hidden' });
  await a.page.evaluate((id) => (location.hash = `#/play/room/${id}`), roomId);
  f = await cartFrame(a.page);
  await f.getByRole('checkbox', { name: 'Tea' }).waitFor();
  assert.equal(await f.locator('#offer').isVisible(), false);
  assert.deepEqual(a.errors, []);
  await a.ctx.close();
});

test('without a loaded profile the owner of a live room still gets People, not Leave or Block', async () => {
  const a = await device('Ann');
  const cart = await uploadProbe(a.page, 'Owned');
  const { roomId } = await makeRoomFrom(a.page, `#/play/cloud/${cart}`);
  await a.page.keyboard.press('Escape');
  await a.page.waitForSelector('#slot', { state: 'hidden' });
  // The profile fails from now on; the room comes from the cached list.
  await a.page.route('**/v1/me', (r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{}' }));
  await a.page.reload();
  await a.page.waitForSelector('#view ul.shelf');
  await a.page.evaluate(async () => {
    window.qv = { state: (await import('/state.js')).state };
  });
  await a.page.getByText('Offline: built-in cartridges still work.').waitFor();
  assert.equal(await a.page.evaluate(() => window.qv.state.me), null);
  await a.page.evaluate((id) => (location.hash = `#/play/room/${id}`), roomId);
  await cartFrame(a.page);
  await a.page.click('#slot-more');
  const rows = await a.page.locator('#sheet [data-menu]').evaluateAll((l) => l.map((r) => r.dataset.menu));
  assert.ok(rows.includes('people'), rows.join(', '));
  assert.ok(!rows.includes('leave') && !rows.includes('block'), rows.join(', '));
  await a.ctx.close();
});
