// Cartridges: packages, the signed files host, copies, takedowns, share and legal pages, updates.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, writeFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { SERVICE_BIN, startService } from '../helpers/service.mjs';
import { device } from '../helpers/signer.mjs';
import { pkg, publishedCart, SAMPLE } from './fixtures.mjs';

const run = promisify(execFile);

describe('cartridge packages', () => {
  let svc, dev, id;
  before(async () => {
    svc = await startService();
    dev = await device(svc.base);
    ({ id } = await dev.call('POST', '/v1/cartridges', { name: 'Checked' }));
  });
  after(() => svc.stop());

  const refused = [
    ['a "../" path', { ...SAMPLE, '../evil.html': 'x' }, /isn't a plain relative path/],
    ['a path that climbs out midway', { ...SAMPLE, 'a/../../evil.html': 'x' }, /plain relative path/],
    ['an absolute path', { ...SAMPLE, '/etc/passwd': 'x' }, /plain relative path/],
    ['a backslash path', { ...SAMPLE, 'a\\..\\b.html': 'x' }, /plain relative path/],
    ['a drive path', { ...SAMPLE, 'C:/x.html': 'x' }, /plain relative path/],
    ['no index.html', { 'main.html': 'x' }, /no index\.html/],
  ];
  for (const [name, files, message] of refused) {
    test(`a zip with ${name} is refused`, async () => {
      const r = await dev.send('POST', `/v1/cartridges/${id}/versions`, pkg(files));
      assert.equal(r.status, 400);
      assert.equal(r.data.error, 'bad_package');
      assert.match(r.data.message, message);
      assert.equal((await dev.call('GET', `/v1/cartridges/${id}/history`)).versions.length, 0);
    });
  }

  test('bytes that are not a zip, and a body over the limit, are refused', async () => {
    const r = await dev.send('POST', `/v1/cartridges/${id}/versions`, new TextEncoder().encode('not a zip at all, really'));
    assert.equal(r.status, 400);
    const huge = await dev.send('POST', `/v1/cartridges/${id}/versions`, new Uint8Array(11 * 1024 * 1024));
    assert.equal(huge.status, 413);
  });

  test('someone else cannot upload to my cartridge', async () => {
    const other = await device(svc.base);
    const r = await other.send('POST', `/v1/cartridges/${id}/versions`, pkg(SAMPLE));
    assert.equal(r.status, 404);
  });
});

describe('opening and serving cartridges', () => {
  let svc, dev, id;
  before(async () => {
    svc = await startService({ args: ['--file-url-ttl', '2s'] });
    dev = await device(svc.base);
    id = await publishedCart(dev);
  });
  after(() => svc.stop());

  test('the record lists version, size, icon and the time it leaves', async () => {
    const [c] = (await dev.call('GET', '/v1/cartridges')).cartridges;
    assert.equal(c.id, id);
    assert.match(c.id, /^c_[a-z0-9]+$/);
    assert.equal(c.version, 1);
    const size = Object.values(SAMPLE).reduce((n, t) => n + Buffer.byteLength(t), 0);
    assert.equal(c.size_bytes, size);
    assert.equal(c.icon_url, `/i/${id}/1/icon.svg`);
    const icon = await fetch(svc.base + c.icon_url);
    assert.equal(icon.headers.get('content-type'), 'image/svg+xml');
    const used = await dev.call('POST', `/v1/cartridges/${id}/used`);
    const months = (Date.parse(used.leaves_at) - Date.parse(used.last_used_at)) / 86400e3;
    assert.ok(months > 180 && months < 186, `about six months, got ${months} days`);
  });

  test('open gives a signed path whose relative links resolve, until it expires', async () => {
    const open = await dev.call('POST', `/v1/cartridges/${id}/open`);
    assert.match(open.path, /^\/f\/.+\/index\.html$/);
    const entry = await fetch(svc.base + open.path);
    assert.equal(entry.status, 200);
    assert.equal(entry.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.match(entry.headers.get('content-security-policy'), /sandbox allow-scripts/);
    assert.equal(await entry.text(), SAMPLE['index.html']);
    for (const [rel, want] of [['app.js', SAMPLE['app.js']], ['pages/more.html', SAMPLE['pages/more.html']]]) {
      const r = await fetch(new URL(rel, svc.base + open.path));
      assert.equal(await r.text(), want);
    }
    const up = await fetch(new URL('pages/../style.css', svc.base + open.path));
    assert.equal(await up.text(), SAMPLE['style.css']);
    // A changed signature, or a path with the right signature for another cartridge, fails.
    const parts = open.path.split('/');
    const forged = [...parts];
    forged[5] = forged[5].replace(/^./, (c) => (c === 'A' ? 'B' : 'A'));
    assert.equal((await fetch(svc.base + forged.join('/'))).status, 403);
    const version = [...parts];
    version[3] = '2';
    assert.equal((await fetch(svc.base + version.join('/'))).status, 403);
    // After the address's lifetime (2 s here) it no longer works.
    await new Promise((r) => setTimeout(r, 3100));
    assert.equal((await fetch(svc.base + open.path)).status, 403);
  });

  test('a copy is the taker\'s own, and marks where it came from', async () => {
    const friend = await device(svc.base);
    assert.equal((await friend.call('GET', `/v1/cartridges/${id}/meta`)).name, 'Sample');
    const copy = await friend.call('POST', `/v1/cartridges/${id}/copy`);
    assert.notEqual(copy.id, id);
    assert.equal(copy.copied_from, id);
    assert.equal(copy.version, 1);
    // The friend can't open the original, only the copy; deleting the original keeps the copy.
    assert.equal((await friend.send('POST', `/v1/cartridges/${id}/open`)).status, 404);
    const other = await publishedCart(dev, 'Other');
    const copy2 = await friend.call('POST', `/v1/cartridges/${other}/copy`);
    await dev.call('DELETE', `/v1/cartridges/${other}`);
    assert.ok(!(await dev.call('GET', '/v1/cartridges')).cartridges.some((c) => c.id === other));
    const open = await friend.call('POST', `/v1/cartridges/${copy2.id}/open`);
    assert.equal((await fetch(svc.base + open.path)).status, 200);
  });

  test('a takedown by the operator reaches the cartridge and its copies', async () => {
    const target = await publishedCart(dev, 'Bad');
    const friend = await device(svc.base);
    const copy = await friend.call('POST', `/v1/cartridges/${target}/copy`);
    const open = await dev.call('POST', `/v1/cartridges/${target}/open`);
    await run(SERVICE_BIN, ['takedown', target, '--reason', 'It asked for passwords.', '--data', svc.dataDir, ...svc.dbArgs]);
    const mine = (await dev.call('GET', '/v1/cartridges')).cartridges.find((c) => c.id === target);
    assert.equal(mine.takedown_reason, 'It asked for passwords.');
    assert.ok(Date.parse(mine.taken_down_at) > 0);
    for (const [who, cid] of [[dev, target], [friend, copy.id]]) {
      const r = await who.send('POST', `/v1/cartridges/${cid}/open`);
      assert.equal(r.status, 410);
      assert.equal(r.data.error, 'taken_down');
    }
    assert.equal((await fetch(svc.base + open.path)).status, 404);
    assert.equal((await fetch(`${svc.base}/s/${target}`)).status, 410);
    assert.equal((await friend.send('POST', `/v1/cartridges/${target}/copy`)).status, 410);
  });
});

describe('pages and the update feed', () => {
  let svc, dev, id, updates;
  before(async () => {
    updates = await mkdtemp(join(tmpdir(), 'qv-updates-'));
    const doc = (version, platforms) => JSON.stringify({ version, notes: `v${version}`, pub_date: '2025-01-01T00:00:00Z', platforms });
    const entry = { url: 'https://example.invalid/q', signature: 'sig' };
    await writeFile(join(updates, 'a.json'), doc('0.1.1', { 'linux-x86_64': entry }));
    await writeFile(join(updates, 'b.json'), doc('0.2.0', { 'linux-x86_64-deb': entry, 'windows-x86_64': entry }));
    await writeFile(join(updates, 'c.json'), doc('0.3.0-beta', { 'darwin-aarch64': entry }));
    await writeFile(join(updates, 'broken.json'), '{not json');
    svc = await startService({ args: ['--updates', updates, '--contact', 'ops@example.invalid'] });
    dev = await device(svc.base);
    id = await publishedCart(dev, 'Share <me>');
  });
  after(async () => {
    await svc.stop();
    await rm(updates, { recursive: true, force: true });
  });

  test('the update feed answers the newest document that applies, or 204', async () => {
    const get = (p) => fetch(`${svc.base}/updates/${p}`);
    const cases = [
      ['linux/x86_64/0.1.0', 200, '0.2.0'],
      ['windows/x86_64/0.1.0', 200, '0.2.0'],
      ['linux/x86_64/0.2.0', 204],
      ['linux/aarch64/0.1.0', 204],
      ['darwin/aarch64/0.2.9', 200, '0.3.0-beta'],
      ['darwin/aarch64/0.3.0', 204],
    ];
    for (const [path, status, version] of cases) {
      const r = await get(path);
      assert.equal(r.status, status, path);
      if (version) assert.equal((await r.json()).version, version, path);
    }
    assert.equal((await get('linux/x86_64/latest')).status, 400);
  });

  test('the share page escapes the name and offers the app link, or the invite', async () => {
    const page = await (await fetch(`${svc.base}/s/${id}`)).text();
    assert.ok(page.includes('Share &lt;me&gt;'));
    assert.ok(!page.includes('Share <me>'));
    assert.ok(page.includes(`quorvane://add/${id}`));
    assert.ok(page.includes(`/d/${id}`), 'embeds the demo');
    const invite = await (await fetch(`${svc.base}/s/${id}?join=K7MD-Q2XP`)).text();
    assert.ok(invite.includes('quorvane://join/K7MD-Q2XP'));
    assert.ok(invite.includes('K7MD-Q2XP'));
    const demo = await fetch(`${svc.base}/d/${id}`);
    assert.equal(await demo.text(), SAMPLE['demo/index.html']);
    assert.equal((await fetch(`${svc.base}/s/c_nothere`)).status, 404);
  });

  test('the legal pages exist and say how to delete', async () => {
    for (const path of ['/privacy', '/terms', '/processors', '/dpa', '/imprint']) {
      const r = await fetch(svc.base + path);
      assert.equal(r.status, 200, path);
      assert.match(r.headers.get('content-type'), /text\/html/);
    }
    const privacy = await (await fetch(`${svc.base}/privacy`)).text();
    assert.match(privacy, /Delete everything/);
    assert.match(privacy, /183 days/);
    assert.match(privacy, /ops@example\.invalid/);
  });

  test('export holds everything about the person and delete removes it all', async () => {
    await dev.call('POST', '/v1/me', { display_name: 'Exporter' });
    await dev.call('POST', '/v1/store/builtin%3Anotes', { changes: [{ key: 'notes', value: ['a'] }] });
    const data = await dev.call('GET', '/v1/me/export');
    assert.equal(data.person.display_name, 'Exporter');
    assert.equal(data.cartridges[0].id, id);
    assert.ok(data.cartridges[0].versions[0].files.some((f) => f.path === 'index.html'));
    assert.deepEqual(data.store, [{ cart_key: 'builtin:notes', key: 'notes', value: ['a'], updated_at: data.store[0].updated_at }]);
    assert.equal((await dev.send('POST', '/v1/me/delete', { confirm: 'delete' })).status, 400);
    await dev.call('POST', '/v1/me/delete', { confirm: 'DELETE' });
    assert.equal((await dev.send('GET', '/v1/me')).status, 401);
    assert.equal((await fetch(`${svc.base}/s/${id}`)).status, 404);
  });
});
