// Start-up: keys, the link scheme's registration, deep links, storage and start failures.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { HOST_BIN, makeDevice, removeDevice, runHostDirectly, startHost } from './host.mjs';

/** @param {string} log */
function fingerprint(log) {
  const m = /invocation key fingerprint ([0-9a-f]{16})/.exec(log);
  assert.ok(m, `no key fingerprint in:\n${log}`);
  return m[1];
}

describe('starting the host', () => {
  const devices = [];
  const device = (extra) => {
    const d = makeDevice(extra);
    devices.push(d);
    return d;
  };
  after(() => devices.forEach(removeDevice));

  test('registers the link scheme, takes a link argument and makes a new key each start', async () => {
    const d = device();
    const first = await startHost(d, { args: ['quorvane://join/ABCD'] });
    let firstKey;
    try {
      const s = first.session;
      assert.deepEqual(await s.call('return await __HOST__.deepLink.getCurrent()'), {
        ok: true,
        value: ['quorvane://join/ABCD'],
      });
      // The desktop entry names this executable and is the default handler.
      const query = execFileSync('xdg-mime', ['query', 'default', 'x-scheme-handler/quorvane'], {
        env: d.env,
      }).toString().trim();
      assert.equal(query, 'app.quorvane.shell.links.desktop');
      const entry = readFileSync(join(d.env.XDG_DATA_HOME, 'applications', query), 'utf8');
      assert.match(entry, new RegExp(`^Exec="${HOST_BIN.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}" %u$`, 'm'));
      assert.match(entry, /^MimeType=x-scheme-handler\/quorvane;$/m);
      const mimeapps = readFileSync(join(d.env.XDG_CONFIG_HOME, 'mimeapps.list'), 'utf8');
      assert.match(mimeapps, /^# kept by the host$/m);
      assert.match(mimeapps, /^x-scheme-handler\/https=fake-browser\.desktop$/m);

      firstKey = fingerprint(first.log());
    } finally {
      await first.stop();
    }

    const second = await startHost(d);
    try {
      const s = second.session;
      assert.deepEqual(await s.call('return await __HOST__.deepLink.getCurrent()'), { ok: true, value: null });
      // Every start makes its own key; only a fingerprint of it is ever logged.
      const secondKey = fingerprint(second.log());
      assert.notEqual(secondKey, firstKey);
      assert.doesNotMatch(second.log(), /"key"/);
    } finally {
      await second.stop();
    }
  });

  test("keeps the page's storage in a folder named after the application", async () => {
    // Automation makes WebKit's storage ephemeral, so this start runs without the driver
    // and looks at what the shell's own start-up (its device key) leaves on disk.
    const d = device({ QUORVANE_AUTOMATION: '0' });
    const storage = join(d.env.XDG_DATA_HOME, 'app.quorvane.shell', 'storage');
    const hostOrigins = () =>
      (existsSync(storage) ? readdirSync(storage, { recursive: true }) : [])
        .filter((p) => String(p).endsWith('origin'))
        .map((p) => join(storage, String(p)))
        .filter((p) => /host[^]*localhost/.test(readFileSync(p, 'latin1')));
    const stored = () =>
      hostOrigins().some((o) => ['IndexedDB', 'LocalStorage'].some((kind) => existsSync(join(dirname(o), kind))));
    const r = await runHostDirectly(d, {}, { until: stored, timeoutMs: 30000 });
    assert.ok(r.met, `nothing stored for host://localhost under ${storage}\n${r.stderr}`);
    assert.doesNotMatch(r.stderr, /fingerprint/);
  });

  test('a configuration that cannot be built stops the start with code 101', async () => {
    const d = device();
    const r = await runHostDirectly(d, { QUORVANE_UPDATE_PUBKEY: 'not-a-key' });
    assert.equal(r.code, 101);
    assert.match(r.stderr, /building the configuration failed: the update key: /);
  });

  test('a link scheme that cannot be registered stops the start', async () => {
    // A file where the applications folder should be makes the registration fail.
    const d = device();
    const apps = join(d.env.XDG_DATA_HOME, 'applications');
    execFileSync('rm', ['-rf', apps]);
    execFileSync('touch', [apps]);
    const r = await runHostDirectly(d, {});
    assert.equal(r.code, 101);
    assert.match(r.stderr, /^error while running Quorvane: /m);
  });

  test('--version prints the version and exits, with no display, window or data folder', () => {
    const d = device();
    const { DISPLAY, WAYLAND_DISPLAY, ...env } = d.env;
    const out = execFileSync(HOST_BIN, ['--version'], { env, encoding: 'utf8', timeout: 10000 });
    assert.equal(out, 'Quorvane 0.1.0\n');
    assert.ok(!existsSync(join(d.env.XDG_DATA_HOME, 'app.quorvane.shell')));
    assert.ok(!existsSync(join(d.env.XDG_DATA_HOME, 'applications', 'app.quorvane.shell.links.desktop')));
  });

  test('outside automation the environment changes nothing', async () => {
    const d = device({ QUORVANE_AUTOMATION: '0', QUORVANE_UPDATE_PUBKEY: 'not-a-key' });
    // With the switch off the bad key is ignored: the host starts and keeps running.
    const r = await runHostDirectly(d, {}, { timeoutMs: 4000 });
    assert.equal(r.code, null, `exited early:\n${r.stderr}`);
    assert.doesNotMatch(r.stderr, /fingerprint/);
  });
});
