// Cloud cartridges the person has opened keep working in the host with the service stopped:
// they open from the copy the host kept, write, and sync what they wrote once it is back. What
// is kept is checked like any package and bounded in size. Real pointer and key input.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, symlinkSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { strToU8, unzipSync, zipSync } from 'fflate';
import { ROOT, makeDevice, removeDevice, startHost } from './host.mjs';
import { waitFor } from './webdriver.mjs';
import { startService } from '../helpers/service.mjs';

const xdo = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' }).trim();
const SDK = readFileSync(join(ROOT, 'web/cartridges/notes/quorv.js'));

/** A cartridge shaped as the agent makes them: its own page in a folder, an icon, the SDK. */
function agentPackage(name, padding = 0) {
  const page =
    `<!doctype html><meta charset="utf-8"><title>${name}</title><script src="../quorv.js"></script>` +
    `<button id="tap" style="font-size:40px">Tap</button><output id="n">0</output>` +
    `<script>let n = 0; quorv.store.get('taps').then((v) => { n = v || 0; document.getElementById('n').textContent = n; });` +
    `document.getElementById('tap').onclick = () => { n++; document.getElementById('n').textContent = n; quorv.store.set('taps', n); };</script>` +
    `<!--${'x'.repeat(padding)}-->`;
  return zipSync({
    'index.html': strToU8('<!doctype html><meta http-equiv="refresh" content="0;url=app/index.html">'),
    'app/index.html': strToU8(page),
    'quorv.js': SDK,
    'icon.svg': strToU8('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8"><rect width="8" height="8" fill="#2a7"/></svg>'),
    'cartridge.json': strToU8(JSON.stringify({ name, entry: 'app/index.html', icon: 'icon.svg', version: 1 })),
  });
}

/** One host on one device, with a person's real clicks and keys. */
async function openHost(svc, env = {}) {
  const device = makeDevice({ QUORVANE_API: svc.base, ...env });
  const host = await startHost(device);
  const s = host.session;
  await s.run(`localStorage.setItem('qv:welcomed', '1'); location.reload();`);
  await waitFor(() => s.run('return document.readyState === "complete" && !!document.querySelector("#view .lede")'), { what: 'the shelf' });
  await waitFor(() => s.run('return /Slot in a cartridge/.test(document.querySelector("#view .lede").textContent)'), {
    what: 'the shelf online',
  });
  // Where the page sits on the screen: one real pointer move, seen by the page.
  await s.run(`window.__moves = [];
    addEventListener('mousemove', (e) => __moves.push([e.screenX - e.clientX, e.screenY - e.clientY, e.clientX, e.clientY]));`);
  const win = xdo('search', '--sync', '--onlyvisible', '--name', '^Quorvane$').split('\n')[0];
  const geo = Object.fromEntries(xdo('getwindowgeometry', '--shell', win).split('\n').map((l) => l.split('=')));
  xdo('mousemove', '--sync', Number(geo.X) + 300, Number(geo.Y) + 300);
  await waitFor(() => s.run('return __moves.length > 0'), { what: 'the pointer to reach the page' });
  const [, , cx, cy] = await s.run('return __moves[__moves.length - 1]');
  const offset = { x: Number(geo.X) + 300 - cx, y: Number(geo.Y) + 300 - cy };

  /** A real click at the centre of what `find` (a script answering an element) finds in the shell. */
  async function clickAt(find, args = []) {
    const r = await s.run(
      `const el = (() => { ${find} })(); if (!el) return null; el.scrollIntoView({block: 'center'});
       const b = el.getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2];`,
      args,
    );
    assert.ok(r, `nothing to click: ${find}`);
    xdo('mousemove', '--sync', Math.round(offset.x + r[0]), Math.round(offset.y + r[1]));
    xdo('click', 1);
  }
  const click = (css) => clickAt('return document.querySelector(arguments[0])', [css]);
  const press = (label) =>
    clickAt(`return [...document.querySelectorAll('#sheet button')].find((b) => b.textContent.trim() === arguments[0])`, [label]);
  return { device, host, s, click, press, clickAt, offset };
}

/** Runs `body` inside the cartridge's frame. */
async function inFrame(s, body, args = []) {
  await s.switchToFrame(await s.find('#frame iframe'));
  try {
    return await s.run(body, args);
  } finally {
    await s.switchToFrame(null);
  }
}

/** A real click on the element `css` of the cartridge's frame. */
async function clickInCart(h, css) {
  const box = await h.s.run(`const b = document.querySelector('#frame iframe').getBoundingClientRect(); return [b.left, b.top];`);
  const r = await inFrame(h.s, `const b = document.querySelector(arguments[0]).getBoundingClientRect();
    return [b.left + b.width / 2, b.top + b.height / 2];`, [css]);
  xdo('mousemove', '--sync', Math.round(h.offset.x + box[0] + r[0]), Math.round(h.offset.y + box[1] + r[1]));
  xdo('click', 1);
}

/** Runs an async function body in the shell's page; its value, or a throw with its failure. */
async function call(s, body, args = []) {
  const r = await s.call(body, args);
  if (!r.ok) throw new Error(r.failure);
  return r.value;
}

const kept = (s) => call(s, 'return await __HOST__.cartridges.list()');
const slotOpen = (s) => s.run('return !!document.querySelector("#slot:not([hidden]) #frame iframe")');
const frameSrc = (s) => s.run('return document.querySelector("#frame iframe")?.src || ""');
const toastText = (s) => s.run('const t = document.getElementById("toast"); return t.classList.contains("show") ? t.textContent : ""');
const serviceValue = (s, cartKey, key) =>
  call(s, 
    `const { api } = await import('./api.js');
     const r = await api('GET', '/v1/store/' + encodeURIComponent(arguments[0]) + '?since=0');
     const item = r.items.find((i) => i.key === arguments[1]);
     return item ? item.value : null;`,
    [cartKey, key],
  );

describe('cloud cartridges offline, in the host', () => {
  let dataDir;
  let svc;
  let port;
  const hosts = [];

  const restartService = async () => {
    svc = await startService({ dataDir, sqlite: true, args: ['--listen', `127.0.0.1:${port}`] });
  };

  before(async () => {
    dataDir = mkdtempSync(join(tmpdir(), 'qv-offline-svc-'));
    svc = await startService({ dataDir, sqlite: true });
    port = new URL(svc.base).port;
  });
  after(async () => {
    for (const h of hosts) await h.host.stop().catch(() => {});
    for (const h of hosts) removeDevice(h.device);
    await svc?.stop();
    rmSync(dataDir, { recursive: true, force: true });
  });

  test('Notes made the person\'s own and an agent-made cartridge open, write and sync with the service stopped and back', async () => {
    const h = await openHost(svc);
    hosts.push(h);
    const { s } = h;

    // Notes becomes the person's own: the Edit button, then "Make it mine".
    await h.click('#view ul.shelf .row[data-arg="builtin:notes"]');
    await waitFor(() => slotOpen(s), { what: 'built-in Notes' });
    await h.click('#slot-edit');
    await waitFor(() => s.run('return /Make Notes yours/.test(document.getElementById("sheet")?.textContent || "")'), { what: 'the sheet' });
    await h.press('Make it mine');
    await waitFor(() => s.run('return location.hash.startsWith("#/play/cloud/c_")'), { what: 'the person\'s own Notes', timeoutMs: 30000 });
    const notesId = decodeURIComponent(await s.run('return location.hash.slice("#/play/cloud/".length)'));
    await waitFor(async () => (await kept(s)).some((c) => c.id === notesId), { what: 'Notes kept on this device' });

    // A cartridge made elsewhere (as the agent makes them) reaches the shelf and is opened once.
    const agentId = await call(s, 
      `const { api } = await import('./api.js');
       const made = await api('POST', '/v1/cartridges', { name: 'Tally' });
       await api('POST', '/v1/cartridges/' + made.id + '/versions', new Uint8Array(arguments[0]), 'application/zip');
       return made.id;`,
      [[...agentPackage('Tally')]],
    );
    await h.click('#eject');
    await s.run('window.dispatchEvent(new Event("focus"))');
    await waitFor(() => s.run('return !!document.querySelector(arguments[0])', [`#view .row[data-arg="cloud:${agentId}"]`]), { what: 'Tally on the shelf' });
    await h.click(`#view .row[data-arg="cloud:${agentId}"]`);
    await waitFor(() => slotOpen(s), { what: 'Tally online' });
    await waitFor(async () => (await kept(s)).some((c) => c.id === agentId), { what: 'Tally kept on this device' });
    await h.click('#eject');

    // The service goes away.
    await svc.stop();
    await s.run('window.dispatchEvent(new Event("focus"))');
    await waitFor(() => s.run('return document.querySelector("#view .lede").textContent'), { what: 'the lede' });
    await waitFor(async () => (await s.run('return document.querySelector("#view .lede").textContent')) === 'Offline: your cartridges still work.', {
      what: 'the offline lede',
    });
    // Its icon comes from the kept copy, and it is painted.
    await waitFor(
      () => s.run(`const img = document.querySelector(arguments[0]);
        return !!img && img.src.startsWith('cart://') && img.complete && img.naturalWidth > 0;`, [`#view .row[data-arg="cloud:${agentId}"] img`]),
      { what: 'Tally\'s kept icon on the offline shelf' },
    );

    // Notes opens from its kept copy and takes a note.
    await h.click(`#view .row[data-arg="cloud:${notesId}"]`);
    await waitFor(() => slotOpen(s), { what: 'Notes offline' });
    assert.match(await frameSrc(s), /^cart:\/\/[0-9a-f]{32}\//);
    assert.equal(await s.run('return !document.getElementById("slot-offline").hidden'), true, 'the strip says "offline copy"');
    await waitFor(() => inFrame(s, 'return document.body.classList.contains("is-empty")'), { what: 'Notes drawn, with no note yet' });
    await clickInCart(h, '#write');
    await waitFor(() => inFrame(s, 'return document.activeElement?.id === "title" || document.activeElement?.id === "body"'), {
      what: 'a new note to type in',
    });
    xdo('type', '--delay', 20, 'Offline list');
    await waitFor(
      () => s.run(`const v = localStorage.getItem(arguments[0]); return !!v && v.includes('Offline list');`, [`qv:store:${notesId}:notes`]),
      { what: 'the note stored on this device' },
    );
    await h.click('#eject');

    // Tally too.
    await h.click(`#view .row[data-arg="cloud:${agentId}"]`);
    await waitFor(() => slotOpen(s), { what: 'Tally offline' });
    assert.match(await frameSrc(s), /^cart:\/\/[0-9a-f]{32}\/[^/]+\/1\/app\/index\.html$/);
    await waitFor(() => inFrame(s, 'return !!document.getElementById("tap")'), { what: 'Tally drawn' });
    await clickInCart(h, '#tap');
    await clickInCart(h, '#tap');
    await waitFor(() => s.run('return localStorage.getItem(arguments[0]) === "2"', [`qv:store:${agentId}:taps`]), { what: 'two taps stored' });
    assert.ok(JSON.parse(await s.run('return localStorage.getItem(arguments[0])', [`qv:dirty:${agentId}`])).includes('taps'));

    // The service comes back: the open slot sends what it wrote, and so does Notes when opened.
    await restartService();
    await waitFor(async () => (await s.run('return localStorage.getItem(arguments[0])', [`qv:dirty:${agentId}`])) === null, {
      what: 'the taps sent',
      timeoutMs: 30000,
    });
    assert.equal(await serviceValue(s, agentId, 'taps'), 2);
    await h.click('#eject');
    await h.click(`#view .row[data-arg="cloud:${notesId}"]`);
    await waitFor(async () => JSON.stringify(await serviceValue(s, notesId, 'notes')).includes('Offline list'), {
      what: 'the note on the service',
      timeoutMs: 30000,
    });
    await waitFor(async () => !(await frameSrc(s)).startsWith('cart:'), { what: 'Notes from the service again' });
    await h.click('#eject');
  });

  test('a kept copy that holds a link or is asked for a path climbing out is refused, not served', async () => {
    const h = hosts[0];
    const { s } = h;
    if (await slotOpen(s)) await h.click('#eject');
    const [copy] = (await kept(s)).filter((c) => c.url.includes('/app/'));
    assert.ok(copy, 'Tally is kept');
    const body = (url) => call(s, 'try { const r = await fetch(arguments[0]); return r.ok ? await r.text() : "refused " + r.status; } catch { return "refused"; }', [url]);
    assert.match(await body(copy.url), /Tally/);

    const folder = join(h.device.env.XDG_DATA_HOME, 'app.quorvane.shell', 'cartridge-cache', copy.id, String(copy.version));
    const outside = join(h.device.root, 'outside.txt');
    writeFileSync(outside, 'SECRET FROM OUTSIDE');
    for (const climb of ['../../../../outside.txt', '%2e%2e/%2e%2e/%2e%2e/%2e%2e/outside.txt', 'app/..%2f..%2f..%2f..%2f..%2foutside.txt']) {
      assert.match(await body(copy.url.replace('app/index.html', climb)), /^refused/, climb);
    }
    // Another cartridge's files are out of reach of this one's secret.
    const other = (await kept(s)).find((c) => c.id !== copy.id);
    assert.match(await body(copy.url.replace(`/${copy.id}/${copy.version}/app/index.html`, `/${other.id}/${other.version}/index.html`)), /^refused/);

    unlinkSync(join(folder, 'app', 'index.html'));
    symlinkSync(outside, join(folder, 'app', 'index.html'));
    assert.match(await body(copy.url), /^refused/);

    // Offline, it no longer opens: the copy is dropped and the person hears why, as without one.
    await svc.stop();
    await s.run('window.dispatchEvent(new Event("focus"))');
    await h.click(`#view .row[data-arg="cloud:${copy.id}"]`);
    await waitFor(async () => /Can't reach Quorvane/.test(await toastText(s)), { what: 'the toast' });
    assert.equal(await slotOpen(s), false);
    assert.equal((await kept(s)).some((c) => c.id === copy.id), false);
    await restartService();
  });

  test('past the size bound, the least recently opened cartridge leaves first', async () => {
    // One window on the display at a time: the first device's host goes.
    await hosts[0]?.host.stop();
    const packed = agentPackage('One', 20000);
    const unpacked = Object.values(unzipSync(packed)).reduce((n, f) => n + f.length, 0);
    // Room for two of the three.
    const h = await openHost(svc, { QUORVANE_CART_CACHE_BYTES: String(Math.round(2.5 * unpacked)) });
    hosts.push(h);
    const { s } = h;
    const ids = [];
    for (const name of ['One', 'Two', 'Three']) {
      ids.push(
        await call(s, 
          `const { api } = await import('./api.js');
           const made = await api('POST', '/v1/cartridges', { name: arguments[0] });
           await api('POST', '/v1/cartridges/' + made.id + '/versions', new Uint8Array(arguments[1]), 'application/zip');
           return made.id;`,
          [name, [...agentPackage(name, 20000)]],
        ),
      );
    }
    assert.ok(packed.length < 20000, 'the padding packs small but unpacks large');
    await s.run('window.dispatchEvent(new Event("focus"))');
    const open = async (id) => {
      await waitFor(() => s.run('return !!document.querySelector(arguments[0])', [`#view .row[data-arg="cloud:${id}"]`]), { what: `${id} on the shelf` });
      await h.click(`#view .row[data-arg="cloud:${id}"]`);
      await waitFor(() => slotOpen(s), { what: `${id} open` });
      await waitFor(async () => (await kept(s)).some((c) => c.id === id), { what: `${id} kept` });
      await h.click('#eject');
    };
    await open(ids[0]);
    await open(ids[1]);
    await open(ids[0]); // One is now opened more recently than Two
    await open(ids[2]);
    const left = (await kept(s)).map((c) => c.id).sort();
    assert.deepEqual(left, [ids[0], ids[2]].sort());
  });
});
