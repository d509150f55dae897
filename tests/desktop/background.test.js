// Scheduled notifications ring with the window closed: the host stays without its window, a
// new start opens the window again in the same process, and the host ends after the last one.
// A start hands over only to a process that runs this program.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readlinkSync, realpathSync } from 'node:fs';
import { join } from 'node:path';
import { HOST_BIN, NOTIFYD_BIN, childrenOf, makeDevice, removeDevice, startHost, startNotificationServer } from './host.mjs';
import { waitFor } from './webdriver.mjs';
import { closeWindow, windowsOf } from './x11.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Whether process `pid` runs (an ended child that wasn't reaped yet counts as ended). */
function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

/** The host process that the driver of `host` started. */
function hostPid(host) {
  const exe = realpathSync(HOST_BIN);
  const [pid] = childrenOf(host.driver.proc.pid).filter((p) => {
    try {
      return readlinkSync(`/proc/${p}/exe`) === exe;
    } catch {
      return false;
    }
  });
  assert.ok(pid, 'the host process');
  return pid;
}

/** Runs the host as a person's launcher would, until it ends; its exit code and stderr. */
function launch(device, args = []) {
  const proc = spawn(HOST_BIN, args, { env: device.env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  return new Promise((resolve) => proc.on('exit', (code) => resolve({ code, stderr })));
}

describe('notifications with the window closed', () => {
  let notifyd;
  let device;
  const hosts = [];

  before(async () => {
    notifyd = await startNotificationServer();
    device = makeDevice();
  });
  after(async () => {
    for (const h of hosts) await h.stop();
    await notifyd?.stop();
    if (device) removeDevice(device);
  });

  const shown = (summary) => notifyd.calls.filter((c) => c.method === 'Notify' && c.summary === summary);
  const schedule = (host, list) =>
    host.session.call(
      `const m = await import('./native.js');
      for (const [id, inMs, title] of args[0]) {
        await m.scheduleNotification({ id, at: new Date(Date.now() + inMs).toISOString(), title, body: 'Tea', cart: 'builtin:timer' });
      }
      return JSON.parse(localStorage.getItem('qv:scheduled')).length;`,
      [list],
    );

  test('ring at their time, a new start opens the window, and the host ends after the last', async (t) => {
    const host = await startHost(device);
    hosts.push(host);
    const pid = hostPid(host);
    try {
      assert.deepEqual(await schedule(host, [['builtin:timer:a', 12000, 'First up'], ['builtin:timer:b', 24000, 'Second up']]), {
        ok: true,
        value: 2,
      });
      const scheduledAt = Date.now();
      const [win] = await waitFor(() => windowsOf(pid).length && windowsOf(pid), { what: 'the window' });
      await closeWindow(win);
      await waitFor(() => windowsOf(pid).length === 0, { what: 'the window to close' });
      assert.ok(alive(pid), 'the host ended with notifications to come');
      await waitFor(() => shown('Quorvane is still running').length === 1, { what: 'the note that Quorvane stays' });
      assert.match(shown('Quorvane is still running')[0].body, /until your notification rings/);

      // The launcher again: the running host takes the start and opens its window.
      const second = await launch(device);
      assert.equal(second.code, 0, second.stderr);
      const [again] = await waitFor(() => windowsOf(pid).length && windowsOf(pid), { what: 'the window opened again' });
      await sleep(1000);
      await closeWindow(again);
      await waitFor(() => windowsOf(pid).length === 0, { what: 'the window to close again' });

      await waitFor(() => shown('First up').length === 1, { what: 'the first notification', timeoutMs: 30000 });
      assert.ok(Date.now() - scheduledAt >= 11000, 'the first notification rang early');
      assert.ok(alive(pid), 'the host ended before the second notification');
      await waitFor(() => shown('Second up').length === 1, { what: 'the second notification', timeoutMs: 30000 });
      await waitFor(() => !alive(pid), { what: 'the host to end after the last', timeoutMs: 15000 });
      assert.equal(shown('Quorvane is still running').length, 1, 'told twice that Quorvane stays');
    } catch (e) {
      t.diagnostic(host.log());
      throw e;
    }

    // A fresh start shows none of them again, and holds nothing.
    const before = notifyd.calls.length;
    const fresh = await startHost(device);
    hosts.push(fresh);
    assert.deepEqual(await fresh.session.call('return await __HOST__.notification.restoreScheduled([])'), { ok: true, value: [] });
    await sleep(1500);
    assert.deepEqual(notifyd.calls.slice(before).filter((c) => c.method === 'Notify'), []);

    // Something a day away keeps no host: closing the window ends it.
    const freshPid = hostPid(fresh);
    assert.equal((await schedule(fresh, [['builtin:timer:c', 25 * 3600_000, 'Tomorrow']])).ok, true);
    await closeWindow(windowsOf(freshPid)[0]);
    await waitFor(() => !alive(freshPid), { what: 'the host to end', timeoutMs: 15000 });
    assert.equal(shown('Quorvane is still running').length, 1);
  });
});

describe('a start that finds another program on its bus name', () => {
  let squatter;
  let device;
  after(async () => {
    await squatter?.stop();
    if (device) removeDevice(device);
  });

  test('hands it nothing, says why, and starts no second host', async () => {
    device = makeDevice();
    const folder = join(realpathSync(device.env.XDG_DATA_HOME), 'app.quorvane.shell');
    const name = `app.quorvane.shell.d${createHash('sha256').update(folder).digest('hex').slice(0, 32)}`;
    // Any process of this user can take the name first; this one also records notifications.
    squatter = await startNotificationServer({ own: name });
    const r = await launch(device, ['quorvane://link/secret-of-the-person']);
    assert.equal(r.code, 1, r.stderr);
    const why = new RegExp(
      `^quorvane: Quorvane didn't start: ${realpathSync(NOTIFYD_BIN).replace(/[.]/g, '\\.')} \\(process ${squatter.pid}\\), ` +
        `which is not this Quorvane \\(${realpathSync(HOST_BIN).replace(/[.]/g, '\\.')}\\), holds Quorvane's name on the session bus`,
      'm',
    );
    assert.match(r.stderr, why);
    assert.deepEqual(squatter.calls.filter((c) => c.method === 'Open'), []);
    const told = squatter.calls.filter((c) => c.method === 'Notify');
    assert.equal(told.length, 1);
    assert.equal(told[0].summary, "Quorvane didn't start");
    assert.match(told[0].body, /which is not this Quorvane .* Close that program and start Quorvane again\.$/);
    assert.doesNotMatch(r.stderr + told[0].body, /secret-of-the-person/);
    // No second host ran on the folder: nothing of the webview's storage was made.
    assert.ok(!existsSync(folder), 'the data folder was used');
  });
});
