// The built-in cartridges in Chromium: each page on its own (the SDK answering from the
// page's storage), and each framed by a fake shell that answers the bridge.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../helpers/browser.mjs';
import { serveStatic } from '../helpers/static.mjs';
import { diceBoxes, frontFaces, pipsIn } from '../helpers/dice.mjs';

const WEB = fileURLToPath(new URL('../../web/', import.meta.url));
const SLUGS = ['notes', 'timer', 'groceries', 'dice'];

/** @type {import('playwright-core').Browser} */
let browser;
/** @type {{url: string, close: () => Promise<void>}} */
let server;

before(async () => {
  server = await serveStatic(WEB);
  // A fresh temporary profile of its own.
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/**
 * Opens a cartridge on its own in a fresh context, with its stand-alone store seeded.
 * @param {string} slug
 * @param {{width?: number, height?: number, seed?: Record<string, any>, local?: Record<string, any>,
 *   clock?: number, paused?: boolean, fixedTime?: number, reduced?: boolean, scheme?: 'light'|'dark'}} [opts]
 *   clock: fake time that starts there and runs on; with paused, it stands still there until a test moves it
 */
async function open(slug, opts = {}) {
  const { width = 1100, height = 760, seed = {}, local = {}, clock, paused = false, fixedTime, reduced = false, scheme = 'light' } = opts;
  const context = await browser.newContext({
    viewport: { width, height },
    locale: 'en-US',
    timezoneId: 'UTC',
    colorScheme: scheme,
    reducedMotion: reduced ? 'reduce' : 'no-preference',
  });
  const ns = `quorvane:dev:/cartridges/${slug}/:`;
  const entries = [
    ...Object.entries(seed).map(([k, v]) => [ns + k, JSON.stringify(v)]),
    ...Object.entries(local).map(([k, v]) => [ns + 'local:' + k, JSON.stringify(v)]),
  ];
  await context.addInitScript((list) => {
    if (window !== top || sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    for (const [k, v] of list) localStorage.setItem(k, v);
  }, entries);
  if (clock != null) await installClock(context, clock, paused);
  if (fixedTime != null) await context.clock.setFixedTime(fixedTime);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${server.url}cartridges/${slug}/`);
  return { page, context, errors, ns, stored: (key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? 'null'), ns + key) };
}

/**
 * A page that frames a cartridge the way the shell does and answers its requests from
 * plain objects; the test reads `shell.requests` and drives `shell.emit`.
 */
const SHELL_PAGE = `<!doctype html><meta charset="utf-8"><title>shell</title>
<style>html,body{margin:0;height:100%}iframe{border:0;width:100%;height:100%;display:block}</style>
<body><script>
/*SEED*/
const q = new URLSearchParams(location.search);
const slug = q.get('slug');
const frame = document.createElement('iframe');
frame.sandbox = 'allow-scripts allow-forms allow-popups allow-modals allow-downloads';
frame.title = slug;
const inRoom = q.get('room') === '1';
const shell = window.shell = {
  requests: [], store: SEED.store, local: SEED.local, hold: new Set(), fail: {},
  room: inRoom ? { items: {}, people: [{ id: 'p1', name: 'Ada Lovelace' }, { id: 'p2', name: 'Grace Hopper' }] } : null,
  hello: { cartridge: { id: 'builtin:' + slug, name: slug }, me: { id: 'p1', name: 'Ada Lovelace' },
    room: inRoom ? { id: 'r1', name: 'Home' } : null, platform: 'web', app: false, ...SEED.hello },
  post(m) { frame.contentWindow && frame.contentWindow.postMessage(Object.assign({ quorvane: 1 }, m), '*'); },
  emit(event, data) { shell.post({ event, data }); },
};
addEventListener('message', (e) => {
  if (e.source !== frame.contentWindow) return;
  const m = e.data;
  if (!m || m.quorvane !== 1 || !m.id || typeof m.method !== 'string') return;
  shell.requests.push(structuredClone(m));
  if (shell.hold.has(m.method)) return;
  if (shell.fail[m.method]) return shell.post({ id: m.id, error: shell.fail[m.method] });
  try { shell.post({ id: m.id, result: answer(m.method, m.params || {}) }); }
  catch (err) { shell.post({ id: m.id, error: { code: err.code || 'failed', message: err.message } }); }
});
function fail(code, message) { return Object.assign(new Error(message), { code }); }
function needRoom() { if (!shell.room) throw fail('not_in_room', "This cartridge isn't open in a live room."); return shell.room; }
function answer(method, p) {
  const S = shell.store, L = shell.local;
  switch (method) {
    case 'hello': return shell.hello;
    case 'store.get': return p.key in S ? S[p.key] : null;
    case 'store.set': S[p.key] = p.value === undefined ? null : p.value; return true;
    case 'store.remove': delete S[p.key]; return true;
    case 'store.keys': return Object.keys(S);
    case 'local.get': return p.key in L ? L[p.key] : null;
    case 'local.set': L[p.key] = p.value === undefined ? null : p.value; return true;
    case 'local.remove': delete L[p.key]; return true;
    case 'local.keys': return Object.keys(L);
    case 'notify.now': return { shown: true };
    case 'notify.at': return { id: p.id === undefined ? 'n1' : 'builtin:' + slug + ':' + p.id, at: p.at };
    case 'notify.cancel': return true;
    case 'notify.list': return [];
    case 'share': case 'haptic': return true;
    case 'room.get': { const e = needRoom().items[p.key]; return e ? e.value : null; }
    case 'room.all': return Object.fromEntries(Object.entries(needRoom().items).map(([k, e]) => [k, e.value]));
    case 'room.people': return needRoom().people;
    case 'room.set': needRoom().items[p.key] = { value: p.value };
      setTimeout(() => shell.emit('room.change', { ev: 'change', key: p.key, value: p.value }));
      return { ok: true };
    case 'room.remove': delete needRoom().items[p.key];
      setTimeout(() => shell.emit('room.change', { ev: 'change', key: p.key, deleted: true }));
      return { ok: true };
    case 'room.notify': case 'room.remind': case 'room.reminders': case 'room.unremind': needRoom(); return { ok: true };
    case 'room.create': return shell.room ? { id: 'r1' } : null;
    case 'room.invite': needRoom(); return { code: 'ABCD-EFGH', link: 'https://x.test/j/ABCD-EFGH', expires_at: '2030-01-01T00:00:00.000Z' };
    default: throw fail('unknown', 'Unknown call ' + method + '.');
  }
}
document.body.append(frame);
frame.src = 'cartridges/' + slug + '/index.html';
</script>`;

/**
 * Opens a cartridge inside the fake shell.
 * @param {string} slug
 * @param {{room?: boolean, store?: Record<string, any>, local?: Record<string, any>, hello?: Record<string, any>,
 *   width?: number, clock?: number, paused?: boolean}} [opts] hello: fields added to the hello answer
 */
async function openInShell(slug, opts = {}) {
  const { room = false, store = {}, local = {}, hello = {}, width = 1100, clock, paused = false } = opts;
  const context = await browser.newContext({ viewport: { width, height: 760 }, locale: 'en-US', timezoneId: 'UTC' });
  const body = SHELL_PAGE.replace('/*SEED*/', `const SEED = ${JSON.stringify({ store, local, hello })};`);
  await context.route(`${server.url}shell.html*`, (route) => route.fulfill({ contentType: 'text/html', body }));
  if (clock != null) await installClock(context, clock, paused);
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${server.url}shell.html?slug=${slug}${room ? '&room=1' : ''}`);
  const frame = page.frameLocator('iframe');
  const requests = () => page.evaluate(() => window.shell.requests);
  const emit = (event, data) => page.evaluate(([e, d]) => window.shell.emit(e, d), [event, data]);
  const shellStore = () => page.evaluate(() => window.shell.store);
  return { page, context, frame, errors, requests, emit, shellStore };
}

/**
 * Fake time for a context: it starts at `time` and flows, or, paused, stands at `time`
 * until the test runs it on.
 * @param {import('playwright-core').BrowserContext} context @param {number} time @param {boolean} paused
 */
async function installClock(context, time, paused) {
  await context.clock.install({ time: paused ? time - 5000 : time });
  if (paused) await context.clock.pauseAt(time);
}

/**
 * Waits until `fn` (run in Node) returns a truthy value, polling. A poll that throws (a frame
 * reloading under it) counts as not yet; the last such error is told if time runs out.
 */
async function until(fn, what = 'condition', timeout = 20000) {
  const end = Date.now() + timeout;
  let failed;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      failed = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${failed ? ` (last: ${failed.message})` : ''}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

const iso = (ms) => new Date(ms).toISOString();
const NOW = Date.UTC(2025, 5, 18, 12, 0, 0); // a Wednesday

// ---------------------------------------------------------------- all four

describe('every cartridge', () => {
  const catalogue = JSON.parse(readFileSync(WEB + 'cartridges/index.json', 'utf8'));
  const read = (slug, path) => readFileSync(`${WEB}cartridges/${slug}/${path}`, 'utf8');
  // What each page reads first, after hello, alone and in a room.
  const FIRST_READS = {
    notes: [['store.get', 'notes']],
    timer: [['local.get', 'notify'], ['store.get', 'minutes'], ['store.get', 'endsAt'], ['store.get', 'pausedLeft'], ['store.get', 'label'], ['store.get', 'today']],
    groceries: [['local.get', 'basketOpen'], ['store.get', 'items']],
    dice: [['store.get', 'settings'], ['store.get', 'history']],
  };
  const ROOM_READS = {
    groceries: [['local.get', 'basketOpen'], ['room.all', undefined], ['room.people', undefined]],
    dice: [['store.get', 'settings'], ['store.get', 'history'], ['room.get', 'roll'], ['room.people', undefined]],
  };
  const METHODS = new Set(['hello', 'store.get', 'store.set', 'store.remove', 'store.keys', 'local.get', 'local.set', 'local.remove',
    'local.keys', 'notify.now', 'notify.at', 'notify.cancel', 'notify.list', 'room.get', 'room.all', 'room.set', 'room.remove',
    'room.people', 'room.notify', 'room.remind', 'room.reminders', 'room.unremind', 'room.create', 'room.invite', 'share', 'haptic']);

  test('the catalogue lists the four folders, and every listed file is there', () => {
    assert.deepEqual(catalogue.map((c) => c.slug), SLUGS);
    const sdk = readFileSync(new URL('../../sdk/quorv.js', import.meta.url));
    for (const entry of catalogue) {
      assert.deepEqual(entry.files, ['index.html', 'quorv.js', 'cartridge.json', 'icon.svg', 'demo/index.html']);
      for (const f of entry.files) assert.ok(read(entry.slug, f).length > 0, `${entry.slug}/${f}`);
      assert.ok(readFileSync(`${WEB}cartridges/${entry.slug}/quorv.js`).equals(sdk), `${entry.slug}/quorv.js is the SDK`);
      const manifest = JSON.parse(read(entry.slug, 'cartridge.json'));
      assert.equal(manifest.name, entry.name);
      assert.match(read(entry.slug, 'index.html'), new RegExp(`<title>${entry.name}</title>`));
      assert.ok(read(entry.slug, 'index.html').includes(`<meta name="theme-color" content="${manifest.theme_color}">`));
      assert.match(read(entry.slug, 'icon.svg'), /^<svg [^>]*viewBox="0 0 1024 1024"/);
    }
  });

  test('entry pages share the conventions; demo pages are HTML and CSS only', () => {
    for (const slug of SLUGS) {
      const html = read(slug, 'index.html');
      assert.match(html, /^<!doctype html>\n<html lang="en">/, slug);
      assert.ok(html.includes('<meta charset="utf-8">'), slug);
      assert.ok(html.includes('<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">'), slug);
      assert.ok(html.includes('color-scheme: light dark'), slug);
      assert.ok(html.includes('@media (prefers-reduced-motion: reduce)'), slug);
      assert.ok(html.includes('env(safe-area-inset-'), slug);
      const sdkAt = html.indexOf('<script src="quorv.js"></script>');
      assert.ok(sdkAt > 0 && sdkAt < html.indexOf('<script>'), `${slug}: the SDK loads before the page's script`);
      assert.equal((html.match(/<script/g) || []).length, 2, slug);

      const demo = read(slug, 'demo/index.html');
      assert.ok(!/<script/i.test(demo), `${slug} demo has no script`);
      assert.ok(!/\s(src|href)="(?!#)/.test(demo), `${slug} demo loads no other file`);
      assert.ok(!/url\((?!#)/.test(demo), `${slug} demo loads no other file`);
      assert.ok(demo.includes(`<title>${catalogue.find((c) => c.slug === slug).name} demo</title>`), slug);
    }
  });

  test('demo pages loop every 12 s and stand still under reduced motion', async () => {
    for (const slug of SLUGS) {
      for (const reduced of [false, true]) {
        const context = await browser.newContext({ viewport: { width: 390, height: 760 }, reducedMotion: reduced ? 'reduce' : 'no-preference' });
        const page = await context.newPage();
        await page.goto(`${server.url}cartridges/${slug}/demo/`);
        const timings = await page.evaluate(() => document.getAnimations().map((a) => a.effect.getTiming()));
        if (reduced) assert.deepEqual(timings, [], `${slug} reduced`);
        else {
          assert.ok(timings.length > 0, slug);
          for (const t of timings) {
            assert.equal(t.iterations, Infinity, slug);
            assert.equal(12000 % Number(t.duration), 0, `${slug}: ${t.duration} ms does not divide the loop`);
          }
          assert.ok(timings.some((t) => t.duration === 12000), slug);
        }
        await context.close();
      }
    }
  });

  for (const slug of SLUGS) {
    test(`${slug} talks to the shell the same way: hello first, ids counting up, known methods only`, async () => {
      for (const room of ROOM_READS[slug] ? [false, true] : [false]) {
        const shell = await openInShell(slug, { room });
        const want = room ? ROOM_READS[slug] : FIRST_READS[slug];
        const reqs = await until(async () => {
          const r = await shell.requests();
          return r.length > want.length && r;
        }, `${slug} first reads`);
        assert.deepEqual(reqs[0], { quorvane: 1, id: 1, method: 'hello', params: {} });
        reqs.forEach((r, i) => {
          assert.equal(r.quorvane, 1);
          assert.equal(r.id, i + 1);
          assert.ok(METHODS.has(r.method), r.method);
          assert.equal(typeof r.params, 'object');
        });
        assert.deepEqual(
          reqs.slice(1, want.length + 1).map((r) => [r.method, r.params.key]),
          want,
        );
        // The frame has an opaque origin: nothing in it may reach the page's own storage.
        const f = shell.page.frames().find((x) => x.url().includes(`/cartridges/${slug}/`));
        assert.equal(await f.evaluate(() => { try { localStorage.length; return 'reachable'; } catch { return 'blocked'; } }), 'blocked');
        assert.deepEqual(shell.errors, []);
        await shell.context.close();
      }
    });
  }

  test('no page is wider than the window, light or dark, phone or computer', async () => {
    for (const slug of SLUGS) {
      for (const [width, scheme] of [[390, 'dark'], [1100, 'light']]) {
        const { page, context, errors } = await open(slug, { width, scheme });
        await page.waitForLoadState('load');
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const [scroll, inner] = await page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
        assert.ok(scroll <= inner, `${slug} at ${width}: ${scroll} > ${inner}`);
        assert.deepEqual(errors, []);
        await context.close();
      }
    }
  });
});

// ---------------------------------------------------------------- Notes

describe('notes', () => {
  const note = (id, text, agoMs, extra = {}) => ({ id, text, at: iso(NOW - agoMs), ...extra });
  const three = () => [
    note('a', 'Alpha\nfirst body', 60000),
    note('b', 'Bravo\nsecond body', 120000),
    note('c', 'Charlie\nthird body', 180000),
  ];
  const titles = (page) => page.locator('.row .t').allInnerTexts().then((t) => t.map((s) => s.trim()));
  const currentTitle = (page) => page.locator('.row[aria-current="true"] .t').innerText();

  test('from the empty screen, typing saves one note; Enter starts its body', async () => {
    const { page, context, stored, errors } = await open('notes');
    await page.getByRole('heading', { name: 'Your notes live here' }).waitFor();
    assert.equal(await page.locator('#count').innerText(), '');
    await page.getByRole('button', { name: 'Write a note' }).click();
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'title');
    await page.keyboard.type('Weekend in Lisbon');
    const saved = await until(async () => (await stored('notes'))?.[0]?.text === 'Weekend in Lisbon' && stored('notes'), 'first save');
    assert.equal(saved.length, 1);
    assert.match(saved[0].at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.equal(typeof saved[0].id, 'string');
    assert.ok(!('pinned' in saved[0]));
    await until(async () => (await page.locator('.row .s').innerText()).includes('No additional text'), 'preview');
    assert.equal(await page.locator('#count').innerText(), '1 note');
    assert.equal(await page.locator('#empty').isVisible(), false);

    await page.keyboard.press('Enter');
    await page.keyboard.type('Book the tram');
    await until(async () => (await stored('notes'))[0].text === 'Weekend in Lisbon\nBook the tram', 'body save');
    assert.equal(await page.locator('#title').inputValue(), 'Weekend in Lisbon');
    await until(async () => (await page.locator('.row .s').innerText()).includes('Book the tram'), 'row preview');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a second new note reuses the empty one; opening another note drops it', async () => {
    const { page, context, stored } = await open('notes', { seed: { notes: three() } });
    await page.locator('.row').first().waitFor();
    await page.keyboard.press('n');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'title');
    assert.equal(await page.locator('.row').count(), 4);
    await page.locator('#newTop').click();
    assert.equal(await page.locator('.row').count(), 4);
    assert.equal(await currentTitle(page), 'New note');
    // The cursor is in the new title, so another N is typed there.
    await page.keyboard.press('n');
    assert.equal(await page.locator('#title').inputValue(), 'n');
    await page.locator('#title').fill('');
    await page.locator('#title').dispatchEvent('input');
    await page.locator('.row', { hasText: 'Bravo' }).click();
    assert.deepEqual(await titles(page), ['Alpha', 'Bravo', 'Charlie']);
    await until(async () => (await stored('notes')).length === 3, 'empty note dropped from the store');
    await context.close();
  });

  test('deleting offers undo for five seconds; an empty note goes without a toast', async () => {
    const { page, context, stored } = await open('notes', { seed: { notes: three() }, clock: NOW });
    await page.locator('.row').first().waitFor();
    const toast = page.locator('#toast');
    const before = await stored('notes');

    await page.getByRole('button', { name: 'Delete note' }).click();
    assert.equal(await page.locator('#toastText').innerText(), 'Note deleted');
    await until(async () => (await stored('notes')).length === 2, 'delete saved');
    await page.getByRole('button', { name: 'Undo' }).click();
    await until(async () => (await stored('notes')).length === 3, 'undo saved');
    assert.deepEqual(
      (await stored('notes')).find((n) => n.id === 'a'),
      before.find((n) => n.id === 'a'),
    );
    assert.equal(await currentTitle(page), 'Alpha');

    await page.getByRole('button', { name: 'Delete note' }).click();
    await page.keyboard.press('Control+z');
    assert.deepEqual(await titles(page), ['Alpha', 'Bravo', 'Charlie']);

    await page.getByRole('button', { name: 'Delete note' }).click();
    await page.clock.runFor(5300);
    assert.equal(await toast.evaluate((t) => t.classList.contains('show')), false);
    await page.keyboard.press('Control+z');
    assert.deepEqual(await titles(page), ['Bravo', 'Charlie']);

    await page.keyboard.press('n');
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Delete note' }).click();
    assert.equal(await toast.evaluate((t) => t.classList.contains('show')), false);
    assert.deepEqual(await titles(page), ['Bravo', 'Charlie']);
    await context.close();
  });

  test('a note brought back fades in once, not again when its row is drawn anew', async () => {
    const notes = Array.from({ length: 60 }, (_, i) => note(`n${i}`, `Note ${i}\nbody`, (i + 1) * 60000));
    const { page, context } = await open('notes', { seed: { notes } });
    await page.locator('.row').first().waitFor();
    await page.getByRole('button', { name: 'Delete note' }).click();
    await page.getByRole('button', { name: 'Undo' }).click();
    assert.deepEqual(await page.locator('.row.fresh').evaluateAll((rows) => rows.map((r) => r.dataset.id)), ['n0']);
    await page.locator('.row[data-id="n2"]').click();
    // Away from the top and back: the rows there are drawn again.
    await page.evaluate(() => (document.getElementById('list').scrollTop = 1e6));
    await until(() => page.evaluate(() => !document.querySelector('.row[data-id="n0"]')), 'top rows gone');
    await page.evaluate(() => (document.getElementById('list').scrollTop = 0));
    await page.locator('.row[data-id="n0"]').waitFor();
    assert.equal(await page.locator('.row.fresh').count(), 0);
    await context.close();
  });

  test('pinning moves a note to the Pinned group without touching its time; unpinning drops the field', async () => {
    const { page, context, stored } = await open('notes', { seed: { notes: three() } });
    await page.locator('.row', { hasText: 'Charlie' }).click();
    await page.locator('body').press('p');
    assert.deepEqual(await page.locator('.group').allInnerTexts(), ['PINNED', 'NOTES']);
    assert.deepEqual(await titles(page), ['Charlie', 'Alpha', 'Bravo']);
    let c = await until(async () => (await stored('notes')).find((n) => n.id === 'c' && n.pinned), 'pin saved');
    assert.equal(c.pinned, true);
    assert.equal(c.at, three()[2].at);
    assert.equal(await page.getByRole('button', { name: 'Unpin' }).getAttribute('aria-pressed'), 'true');
    await page.getByRole('button', { name: 'Unpin' }).click();
    c = await until(async () => (await stored('notes')).find((n) => n.id === 'c' && !('pinned' in n)), 'unpin saved');
    assert.equal(await page.locator('.group').count(), 0);
    await context.close();
  });

  test('search folds accents, marks the hit, cuts long lines and says when nothing matches', async () => {
    const deep = 'x'.repeat(30) + 'abcdefghijklmnopqrst' + 'tram 28 to Belém';
    const { page, context } = await open('notes', {
      seed: { notes: [note('a', 'Café ideas\nbeans', 1000), note('b', 'Lisbon\nfirst line\n' + deep, 2000), note('c', 'Other', 3000)] },
    });
    await page.locator('.row').first().waitFor();
    await page.locator('#search').fill('CAFE');
    assert.deepEqual(await titles(page), ['Café ideas']);
    assert.equal(await page.locator('.row mark').innerText(), 'Café');

    await page.locator('#search').fill('tram');
    assert.deepEqual(await titles(page), ['Lisbon']);
    const second = await page.locator('.row .s').evaluate((s) => s.textContent.replace(s.querySelector('b').textContent, ''));
    assert.equal(second, '…' + deep.slice(30));
    assert.equal(await page.locator('.row .s mark').innerText(), 'tram');

    await page.locator('#search').fill('  zzz ');
    assert.equal(await page.locator('.nomatch').innerText(), 'No matches\nNothing found for “zzz”.');
    await page.getByRole('button', { name: 'Clear search' }).click();
    assert.equal(await page.locator('.row').count(), 3);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'search');
    await context.close();
  });

  test('5,000 notes: only rows near the view are drawn; keys, scrolling and search reach the last ones', async () => {
    const COUNT = 5000;
    const notes = Array.from({ length: COUNT }, (_, i) => note(`n${i}`, `Note ${i}\nbody of note ${i}`, (i + 1) * 60000));
    notes[4990].text = 'Trip to Zanzibar\npack light';
    const { page, context, errors } = await open('notes', { width: 390, seed: { notes } });
    await page.locator('.row').first().waitFor();
    assert.equal(await page.locator('#count').innerText(), '5,000 notes');
    const layout = () => page.evaluate(() => {
      const list = document.getElementById('list');
      const rows = [...list.querySelectorAll('.item')];
      return {
        drawn: rows.length,
        full: list.scrollHeight,
        rowH: rows[0].getBoundingClientRect().height,
        first: [rows[0].getAttribute('aria-posinset'), rows[0].getAttribute('aria-setsize')],
      };
    });
    const start = await layout();
    assert.ok(start.drawn > 5 && start.drawn < 100, `drawn ${start.drawn}`);
    assert.ok(start.full >= COUNT * start.rowH, `full height ${start.full}`);
    assert.deepEqual(start.first, ['1', '5000']);

    // The arrow keys walk every row down to the last, each drawn as it is reached.
    await page.locator('.row').first().focus();
    const walked = await page.evaluate((count) => {
      for (let i = 1; i < count; i++) {
        document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true, cancelable: true }));
      }
      const a = document.activeElement;
      const list = document.getElementById('list').getBoundingClientRect();
      const r = a.getBoundingClientRect();
      return {
        id: a.getAttribute('data-id'),
        pos: a.parentElement.getAttribute('aria-posinset'),
        inView: r.top >= list.top - 1 && r.bottom <= list.bottom + 1,
        drawn: document.querySelectorAll('.item').length,
      };
    }, COUNT);
    assert.deepEqual(walked, { id: 'n4999', pos: '5000', inView: true, drawn: walked.drawn });
    assert.ok(walked.drawn < 100, `drawn ${walked.drawn}`);
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('#title').inputValue(), 'Note 4999');
    await page.keyboard.press('Escape');
    await until(() => page.evaluate(() => !document.body.classList.contains('reading')), 'closed');

    // Scrolling by hand draws the rows that come into view.
    await page.evaluate(() => {
      const list = document.getElementById('list');
      list.scrollTop = list.scrollHeight / 2;
    });
    await until(() => page.evaluate(() => {
      const list = document.getElementById('list');
      const box = list.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return hit?.closest('.row')?.textContent.includes('Note 25');
    }), 'rows in the middle');

    await page.locator('#search').fill('zanzibar');
    assert.deepEqual(await titles(page), ['Trip to Zanzibar']);
    assert.equal(await page.locator('.row mark').innerText(), 'Zanzibar');
    assert.deepEqual(await page.locator('.item').evaluate((r) => [r.getAttribute('aria-posinset'), r.getAttribute('aria-setsize')]), ['1', '1']);
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('#title').inputValue(), 'Trip to Zanzibar');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('at full width, deleting the current note selects the next one, or the previous when it was last', async () => {
    const { page, context } = await open('notes', { seed: { notes: three() } });
    await page.locator('.row').first().waitFor();
    assert.equal(await currentTitle(page), 'Alpha');
    await page.getByRole('button', { name: 'Delete note' }).click();
    assert.equal(await currentTitle(page), 'Bravo');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim().startsWith('Bravo')), true);
    await page.locator('.row', { hasText: 'Charlie' }).click();
    await page.keyboard.press('Delete');
    assert.equal(await currentTitle(page), 'Bravo');
    assert.deepEqual(await titles(page), ['Bravo']);
    await context.close();
  });

  test('title and body: Enter splits, Backspace joins, pasted lines move to the body', async () => {
    const { page, context, stored } = await open('notes', { seed: { notes: [note('a', 'Hello world\nold body', 1000)] } });
    const title = page.locator('#title');
    const body = page.locator('#body');
    await title.click();
    await title.evaluate((t) => t.setSelectionRange(5, 5));
    await page.keyboard.press('Enter');
    assert.equal(await title.inputValue(), 'Hello');
    assert.equal(await body.inputValue(), ' world\nold body');
    assert.deepEqual(await body.evaluate((b) => [document.activeElement === b, b.selectionStart]), [true, 0]);

    await page.keyboard.press('Backspace');
    assert.equal(await title.inputValue(), 'Hello world');
    assert.equal(await body.inputValue(), 'old body');
    assert.deepEqual(await title.evaluate((t) => [document.activeElement === t, t.selectionStart]), [true, 5]);

    await title.evaluate((t) => t.setSelectionRange(t.value.length, t.value.length));
    await page.evaluate(() => document.execCommand('insertText', false, '!\nline one\nline two'));
    assert.equal(await title.inputValue(), 'Hello world!');
    assert.equal(await body.inputValue(), 'line one\nline two\nold body');
    assert.equal(await body.evaluate((b) => b.selectionStart), 'line one\nline two'.length);
    await until(async () => (await stored('notes'))[0].text === 'Hello world!\nline one\nline two\nold body', 'saved');
    await context.close();
  });

  test('on a phone a note opens over the list and Back returns to its row', async () => {
    const { page, context } = await open('notes', { width: 390, seed: { notes: three() } });
    await page.locator('.row', { hasText: 'Bravo' }).click();
    assert.equal(await page.evaluate(() => document.body.classList.contains('reading')), true);
    assert.equal(await page.locator('#title').inputValue(), 'Bravo');
    await page.getByRole('button', { name: 'Back to all notes' }).click();
    assert.equal(await page.evaluate(() => document.body.classList.contains('reading')), false);
    await until(() => page.evaluate(() => document.activeElement?.closest('.row')?.dataset.id === 'b'), 'row focus');
    // Delete acts on the focused row's note.
    await page.locator('.row', { hasText: 'Charlie' }).focus();
    await page.keyboard.press('Delete');
    assert.deepEqual(await titles(page), ['Alpha', 'Bravo']);
    await context.close();
  });

  test('on a phone, a note closed during its slide takes no cursor; its row gets the focus back', async () => {
    const { page, context } = await open('notes', { width: 390, seed: { notes: three() }, clock: NOW, paused: true });
    await page.locator('.row', { hasText: 'Bravo' }).focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Escape');
    await page.clock.runFor(1000);
    assert.deepEqual(await page.evaluate(() => [document.activeElement?.closest('.row')?.dataset.id, document.body.classList.contains('reading')]), ['b', false]);
    await context.close();
  });

  test('on a phone, / from an open note leaves the focus in the search field', async () => {
    const { page, context, stored } = await open('notes', { width: 390, seed: { notes: three() }, clock: NOW, paused: true });
    await page.locator('.row', { hasText: 'Bravo' }).click();
    assert.equal(await page.evaluate(() => document.body.classList.contains('reading')), true);
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.body.classList.contains('reading')), false);
    // Past the close's slide: the letters still go into the search field, not to the page.
    await page.clock.runFor(1000);
    await page.keyboard.type('pn');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'search');
    assert.equal(await page.locator('#search').inputValue(), 'pn');
    assert.equal(await page.locator('.group').count(), 0);
    assert.equal(await page.evaluate(() => document.body.classList.contains('reading')), false);
    await page.clock.runFor(1000);
    assert.ok((await stored('notes')).every((n) => !n.pinned && n.text));
    await context.close();
  });

  test('a full local storage: the text stays, Notes says it could not save, and clears that once a save goes through', async () => {
    const { page, context, stored } = await open('notes', { seed: { notes: three() } });
    await page.locator('.row').first().waitFor();
    const alert = page.getByRole('alert');
    assert.equal(await alert.isVisible(), false);
    // Fill the origin's storage to the last character.
    await page.evaluate(() => {
      let size = 1 << 20;
      for (let i = 0; size >= 1; i++) {
        try {
          localStorage.setItem('filler' + i, 'x'.repeat(size));
        } catch {
          size >>= 1;
        }
      }
    });
    await page.locator('#body').click();
    await page.keyboard.press('End');
    await page.keyboard.type(' and more');
    await alert.waitFor();
    assert.match(await alert.innerText(), /Your notes could not be saved\. They stay here, and Notes tries again with your next change\./);
    assert.equal(await page.locator('#body').inputValue(), 'first body and more');
    assert.equal((await stored('notes')).find((n) => n.id === 'a').text, 'Alpha\nfirst body');

    await page.evaluate(() => {
      for (const k of Object.keys(localStorage)) if (k.startsWith('filler')) localStorage.removeItem(k);
    });
    await page.keyboard.type('!');
    await alert.waitFor({ state: 'hidden' });
    assert.equal((await stored('notes')).find((n) => n.id === 'a').text, 'Alpha\nfirst body and more!');
    await context.close();
  });

  test('row times follow the clock and the locale', async () => {
    const DAY = 86400000;
    const cases = [
      [10000, 'Now'],
      [-60000, 'Now'],
      [5 * 60000, '5 min. ago'],
      [2 * 3600000, '10:00 AM'],
      [DAY, 'Yesterday'],
      [3 * DAY, 'Sunday'],
      [40 * DAY, 'May 9'],
      [400 * DAY, 'May 14, 2024'],
    ];
    const { page, context } = await open('notes', {
      fixedTime: NOW,
      seed: { notes: cases.map(([ago], i) => note('n' + i, 'Note ' + i, ago)) },
    });
    await page.locator('.row').first().waitFor();
    const times = await page.locator('.row .s b').allInnerTexts();
    const byTitle = Object.fromEntries((await titles(page)).map((t, i) => [t, times[i]]));
    assert.deepEqual(
      cases.map((_, i) => byTitle['Note ' + i]),
      cases.map(([, want]) => want),
    );
    await context.close();
  });

  test('keys pressed before a click on "New note" but handed over after it stay in the note they were typed in', async () => {
    const { page, context, stored } = await open('notes', { seed: { notes: [note('a', 'Old', 60000)] } });
    await page.locator('#body').click();
    await page.locator('#body').pressSequentially('ab');
    // As a busy engine delivers them: the click first, then keys pressed 50 ms before it.
    const cdp = await context.newCDPSession(page);
    const box = await page.locator('#newTop').boundingBox();
    const t = Date.now() / 1000;
    for (const type of ['mousePressed', 'mouseReleased']) {
      await cdp.send('Input.dispatchMouseEvent', { type, x: box.x + box.width / 2, y: box.y + box.height / 2, button: 'left', clickCount: 1, timestamp: t });
    }
    for (const [key, text] of [['c', 'c'], ['Enter', '\r'], ['d', 'd'], ['Backspace', ''], ['e', 'e']]) {
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key, text, timestamp: t - 0.05 });
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key, timestamp: t - 0.05 });
    }
    const saved = await until(async () => {
      const list = await stored('notes');
      // The keys may reach storage in more than one save: wait for the last of them.
      return list.length === 2 && list.find((n) => n.id === 'a').text === 'Old\nabc\ne' && list;
    }, 'both notes saved, the old one with every key typed before the click');
    assert.equal(saved.find((n) => n.id === 'a').text, 'Old\nabc\ne');
    assert.equal(saved.find((n) => n.id !== 'a').text, '');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'title');
    assert.equal(await page.locator('#title').inputValue(), '');
    // A key pressed after the click types into the new note as usual.
    await page.keyboard.type('New');
    await until(async () => (await stored('notes')).some((n) => n.text === 'New'), 'the new note typed');
    await context.close();
  });

  test('a store event keeps the note being typed, merges the rest by note and drops what a newer tombstone deleted', async () => {
    const notes = three();
    const shell = await openInShell('notes', { store: { notes }, clock: NOW });
    const { frame, page } = shell;
    await frame.locator('.row').first().waitFor();
    await frame.locator('#body').click();
    await frame.locator('#body').press('End');
    await frame.locator('#body').pressSequentially(' typed');
    const cursor = await frame.locator('#body').evaluate((b) => b.selectionStart);
    // Let this device's own save land first, so it cannot overwrite the other device's list.
    const saved = async (text) => (await shell.requests()).some((r) => r.method === 'store.set' && JSON.stringify(r.params.value).includes(text));
    await until(() => saved('first body typed'), 'own save');

    await page.evaluate(() => {
      window.shell.store.notes = [
        { id: 'a', text: 'Alpha\nchanged elsewhere', at: '2025-06-18T11:59:59.000Z' },
        { id: 'z', text: 'Zulu\nfrom the other device', at: '2025-06-18T11:59:58.000Z' },
      ];
      // Bravo was deleted after its last change; Charlie was changed after its deletion.
      window.shell.store.deleted = [
        { id: 'b', at: '2025-06-18T11:59:00.000Z' },
        { id: 'c', at: '2025-06-18T11:56:00.000Z' },
      ];
    });
    const reads = async () => (await shell.requests()).filter((r) => r.method === 'store.get').length;
    const before = await reads();
    await shell.emit('store', { keys: ['other'] });
    await shell.emit('store', { keys: ['notes'] });
    await until(() => frame.locator('.row', { hasText: 'Zulu' }).count(), 'incoming note');
    // One event reads the notes and the tombstones.
    assert.equal(await reads(), before + 2);
    assert.equal(await frame.locator('#body').inputValue(), 'first body typed');
    assert.equal(await frame.locator('#body').evaluate((b) => b.selectionStart), cursor);
    assert.deepEqual(await frame.locator('.row .t').allInnerTexts(), ['Alpha', 'Zulu', 'Charlie']);
    // The merged list is stored at once, so the open note and Charlie reach the other device.
    await until(async () => {
      const stored = (await shell.shellStore()).notes;
      return stored.length === 3 && stored.find((n) => n.id === 'a').text === 'Alpha\nfirst body typed';
    }, 'merged list saved');

    // Not typing any more: a list without the open note leaves nothing open.
    const sets = (await shell.requests()).filter((r) => r.method === 'store.set').length;
    await frame.locator('#body').press('Escape');
    await until(async () => (await shell.requests()).filter((r) => r.method === 'store.set').length > sets, 'save on Escape');
    await page.evaluate(() => {
      window.shell.store.notes = [{ id: 'z', text: 'Zulu', at: '2025-06-18T11:59:58.000Z' }];
      window.shell.store.deleted.push({ id: 'a', at: '2025-06-18T13:00:00.000Z' }, { id: 'c', at: '2025-06-18T13:00:00.000Z' });
    });
    await page.clock.runFor(2100);
    await shell.emit('store', {});
    await until(async () => (await frame.locator('.row').count()) === 1, 'list replaced');
    assert.equal(await frame.locator('.row[aria-current="true"] .t').innerText(), 'Zulu');
    await shell.context.close();
  });

  test('merging: the device copy at start, the newer copy of a note, deletions and their undo travel as tombstones', async () => {
    const at = (m) => `2025-06-18T11:${String(m).padStart(2, '0')}:00.000Z`;
    // Another device's list replaced this device's while Notes was closed: it has an older
    // Alpha, lacks Mine, and still has X, which this device deleted.
    const shell = await openInShell('notes', {
      clock: NOW,
      store: { notes: [{ id: 'a', text: 'Alpha\nold', at: at(5) }, { id: 'x', text: 'X', at: at(10) }, { id: 'o', text: 'Other', at: at(20) }] },
      local: {
        copy: {
          notes: [{ id: 'a', text: 'Alpha\nnewer', at: at(30) }, { id: 'm', text: 'Mine', at: at(40) }],
          deleted: [{ id: 'x', at: at(15) }],
        },
      },
    });
    const { frame, page } = shell;
    await until(async () => (await shell.shellStore()).notes.some((n) => n.id === 'm'), 'merged list saved');
    const stored = await shell.shellStore();
    assert.deepEqual(stored.notes.map((n) => [n.id, n.text]), [['m', 'Mine'], ['a', 'Alpha\nnewer'], ['o', 'Other']]);
    assert.deepEqual(stored.deleted, [{ id: 'x', at: at(15) }]);
    assert.deepEqual(await titles(frame), ['Mine', 'Alpha', 'Other']);
    const local = await page.evaluate(() => window.shell.local.copy);
    assert.deepEqual(local.notes.map((n) => n.id).sort(), ['a', 'm', 'o']);

    // Delete Other, then undo: the undo is a newer record that keeps the note as it was.
    await frame.locator('.row', { hasText: 'Other' }).click();
    await frame.getByRole('button', { name: 'Delete note' }).click();
    await until(async () => (await shell.shellStore()).deleted?.some((t) => t.id === 'o' && !t.back), 'tombstone saved');
    await frame.getByRole('button', { name: 'Undo' }).click();
    await until(async () => (await shell.shellStore()).deleted?.some((t) => t.id === 'o' && t.back), 'undo saved');
    assert.deepEqual((await shell.shellStore()).notes.find((n) => n.id === 'o'), { id: 'o', text: 'Other', at: at(20) });
    // A device that had only the deletion keeps the note once it hears of the undo.
    await page.evaluate((t) => {
      window.shell.store.notes = window.shell.store.notes.filter((n) => n.id !== 'o');
      window.shell.store.deleted = [{ id: 'x', at: t }, { id: 'o', at: t }];
    }, at(50));
    await shell.emit('store', { keys: ['notes', 'deleted'] });
    await until(async () => (await shell.shellStore()).notes.some((n) => n.id === 'o'), 'undone note saved back');
    assert.deepEqual(await titles(frame), ['Mine', 'Alpha', 'Other']);

    // A restore is taken exactly: no merge, nothing saved back, and the copy follows it.
    const sets = async () => (await shell.requests()).filter((r) => r.method === 'store.set').length;
    const before = await sets();
    const restored = [{ id: 'a', text: 'Alpha\nold', at: at(5) }, { id: 'x', text: 'X', at: at(10) }];
    await page.evaluate((r) => {
      window.shell.store.notes = r;
      window.shell.store.deleted = [];
    }, restored);
    await shell.emit('store', { keys: ['notes', 'deleted'], restored: ['notes', 'deleted'] });
    await until(async () => (await titles(frame)).join() === 'X,Alpha', 'restored list');
    await page.clock.runFor(1000);
    assert.equal(await sets(), before);
    assert.deepEqual((await shell.shellStore()).notes, restored);
    assert.deepEqual((await page.evaluate(() => window.shell.local.copy)).notes.map((n) => n.id).sort(), ['a', 'x']);
    await shell.context.close();
  });

  test('an unpin here and an edit elsewhere of the same note both stay', async () => {
    const pinned = { id: 'p', text: 'Plan', at: '2025-06-18T11:00:00.000Z', pinned: true, pinAt: '2025-06-18T11:10:00.000Z' };
    const shell = await openInShell('notes', { clock: NOW, store: { notes: [pinned, note('q', 'Other', 60000)] } });
    const { frame, page } = shell;
    await frame.locator('.row', { hasText: 'Plan' }).click();
    await frame.locator('body').press('p');
    await until(async () => !(await shell.shellStore()).notes.find((n) => n.id === 'p').pinned, 'unpin saved');
    // The other device still has it pinned, and changed its text after the pin.
    await page.evaluate((n) => (window.shell.store.notes = [{ ...n, text: 'Plan\nwith a body', at: '2025-06-18T11:30:00.000Z' }]), pinned);
    await shell.emit('store', { keys: ['notes'] });
    await until(async () => (await shell.shellStore()).notes.length === 2, 'merged list saved');
    const p = (await shell.shellStore()).notes.find((n) => n.id === 'p');
    assert.equal(p.text, 'Plan\nwith a body');
    assert.equal('pinned' in p, false);
    assert.equal(await frame.locator('.group').count(), 0);
    await shell.context.close();
  });

  test('a restore pulled while Notes was closed is taken as it is at the start', async () => {
    const stale = { id: 's', text: 'Deleted by the restore', at: '2025-06-18T11:30:00.000Z' };
    const kept = { id: 'k', text: 'Kept', at: '2025-06-18T11:00:00.000Z' };
    const shell = await openInShell('notes', {
      clock: NOW,
      hello: { restored: ['notes'] },
      store: { notes: [kept], deleted: [{ id: 'k', at: '2025-06-18T11:40:00.000Z' }] },
      local: { copy: { notes: [stale, kept], deleted: [] } },
    });
    await until(async () => (await titles(shell.frame)).join() === 'Kept', 'the restored list');
    // The note the restore brought back outlives its old deletion, on every device.
    await until(async () => (await shell.shellStore()).deleted.some((t) => t.id === 'k' && t.back), 'deletion undone');
    assert.deepEqual((await shell.shellStore()).notes, [kept]);
    await shell.context.close();
  });
});

// ---------------------------------------------------------------- Dice

describe('dice', () => {
  const labels = (where) => where.locator('.die').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
  const faces = async (where) => (await labels(where)).map((l) => Number(/: (\d)/.exec(l)?.[1]));
  const landed = (where) => where.locator('#result:not(.hidden) .total:not(.ready)').waitFor();
  const rollOf = (values, agoMs, by = 'dev', byName = 'You') => ({ values, by, byName, at: iso(NOW - agoMs) });

  test('the stored count is read as written, held to 1 to 6, and 2 when missing or zero', async () => {
    for (const [settings, want] of [[{ count: 9 }, 6], [{ count: 0 }, 2], [{ count: 'x' }, 2], [null, 2], [{ count: 4 }, 4], [{ count: -3 }, 1]]) {
      const { page, context } = await open('dice', { seed: settings ? { settings } : {} });
      await until(async () => (await page.locator('[aria-checked="true"]').innerText()) === String(want), `count ${want}`);
      assert.equal(await page.locator('.die').count(), want, JSON.stringify(settings));
      await context.close();
    }
  });

  test('a fair die throws away bytes of 252 and more', async () => {
    const { page, context, stored } = await open('dice');
    await page.locator('.die').first().waitFor();
    // The next four random bytes: 255 and 252 are drawn again, 0 gives a one, 11 a six.
    await page.evaluate(() => {
      const queue = [255, 0, 252, 11];
      const real = crypto.getRandomValues.bind(crypto);
      crypto.getRandomValues = (a) => (queue.length ? ((a[0] = queue.shift()), a) : real(a));
    });
    await page.keyboard.press('Space');
    await landed(page);
    assert.deepEqual((await stored('history'))[0].values, [1, 6]);
    assert.equal(await page.locator('#total').innerText(), '7');
    await context.close();
  });

  test('rolling alone: Space rolls, kept dice stay, all kept rolls all, history is stored', async () => {
    const { page, context, stored } = await open('dice');
    assert.deepEqual(await labels(page), ['Die 1', 'Die 2']);
    assert.equal(await page.locator('#total').innerText(), 'Ready to roll');
    assert.equal(await page.locator('.die').first().isDisabled(), true);
    await page.keyboard.press('Space');
    await landed(page);
    const first = await faces(page);
    assert.equal(await page.locator('#total').innerText(), String(first[0] + first[1]));
    assert.equal(await page.locator('#line').innerText(), `${first[0]} + ${first[1]} · tap a die to keep it`);
    const h1 = await until(() => stored('history'), 'history');
    assert.equal(h1.length, 1);
    assert.deepEqual(h1[0].values, first);
    assert.equal(h1[0].by, 'dev');
    assert.equal(h1[0].byName, 'You');

    await page.locator('.die').first().click();
    assert.match((await labels(page))[0], /^Die 1: \d, kept\. Tap to roll it again\.$/);
    assert.equal(await page.locator('#roll').innerText(), 'Roll 1');
    assert.match(await page.locator('#line').innerText(), / · 1 kept$/);
    for (let i = 0; i < 3; i++) {
      await page.locator('#roll').click();
      await landed(page);
      assert.equal((await faces(page))[0], first[0]);
    }
    await page.locator('.die').nth(1).click();
    assert.equal(await page.locator('#roll').innerText(), 'Roll all');
    await page.locator('#roll').click();
    await landed(page);
    assert.equal(await page.locator('#roll').innerText(), 'Roll');
    assert.equal(await page.locator('.die.kept').count(), 0);
    assert.equal((await stored('history')).length, 5);
    await context.close();
  });

  test('number keys change the count and clear the table; the same count changes nothing', async () => {
    const { page, context, stored } = await open('dice', { seed: { settings: { count: 4 } } });
    await until(async () => (await page.locator('.die').count()) === 4, 'four dice');
    await page.keyboard.press('Space');
    await landed(page);
    const total = await page.locator('#total').innerText();
    await page.keyboard.press('4');
    assert.equal(await page.locator('#total').innerText(), total);
    await page.keyboard.press('3');
    assert.equal(await page.locator('#total').innerText(), 'Ready to roll');
    assert.equal(await page.locator('.die').count(), 3);
    assert.deepEqual(await until(() => stored('settings').then((s) => s?.count === 3 && s), 'settings'), { count: 3 });
    await page.getByRole('radio', { name: '1 die' }).click();
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.locator('[aria-checked="true"]').innerText(), '1');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.locator('[aria-checked="true"]').innerText(), '2');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), '2 dice');
    await context.close();
  });

  test('alone, the history keeps 30 rolls and shows 12; the newest lands on the table', async () => {
    const history = Array.from({ length: 35 }, (_, i) => rollOf([1 + (i % 6), 2], i * 60000));
    const { page, context, stored } = await open('dice', { seed: { history } });
    await until(async () => (await page.locator('.card').count()) === 12, 'twelve cards');
    assert.equal(await page.locator('#total').innerText(), '3');
    assert.equal(await page.locator('.card.newest .sum').innerText(), '3');
    await page.keyboard.press('Space');
    await landed(page);
    const saved = await until(async () => (await stored('history'))?.length === 30 && stored('history'), 'history cut');
    assert.equal(saved[1].at, history[0].at);
    assert.equal(saved[29].at, history[28].at);
    await context.close();
  });

  test('composited, light and dark, wide and narrow: the rolled faces show and the room bar holds its button', async () => {
    // 1088 x 718 is the frame in a 1100 x 760 window.
    for (const [scheme, width, height] of [['light', 1100, 760], ['dark', 390, 760], ['dark', 1088, 718], ['light', 390, 700]]) {
      const { page, context } = await open('dice', { scheme, width, height });
      const where = `${scheme} ${width} x ${height}`;
      const bar = await page.locator('#roombar').boundingBox();
      const button = await page.getByRole('button', { name: 'Roll together' }).boundingBox();
      assert.ok(bar && button && button.y >= bar.y && button.y + button.height <= bar.y + bar.height, `${where}: the button in its card`);
      await page.keyboard.press('Space');
      await landed(page);
      await until(() => page.evaluate(() => !document.getAnimations().some((a) => a.playState === 'running')), 'the dice at rest');
      const values = await faces(page);
      const png = await page.screenshot();
      const boxes = await page.evaluate(diceBoxes);
      assert.deepEqual(boxes.map((b) => pipsIn(png, b)), values, `${where}: pips on the screen`);
      assert.deepEqual(await page.evaluate(frontFaces), values.map((v) => [v]), `${where}: the front faces`);
      await context.close();
    }
  });

  test('on its own, "Roll together" says it needs Quorvane', async () => {
    const { page, context } = await open('dice');
    await page.getByRole('button', { name: 'Roll together' }).click();
    await until(async () => (await page.locator('#toast').innerText()) === 'Open Dice in Quorvane to roll together.', 'toast');
    await context.close();
  });

  test('in a room: own rolls are shared once, others land with their name, late joiners see the latest', async () => {
    const latest = rollOf([3, 4], 30000, 'p2', 'Grace Hopper');
    const shell = await openInShell('dice', { room: true, store: { settings: { count: 2 } } });
    await shell.page.evaluate((r) => (window.shell.room.items.roll = { value: r }), latest);
    // Reload the frame so the room holds the roll before the cartridge starts.
    await shell.page.evaluate(() => (document.querySelector('iframe').src += ''));
    const frame = shell.frame;
    await until(async () => (await frame.locator('#total').innerText()) === '7', 'latest roll');
    assert.equal(await frame.locator('.card').count(), 1);
    assert.match(await frame.locator('.roombar').innerText(), /Live[\s\S]*With Grace/);
    assert.equal(await frame.locator('#line').innerText(), 'GH\nGrace Hopper rolled · 3 + 4');

    const f = shell.page.frames().find((x) => x.url().includes('/dice/'));
    await f.evaluate(() => {
      window.announced = [];
      new MutationObserver(() => window.announced.push(document.getElementById('live').textContent)).observe(
        document.getElementById('live'),
        { childList: true, characterData: true, subtree: true },
      );
    });
    await frame.locator('#roll').click();
    await until(async () => (await shell.requests()).some((r) => r.method === 'room.set'), 'room.set');
    const sent = (await shell.requests()).find((r) => r.method === 'room.set').params;
    assert.equal(sent.key, 'roll');
    assert.equal(sent.value.by, 'p1');
    assert.equal(sent.value.byName, 'Ada Lovelace');
    await landed(frame);
    await until(async () => (await frame.locator('.card').count()) === 2, 'own roll listed');
    // Messages arrive in order: once this presence shows, the echo of the roll has been handled.
    await shell.emit('room.presence', { ev: 'presence', people: [{ id: 'p1', name: 'Ada Lovelace' }, { id: 'p3', name: 'Alan Turing' }] });
    await until(async () => (await frame.locator('.roombar').innerText()).includes('Alan'), 'presence');
    assert.equal(await frame.locator('.card').count(), 2);
    assert.deepEqual(await f.evaluate(() => window.announced), [`You rolled ${sent.value.values.join(' and ')}. Total ${sent.value.values[0] + sent.value.values[1]}.`]);
    assert.equal((await shell.requests()).filter((r) => r.method === 'store.set' && r.params.key === 'history').length, 0);

    await frame.locator('.die').first().click();
    await shell.emit('room.change', { ev: 'change', key: 'roll', value: rollOf([1, 2, 3], 0, 'p2', 'Grace Hopper') });
    await until(async () => (await frame.locator('.die').count()) === 3, 'three dice');
    await landed(frame);
    assert.equal(await frame.locator('.die.kept').count(), 0);
    await until(async () => (await frame.locator('#total').innerText()) === '6', 'room total');
    assert.equal(await frame.locator('[aria-checked="true"]').innerText(), '3');
    await shell.context.close();
  });
});

// ---------------------------------------------------------------- Timer

describe('timer', () => {
  const text = (where, sel) => where.locator(sel).evaluate((e) => e.textContent.replace(/\s+/g, ' ').trim());

  test('lengths: chips, the custom sheet and its bounds, and the form refusing what it cannot take', async () => {
    const { page, context, stored } = await open('timer');
    await until(async () => (await text(page, '#hint')).startsWith('Pick a length'), 'ready');
    assert.equal(await text(page, '#digits'), '25:00');
    assert.equal(await text(page, '#status'), 'Ready to focus');
    await page.locator('.chip[data-min="50"]').click();
    assert.equal(await text(page, '#digits'), '50:00');
    assert.equal(await until(() => stored('minutes'), 'minutes'), 50);

    const field = page.getByLabel('Minutes');
    await page.getByRole('button', { name: 'Other' }).click();
    assert.equal(await field.inputValue(), '30');
    await field.fill('1');
    await page.getByRole('button', { name: 'One minute less' }).click();
    assert.equal(await field.inputValue(), '1');
    await field.fill('180');
    await page.getByRole('button', { name: 'One minute more' }).click();
    assert.equal(await field.inputValue(), '180');
    await field.fill('5');
    await field.press('Shift+ArrowDown');
    assert.equal(await field.inputValue(), '1');
    await field.press('Shift+ArrowUp');
    assert.equal(await field.inputValue(), '6');
    for (const bad of ['0', '500', '12.6']) {
      await field.fill(bad);
      await page.getByRole('button', { name: 'Set', exact: true }).click();
      assert.equal(await page.locator('#sheet').evaluate((d) => d.open), true, bad);
      assert.notEqual(await field.evaluate((f) => f.validationMessage), '', bad);
    }
    assert.equal(await text(page, '#digits'), '50:00');
    await field.fill('90');
    await field.press('Enter');
    assert.equal(await page.locator('#sheet').evaluate((d) => d.open), false);
    assert.equal(await text(page, '#digits'), '1:30:00');
    assert.equal(await page.locator('#digits').evaluate((d) => d.classList.contains('hours')), true);
    assert.equal(await text(page, '#customText'), '1h 30 min');
    assert.equal(await until(async () => (await stored('minutes')) === 90, 'minutes 90'), true);

    await page.getByRole('button', { name: '1h 30 min' }).click();
    await field.fill('');
    await page.getByRole('button', { name: 'Set', exact: true }).click();
    assert.equal(await text(page, '#digits'), '25:00');
    await context.close();
  });

  test('Space starts and pauses once per press, R resets; lengths are locked while it runs', async () => {
    const { page, context, stored } = await open('timer', { clock: NOW, paused: true });
    await until(async () => (await text(page, '#hint')).startsWith('Pick a length'), 'ready');
    await page.keyboard.press('Space');
    assert.equal(await text(page, '#mainWord'), 'Pause');
    assert.equal(await text(page, '#digits'), '25:00');
    assert.equal(await text(page, '#status'), 'Ends at 12:25 PM');
    assert.equal(await until(() => stored('endsAt'), 'endsAt'), iso(NOW + 25 * 60000));
    await page.locator('.chip[data-min="5"]').click({ force: true });
    await page.getByRole('button', { name: 'Other' }).click({ force: true });
    assert.equal(await text(page, '#digits'), '25:00');
    assert.equal(await page.locator('#sheet').evaluate((d) => d.open), false);
    assert.equal(await page.locator('.chip[data-min="5"]').getAttribute('title'), 'Reset to change the length');
    await page.clock.runFor(60000);
    assert.equal(await text(page, '#digits'), '24:00');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.down('Space');
    await page.keyboard.down('Space'); // a held key's repeat does nothing
    await page.keyboard.up('Space');
    assert.equal(await text(page, '#mainWord'), 'Resume');
    assert.equal(await text(page, '#status'), 'Paused');
    assert.equal(await until(() => stored('pausedLeft'), 'pausedLeft'), 1440);
    assert.equal(await stored('endsAt'), null);
    await page.keyboard.press('r');
    assert.equal(await text(page, '#mainWord'), 'Start');
    assert.equal(await text(page, '#digits'), '25:00');
    await until(async () => (await stored('pausedLeft')) === null, 'pausedLeft removed');
    await context.close();
  });

  test('pausing with 12 min 34.568 s left stores 754.568 and resumes from there', async () => {
    const { page, context, stored } = await open('timer', { clock: NOW, paused: true, seed: { endsAt: iso(NOW + 754568) } });
    await until(async () => (await text(page, '#mainWord')) === 'Pause', 'running');
    await page.getByRole('button', { name: 'Pause' }).click();
    assert.equal(await until(() => stored('pausedLeft'), 'pausedLeft'), 754.568);
    assert.equal(await text(page, '#digits'), '12:35');
    await page.clock.runFor(60000);
    await page.getByRole('button', { name: 'Resume' }).click();
    assert.equal(await until(() => stored('endsAt'), 'endsAt'), iso(NOW + 60000 + 754568));
    await context.close();
  });

  test('a finish shows Done, is counted once for its day, and clears the running timer', async () => {
    const { page, context, stored } = await open('timer', { clock: NOW, paused: true, seed: { minutes: 1, label: 'Intro' } });
    await until(async () => (await text(page, '#status')) === 'Intro', 'label');
    await page.getByRole('button', { name: 'Start' }).click();
    const end = await until(() => stored('endsAt'), 'endsAt');
    await page.clock.runFor(60500);
    await until(async () => (await text(page, '#digits')) === 'Done', 'done');
    assert.equal(await text(page, '#status'), '1 min of focus');
    assert.equal(await text(page, '#mainWord'), 'Start again');
    assert.deepEqual(await until(() => stored('today'), 'today'), { date: '2025-06-18', sessions: 1, minutes: 1, last: end });
    await until(async () => (await stored('endsAt')) === null, 'endsAt removed');
    assert.equal(await text(page, '#day'), 'Today 1 session · 1 min');
    assert.equal(await text(page, '#hint'), 'Take a short break, then start again.');
    await context.close();
  });

  test('timers that ended while closed: five minutes ago shows Done, an hour ago goes idle; both count', async () => {
    for (const [ago, digits] of [[5 * 60000, 'Done'], [3600000, '25:00']]) {
      const end = iso(NOW - ago);
      const { page, context, stored } = await open('timer', { fixedTime: NOW, seed: { endsAt: end } });
      await until(async () => (await stored('today'))?.last === end, 'counted');
      assert.equal(await text(page, '#digits'), digits);
      assert.equal(await stored('endsAt'), null);
      assert.deepEqual(await stored('today'), { date: '2025-06-18', sessions: 1, minutes: 25, last: end });
      await context.close();
    }
  });

  test('a timer ending at 00:05 counts for the new day', async () => {
    const end = '2025-06-19T00:05:00.000Z';
    const { page, context, stored } = await open('timer', {
      clock: Date.parse(end) - 2000,
      paused: true,
      seed: { endsAt: end, today: { date: '2025-06-18', sessions: 3, minutes: 75, last: 'earlier' } },
    });
    await until(async () => (await text(page, '#mainWord')) === 'Pause', 'running');
    assert.equal(await text(page, '#day'), 'No focus sessions yet today');
    await page.clock.runFor(2500);
    assert.deepEqual(await until(async () => (await stored('today'))?.last === end && stored('today'), 'counted'), {
      date: '2025-06-19',
      sessions: 1,
      minutes: 25,
      last: end,
    });
    assert.equal(await text(page, '#day'), 'Today 1 session · 25 min');
    await context.close();
  });

  test('in the shell: start schedules "timer", pause cancels it, a refusal turns the hint into a warning', async () => {
    const shell = await openInShell('timer', { clock: NOW, paused: true, store: { label: 'Write the intro' } });
    const { frame, requests } = shell;
    await until(async () => (await frame.locator('#status').innerText()) === 'Write the intro', 'label');
    const since = async (n) => (await requests()).slice(n).map((r) => [r.method, r.params]);
    let mark = (await requests()).length;
    await frame.getByRole('button', { name: 'Start' }).click();
    await until(async () => (await requests()).some((r) => r.method === 'local.set'), 'notification state');
    const end = iso(NOW + 25 * 60000);
    const started = await since(mark);
    assert.deepEqual(
      started.filter(([m]) => m !== 'haptic'),
      [
        ['store.set', { key: 'endsAt', value: started[1][1].value }],
        ['store.remove', { key: 'pausedLeft' }],
        ['notify.cancel', { id: 'timer' }],
        ['notify.at', { id: 'timer', at: started[1][1].value, title: "Time's up", body: 'Write the intro · 25 min done.' }],
        ['local.set', { key: 'notify', value: 'on' }],
      ],
    );
    assert.ok(Math.abs(Date.parse(started[1][1].value) - Date.parse(end)) < 5000);
    await until(async () => (await frame.locator('#hint').innerText()) === "We'll notify you when time's up, even if the app is closed.", 'hint on');

    mark = (await requests()).length;
    await frame.getByRole('button', { name: 'Pause' }).click();
    await until(async () => (await since(mark)).some(([m]) => m === 'notify.cancel'), 'cancel');
    assert.deepEqual(
      (await since(mark)).filter(([m]) => m !== 'haptic').map(([m, p]) => [m, p.key ?? p.id]),
      [['store.set', 'pausedLeft'], ['store.remove', 'endsAt'], ['notify.cancel', 'timer']],
    );

    await shell.page.evaluate(() => (window.shell.fail['notify.at'] = { code: 'denied', message: 'Notifications are off for this cartridge.' }));
    await frame.getByRole('button', { name: 'Resume' }).click();
    await until(async () => (await frame.locator('#hint').innerText()) === 'Notifications are off for Timer, so the alert will only show here.', 'warning');
    assert.deepEqual(shell.page && (await shell.page.evaluate(() => window.shell.local)), { notify: 'off' });
    await shell.context.close();
  });

  test('in the shell: a finish another device has counted already is not counted again', async () => {
    const end = iso(NOW + 1000);
    const today = { date: '2025-06-18', sessions: 2, minutes: 50, last: end };
    const shell = await openInShell('timer', { clock: NOW, paused: true, store: { endsAt: end, today } });
    await until(async () => (await shell.frame.locator('#mainWord').innerText()) === 'Pause', 'running');
    await shell.page.clock.runFor(1500);
    await until(async () => (await shell.frame.locator('#digits').innerText()) === 'Done', 'done');
    await until(async () => (await shell.requests()).some((r) => r.method === 'store.remove' && r.params.key === 'endsAt'), 'endsAt removed');
    assert.equal((await shell.requests()).filter((r) => r.method === 'store.set' && r.params.key === 'today').length, 0);
    assert.deepEqual((await shell.shellStore()).today, today);
    assert.equal(await text(shell.frame, '#day'), 'Today 2 sessions · 50 min');
    await shell.context.close();
  });

  test('in the shell: a store event read before the finished timer is removed does not finish it again', async () => {
    const end = iso(NOW + 1000);
    const shell = await openInShell('timer', { clock: NOW, paused: true, store: { endsAt: end, minutes: 1 } });
    const { frame, page } = shell;
    await until(async () => (await frame.locator('#mainWord').innerText()) === 'Pause', 'running');
    // The removal of endsAt stays unanswered, so the store still holds the old end.
    await page.evaluate(() => window.shell.hold.add('store.remove'));
    await page.clock.runFor(1500);
    await until(async () => (await frame.locator('#digits').innerText()) === 'Done', 'done');
    await until(async () => (await shell.requests()).some((r) => r.method === 'store.remove' && r.params.key === 'endsAt'), 'removal sent');
    const reads = async () => (await shell.requests()).filter((r) => r.method === 'store.get' && r.params.key === 'endsAt').length;
    const before = await reads();
    await shell.emit('store', { keys: ['endsAt'] });
    await until(async () => (await reads()) > before, 'reread');
    await page.clock.runFor(1000);
    const heavy = (await shell.requests()).filter((r) => r.method === 'haptic' && r.params.kind === 'heavy');
    assert.equal(heavy.length, 1);
    assert.equal(await frame.locator('#digits').innerText(), 'Done');
    assert.equal(await frame.locator('#mainWord').innerText(), 'Start again');
    await shell.context.close();
  });

  test('in the shell: a timer started, paused and finished on another device shows the same here', async () => {
    const shell = await openInShell('timer', { clock: NOW, paused: true });
    const { frame, page } = shell;
    await until(async () => (await frame.locator('#mainWord').innerText()) === 'Start', 'idle');
    const end = iso(NOW + 10 * 60000);
    await page.evaluate((e) => Object.assign(window.shell.store, { endsAt: e, minutes: 10 }), end);
    await shell.emit('store', { keys: ['endsAt', 'minutes'] });
    await until(async () => (await frame.locator('#mainWord').innerText()) === 'Pause', 'running here');
    assert.equal(await frame.locator('#status').innerText(), 'Ends at 12:10 PM');

    await page.evaluate(() => {
      delete window.shell.store.endsAt;
      window.shell.store.pausedLeft = 300;
    });
    await shell.emit('store', { keys: ['endsAt', 'pausedLeft'] });
    await until(async () => (await frame.locator('#status').innerText()) === 'Paused', 'paused here');
    assert.equal(await frame.locator('#digits').innerText(), '05:00');
    assert.equal(await frame.locator('#hint').innerText(), "Paused on all your devices. Resume when you're ready.");

    // Resumed elsewhere, then finished there: this device shows Done without counting again.
    const end2 = iso(NOW + 1000);
    await page.evaluate((e) => {
      delete window.shell.store.pausedLeft;
      window.shell.store.endsAt = e;
    }, end2);
    await shell.emit('store', {});
    await until(async () => (await frame.locator('#mainWord').innerText()) === 'Pause', 'resumed here');
    await page.clock.runFor(900);
    await page.evaluate((e) => {
      delete window.shell.store.endsAt;
      window.shell.store.today = { date: '2025-06-18', sessions: 1, minutes: 10, last: e };
    }, end2);
    await shell.emit('store', { keys: ['endsAt', 'today'] });
    await until(async () => (await frame.locator('#digits').innerText()) === 'Done', 'done here');
    assert.equal(await text(frame, '#day'), 'Today 1 session · 10 min');
    assert.equal((await shell.requests()).filter((r) => r.method === 'store.set' && r.params.key === 'today').length, 0);
    await shell.context.close();
  });
});

// ---------------------------------------------------------------- Groceries

describe('groceries', () => {
  const names = (where, list = '#toget') => where.locator(`${list} .row:not(.leaving) .name`).allInnerTexts();
  const toastText = (where) => where.locator('#toastText').innerText();
  const item = (name, done, agoMs, extra = {}) => ({ name, done, at: iso(NOW - agoMs), by: 'dev', byName: 'You', ...extra });

  test('the demo in the share page\'s 420 px frame: rows pass under the add bar; the reminder reads as the app does', async () => {
    for (const [width, scheme] of [[640, 'light'], [360, 'dark']]) {
      const context = await browser.newContext({ viewport: { width, height: 420 }, colorScheme: scheme, reducedMotion: 'reduce' });
      const page = await context.newPage();
      await page.goto(`${server.url}cartridges/groceries/demo/`);
      const hits = await page.evaluate(() => {
        const bar = document.querySelector('.addbar').getBoundingClientRect();
        return [0.1, 0.5, 0.9].map((f) => {
          const el = document.elementFromPoint(bar.left + bar.width * f, bar.top + bar.height / 2);
          return !!el?.closest('.addbar');
        });
      });
      assert.deepEqual(hits, [true, true, true], `${width} px: the add bar is on top`);
      const remind = await page.locator('.btn', { hasText: 'Remind' }).innerText();
      assert.equal(remind.trim(), 'Remind at 6:00 PM', `${width} px`);
      await context.close();
    }
  });

  test('adding: quick chips, runs of spaces, and names already there in any case', async () => {
    const { page, context, stored } = await open('groceries');
    await page.getByRole('heading', { name: 'Your list is empty' }).waitFor();
    assert.equal(await page.locator('#sub').innerText(), 'On all your devices');
    await page.getByRole('group', { name: 'Quick add' }).getByRole('button', { name: 'Milk' }).click();
    assert.equal(await page.locator('#empty').isVisible(), false);
    const saved = await until(() => stored('items'), 'items');
    const [[key, milk]] = Object.entries(saved);
    assert.match(key, /^item:[0-9a-f-]{36}$/);
    assert.deepEqual({ ...milk, at: 'x' }, { name: 'Milk', done: false, at: 'x', by: 'dev', byName: 'You' });

    const field = page.getByLabel('Add an item');
    await field.fill('  milk  ');
    assert.equal(await page.locator('#addBtn').evaluate((b) => b.classList.contains('quiet')), false);
    await field.press('Enter');
    assert.equal(await toastText(page), 'Milk is already on the list');
    await field.fill('Free \t range   eggs ');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    assert.deepEqual(await names(page), ['Milk', 'Free range eggs']);
    assert.equal(await field.inputValue(), '');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'add');
    assert.equal(await page.locator('#addBtn').evaluate((b) => b.classList.contains('quiet')), true);
    await field.fill('   ');
    await field.press('Enter');
    assert.equal(Object.keys(await until(async () => Object.keys(await stored('items')).length === 2 && stored('items'), 'two')).length, 2);
    assert.equal(await page.locator('#sub').innerText(), '2 to get · on all your devices');
    await context.close();
  });

  test('ticking moves items to the basket; all ticked reads "All done"; a basket item typed again comes back', async () => {
    const seed = { items: { 'item:a': item('Milk', false, 3000), 'item:b': item('Bread', false, 2000) } };
    const { page, context, stored } = await open('groceries', { seed });
    await until(async () => (await names(page)).length === 2, 'rows');
    await page.getByRole('checkbox', { name: 'Milk' }).click();
    await until(async () => (await names(page, '#blist')).join() === 'Milk', 'milk in basket');
    await page.getByRole('checkbox', { name: 'Bread' }).click();
    await until(async () => (await names(page, '#blist')).join() === 'Milk,Bread', 'both in basket');
    assert.equal(await page.locator('#alldone').innerText(), 'All done\nEverything is in the basket.');
    assert.equal(await page.locator('#sub').innerText(), 'All in the basket · on all your devices');
    assert.equal(await page.locator('#bcount').innerText(), '2');
    assert.equal(await page.getByRole('checkbox', { name: 'Milk' }).getAttribute('aria-checked'), 'true');

    await page.getByLabel('Add an item').fill('  milk ');
    await page.getByLabel('Add an item').press('Enter');
    assert.equal(await toastText(page), 'Milk is back on the list');
    assert.deepEqual(await names(page), ['Milk']);
    const saved = await until(async () => (await stored('items'))['item:a'].done === false && stored('items'), 'saved');
    assert.deepEqual(Object.keys(saved), ['item:a', 'item:b']);
    assert.equal(saved['item:a'].at, seed.items['item:a'].at);
    await context.close();
  });

  test('a press during the tick animation does nothing; with reduced motion a tick writes at once', async () => {
    const store = { items: { 'item:a': item('Milk', false, 3000) } };
    const slow = await openInShell('groceries', { store, clock: NOW, paused: true });
    const sets = async () => (await slow.requests()).filter((r) => r.method === 'store.set').map((r) => r.params.value['item:a'].done);
    await slow.frame.getByRole('checkbox', { name: 'Milk' }).click();
    await slow.frame.getByRole('checkbox', { name: 'Milk' }).click();
    assert.equal(await slow.frame.getByRole('checkbox', { name: 'Milk' }).getAttribute('aria-checked'), 'true');
    assert.deepEqual(await sets(), []);
    await slow.page.clock.runFor(400);
    await until(async () => (await sets()).length === 1, 'one write');
    await slow.page.clock.runFor(1000);
    assert.deepEqual(await sets(), [true]);
    await slow.context.close();

    const fast = await open('groceries', { seed: store, clock: NOW, paused: true, reduced: true });
    await fast.page.getByRole('checkbox', { name: 'Milk' }).click();
    await until(async () => (await fast.stored('items'))['item:a'].done === true, 'written without waiting');
    await fast.context.close();
  });

  test('clearing a basket of three can be undone with keys, names and times intact', async () => {
    const items = {
      'item:a': item('Milk', true, 5000),
      'item:b': item('Bread', true, 4000),
      'item:c': item('Eggs', true, 3000),
      'item:d': item('Coffee', false, 2000),
    };
    const { page, context, stored } = await open('groceries', { seed: { items } });
    await until(async () => (await names(page, '#blist')).length === 3, 'basket');
    await page.getByRole('button', { name: 'Clear basket' }).click();
    assert.equal(await toastText(page), 'Cleared 3 items');
    await until(async () => Object.keys(await stored('items')).length === 1, 'cleared');
    assert.equal(await page.locator('#basket').isVisible(), false);
    await page.getByRole('button', { name: 'Undo' }).click();
    await until(async () => Object.keys(await stored('items')).length === 4, 'restored');
    assert.deepEqual(await stored('items'), { 'item:d': items['item:d'], 'item:a': items['item:a'], 'item:b': items['item:b'], 'item:c': items['item:c'] });
    assert.deepEqual(await names(page, '#blist'), ['Milk', 'Bread', 'Eggs']);
    await context.close();
  });

  test('keys: arrows walk the rows, Delete removes with undo, Escape and N go back to the field', async () => {
    const items = { 'item:a': item('Milk', false, 5000), 'item:b': item('Bread', false, 4000), 'item:c': item('Eggs', true, 3000) };
    const { page, context, stored } = await open('groceries', { seed: { items } });
    await until(async () => (await names(page)).length === 2, 'rows');
    const focused = () => page.evaluate(() => document.activeElement?.closest('.row')?.querySelector('.name')?.textContent ?? document.activeElement?.id);
    await page.keyboard.press('n');
    assert.equal(await focused(), 'add');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'Milk');
    await page.keyboard.press('End');
    assert.equal(await focused(), 'Eggs');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'Bread');
    await page.keyboard.press('Delete');
    assert.equal(await toastText(page), 'Removed Bread');
    assert.equal(await focused(), 'Eggs');
    await until(async () => !('item:b' in (await stored('items'))), 'removed');
    await page.getByRole('button', { name: 'Undo' }).click();
    await until(async () => (await stored('items'))['item:b']?.name === 'Bread', 'undone');
    await page.getByRole('checkbox', { name: 'Milk' }).focus();
    await page.keyboard.press('ArrowUp');
    assert.equal(await focused(), 'add');
    await page.getByRole('checkbox', { name: 'Milk' }).focus();
    await page.keyboard.press('Escape');
    assert.equal(await focused(), 'add');

    await page.getByRole('button', { name: /In the basket/ }).click();
    assert.equal(await until(() => page.evaluate(() => localStorage.getItem('quorvane:dev:/cartridges/groceries/:local:basketOpen')), 'stored'), 'false');
    assert.equal(await page.locator('#blist').isVisible(), false);
    await page.keyboard.press('/');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focused(), 'Bread');
    await context.close();
  });

  test('on its own, sharing live shows the SDK refusal', async () => {
    const { page, context } = await open('groceries');
    await page.getByRole('button', { name: 'Share live with family…' }).click();
    assert.equal(await toastText(page), 'Open this cartridge in Quorvane to use room.create.');
    await context.close();
  });

  test('a room made by "Share live with family…" offers the person\'s own items once; a declined room leaves no mark', async () => {
    const own = {
      'item:m': item('Milk', false, 40000),
      'item:e': item('Eggs', false, 30000),
      'item:b': item('Bread', true, 20000),
      'item:t': item('Tea', false, 10000, { by: 'local', byName: undefined }),
    };
    // The personal list: the mark goes up before the room is asked for, and away when none is made.
    const personal = await openInShell('groceries', { store: { items: own } });
    await personal.frame.getByRole('button', { name: 'Share live with family…' }).click();
    await until(async () => (await personal.requests()).some((r) => r.method === 'store.remove'), 'mark removed');
    const calls = (await personal.requests()).map((r) => r.method).filter((m) => m.startsWith('store.s') || m.startsWith('store.r') || m === 'room.create');
    assert.deepEqual(calls, ['store.set', 'room.create', 'store.remove']);
    assert.equal('sharing' in (await personal.shellStore()), false);
    await personal.context.close();

    const shell = await openInShell('groceries', {
      room: true,
      clock: NOW,
      store: { items: own, sharing: { at: iso(NOW - 5000) } },
    });
    const { frame, page } = shell;
    await frame.getByRole('heading', { name: 'Bring your 4 items?' }).waitFor();
    assert.equal('sharing' in (await shell.shellStore()), false);
    // Someone else adds milk meanwhile.
    const milk = { name: 'milk', done: false, at: '2025-06-18T11:59:00.000Z', by: 'p2', byName: 'Grace Hopper' };
    await page.evaluate((v) => (window.shell.room.items['item:x'] = { value: v }), milk);
    await shell.emit('room.change', { ev: 'change', key: 'item:x', value: milk });
    await until(async () => (await names(frame)).join() === 'milk', 'milk from someone else');
    await frame.getByRole('button', { name: 'Bring them' }).click();
    await until(async () => (await shell.requests()).filter((r) => r.method === 'room.set').length === 3, 'items brought');
    const sets = (await shell.requests()).filter((r) => r.method === 'room.set').map((r) => r.params);
    // Milk is in the room already under another spelling; the rest keep their keys and times.
    assert.deepEqual(sets.map((p) => p.key).sort(), ['item:b', 'item:e', 'item:t']);
    assert.deepEqual(sets.find((p) => p.key === 'item:t').value, { ...own['item:t'], by: 'p1', byName: 'Ada Lovelace' });
    assert.deepEqual(sets.find((p) => p.key === 'item:b').value, own['item:b']);
    assert.equal(await frame.locator('#offer').isVisible(), false);
    assert.equal(await toastText(frame), 'Brought 3 items');
    assert.deepEqual((await names(frame)).sort(), ['Eggs', 'Tea', 'milk']);
    assert.equal((await shell.requests()).filter((r) => r.method === 'store.set').length, 0);

    // Opened again, the room asks nothing: the mark was taken.
    await page.evaluate(() => (document.querySelector('iframe').src += ''));
    await until(async () => (await names(frame)).length === 3, 'room again');
    assert.equal(await frame.locator('#offer').isVisible(), false);
    await shell.context.close();

    // A mark left from long ago, or "Not now", brings nothing.
    for (const [mark, answer] of [[{ at: iso(NOW - 3600_000) }, null], [{ at: iso(NOW) }, 'Not now']]) {
      const again = await openInShell('groceries', { room: true, clock: NOW, store: { items: own, sharing: mark } });
      if (answer) {
        await again.frame.getByRole('heading', { name: 'Bring your 4 items?' }).waitFor();
        await again.frame.getByRole('button', { name: answer }).click();
      } else {
        await until(async () => (await again.requests()).some((r) => r.method === 'store.remove'), 'old mark taken');
        await again.frame.locator('#empty').waitFor();
      }
      assert.equal(await again.frame.locator('#offer').isVisible(), false);
      assert.equal((await again.requests()).some((r) => r.method === 'room.set'), false);
      await again.context.close();
    }
  });

  test('in a room: one key per item, changes from others, and who is here', async () => {
    const shell = await openInShell('groceries', { room: true, width: 390 });
    const { frame, page } = shell;
    await page.evaluate((it) => {
      window.shell.room.items['item:g'] = { value: it };
      window.shell.room.items['note:x'] = { value: { name: 'not an item' } };
    }, item('Tea', false, 9000, { by: 'p2', byName: 'Grace Hopper' }));
    await page.evaluate(() => (document.querySelector('iframe').src += ''));
    await until(async () => (await names(frame)).join() === 'Tea', 'room items');
    assert.equal(await frame.locator('#sub').innerText(), '1 to get · shared live');
    assert.equal(await frame.locator('.row .avatar').getAttribute('title'), 'Added by Grace Hopper');
    assert.equal(await frame.locator('.here').innerText(), 'You and Grace Hopper');
    assert.equal(await frame.locator('.status').innerText(), 'Live');

    await frame.getByLabel('Add an item').fill('Milk');
    await frame.getByLabel('Add an item').press('Enter');
    await until(async () => (await shell.requests()).some((r) => r.method === 'room.set'), 'room.set');
    const set = (await shell.requests()).find((r) => r.method === 'room.set').params;
    assert.match(set.key, /^item:/);
    assert.deepEqual({ ...set.value, at: 'x' }, { name: 'Milk', done: false, at: 'x', by: 'p1', byName: 'Ada Lovelace' });
    assert.equal((await shell.requests()).filter((r) => r.method === 'store.set').length, 0);
    assert.equal(await frame.locator('.row', { hasText: 'Milk' }).locator('.avatar').getAttribute('title'), 'Added by you');

    await shell.emit('room.change', { ev: 'change', key: 'note:y', value: { name: 'Ignored', done: false, at: iso(NOW) } });
    await shell.emit('room.change', { ev: 'change', key: 'item:g', deleted: true, value: { name: 'Tea', done: false, at: iso(NOW) } });
    await until(async () => (await names(frame)).join() === 'Milk', 'deleted by someone else');

    const people = ['Ada Lovelace', 'Grace Hopper', 'Alan Turing', 'Edsger Dijkstra', 'Barbara Liskov'].map((name, i) => ({ id: 'p' + (i + 1), name }));
    await shell.emit('room.presence', { ev: 'presence', people: [...people, { id: 'p2', name: 'Duplicate' }, { name: 'no id' }] });
    await until(async () => (await frame.locator('.stack .avatar').count()) === 5, 'avatars');
    assert.equal(await frame.locator('.stack .more').innerText(), '+1');
    assert.equal(await frame.locator('.here').innerText(), 'You, Alan Turing and 3 others');
    await shell.emit('room.presence', { ev: 'presence', people: [people[0]] });
    await until(async () => (await frame.locator('.here').innerText()) === 'Just you here', 'alone');
    await shell.emit('room.status', { ev: 'status', status: 'offline' });
    await until(async () => (await frame.locator('.status').innerText()) === 'Offline · will sync', 'offline');
    await shell.context.close();
  });

  test('in a room: the shop notice, the 18:00 reminder today or tomorrow, and a failed write', async () => {
    for (const [hour, want, when] of [[9, '2025-06-18T18:00:00.000Z', 'Wed 6:00 PM'], [19, '2025-06-19T18:00:00.000Z', 'Thu 6:00 PM']]) {
      const shell = await openInShell('groceries', { room: true, clock: Date.UTC(2025, 5, 18, hour), paused: true });
      const { frame, page } = shell;
      await frame.getByRole('button', { name: `Remind everyone at 6:00 PM` }).click();
      await until(async () => (await frame.locator('.rnote').isVisible()), 'note');
      const remind = (await shell.requests()).find((r) => r.method === 'room.remind').params;
      assert.deepEqual(remind, { at: want, title: 'Groceries', body: 'Anything to add before the shop?' });
      assert.equal(await frame.locator('.rnote').innerText(), `Reminder set for ${when}`);
      assert.equal(await frame.locator('#toastText').innerText(), `Everyone gets a reminder ${when}`);
      if (hour === 19) {
        await shell.context.close();
        continue;
      }
      await page.evaluate(() => {
        window.shell.room.items['item:a'] = { value: { name: 'Milk', done: false, at: '2025-06-18T08:00:00.000Z', by: 'p1', byName: 'Ada Lovelace' } };
        window.shell.room.items['item:b'] = { value: { name: 'Eggs', done: true, at: '2025-06-18T08:01:00.000Z', by: 'p1', byName: 'Ada Lovelace' } };
      });
      await shell.emit('room.sync', { items: {}, people: [] });
      await until(async () => (await frame.locator('.row').count()) === 2, 'synced');
      await frame.getByRole('button', { name: "I'm at the shop" }).click();
      await until(async () => (await frame.locator('#toastText').innerText()) === "Everyone knows you're at the shop", 'shop toast');
      assert.deepEqual((await shell.requests()).find((r) => r.method === 'room.notify').params, {
        title: 'Ada Lovelace is at the shop',
        body: '1 on the list. Add anything now.',
        to: 'others',
      });

      await page.evaluate(() => (window.shell.fail['room.set'] = { code: 'failed', message: "The room didn't answer." }));
      const reads = (await shell.requests()).filter((r) => r.method === 'room.all').length;
      await frame.getByLabel('Add an item').fill('Bread');
      await frame.getByLabel('Add an item').press('Enter');
      await until(async () => (await frame.locator('#toastText').innerText()) === "The room didn't answer.", 'failure toast');
      await until(async () => (await shell.requests()).filter((r) => r.method === 'room.all').length === reads + 1, 'reloaded');
      await until(async () => (await names(frame)).join() === 'Milk', 'back to what the room holds');
      await shell.context.close();
    }
  });
});
