// The Shared view: rooms sorted and drawn.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedHtml, sortRooms } from '../../web/shared.js';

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
