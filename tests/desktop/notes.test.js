// Notes in the real host: a full local storage, a person's keys and clicks, and two devices.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { makeDevice, removeDevice, startHost } from './host.mjs';
import { waitFor } from './webdriver.mjs';
import { xdo } from './x11.mjs';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService } from '../helpers/service.mjs';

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

describe('Notes under real input', () => {
  let device;
  let host;
  before(async () => {
    device = makeDevice({ QUORVANE_API: 'http://127.0.0.1:9' });
    host = await startHost(device);
  });
  after(async () => {
    await host?.stop();
    removeDevice(device);
  });

  test('keys typed just before a click on "New note" stay in the note they were typed in', async () => {
    const s = host.session;
    await s.run(`localStorage.setItem('qv:welcomed', '1');
      localStorage.setItem('qv:store:builtin:notes:notes', arguments[0]);
      window.__old = 1;
      location.hash = '#/play/builtin/notes';
      location.reload();`, [JSON.stringify([{ id: 'a', text: 'Old', at: '2026-01-01T10:00:00.000Z' }])]);
    await waitFor(() => s.run('return !window.__old && !!document.querySelector("#slot:not([hidden]) #frame iframe")'), { what: 'the Notes frame' });
    const frame = await s.find('#frame iframe');
    const inNotes = async (body, args = []) => {
      await s.switchToFrame(frame);
      try {
        return await s.run(body, args);
      } finally {
        await s.switchToFrame(null);
      }
    };
    await waitFor(() => inNotes('return document.getElementById("title").value === "Old"'), { what: 'the note' });

    // Screen places of the note's body and the "New note" button, through one real pointer move.
    await inNotes(`window.__moves = []; addEventListener('mousemove', (e) => __moves.push([e.clientX, e.clientY]));`);
    const win = xdo('search', '--sync', '--onlyvisible', '--name', '^Quorvane$').split('\n')[0];
    const geo = Object.fromEntries(xdo('getwindowgeometry', '--shell', win).split('\n').map((l) => l.split('=')));
    xdo('mousemove', '--sync', Number(geo.X) + 400, Number(geo.Y) + 400);
    await waitFor(() => inNotes('return __moves.length > 0'), { what: 'the pointer in Notes' });
    const [cx, cy] = await inNotes('return __moves[__moves.length - 1]');
    const dx = Number(geo.X) + 400 - cx;
    const dy = Number(geo.Y) + 400 - cy;
    const place = async (css) => {
      const [x, y] = await inNotes('const b = document.querySelector(arguments[0]).getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]', [css]);
      return [Math.round(x + dx), Math.round(y + dy)];
    };
    const body = await place('#body');
    const newNote = await place('#newTop');
    xdo('mousemove', '--sync', ...body);
    xdo('click', 1);
    await waitFor(() => inNotes('return document.activeElement.id === "body"'), { what: 'the cursor in the body' });

    // A page busy with the first key, as under load: the keys after it wait in the engine's
    // queue while the click, which has a queue of its own, goes ahead of them.
    await inNotes(`let slow = true;
      document.addEventListener('keydown', () => {
        if (!slow) return;
        slow = false;
        const end = performance.now() + 3000;
        while (performance.now() < end);
      });`);
    xdo('type', '--delay', '1', 'abcdefghij');
    xdo('mousemove', '--sync', ...newNote, 'click', '1');
    const notes = () => s.run(`return JSON.parse(localStorage.getItem('qv:store:builtin:notes:notes') || '[]')`);
    // Every key has landed somewhere once the ten letters are stored, in one note or across two.
    const letters = (list) => list.map((n) => n.text.replace(/^Old\n?/, '')).join('').length;
    await waitFor(async () => letters(await notes()) === 10 && (await notes()).length === 2, { what: 'every key saved' });
    const stored = await notes();
    assert.equal(stored.find((n) => n.id === 'a').text, 'Old\nabcdefghij');
    assert.equal(stored.find((n) => n.id !== 'a').text, '');
    assert.deepEqual(await inNotes('return [document.getElementById("title").value, document.getElementById("body").value]'), ['', '']);
  });
});

describe('Notes on two devices offline at once', () => {
  let dataDir;
  let service;
  let port;
  const devices = [];
  const hosts = [];
  before(async () => {
    dataDir = mkdtempSync(join(tmpdir(), 'qv-notes-two-'));
    service = await startService({ dataDir });
    port = service.port;
  });
  after(async () => {
    for (const h of hosts) await h.stop();
    for (const d of devices) removeDevice(d);
    await service?.stop();
    rmSync(dataDir, { recursive: true, force: true });
  });

  /** Runs a function body in the Notes frame of a host's slot. */
  const inNotes = async (s, body, args = []) => {
    const frame = await s.find('#frame iframe');
    await s.switchToFrame(frame);
    try {
      return await s.run(body, args);
    } finally {
      await s.switchToFrame(null);
    }
  };
  const api = (s, method, path, body) =>
    s.call(`const { api } = await import('/api.js'); return api(args[0], args[1], args[2] ?? undefined);`, [method, path, body ?? null]).then((r) => {
      if (!r.ok) throw new Error(`${method} ${path}: ${r.failure}`);
      return r.value;
    });

  /** A real click on an element of a host's Notes, its window brought to the top first. */
  async function clickIn(host, css) {
    // No window manager here: the window is raised and given the keyboard by hand.
    xdo('windowraise', host.win);
    xdo('windowfocus', '--sync', host.win);
    const s = host.session;
    await inNotes(s, `window.__moves = []; addEventListener('mousemove', (e) => __moves.push([e.clientX, e.clientY]));`);
    const geo = Object.fromEntries(xdo('getwindowgeometry', '--shell', host.win).split('\n').map((l) => l.split('=')));
    const [x0, y0] = [Number(geo.X) + 400, Number(geo.Y) + 400];
    xdo('mousemove', '--sync', x0 + 1, y0 + 1);
    xdo('mousemove', '--sync', x0, y0);
    await waitFor(() => inNotes(s, 'return __moves.length > 0'), { what: 'the pointer in Notes' });
    const [cx, cy] = await inNotes(s, 'return __moves[__moves.length - 1]');
    const [x, y] = await inNotes(s, 'const b = document.querySelector(arguments[0]).getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]', [css]);
    xdo('mousemove', '--sync', Math.round(x0 - cx + x), Math.round(y0 - cy + y));
    xdo('click', 1);
  }

  const windows = () => {
    try {
      return xdo('search', '--onlyvisible', '--name', '^Quorvane$').split('\n').filter(Boolean);
    } catch {
      return []; // xdotool exits 1 when nothing matches
    }
  };
  const stored = (s) => s.run(`return [JSON.parse(localStorage.getItem('qv:store:builtin:notes:notes') || '[]').map((n) => n.text).sort(), localStorage.getItem('qv:dirty:builtin:notes')]`);

  test('"Alpha offline" and "Bravo offline" both reach both devices once the service is back', async () => {
    for (let i = 0; i < 2; i++) {
      const d = makeDevice({ QUORVANE_API: service.base });
      devices.push(d);
      const before = new Set(windows());
      const h = await startHost(d);
      hosts.push(h);
      await h.session.run(`localStorage.setItem('qv:welcomed', '1')`);
      h.win = await waitFor(() => windows().find((w) => !before.has(w)), { what: 'its window' });
    }
    const [a, b] = hosts;
    // Linked: a code on one, claimed on the other, approved on the first.
    const link = await api(a.session, 'POST', '/v1/links');
    const claim = await api(b.session, 'POST', '/v1/links/claim', { code: link.code, device_name: 'Second' });
    await api(a.session, 'POST', `/v1/links/${claim.id}/approve`);
    for (const h of hosts) {
      await h.session.run(`window.__old = 1; location.hash = '#/play/builtin/notes'; location.reload();`);
      await waitFor(() => h.session.run('return !window.__old && !!document.querySelector("#slot:not([hidden]) #frame iframe")'), { what: 'Notes' });
      await waitFor(() => inNotes(h.session, 'return !document.body.classList.contains("loading")'), { what: 'Notes drawn' });
    }

    await service.stop();
    for (const [h, text] of [[a, 'Alpha offline'], [b, 'Bravo offline']]) {
      await clickIn(h, '#write');
      await waitFor(() => inNotes(h.session, 'return document.activeElement.id === "title"'), { what: 'the cursor in a new note' });
      xdo('type', '--delay', '20', text);
      // Done with it: the cursor leaves the note, which is saved at once.
      xdo('key', 'Escape');
      await waitFor(() => inNotes(h.session, 'return document.activeElement.classList.contains("row")'), { what: 'the cursor out of the note' });
      await waitFor(async () => (await stored(h.session))[1] === '["notes"]' && (await stored(h.session))[0].includes(text), { what: `${text} saved, unsent` });
    }
    // Past the time in which a note still counts as being typed.
    await new Promise((r) => setTimeout(r, 2500));

    service = await startService({ dataDir, args: ['--listen', `127.0.0.1:${port}`] });
    const both = ['Alpha offline', 'Bravo offline'];
    for (const h of hosts) {
      await waitFor(async () => {
        const [texts, dirty] = await stored(h.session);
        return JSON.stringify(texts) === JSON.stringify(both) && dirty === null;
      }, { what: 'both notes on this device', timeoutMs: 40000 });
      const rows = await inNotes(h.session, 'return [...document.querySelectorAll("#list .row .t")].map((t) => t.textContent.trim()).sort()');
      assert.deepEqual(rows, both);
    }
  });
});
