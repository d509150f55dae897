// The Me view and the name of the data export.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { meHtml, deviceLabel, exportFileName } from '../../web/me.js';

const me = { person: { id: 'p_me', display_name: 'Ann' }, device: 'ed25519:AAA', devices: [] };

const base = {
  me: null,
  online: true,
  blocks: [],
  fp: 'ABCD-1234',
  perm: 'default',
  isHost: false,
  platform: 'linux',
  apiBase: 'http://127.0.0.1:9',
};

test('Me offline with no profile: not connected, no blocked section, offline server', () => {
  const html = meHtml({ ...base, online: false });
  assert.match(html, /<li class="empty">Not connected\.<\/li>/);
  assert.doesNotMatch(html, /<h2>Blocked/);
  assert.match(html, /http:\/\/127\.0\.0\.1:9 · offline</);
  assert.match(html, /<dt>Runs as<\/dt><dd>Web · linux<\/dd>/);
  assert.match(html, /<dd class="mono">ABCD-1234<\/dd>/);
  assert.match(html, /value=""/);
});

test('Me: this device has no Remove; other devices carry their key and name', () => {
  const profile = {
    ...me,
    person: { id: 'p_me', display_name: 'Ann "A" <x>' },
    devices: [
      { key: 'ed25519:AAA', name: 'Linux PC (web)', role: 'full', last_seen_at: '' },
      { key: 'ed25519:B+/=', name: '', role: 'agent', last_seen_at: '' },
      { key: 'p256:CCC', name: '', role: 'full', last_seen_at: '' },
    ],
  };
  const html = meHtml({ ...base, me: profile, isHost: true });
  assert.match(html, /Linux PC \(web\) · this one<\/span><span class="meta">Full access · last seen <\/span><\/span><\/div>/);
  assert.match(html, /AI agent<\/span><span class="meta">AI agent · cartridges only · last seen <\/span><\/span><button[^>]*data-act="remove" data-arg="ed25519:B\+\/=" data-name=""/);
  assert.match(html, />Device<\/span>.*data-arg="p256:CCC"/s);
  assert.equal((html.match(/data-act="remove"/g) || []).length, 2);
  assert.match(html, /maxlength="40"[^>]*data-saved="Ann &quot;A&quot; &lt;x&gt;" value="Ann &quot;A&quot; &lt;x&gt;"/);
  // Unsaved typing is drawn in place of the profile's name, which stays the saved one.
  assert.match(meHtml({ ...base, me: profile, name: '' }), /data-saved="Ann &quot;A&quot; &lt;x&gt;" value=""/);
  assert.match(html, /<dd>App · linux<\/dd>/);
  assert.match(html, / · connected</);
  assert.equal(deviceLabel({ name: 'Mac' }), 'Mac');
});

test('Me: notification states, the blocked list and the five About pages', () => {
  for (const [perm, want] of [
    ['granted', /<dd>On · <button[^>]*data-act="test-notify">Test</],
    ['denied', /<dd>Blocked in system settings · <button[^>]*data-act="test-notify">Test</],
    ['default', /<dd><button[^>]*data-act="perm">Turn on<\/button> · <button[^>]*data-act="test-notify">Test</],
    ['unsupported', /data-act="perm">Turn on</],
  ]) {
    assert.match(meHtml({ ...base, perm }), want, perm);
  }
  const html = meHtml({
    ...base,
    blocks: [
      { person_id: 'p_1', display_name: '' },
      { person_id: 'p_"2', display_name: '<Bo>' },
    ],
  });
  assert.match(html, /<h2>Blocked<\/h2>.*>Someone<.*data-act="unblock" data-arg="p_1".*&lt;Bo&gt;.*data-arg="p_&quot;2"/s);
  const about = [...html.matchAll(/data-act="ext" data-arg="([^"]+)">([^<]+)</g)].map((m) => [m[2], m[1]]);
  assert.deepEqual(about, [
    ['Privacy', '/privacy'],
    ['Terms', '/terms'],
    ['Processors', '/processors'],
    ['For businesses (DPA)', '/dpa'],
    ['Company', '/imprint'],
  ]);
  assert.match(html, /data-act="export">Download my data<\/button> · <button[^>]*data-act="erase">Delete everything</);
});
test('the export file is named by the UTC date', () => {
  assert.equal(exportFileName(new Date('2026-03-01T23:30:00-05:00')), 'quorvane-data-2026-03-02.json');
  assert.equal(exportFileName(new Date('2026-12-31T00:00:00Z')), 'quorvane-data-2026-12-31.json');
});

test('Me names where the data is stored only as the service says it', () => {
  const line = (me) => /stored by Quorvane[^.]*\./.exec(meHtml({ ...base, me }))?.[0];
  assert.equal(line(null), 'stored by Quorvane.');
  assert.equal(line({ ...me, devices: [] }), 'stored by Quorvane.');
  assert.equal(line({ ...me, devices: [], stored_by: 'Hetzner <FSN1>' }), 'stored by Quorvane (on Hetzner &lt;FSN1&gt;).');
});
