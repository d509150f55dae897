// Pure parts of the shell: escaping, formatting, routes, the shelf, the API base.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { esc, fmtBytes, fmtDate, glyph, initial } from '../../web/util.js';
import { parseRoute, tabOf, linkToFragment, isFlowFragment } from '../../web/routes.js';
import { shelfItems, viewShelf, linkNudge, leavingSoon } from '../../web/shelf.js';
import { chooseApiBase, platformOf } from '../../web/config.js';
import { MemStorage } from '../helpers/memstorage.mjs';

test('esc escapes the five characters and blanks null', () => {
  assert.equal(esc(`<a href="x" title='y'>&</a>`), '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;');
  assert.equal(esc(null), '');
  assert.equal(esc(undefined), '');
  assert.equal(esc(0), '0');
});

test('fmtBytes: kB with a 0.1 floor, MB from a million', () => {
  for (const [n, want] of [
    [50, '0.1 kB'],
    [0, '0.1 kB'],
    [2500, '2.5 kB'],
    [999_999, '1,000 kB'],
    [1_500_000, '1.5 MB'],
    [12_345_678, '12.3 MB'],
  ]) {
    assert.equal(fmtBytes(n, 'en-GB'), want, `fmtBytes(${n})`);
  }
});

test('fmtDate shows the year only outside the current one', () => {
  const now = new Date('2026-06-01T12:00:00');
  assert.equal(fmtDate('2026-12-04T10:00:00', now, 'en-GB'), '4 Dec');
  assert.equal(fmtDate('2025-12-04T10:00:00', now, 'en-GB'), '4 Dec 2025');
  assert.equal(fmtDate('', now, 'en-GB'), '');
});

test('glyph escapes its letter; initial takes the first character', () => {
  assert.match(glyph('<'), /&lt;<\/text>/);
  assert.equal(initial('notes'), 'N');
  assert.equal(initial(''), '?');
  assert.equal(initial('😀x'), '😀');
});

test('routes match their patterns, first match wins', () => {
  const cases = [
    ['#/link/abcdefghijklmnop', { type: 'link', secret: 'abcdefghijklmnop' }],
    ['#/link/short', { type: 'tab', tab: 'link' }],
    ['#/add/c_abc123', { type: 'add', id: 'c_abc123' }],
    ['#/add/C_ABC', { type: 'tab', tab: 'add' }],
    ['#/join/K7MD-Q2XP', { type: 'join', code: 'K7MD-Q2XP' }],
    ['#/play/builtin/notes', { type: 'play', kind: 'builtin', id: 'notes' }],
    ['#/play/cloud/a%2Fb', { type: 'play', kind: 'cloud', id: 'a/b' }],
    ['#/play/cloud/%E0%A4%A', { type: 'tab', tab: 'play' }],
    ['#/me', { type: 'tab', tab: 'me' }],
    ['', { type: 'tab', tab: 'shelf' }],
    ['#/nowhere', { type: 'tab', tab: 'nowhere' }],
  ];
  for (const [hash, want] of cases) assert.deepEqual(parseRoute(hash), want, hash);
  assert.equal(tabOf('#/make?x'), 'make');
  assert.equal(tabOf('#garbage'), 'shelf');
});

test('deep links become fragments; other verbs are ignored', () => {
  assert.equal(linkToFragment('quorvane://add/c_abc?x=1'), '#/add/c_abc');
  assert.equal(linkToFragment('quorvane://join/ABCD'), '#/join/ABCD');
  assert.equal(linkToFragment('quorvane://open/c_abc'), null);
  assert.equal(linkToFragment('https://add/c_abc'), null);
  assert.ok(isFlowFragment('#/join/x'));
  assert.ok(!isFlowFragment('#/shelf'));
});

const builtins = [
  { slug: 'notes', name: 'Notes', about: 'quick notes', icon: 'icon.svg' },
  { slug: 'dice', name: 'Dice', about: 'roll dice' },
];
const NOW = Date.parse('2026-06-01T00:00:00Z');
const DAY = 86_400_000;

test('shelf: rooms, then published cartridges, then built-ins that do not step aside', () => {
  const me = { person: { id: 'p1' } };
  const state = {
    me,
    builtins,
    rooms: [
      { id: 'r1', name: 'Mine', state: 'live', members: 1, pending: 2, owner: 'p1' },
      { id: 'r2', name: 'Theirs', state: 'live', members: 3, pending: 2, owner: 'p2' },
      { id: 'r3', name: 'Frozen', state: 'frozen', members: 2 },
      { id: 'r4', name: 'Asked', state: 'live', my_status: 'pending', members: 2 },
    ],
    carts: [
      { id: 'c1', name: 'Notes', version: 2, size_bytes: 2500, last_used_at: '', icon_url: '/i/c1.svg' },
      { id: 'c2', name: 'Draft', version: 0 },
      { id: 'c3', name: 'Copy', version: 1, copied_from: 'cx', size_bytes: 50 },
      { id: 'c4', name: 'Gone', version: 1, taken_down_at: '2026-05-01T00:00:00Z' },
      { id: 'c5', name: 'Old', version: 1, leaves_at: new Date(NOW + 10 * DAY).toISOString() },
    ],
  };
  const items = shelfItems(state, { storage: new MemStorage(), apiBase: 'http://s', now: NOW });
  assert.deepEqual(
    items.map((i) => `${i.kind}:${i.id}`),
    ['room:r1', 'room:r2', 'cloud:c1', 'cloud:c3', 'cloud:c4', 'cloud:c5', 'builtin:dice'],
  );
  assert.equal(items[0].meta, 'Live room · 1 person · 2 waiting');
  assert.equal(items[1].meta, 'Live room · 3 people');
  assert.equal(items[2].icon, 'http://s/i/c1.svg');
  assert.equal(items[2].meta, 'v2 · 2.5 kB · used ');
  assert.match(items[3].meta, /^Copy · v1 · 0\.1 kB · used $/);
  assert.equal(items[4].meta, 'Removed after a report · tap to see why');
  assert.match(items[5].meta, /^Leaves the cloud on .+ · open it to keep it$/);
  assert.equal(items[6].meta, 'Built in · roll dice');
  assert.equal(items[6].icon, undefined);
});

test('step-aside: a stored copy id, or the name rule for an own published copy', () => {
  const storage = new MemStorage();
  const names = (carts) =>
    shelfItems({ builtins, carts, rooms: [] }, { storage, now: NOW })
      .filter((i) => i.kind === 'builtin')
      .map((i) => i.id);
  assert.deepEqual(names([{ id: 'c9', name: 'Notes', version: 1, copied_from: 'other' }]), ['notes', 'dice']);
  assert.deepEqual(names([{ id: 'c9', name: 'Notes', version: 0 }]), ['notes', 'dice']);
  assert.deepEqual(names([{ id: 'c9', name: 'Notes', version: 1 }]), ['dice']);
  storage.setItem('qv:builtin-cloud:notes', 'c7');
  assert.deepEqual(names([{ id: 'c7', name: 'My notes', version: 0 }]), ['dice']);
});

test('offline, a kept cartridge draws its kept icon and the lede says cartridges still work', () => {
  const carts = [
    { id: 'c_kept', name: 'Kept', version: 2, icon_url: '/i/c_kept/2/icon.svg' },
    { id: 'c_gone', name: 'Not kept', version: 1, icon_url: '/i/c_gone/1/icon.svg' },
  ];
  const kept = new Map([['c_kept', { id: 'c_kept', version: 2, url: 'cart://s/c_kept/2/index.html', icon_url: 'cart://s/c_kept/2/icon.svg' }]]);
  const base = 'http://svc.test';
  const offline = shelfItems({ online: false, builtins: [], carts, rooms: [] }, { apiBase: base, kept });
  assert.deepEqual(offline.map((i) => i.icon), ['cart://s/c_kept/2/icon.svg', `${base}/i/c_gone/1/icon.svg`]);
  const online = shelfItems({ online: true, builtins: [], carts, rooms: [] }, { apiBase: base, kept });
  assert.equal(online[0].icon, `${base}/i/c_kept/2/icon.svg`);
  assert.match(viewShelf({ online: false, builtins: [], carts, rooms: [] }, { kept }), /Offline: your cartridges still work\./);
  assert.match(viewShelf({ online: false, builtins: [], carts, rooms: [] }, { kept: new Map() }), /Offline: built-in cartridges still work\./);
  assert.match(viewShelf({ online: true, builtins: [], carts, rooms: [] }, { kept }), /Slot in a cartridge\./);
});

test('leaving soon is under 30 days away', () => {
  assert.ok(leavingSoon({ leaves_at: new Date(NOW + 29 * DAY).toISOString() }, NOW));
  assert.ok(!leavingSoon({ leaves_at: new Date(NOW + 31 * DAY).toISOString() }, NOW));
  assert.ok(!leavingSoon({}, NOW));
});

test('shelf view: key hints on the first nine rows, offline lede, being made, notices', () => {
  const many = Array.from({ length: 10 }, (_, i) => ({ slug: `s${i}`, name: `N${i}`, about: 'x' }));
  const html = viewShelf({ online: false, builtins: many, carts: [], rooms: [] }, { platform: 'linux', now: NOW });
  assert.match(html, /Offline: built-in cartridges still work\./);
  assert.equal((html.match(/class="hint"/g) || []).length, 9);
  assert.match(html, /Ctrl\+9/);
  assert.doesNotMatch(html, /Ctrl\+10/);
  const mac = viewShelf({ online: true, builtins: many.slice(0, 1), carts: [], rooms: [] }, { platform: 'macos' });
  assert.match(mac, /⌘1/);

  const carts = [
    { id: 'a', name: '<b>x</b>', version: 0 },
    { id: 'b', name: 'B', version: 1, leaves_at: new Date(NOW + DAY).toISOString() },
    { id: 'c', name: 'C', version: 1, leaves_at: new Date(NOW + 2 * DAY).toISOString() },
  ];
  const v = viewShelf({ online: true, builtins: [], carts, rooms: [] }, { now: NOW });
  assert.match(v, /<h2>Being made<\/h2>/);
  assert.match(v, /&lt;b&gt;x&lt;\/b&gt;/);
  assert.match(v, /<b>2 cartridges leave the cloud soon<\/b>/);
  const one = viewShelf({ online: true, builtins: [], carts: carts.slice(0, 2), rooms: [] }, { now: NOW });
  assert.match(one, /<b>A cartridge leaves the cloud soon<\/b>/);
});

test('link nudge: one non-agent device and not hidden', () => {
  const storage = new MemStorage();
  const me = (roles) => ({ devices: roles.map((role) => ({ role })) });
  assert.equal(linkNudge(null, storage), '');
  assert.match(linkNudge(me(['device', 'agent']), storage), /Use Quorvane on another phone or computer too\?/);
  assert.equal(linkNudge(me(['device', 'device']), storage), '');
  storage.setItem('qv:nudge-link-off', '1');
  assert.equal(linkNudge(me(['device']), storage), '');
});

test('API base: build default, loopback service, remembered override', () => {
  const loc = (href) => new URL(href);
  assert.equal(chooseApiBase(loc('host://localhost/index.html'), new MemStorage()), 'http://localhost:8790');
  assert.equal(chooseApiBase(loc('http://127.0.0.1:5000/'), new MemStorage()), 'http://localhost:8790');
  const s = new MemStorage();
  assert.equal(chooseApiBase(loc('http://localhost:5000/?api=http://x:1/p/'), s), 'http://x:1/p');
  assert.equal(chooseApiBase(loc('http://localhost:5000/'), s), 'http://x:1/p');
  const broken = { getItem() { throw new Error('no'); }, setItem() { throw new Error('no'); } };
  assert.equal(chooseApiBase(loc('http://localhost:5000/?api=http://y'), broken), 'http://localhost:8790');
});

test('platform from the user agent', () => {
  const cases = [
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)', 0, 'ios'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 5, 'ios'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 0, 'macos'],
    ['Mozilla/5.0 (Linux; Android 14)', 0, 'android'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64)', 0, 'windows'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 0, 'linux'],
    ['curl/8', 0, 'web'],
  ];
  for (const [ua, tp, want] of cases) assert.equal(platformOf(ua, tp), want, ua);
});
