// Notifications on the session bus and addresses handed to the system browser.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { makeDevice, removeDevice, startHost, startNotificationServer } from './host.mjs';
import { waitFor } from './webdriver.mjs';

describe('native services', () => {
  let device;
  let host;
  let notifyd;
  before(async () => {
    notifyd = await startNotificationServer();
    device = makeDevice({ QUORVANE_API: 'http://127.0.0.1:45999' });
    host = await startHost(device);
  });
  after(async () => {
    await host?.stop();
    await notifyd?.stop();
    removeDevice(device);
  });

  test('notifications are granted and reach the desktop notification server', async () => {
    const s = host.session;
    const perm = await s.call(`return [Notification.permission,
      await __HOST__.notification.isPermissionGranted(),
      await __HOST__.notification.requestPermission()]`);
    assert.deepEqual(perm, { ok: true, value: ['granted', true, 'granted'] });

    await s.call(`__HOST__.notification.sendNotification('Timer done');
      __HOST__.notification.sendNotification({title: 'Groceries', body: 'Milk <b>&</b> "eggs"'});
      new Notification('From the page', {body: 'ü ✓'});`);
    await waitFor(() => notifyd.calls.length >= 3, { what: 'three notifications' });
    const shown = notifyd.calls.map((c) => [c.summary, c.body]);
    assert.deepEqual(shown, [
      ['Timer done', ''],
      ['Groceries', 'Milk <b>&</b> "eggs"'],
      ['From the page', 'ü ✓'],
    ]);
    assert.equal(notifyd.calls[0].app, 'Quorvane');

    // A notification with an id can be cancelled by it.
    await s.call(`__HOST__.notification.sendNotification({title: 'Later', body: 'x', id: 7})`);
    await waitFor(() => notifyd.calls.some((c) => c.summary === 'Later'), { what: 'the notification with an id' });
    const serverId = notifyd.calls.find((c) => c.summary === 'Later').id;
    await waitFor(async () => {
      const active = await s.call('return await __HOST__.invoke("plugin:notification|get_active")');
      return active.value.some((n) => n.id === 7);
    }, { what: 'the id to be known' });
    assert.deepEqual(await s.call('return await __HOST__.notification.cancel([7])'), { ok: true, value: null });
    await waitFor(() => notifyd.calls.some((c) => c.method === 'CloseNotification' && c.id === serverId), {
      what: 'the close call',
    });
    assert.deepEqual(
      await s.call('return __HOST__.notification.Schedule.at(new Date(0), true).at'),
      { ok: true, value: { date: '1970-01-01T00:00:00.000Z', repeating: true, allowWhileIdle: false } },
    );
  });

  test('openUrl opens addresses in scope with the default browser and refuses the rest', async () => {
    const s = host.session;
    const inScope = ['https://api.quorvane.app/s/abc', 'http://127.0.0.1:8790/legal/terms', 'http://127.0.0.1:45999/s/x'];
    for (const url of inScope) {
      assert.deepEqual(await s.call('return await __HOST__.opener.openUrl(args[0])', [url]), { ok: true, value: null });
    }
    await waitFor(() => device.opened().length === inScope.length, { what: 'the browser to be started' });
    assert.deepEqual(device.opened().sort(), [...inScope].sort());

    for (const url of ['https://evil.test/', 'http://127.0.0.1:8791/', 'file:///etc/passwd', 'https://api.quorvane.app@evil.test/']) {
      const r = await s.call('return await __HOST__.opener.openUrl(args[0])', [url]);
      assert.deepEqual(r, { ok: false, failure: `Not allowed to open url ${url}` });
    }
    assert.equal(device.opened().length, inScope.length);
  });

  test('a click on a link for a new window goes to the opener, other clicks stay in the page', async () => {
    const s = host.session;
    const before = device.opened().length;
    const r = await s.call(`const add = (attrs) => {
        const a = document.createElement('a');
        Object.assign(a, attrs);
        a.textContent = 'link';
        document.body.append(a);
        return a;
      };
      const handled = add({href: 'https://api.quorvane.app/handled', target: '_blank'});
      handled.addEventListener('click', (e) => e.preventDefault());
      handled.click();
      add({href: 'https://api.quorvane.app/legal/privacy', target: '_blank'}).click();
      add({href: 'https://api.quorvane.app/ctrl'}).dispatchEvent(
        new MouseEvent('click', {bubbles: true, cancelable: true, ctrlKey: true}));
      const same = add({href: '#/shelf'});
      same.click();
      return location.hash;`);
    assert.equal(r.value, '#/shelf');
    await waitFor(() => device.opened().length >= before + 2, { what: 'the caught clicks' });
    assert.deepEqual(device.opened().slice(before).sort(), [
      'https://api.quorvane.app/ctrl',
      'https://api.quorvane.app/legal/privacy',
    ]);
    assert.match(await s.url(), /^host:\/\/localhost\/index\.html/);
  });

  test("a frame's scripts open no window and reach no browser", async () => {
    const s = host.session;
    const before = device.opened().length;
    // A cloud cartridge's frame: another origin, sandboxed, with popups allowed.
    const server = createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><a id="web" href="https://api.quorvane.app/from-frame" target="_blank">web</a>');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    try {
      await s.call(`const f = document.createElement('iframe');
        f.id = 'cartridge';
        f.setAttribute('sandbox', 'allow-scripts allow-popups');
        f.src = args[0];
        await new Promise((r) => { f.onload = r; document.body.append(f); });`, [`http://127.0.0.1:${server.address().port}/`]);
      await s.switchToFrame(await s.find('#cartridge'));
      try {
        assert.equal(await s.run('return typeof window.__HOST__'), 'undefined');
        await s.run(`document.getElementById('web').click();
          window.open('https://api.quorvane.app/scripted', '_blank');`);
      } finally {
        await s.switchToFrame(null);
      }
      // The shell's own open goes through after them; by then theirs would have too.
      await s.call('await __HOST__.opener.openUrl("https://api.quorvane.app/barrier")');
      await waitFor(() => device.opened().includes('https://api.quorvane.app/barrier'), { what: 'the barrier' });
      assert.deepEqual(device.opened().slice(before), ['https://api.quorvane.app/barrier']);
      assert.equal((await s.cmd('GET', '/window/handles')).length, 1);
    } finally {
      await s.run('document.getElementById("cartridge")?.remove()');
      server.closeAllConnections();
      server.close();
    }
  });
});

describe('a notification server that reads markup', () => {
  test("gets a cartridge's text escaped, so it shows as written", async () => {
    const notifyd = await startNotificationServer({ markup: true });
    const device = makeDevice({ QUORVANE_API: 'http://127.0.0.1:45999' });
    const host = await startHost(device);
    try {
      await host.session.call(`__HOST__.notification.sendNotification({title: 'Groceries', body: 'Milk <b>&</b> "eggs"'})`);
      await waitFor(() => notifyd.calls.length >= 1, { what: 'the notification' });
      assert.deepEqual(
        notifyd.calls.map((c) => [c.summary, c.body]),
        [['Groceries', 'Milk &lt;b&gt;&amp;&lt;/b&gt; &quot;eggs&quot;']],
      );
    } finally {
      await host.stop();
      await notifyd.stop();
      removeDevice(device);
    }
  });
});
