// The updater against a loopback feed: checks, signed installs, refused installs, relaunch.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { HOST_BIN, ROOT, makeDevice, removeDevice, startHost } from './host.mjs';
import { waitFor } from './webdriver.mjs';

/** Makes a minisign key pair in `dir` and returns the paths. */
function keyPair(dir, name) {
  execFileSync('minisign', ['-G', '-W', '-f', '-p', join(dir, `${name}.pub`), '-s', join(dir, `${name}.key`)], {
    stdio: 'ignore',
  });
  return { pub: join(dir, `${name}.pub`), key: join(dir, `${name}.key`) };
}

/** The trusted comment the release script writes: the file, the version and the platform. */
function claims(version, file, platform = 'linux-x86_64') {
  return `timestamp:1767225600\tfile:${file}\tversion:${version}\tplatform:${platform}`;
}

/** The release document's `signature` for `file`: its minisign signature file in base64. */
function sign(file, key, trustedComment) {
  execFileSync('minisign', ['-S', '-s', key, '-m', file, '-x', `${file}.minisig`, '-t', trustedComment], {
    stdio: 'ignore',
  });
  return readFileSync(`${file}.minisig`).toString('base64');
}

/** The executables of the live processes whose parent is `pid`. */
function runningChildren(pid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid) out.push(readlinkSync(`/proc/${name}/exe`));
    } catch {
      // not a process, gone, or a zombie
    }
  }
  return out;
}

describe('updates', () => {
  let device;
  let host;
  let server;
  let base;
  let exe;
  /** What the feed answers next: [status, body object or undefined]. */
  let feed = [204];
  /** @type {{url: string, accept: string | undefined}[]} */
  const requests = [];
  /** @type {Record<string, Buffer>} */
  const downloads = {};
  let signatures;
  /** @type {(version: string, name?: string) => string} */
  let signedAs;
  let marker;
  const payload = '#!/bin/sh\nprintf relaunched > "$QV_TEST_MARKER"\n';

  before(async () => {
    server = createServer((req, res) => {
      requests.push({ url: req.url, accept: req.headers.accept });
      if (req.url.startsWith('/download/') && downloads[req.url]) {
        res.writeHead(200, {
          'content-type': 'application/octet-stream',
          'content-length': downloads[req.url].length,
        });
        res.end(downloads[req.url]);
      } else if (req.url === '/updates/linux/x86_64/0.1.0') {
        const [status, body] = feed;
        res.writeHead(status, body ? { 'content-type': 'application/json' } : {});
        res.end(body ? JSON.stringify(body) : undefined);
      } else {
        res.writeHead(404).end();
      }
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    base = `http://127.0.0.1:${server.address().port}`;

    device = makeDevice();
    const keys = join(device.root, 'keys');
    mkdirSync(keys);
    const trusted = keyPair(keys, 'trusted');
    const other = keyPair(keys, 'other');
    const file = join(keys, 'quorvane-0.2.0');
    writeFileSync(file, payload);
    downloads['/download/good'] = Buffer.from(payload);
    downloads['/download/tampered'] = Buffer.from(payload.replace('relaunched', 'tampered!!'));
    downloads['/download/renamed'] = Buffer.from(payload);
    // The payload signed with the release's claims, as the release script signs it.
    signedAs = (version, name = 'good', key = trusted.key) => sign(file, key, claims(version, name));
    signatures = {
      other: sign(file, other.key, claims('0.2.0', 'good')),
      // An older build, genuinely signed as what it is.
      older: signedAs('0.0.9'),
      // What minisign writes by default: no claims at all.
      unclaimed: sign(file, trusted.key, 'timestamp:1767225600\tfile:quorvane-0.2.0'),
    };

    // The host runs from a copy, so an install replaces the copy and not the build.
    const bin = join(device.root, 'bin');
    mkdirSync(bin);
    exe = join(bin, 'quorvane');
    copyFileSync(HOST_BIN, exe);
    chmodSync(exe, 0o755);
    marker = join(device.root, 'relaunched.txt');
    host = await startHost(device, {
      binary: exe,
      env: {
        QUORVANE_API: base,
        QUORVANE_UPDATE_PUBKEY: readFileSync(trusted.pub).toString('base64'),
        QV_TEST_MARKER: marker,
      },
    });
  });
  after(async () => {
    await host?.stop();
    server?.closeAllConnections();
    server?.close();
    removeDevice(device);
  });

  const check = () =>
    host.session.call(`const u = await __HOST__.updater.check();
      window.__update = u;
      return u && {version: u.version, body: u.body, date: u.date, currentVersion: u.currentVersion,
                   available: u.available, raw: u.rawJson};`);
  const release = (version, platformEntry, extra = {}) => ({
    version,
    notes: `Version ${version}`,
    pub_date: '2026-03-01T12:00:00Z',
    platforms: { 'linux-x86_64': platformEntry },
    ...extra,
  });

  test('answers null without a newer version and fails on a bad feed', async () => {
    feed = [204];
    assert.deepEqual(await check(), { ok: true, value: null });
    const feedRequests = requests.filter((r) => r.url.startsWith('/updates/'));
    assert.ok(feedRequests.length >= 1);
    assert.ok(feedRequests.every((r) => r.accept === 'application/json'));

    for (const version of ['0.1.0', '0.1.0-beta', '0.0.9']) {
      feed = [200, release(version, { url: `${base}/download/good`, signature: signedAs(version) })];
      assert.deepEqual(await check(), { ok: true, value: null }, version);
    }

    feed = [200, { version: '0.2.0', platforms: { 'windows-x86_64': { url: 'x', signature: 'y' } } }];
    assert.deepEqual(await check(), {
      ok: false,
      failure: 'the platform `linux-x86_64` was not found on the response `platforms` object',
    });
    feed = [200, { version: '0.2.0', platforms: { 'linux-x86_64': { url: 'x' } } }];
    assert.deepEqual(await check(), { ok: false, failure: 'the `signature` was not set on the updater response' });
    feed = [500];
    assert.deepEqual(await check(), { ok: false, failure: 'The update feed answered 500 Internal Server Error' });
  });

  test('offers newer versions', async () => {
    for (const version of ['0.1.1', '0.2.0']) {
      const doc = release(version, { url: `${base}/download/good`, signature: signedAs(version) });
      feed = [200, doc];
      assert.deepEqual(await check(), {
        ok: true,
        value: {
          version,
          body: `Version ${version}`,
          date: '2026-03-01T12:00:00Z',
          currentVersion: '0.1.0',
          available: true,
          raw: doc,
        },
      });
    }
    // A closed update can no longer be installed.
    const closed = await host.session.call('await window.__update.close(); await window.__update.downloadAndInstall()');
    assert.deepEqual(closed, { ok: false, failure: 'The update was closed' });
  });

  test('refuses an update signed with another key, not matching, unclaimed or claimed as another release, and keeps the executable', async () => {
    const original = readFileSync(exe);
    const cases = [
      [{ url: `${base}/download/good`, signature: signatures.other }, /^the signature was made with another key/],
      [{ url: `${base}/download/tampered`, signature: signedAs('0.2.0', 'tampered') }, /^the signature does not match the downloaded file$/],
      [{ url: `${base}/download/good`, signature: '***' }, /^the signature could not be decoded: it is not valid base64$/],
      [{ url: `${base}/download/missing`, signature: signedAs('0.2.0', 'missing') }, /^The update could not be downloaded: the server answered 404/],
      [{ url: `${base}/download/good`, signature: signatures.older }, /^the update is signed as version 0\.0\.9, not 0\.2\.0$/],
      [{ url: `${base}/download/good`, signature: signatures.unclaimed }, /^the update's signature does not say which release it belongs to/],
      [{ url: `${base}/download/renamed`, signature: signedAs('0.2.0') }, /^the update is signed as the file good, not renamed$/],
    ];
    for (const [entry, expected] of cases) {
      feed = [200, release('0.2.0', entry)];
      assert.equal((await check()).value?.version, '0.2.0');
      const r = await host.session.call('await window.__update.downloadAndInstall(); return "installed"');
      assert.equal(r.ok, false, JSON.stringify(entry));
      assert.match(r.failure, expected);
      assert.ok(readFileSync(exe).equals(original), 'the executable was changed');
    }
    // The page is still served by the running host.
    assert.equal((await host.session.call('return await __HOST__.app.getVersion()')).value, '0.1.0');
  });

  test("the shell's offer: its text, Later remembered, nothing while a slot is open, a failed install said, every update closed", async () => {
    const s = host.session;
    // The host numbers the updates it keeps: one check of our own marks where the shell's begin.
    const mark = async () => {
      const r = await s.call(`const info = await __HOST__.invoke('plugin:updater|check');
        await __HOST__.invoke('plugin:resources|close', { rid: info.rid });
        return info.rid;`);
      assert.ok(r.ok, r.failure);
      return r.value;
    };
    feed = [200, release('0.1.5', { url: `${base}/download/tampered`, signature: signedAs('0.1.5', 'tampered') })];
    const first = await mark();
    const offer = () => s.run('import("./app.js").then((m) => m.checkForUpdate()); return null');
    const sheet = () => s.run('const el = document.getElementById("sheet"); return el.hidden ? null : el.innerText');
    const press = (label) =>
      s.run(`[...document.querySelectorAll('#sheet .sheet-buttons button')].find((b) => b.textContent === arguments[0]).click()`, [label]);

    // This device's first start welcomed it; that sheet goes first.
    await waitFor(async () => /Welcome to Quorvane/.test((await sheet()) || ''), { what: 'the welcome' });
    await press("I'm new here");
    await waitFor(async () => (await sheet()) === null, { what: 'the welcome to close' });

    feed = [200, release('0.2.0', { url: `${base}/download/good`, signature: signedAs('0.2.0') })];
    await offer();
    await waitFor(async () => /Quorvane 0\.2\.0 is ready/.test((await sheet()) || ''), { what: 'the update sheet' });
    const text = await sheet();
    assert.match(text, /Version 0\.2\.0/);
    assert.match(text, /It takes a few seconds and Quorvane restarts\. Your cartridges and data stay as they are\./);
    await press('Later');
    await waitFor(async () => (await sheet()) === null, { what: 'the sheet to close' });

    // The same version is not offered again.
    const asked = () => requests.filter((r) => r.url.startsWith('/updates/')).length;
    let n = asked();
    await s.call('await (await import("./app.js")).checkForUpdate()');
    assert.equal(asked(), n + 1);
    assert.equal(await sheet(), null);

    // Nothing is asked while a cartridge is open.
    feed = [200, release('0.3.0', { url: `${base}/download/tampered`, signature: signedAs('0.3.0', 'tampered') })];
    await s.run('location.hash = "#/play/builtin/timer"');
    await waitFor(() => s.run('return !document.getElementById("slot").hidden'), { what: 'Timer in the slot' });
    n = asked();
    await s.call('await (await import("./app.js")).checkForUpdate()');
    assert.equal(asked(), n);
    assert.equal(await sheet(), null);
    await s.run('location.hash = "#/shelf"');
    await waitFor(() => s.run('return document.getElementById("slot").hidden'), { what: 'the shelf' });

    // A failed install is said in a toast, and the program goes on.
    await offer();
    await waitFor(async () => /Quorvane 0\.3\.0 is ready/.test((await sheet()) || ''), { what: 'the 0.3.0 sheet' });
    await press('Update and restart');
    await waitFor(
      () => s.run('return /^The update didn\'t install: the signature does not match/.test(document.getElementById("toast").textContent)'),
      { what: 'the failure toast' },
    );

    // Each update the shell checked was closed: none of them can be installed any more.
    const last = await mark();
    const r = await s.call(
      `const out = [];
      for (let rid = args[0] + 1; rid < args[1]; rid++) {
        out.push(await __HOST__.invoke('plugin:updater|download_and_install', { rid, onEvent: null })
          .then(() => 'installed', (e) => (typeof e === 'string' ? e : e.message)));
      }
      return out;`,
      [first, last],
    );
    assert.ok(r.ok, r.failure);
    assert.ok(r.value.length >= 3, JSON.stringify(r.value));
    assert.deepEqual(new Set(r.value), new Set(['The update was closed']));
  });

  test('installs a signed update in place and relaunches it', async () => {
    feed = [200, release('0.2.0', { url: `${base}/download/good`, signature: signedAs('0.2.0') })];
    assert.equal((await check()).value?.version, '0.2.0');
    const r = await host.session.call(`const events = [];
      await window.__update.downloadAndInstall((e) => events.push(e));
      return events;`);
    assert.ok(r.ok, r.failure);
    const events = r.value;
    assert.deepEqual(events[0], { event: 'Started', data: { contentLength: payload.length } });
    assert.deepEqual(events.at(-1), { event: 'Finished' });
    const progress = events.filter((e) => e.event === 'Progress');
    assert.equal(progress.reduce((n, e) => n + e.data.chunkLength, 0), payload.length);

    assert.equal(readFileSync(exe, 'utf8'), payload);
    assert.equal(statSync(exe).mode & 0o777, 0o755);

    // Relaunch starts whatever now sits at the executable's path: here, the "update".
    await host.session.call('await __HOST__.process.relaunch(); return null').catch(() => {});
    await waitFor(() => existsSync(marker) && readFileSync(marker, 'utf8') === 'relaunched', {
      what: 'the relaunched executable',
    });
  });
});

describe('updates of a packaged copy', () => {
  let device;
  let host;
  let server;
  let base;
  let keys;
  let doc;
  let exe;
  /** What the feed answers next. */
  let feed;
  const payload = 'the bytes of quorvane_0.2.0_amd64.deb';
  const installerLog = () => join(device.root, 'installer.txt');

  before(async () => {
    device = makeDevice();
    keys = join(device.root, 'keys');
    mkdirSync(keys);
    const trusted = keyPair(keys, 'trusted');
    const debFile = join(keys, 'built.deb');
    const exeFile = join(keys, 'built-exe');
    writeFileSync(debFile, payload);
    writeFileSync(exeFile, 'the portable executable');
    const release = join(device.root, 'release');

    server = createServer((req, res) => {
      const file = req.url.startsWith('/release/') && join(release, decodeURIComponent(req.url.slice(9)));
      if (file && existsSync(file)) {
        res.writeHead(200, { 'content-type': 'application/octet-stream' }).end(readFileSync(file));
      } else if (req.url === '/updates/linux/x86_64/0.1.0') {
        res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(feed));
      } else {
        res.writeHead(404).end();
      }
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    base = `http://127.0.0.1:${server.address().port}`;
    const made = execFileSync(
      join(ROOT, 'scripts/release'),
      ['--key', trusted.key, '--out', release, '--base-url', `${base}/release`, '--version', '0.2.0',
        '--notes', 'Packaged', '--exe', exeFile, '--deb', debFile],
      { encoding: 'utf8' },
    ).trim();
    doc = JSON.parse(readFileSync(made, 'utf8'));

    // The system's installer: records the file it is handed.
    const installer = join(device.root, 'fake-installer.sh');
    writeFileSync(installer, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${installerLog()}'\n`);
    chmodSync(installer, 0o755);
    const data = device.env.XDG_DATA_HOME;
    writeFileSync(
      join(data, 'applications', 'fake-installer.desktop'),
      `[Desktop Entry]\nType=Application\nName=Fake installer\nExec="${installer}" %f\n` +
        'MimeType=application/vnd.debian.binary-package;\n',
    );
    const mimeapps = join(device.env.XDG_CONFIG_HOME, 'mimeapps.list');
    writeFileSync(mimeapps, readFileSync(mimeapps, 'utf8') + 'application/vnd.debian.binary-package=fake-installer.desktop\n');

    // Installed the way the package installs it: the package's note beside the executable.
    const prefix = join(device.root, 'usr');
    mkdirSync(join(prefix, 'bin'), { recursive: true });
    mkdirSync(join(prefix, 'lib', 'quorvane'), { recursive: true });
    writeFileSync(join(prefix, 'lib', 'quorvane', 'install-kind'), 'deb\n');
    exe = join(prefix, 'bin', 'quorvane');
    copyFileSync(HOST_BIN, exe);
    chmodSync(exe, 0o755);
    host = await startHost(device, {
      binary: exe,
      env: { QUORVANE_API: base, QUORVANE_UPDATE_PUBKEY: readFileSync(trusted.pub).toString('base64') },
    });
  });
  after(async () => {
    await host?.stop();
    server?.closeAllConnections();
    server?.close();
    removeDevice(device);
  });

  const check = () =>
    host.session.call(`window.__update = await __HOST__.updater.check();
      return window.__update && window.__update.version;`);
  const installed = () => (existsSync(installerLog()) ? readFileSync(installerLog(), 'utf8').split('\n').filter(Boolean) : []);

  test('the release names both builds, each signed for its release and platform', () => {
    for (const [platform, file] of [
      ['linux-x86_64', 'quorvane-0.2.0-linux-x86_64'],
      ['linux-x86_64-deb', 'quorvane_0.2.0_amd64.deb'],
    ]) {
      const entry = doc.platforms[platform];
      assert.equal(entry.url, `${base}/release/${file}`);
      const trustedLine = Buffer.from(entry.signature, 'base64').toString('utf8').split('\n')[2];
      assert.match(trustedLine, new RegExp(`^trusted comment: timestamp:\\d+\\tfile:${file.replace(/\./g, '\\.')}\\tversion:0\\.2\\.0\\tplatform:${platform}$`));
    }
    assert.equal(doc.version, '0.2.0');
    assert.equal(doc.notes, 'Packaged');
  });

  test('starts without a link entry of its own: the package entry handles links', () => {
    assert.ok(!existsSync(join(device.env.XDG_DATA_HOME, 'applications', 'app.quorvane.shell.links.desktop')));
    assert.match(
      readFileSync(join(device.env.XDG_CONFIG_HOME, 'mimeapps.list'), 'utf8'),
      /^x-scheme-handler\/quorvane=app\.quorvane\.shell\.desktop$/m,
    );
  });

  test('is never offered the portable build', async () => {
    feed = { ...doc, platforms: { 'linux-x86_64': doc.platforms['linux-x86_64'] } };
    assert.deepEqual(await check(), { ok: true, value: null });
    const { platforms, ...topLevel } = doc;
    feed = { ...topLevel, ...platforms['linux-x86_64'] };
    assert.deepEqual(await check(), { ok: true, value: null });
  });

  test('hands nothing over when the signature does not match', async () => {
    feed = { ...doc, platforms: { 'linux-x86_64-deb': { ...doc.platforms['linux-x86_64-deb'], signature: doc.platforms['linux-x86_64'].signature } } };
    assert.deepEqual(await check(), { ok: true, value: '0.2.0' });
    const r = await host.session.call('await window.__update.downloadAndInstall(); return "handed over"');
    assert.equal(r.ok, false);
    assert.match(r.failure, /^the signature does not match the downloaded file$/);
    // The portable build's file, correctly signed, is still not the package.
    feed = { ...doc, platforms: { 'linux-x86_64-deb': doc.platforms['linux-x86_64'] } };
    assert.deepEqual(await check(), { ok: true, value: '0.2.0' });
    const portable = await host.session.call('await window.__update.downloadAndInstall(); return "handed over"');
    assert.deepEqual(portable, { ok: false, failure: 'the update is signed for linux-x86_64, not linux-x86_64-deb' });
    assert.deepEqual(installed(), []);
  });

  test('downloads and verifies its own package, hands it to the installer and ends', async () => {
    feed = doc;
    assert.deepEqual(await check(), { ok: true, value: '0.2.0' });
    // The host ends once the installer has the file, so the call may not come back.
    await host.session.call('await window.__update.downloadAndInstall(); return null').catch(() => {});
    const handed = await waitFor(() => installed().length && installed(), { what: 'the installer' });
    assert.deepEqual(handed, [join(device.env.XDG_CACHE_HOME, 'app.quorvane.shell', 'updates', 'quorvane_0.2.0_amd64.deb')]);
    assert.equal(readFileSync(handed[0], 'utf8'), payload);
    await waitFor(() => !runningChildren(host.driver.proc.pid).includes(exe), { what: 'the host to end' });
    assert.match(host.log(), /handed version 0\.2\.0 to the installer/);
  });
});
