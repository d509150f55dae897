// The update sheet: a packaged copy's installer takes over, so it promises no restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { updateOffer } from '../../web/update.js';

test('a portable copy restarts after the update; a packaged one closes and promises no restart', () => {
  const update = { version: '0.2.0', body: 'Faster <sync>' };
  const portable = updateOffer(update, false);
  assert.match(portable.html, /^<h3>Quorvane 0\.2\.0 is ready<\/h3><p>Faster &lt;sync&gt;<\/p>/);
  assert.match(portable.html, /It takes a few seconds and Quorvane restarts\./);
  assert.deepEqual(portable.buttons.map((b) => [b.label, b.value]), [['Later', false], ['Update and restart', true]]);
  assert.equal(portable.relaunch, true);

  const packaged = updateOffer(update, true);
  const words = packaged.html + packaged.buttons.map((b) => b.label).join(' ');
  assert.doesNotMatch(words, /restart/i);
  assert.match(packaged.html, /software installer takes over/);
  assert.deepEqual(packaged.buttons.map((b) => [b.label, b.value]), [['Later', false], ['Update', true]]);
  assert.equal(packaged.relaunch, false);
  assert.match(updateOffer({ version: '0.2.0' }, true).html, /<p>Fixes and improvements\.<\/p>/);
});
