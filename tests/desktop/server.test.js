// The service this device talks to: the person's choice, kept by the host, is the page's base
// and the opener's scope at the next start; Me → Server → "Change…" moves to another service.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, readlinkSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { HOST_BIN, makeDevice, removeDevice, startHost } from './host.mjs';
import { waitFor } from './webdriver.mjs';
import { xdo } from './x11.mjs';
import { startService } from '../helpers/service.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The running processes of the host's executable. */
function hostProcesses() {
  const exe = realpathSync(HOST_BIN);
  return readdirSync('/proc')
    .filter((p) => /^\d+$/.test(p))
    .filter((p) => {
      try {
        return readlinkSync(`/proc/${p}/exe`) === exe;
      } catch {
        return false;
      }
    })
    .map(Number);
}

/** The windows titled "Quorvane" on the display. */
function quorvaneWindows() {
  try {
    return xdo('search', '--onlyvisible', '--name', '^Quorvane$').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

describe('the server this device talks to', () => {
  let first;
  let second;
  let device;
  const hosts = [];

  before(async () => {
    [first, second] = await Promise.all([startService(), startService()]);
    device = makeDevice();
    delete device.env.QUORVANE_API;
    mkdirSync(join(device.env.XDG_CONFIG_HOME, 'app.quorvane.shell'), { recursive: true });
    writeFileSync(join(device.env.XDG_CONFIG_HOME, 'app.quorvane.shell', 'app.conf'), `service = ${first.base}\n`);
  });
  after(async () => {
    for (const h of hosts) await h.stop();
    await first?.stop();
    await second?.stop();
    if (device) removeDevice(device);
  });

  test("is the chosen one, opens its own pages, and Change… moves this device's data to another", async (t) => {
    const host = await startHost(device);
    hosts.push(host);
    const s = host.session;
    const [win] = await waitFor(() => quorvaneWindows().length && quorvaneWindows(), { what: 'the window' });
    const press = async (selector, ...keys) => {
      await s.run('document.querySelector(arguments[0]).focus()', [selector]);
      xdo('windowfocus', '--sync', win);
      for (const k of keys) xdo('key', '--clearmodifiers', k);
    };
    const toast = () => s.run('return document.getElementById("toast").textContent');
    try {
      assert.deepEqual(await s.call("return (await import('./config.js')).API_BASE"), { ok: true, value: first.base });
      const info = await s.call('return await __HOST__.app.getService()');
      assert.deepEqual(info.value, { address: first.base, default: 'http://localhost:8790', chosen: true, next: first.base });

      // A first start: the welcome goes first.
      await waitFor(() => s.run('return !!document.querySelector("#sheet:not([hidden]) .welcome")'), { what: 'the welcome' });
      xdo('windowfocus', '--sync', win);
      xdo('key', 'Escape');
      await waitFor(() => s.run('return document.getElementById("sheet").hidden'), { what: 'the welcome to close' });
      await s.run(`location.hash = '#/me';`);
      await waitFor(() => s.run('return !!document.querySelector("#view [data-act=server-change]")'), { what: 'Me → Server' });
      assert.match(await s.run('return document.querySelector("#view p.mono").textContent'), new RegExp(`^${first.base} · `));

      // Me → Privacy, with the keyboard: the chosen service's page goes to the browser.
      await press('#view [data-act=ext][data-arg="/privacy"]', 'Return');
      await waitFor(() => device.opened().includes(`${first.base}/privacy`), { what: 'the privacy page opened' });
      assert.doesNotMatch(await toast(), /Not allowed/);
      // Another address of the same host is not the service's.
      const refused = await s.call(`return await __HOST__.opener.openUrl('http://127.0.0.1:1/privacy').then(() => 'opened', (e) => String(e.message || e))`);
      assert.equal(refused.value, 'Not allowed to open url http://127.0.0.1:1/privacy');

      // Change…: an address where no Quorvane answers is refused in words, then the second service.
      await press('#view [data-act=server-change]', 'Return');
      await waitFor(() => s.run('return document.activeElement?.name === "server"'), { what: 'the address field' });
      xdo('key', '--clearmodifiers', 'ctrl+a');
      xdo('type', '--delay', 20, 'http://127.0.0.1:9');
      xdo('key', 'Return');
      await waitFor(async () => /^No Quorvane service answered at http:\/\/127\.0\.0\.1:9\.$/.test(await toast()), { what: 'the refusal' });
      await waitFor(() => s.run('return document.activeElement?.name === "server"'), { what: 'the address field again' });
      xdo('key', '--clearmodifiers', 'ctrl+a');
      xdo('type', '--delay', 20, second.base);
      xdo('key', 'Return');
      await waitFor(async () => new RegExp(`^Use ${second.base}\\?`).test(await s.run('return document.getElementById("sheet").innerText')), {
        what: 'the confirmation',
      });
      const driven = hostProcesses();
      xdo('key', 'Return');
      // Kept for the next start, which follows at once.
      await waitFor(() => readFileSync(join(device.env.XDG_CONFIG_HOME, 'app.quorvane.shell', 'app.conf'), 'utf8').includes(`service = ${second.base}\n`), {
        what: 'the choice kept',
      });
      const relaunched = await waitFor(() => hostProcesses().filter((p) => !driven.includes(p)).length && hostProcesses().filter((p) => !driven.includes(p)), {
        what: 'Quorvane started again',
      });
      // That start is the person's; this test goes on with a driven one.
      for (const p of relaunched) process.kill(p, 'SIGKILL');
    } catch (e) {
      t.diagnostic(host.log());
      throw e;
    }
    await host.stop();
    await sleep(500);

    const next = await startHost(device);
    hosts.push(next);
    const n = next.session;
    // (An automated page keeps its storage in memory: what a change does to it is tested apart.)
    assert.deepEqual(await n.call("return (await import('./config.js')).API_BASE"), { ok: true, value: second.base });
    assert.equal((await n.call(`return await __HOST__.opener.openUrl(args[0] + '/terms').then(() => 'opened')`, [second.base])).value, 'opened');
    // Back to the build's default, kept for the start after.
    const back = await n.call('return await __HOST__.app.setService(null)');
    assert.deepEqual(back.value, { address: second.base, default: 'http://localhost:8790', chosen: true, next: 'http://localhost:8790' });
  });
});
