// The host's window, its embedded content and the bridge's checks, in the real host.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, relative } from 'node:path';
import { ROOT, makeDevice, removeDevice, startHost } from './host.mjs';
import { waitFor } from './webdriver.mjs';

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

/** @param {string} dir @returns {string[]} web paths such as "/index.html" */
function webFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    if (name.startsWith('.')) continue;
    const full = join(dir, name);
    if (statSync(full).isDirectory()) out.push(...webFiles(full));
    else out.push('/' + relative(join(ROOT, 'web'), full).split('\\').join('/'));
  }
  return out;
}

describe('the main window', () => {
  let device;
  let host;
  before(async () => {
    device = makeDevice();
    host = await startHost(device);
  });
  after(async () => {
    await host?.stop();
    removeDevice(device);
  });

  test('opens at 1100 x 760 on the embedded index page with the bridge in place', async () => {
    const s = host.session;
    assert.match(await s.url(), /^host:\/\/localhost\/index\.html/);
    const page = await s.run(
      'return {w: innerWidth, h: innerHeight, title: document.title, host: Object.keys(__HOST__).sort()}',
    );
    assert.equal(page.w, 1100);
    assert.equal(page.h, 760);
    assert.equal(page.title, 'Quorvane');
    for (const member of ['app', 'deepLink', 'event', 'invoke', 'notification', 'opener', 'process', 'updater', 'webviewWindow']) {
      assert.ok(page.host.includes(member), `__HOST__.${member}`);
    }
    const w = await s.call(`const win = __HOST__.webviewWindow.getCurrentWebviewWindow();
      return {label: win.label, title: await win.title(), size: await win.innerSize(),
              scale: await win.scaleFactor(), version: await __HOST__.app.getVersion(),
              id: await __HOST__.app.getIdentifier()}`);
    assert.deepEqual(w.value, {
      label: 'main',
      title: 'Quorvane',
      size: { width: 1100, height: 760 },
      scale: 1,
      version: '0.1.0',
      id: 'app.quorvane.shell',
    });
  });

  test('carries its icon with it, installed or not', () => {
    const info = execFileSync('xwininfo', ['-name', 'Quorvane']).toString();
    const id = /Window id: (0x[0-9a-f]+)/.exec(info)[1];
    const icon = execFileSync('xprop', ['-id', id, '_NET_WM_ICON']).toString();
    assert.match(icon, /Icon \(48 x 48\)/);
  });

  test('resizes, but never below 360 x 520', async () => {
    const s = host.session;
    const inner = () => s.run('return [innerWidth, innerHeight]');
    await s.setWindowRect({ width: 800, height: 600 });
    await waitFor(async () => (await inner()).join() === '800,600', { what: 'the 800 x 600 resize' });
    await s.setWindowRect({ width: 200, height: 200 });
    await waitFor(async () => (await inner()).join() === '360,520', { what: 'the minimum size' });
    assert.deepEqual(await inner(), [360, 520]);
    await s.setWindowRect({ width: 1100, height: 760 });
    await waitFor(async () => (await inner()).join() === '1100,760', { what: 'the size back' });
  });

  test('refuses a window setter and the page goes on', async () => {
    const s = host.session;
    const r = await s.call('return await __HOST__.webviewWindow.getCurrentWebviewWindow().setBackgroundColor("#112233")');
    assert.deepEqual(r, { ok: false, failure: 'Command plugin:window|set_background_color not allowed by the permission set' });
    const direct = await s.call('return await __HOST__.invoke("plugin:webview|set_webview_background_color", {label: "main", value: null})');
    assert.equal(direct.failure, 'Command plugin:webview|set_webview_background_color not allowed by the permission set');
    assert.deepEqual(await s.call('return await __HOST__.app.getVersion()'), { ok: true, value: '0.1.0' });
  });

  test('refuses and logs calls without the key or with another one', async () => {
    const s = host.session;
    const post = (msg) => s.call(`return await window.webkit.messageHandlers.quorvane.postMessage(${JSON.stringify(msg)})`);
    const missing = await post(JSON.stringify({ cmd: 'plugin:app|version', args: {} }));
    const wrong = await post(JSON.stringify({ key: 'AAAAAAAAAAAAAAAAAAAA', cmd: 'plugin:app|version', args: {} }));
    assert.deepEqual(missing, { ok: false, failure: 'Refused: the call carries no invocation key' });
    assert.deepEqual(wrong, { ok: false, failure: 'Refused: the invocation key does not match' });
    await waitFor(() => /refused a call with a wrong invocation key/.test(host.log()), { what: 'the log line' });
    assert.match(host.log(), /refused a call without the invocation key from host:\/\/localhost\//);
    // A malformed call with the right key is answered, never crashes the host.
    const bad = await s.call('return await __HOST__.invoke("plugin:opener|open_url", {url: 42})');
    assert.match(bad.failure, /^Invalid arguments for plugin:opener\|open_url/);
    assert.equal((await s.call('return await __HOST__.app.getVersion()')).value, '0.1.0');
  });

  test('serves every web file with its bytes and content type, and not-found otherwise', async () => {
    const s = host.session;
    const paths = webFiles(join(ROOT, 'web'));
    assert.ok(paths.includes('/index.html'));
    const got = await s.call(`const out = {};
      for (const p of args[0]) {
        const r = await fetch(p);
        const bytes = new Uint8Array(await r.arrayBuffer());
        let sum = 0; for (const b of bytes) sum = (sum * 31 + b) >>> 0;
        out[p] = {status: r.status, type: r.headers.get('content-type'), length: bytes.length, sum};
      }
      for (const p of ['/', '/cartridges/notes/', '/cartridges/notes', '/nope', '/cartridges/nope/', '/%2e%2e/index.html']) {
        const r = await fetch(p);
        out[p] = {status: r.status, text: (await r.text()).slice(0, 200)};
      }
      return out;`, [paths]);
    assert.ok(got.ok, got.failure);
    const served = got.value;
    for (const p of paths) {
      const ext = p.slice(p.lastIndexOf('.'));
      assert.equal(served[p].status, 200, p);
      assert.equal(served[p].type, TYPES[ext] ?? 'application/octet-stream', p);
      if (p === '/env.js') continue; // rewritten with this build's service address
      const disk = readFileSync(join(ROOT, 'web', p));
      let sum = 0;
      for (const b of disk) sum = (sum * 31 + b) >>> 0;
      assert.deepEqual({ length: served[p].length, sum: served[p].sum }, { length: disk.length, sum }, p);
    }
    const index = readFileSync(join(ROOT, 'web/index.html'), 'utf8').slice(0, 200);
    assert.equal(served['/'].text, index);
    assert.equal(served['/nope'].status, 404);
    assert.equal(served['/cartridges/nope/'].status, 404);
    assert.equal(served['/%2e%2e/index.html'].status === 404 || served['/%2e%2e/index.html'].text === index, true);
    if (paths.includes('/cartridges/notes/index.html')) {
      const notes = readFileSync(join(ROOT, 'web/cartridges/notes/index.html'), 'utf8').slice(0, 200);
      assert.equal(served['/cartridges/notes/'].text, notes);
      assert.equal(served['/cartridges/notes'].text, notes);
    }
  });

  test('gives frames and other pages nothing', async () => {
    const s = host.session;
    const frame = await s.call(`const f = document.createElement('iframe');
      f.src = '/cartridges/index.json';
      await new Promise((r) => { f.onload = r; document.body.append(f); });
      const seen = typeof f.contentWindow.__HOST__;
      f.remove();
      return seen;`);
    assert.deepEqual(frame, { ok: true, value: 'undefined' });

    // A page from elsewhere loaded into the window gets no bridge, and the host refuses it.
    const server = createServer((req, res) => res.end('<!doctype html><title>elsewhere</title>'));
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    try {
      await s.navigate(`http://127.0.0.1:${server.address().port}/`);
      assert.equal(await s.run('return typeof window.__HOST__'), 'undefined');
      const r = await s.call('return await window.webkit.messageHandlers.quorvane.postMessage(JSON.stringify({key: "x", cmd: "plugin:app|version"}))');
      assert.equal(r.ok, false);
    } finally {
      server.closeAllConnections();
      server.close();
      await s.navigate('host://localhost/index.html');
      await waitFor(() => s.run('return typeof window.__HOST__ === "object"'), { what: 'the shell again' });
    }
  });
});
