// Room notices as the shell shows them: marked with when they were due or sent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { whenText, noticeText } from '../../web/notices.js';

// Local times, so the table holds in any time zone. 14 Dec 2026 is a Monday.
const now = new Date(2026, 11, 14, 19, 30);
const at = (...parts) => new Date(...parts).toISOString();

test('a notice says when it was due or sent: the time today, the weekday this week, the date before', () => {
  const cases = [
    [{ kind: 'reminder', at: at(2026, 11, 14, 18, 0) }, 'due 18:00'],
    [{ kind: 'notify', at: at(2026, 11, 14, 7, 5) }, 'sent 7:05'],
    [{ kind: 'reminder', at: at(2026, 11, 13, 18, 0) }, 'due Sun 18:00'],
    [{ kind: 'notify', at: at(2026, 11, 4, 18, 0) }, 'sent 4 Dec 18:00'],
    [{ kind: 'reminder', at: at(2025, 11, 30, 9, 0) }, 'due 30 Dec 2025 9:00'],
    [{ kind: 'reminder', at: 'soon' }, ''],
    [{ kind: 'reminder' }, ''],
  ];
  for (const [n, want] of cases) assert.equal(whenText(n, now, 'en-GB'), want, JSON.stringify(n));
});

test('the mark follows the body, or is the body; the title falls back to the room', () => {
  const due = at(2026, 11, 14, 18, 0);
  const cases = [
    [{ kind: 'reminder', title: 'Groceries', body: 'Anything to add?', at: due }, { title: 'Groceries', body: 'Anything to add? (due 18:00)' }],
    [{ kind: 'notify', title: 'Ben is here', body: '', at: due }, { title: 'Ben is here', body: 'Sent 18:00' }],
    [{ kind: 'notify', title: '', body: 'x', room_name: 'Kitchen', at: due }, { title: 'Kitchen', body: 'x (sent 18:00)' }],
    [{ kind: 'notify', title: 7, body: null, at: 'later' }, { title: 'Quorvane', body: '' }],
  ];
  for (const [n, want] of cases) assert.deepEqual(noticeText(n, now, 'en-GB'), want, JSON.stringify(n));
});
