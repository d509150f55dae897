// Pure parts of the Make, Shared and Me views and of linking.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { agentCommand, makeHtml, sharedHtml, sortRooms, meHtml, deviceLabel } from '../../web/views.js';
import { deviceName, secretFromScan, qrSvg, exportFileName, wordsHtml } from '../../web/link.js';

const qrcode = createRequire(import.meta.url)('qrcode-generator');

test('deviceName by platform, with " (web)" outside the host', () => {
  for (const [platform, name] of [
    ['ios', 'iPhone'],
    ['android', 'Android'],
    ['macos', 'Mac'],
    ['windows', 'Windows PC'],
    ['linux', 'Linux PC'],
    ['web', 'Browser'],
    ['beos', 'Browser'],
  ]) {
    assert.equal(deviceName(platform, true), name);
    assert.equal(deviceName(platform, false), `${name} (web)`);
  }
});

test('a scanned code must be exactly a quorvane link with a secret of 16 or more', () => {
  for (const [text, want] of [
    ['quorvane://link/abcdefghij_-KLMN0', 'abcdefghij_-KLMN0'],
    ['quorvane://link/abcdefghijklmnop', 'abcdefghijklmnop'],
    ['quorvane://link/abcdefghijklmno', null], // 15
    ['quorvane://link/abcdefghijklmnop?x=1', null],
    ['quorvane://link/abcdefghijklmnop ', null],
    ['https://quorvane.app/link/abcdefghijklmnop', null],
    ['quorvane://join/abcdefghijklmnop', null],
    ['', null],
    [null, null],
  ]) {
    assert.equal(secretFromScan(text), want, String(text));
  }
});

test('the QR code: level M, 4-unit cells, a 2-cell margin, scalable', () => {
  // 32 bytes fit version 2 at level L but need version 3 (29 modules) at M.
  const svg = qrSvg('abcdefghijklmnop', qrcode);
  const size = 29 * 4 + 2 * 2 * 4;
  assert.equal(/^<svg[^>]*viewBox="([^"]*)"/.exec(svg)?.[1], `0 0 ${size} ${size}`);
  assert.ok(!/^<svg[^>]*\swidth="/.test(svg), 'scalable: the svg has no fixed width');
  // A generator that throws (text too long, library missing) leaves the sheet without a code.
  assert.equal(qrSvg('x', () => { throw new Error('no'); }), '');
  assert.equal(qrSvg('x', undefined), '');
});

test('the export file is named by the UTC date', () => {
  assert.equal(exportFileName(new Date('2026-03-01T23:30:00-05:00')), 'quorvane-data-2026-03-02.json');
  assert.equal(exportFileName(new Date('2026-12-31T00:00:00Z')), 'quorvane-data-2026-12-31.json');
});

test('words are shown one by one and escaped', () => {
  assert.equal(wordsHtml('amber <b> cello dune'), '<p class="words"><span>amber</span><span>&lt;b&gt;</span><span>cello</span><span>dune</span></p>');
});

test('the agent command: the local agent with --api on localhost, the published package elsewhere', () => {
  assert.equal(
    agentCommand('http://localhost:8790'),
    'claude mcp add quorvane -- node agent/server.js --api http://localhost:8790',
  );
  assert.equal(agentCommand('https://api.quorvane.app'), 'claude mcp add quorvane -- npx -y quorvane-mcp');
  const html = makeHtml('http://localhost:8790/x?a="b"');
  assert.match(html, /data-act="copy" data-arg="claude mcp add quorvane -- node agent\/server\.js --api http:\/\/localhost:8790\/x\?a=&quot;b&quot;"/);
  assert.match(html, /<code>codex mcp add<\/code>/);
  assert.match(html, /data-act="link-show">get a link code</);
});

const me = { person: { id: 'p_me', display_name: 'Ann' }, device: 'ed25519:AAA', devices: [] };

test('rooms split into live, waiting and paused; other states show nowhere', () => {
  const rooms = [
    { id: 'r1', state: 'live' },
    { id: 'r2', state: 'live', my_status: 'pending' },
    { id: 'r3', state: 'frozen' },
    { id: 'r4', state: 'closing' },
    { id: 'r5', state: 'live', my_status: 'member' },
  ];
  const { live, waiting, paused } = sortRooms(rooms);
  assert.deepEqual([live, waiting, paused].map((l) => l.map((r) => r.id)), [['r1', 'r5'], ['r2'], ['r3']]);
});

test('Shared: owner rows say yours and, in bold, who waits; others never show a count', () => {
  const html = sharedHtml(
    [
      { id: 'r_a:1', name: 'Kitchen <3', state: 'live', members: 1, owner: 'p_me', pending: 2 },
      { id: 'r_b', name: 'Dice night', state: 'live', members: 3, owner: 'p_other', pending: 4 },
      { id: 'r_c', name: 'Quiet', state: 'live', members: 2, owner: 'p_me', pending: 0 },
    ],
    me,
  );
  assert.match(html, /data-act="open" data-arg="room:r_a:1"/);
  assert.match(html, /Kitchen &lt;3<\/span><span class="meta">1 person · yours <b>· 2 waiting<\/b><\/span>/);
  assert.match(html, /Dice night<\/span><span class="meta">3 people<\/span>/);
  assert.match(html, /Quiet<\/span><span class="meta">2 people · yours<\/span>/);
  assert.equal((html.match(/dot live/g) || []).length, 3);
  assert.doesNotMatch(html, /Waiting to be let in|Paused|No live rooms yet/);
});

test('Shared: the empty line, waiting rows and paused rows with their copy button', () => {
  const html = sharedHtml(
    [
      { id: 'r_w', name: 'Their room', state: 'live', my_status: 'pending', members: 5 },
      { id: 'r_p', name: 'Old', state: 'frozen', delete_after: '2020-01-04T10:00:00Z', members: 2 },
    ],
    null,
  );
  assert.match(html, /<li class="empty">No live rooms yet\. Open a cartridge and choose ⋯ → Make a live room\.<\/li>/);
  assert.match(html, /<h2>Waiting to be let in<\/h2>.*dot warn.*Their room.*The owner hasn't let you in yet\./s);
  assert.match(html, /<h2>Paused<\/h2>.*Old<\/span><span class="meta">Read-only until [^<]*2020\.<\/span>/s);
  assert.match(html, /data-act="snapshot" data-arg="r_p">Take a copy</);
  assert.match(html, /placeholder="Invite code, like K7MD-Q2XP"[^>]*autocomplete="off"[^>]*value=""/);
  assert.match(sharedHtml([], null, 'K7MD-"Q'), /name="invite"[^>]*value="K7MD-&quot;Q"/);
  assert.match(html, /data-act="join">Join</);
});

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
