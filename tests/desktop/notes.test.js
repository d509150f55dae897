// Notes in the real host when the webview's local storage is full.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { makeDevice, removeDevice, startHost } from './host.mjs';
import { waitFor } from './webdriver.mjs';

const NOTE = { id: 'a', text: 'Packing list\npassport', at: '2026-01-01T10:00:00.000Z' };

describe('Notes with a full local storage', () => {
  let device;
  let host;
  before(async () => {
    device = makeDevice();
    host = await startHost(device);
  });
  after(async () => {
    await host?.stop();
    removeDevice(device);
  });

  test('keeps the text on screen, says it could not save, and saves once there is room again', async () => {
    const s = host.session;
    await s.run(`localStorage.setItem('qv:welcomed', '1');
      localStorage.setItem('qv:api', 'http://127.0.0.1:9');
      localStorage.setItem('qv:store:builtin:notes:notes', arguments[0]);
      location.hash = '#/play/builtin/notes';`, [JSON.stringify([NOTE])]);
    await waitFor(() => s.run('return !!document.querySelector("#slot:not([hidden]) #frame iframe")'), { what: 'the Notes frame' });
    const frame = await s.find('#frame iframe');
    const inNotes = async (body, args = []) => {
      await s.switchToFrame(frame);
      try {
        return await s.run(body, args);
      } finally {
        await s.switchToFrame(null);
      }
    };
    await waitFor(() => inNotes('return document.getElementById("title").value === "Packing list"'), { what: 'the note' });

    // Fill the shell's storage to the last character it takes.
    const filled = await s.run(`let size = 1 << 20, total = 0;
      for (let i = 0; size >= 1; i++) {
        try { localStorage.setItem('filler' + i, 'x'.repeat(size)); total += size; } catch { size >>= 1; }
      }
      return total;`);
    assert.ok(filled > 1e6, `filled ${filled}`);

    const type = (text) => inNotes(`const body = document.getElementById('body');
      body.focus();
      body.value += arguments[0];
      body.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: arguments[0] }));`, [text]);
    const alertShown = () => inNotes(`const a = document.querySelector('[role="alert"]');
      return a && !a.hidden && a.getBoundingClientRect().height > 0 ? a.textContent.replace(/\\s+/g, ' ').trim() : '';`);
    const stored = () => s.run(`return JSON.parse(localStorage.getItem('qv:store:builtin:notes:notes'))[0].text`);

    await type(' and tickets');
    const said = await waitFor(alertShown, { what: 'the warning' });
    assert.match(said, /^Your notes could not be saved\. They stay here, and Notes tries again with your next change\./);
    assert.equal(await inNotes('return document.getElementById("body").value'), 'passport and tickets');
    assert.equal(await stored(), 'Packing list\npassport');

    await s.run(`for (const k of Object.keys(localStorage)) if (k.startsWith('filler')) localStorage.removeItem(k);`);
    await type('!');
    await waitFor(async () => (await alertShown()) === '', { what: 'the warning to go' });
    await waitFor(async () => (await stored()) === 'Packing list\npassport and tickets!', { what: 'the save' });
  });
});
