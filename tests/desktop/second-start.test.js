// A "quorvane:" link opened while Quorvane runs, on the same data folder: the hosts run as a
// person runs them (no automation, so their storage is written to disk), driven by real input,
// closed by their windows' close requests, and checked after a fresh start.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { HOST_BIN, ROOT, makeDevice, removeDevice } from './host.mjs';
import { privateNetwork } from './private-net.mjs';
import { waitFor } from './webdriver.mjs';
import { closeWindow, colourAt, screenshot, windowsOf, xdo } from './x11.mjs';
import { startService } from '../helpers/service.mjs';
import { device as signedDevice } from '../helpers/signer.mjs';

const NOTES = 'builtin%3Anotes';
const NOTES_PANE = '#faf6f0';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Screen points in the host's window (it opens at the display's top left, 1100 × 760). */
const AT = {
  beside: [60, 400], // the shelf's left margin, beside the welcome sheet (on its backdrop)
  sheetCard: [335, 260], // inside the welcome sheet's card, by its top left corner
  writeNote: [550, 528], // Notes' "Write a note", while it has none
  newNote: [297, 74], // Notes' pencil button over its list
  notesList: [100, 650], // inside the Notes frame's list pane
};

/** The synced notes held in a data folder's local storage, read from WebKit's file. */
function notesOnDisk(dataHome) {
  const files = execFileSync('find', [dataHome, '-path', '*/LocalStorage/localstorage.sqlite3'], { encoding: 'utf8' })
    .split('\n')
    .filter(Boolean);
  assert.equal(files.length, 1, `local storage files: ${files.join(', ')}`);
  const hex = execFileSync(
    'sqlite3',
    [files[0], "SELECT hex(value) FROM ItemTable WHERE key = 'qv:store:builtin:notes:notes'"],
    { encoding: 'utf8' },
  ).trim();
  return hex ? JSON.parse(Buffer.from(hex, 'hex').toString('utf16le')) : [];
}

const titles = (notes) => notes.map((n) => String(n.text).split('\n')[0]).sort();

describe('a link opened while Quorvane runs', { skip: process.getuid?.() !== 0 && 'needs root for a private network' }, () => {
  let service;
  let net;
  let dev;
  /** @type {ReturnType<NonNullable<typeof net>['run']>[]} */
  const hosts = [];

  before(async () => {
    service = await startService();
    net = await privateNetwork(service.port);
    dev = makeDevice();
    delete dev.env.QUORVANE_AUTOMATION;
  });
  after(async () => {
    for (const h of hosts) h.proc.kill('SIGKILL');
    await net?.stop();
    await service?.stop();
    if (dev) removeDevice(dev);
  });

  const start = (args = []) => {
    const h = net.run(HOST_BIN, args, dev.env);
    hosts.push(h);
    return h;
  };
  /** The windows of the hosts this test started (others may linger on the display). */
  const ourWindows = () => [
    ...new Set(hosts.filter((h) => h.proc.exitCode === null && h.proc.signalCode === null).flatMap((h) => windowsOf(h.proc.pid))),
  ];
  const click = ([x, y]) => xdo('mousemove', x, y, 'click', 1);
  const notesSyncs = () => net.seen.filter((r) => r.method === 'GET' && r.path.startsWith(`/v1/store/${NOTES}`)).length;

  /** Opens Notes from the shelf of `host`'s window; a first run says no to the welcome first. */
  async function openNotes(host, { firstRun = false } = {}) {
    const [win] = await waitFor(() => windowsOf(host.proc.pid).length && windowsOf(host.proc.pid), {
      what: 'the window',
    });
    xdo('windowraise', win);
    xdo('windowfocus', '--sync', win);
    if (firstRun) {
      // The welcome sheet: its white card over a dimmed page. A click beside it dismisses it.
      const welcome = async () => {
        const [card, beside] = await Promise.all([colourAt(...AT.sheetCard), colourAt(...AT.beside)]);
        return card === '#ffffff' && [1, 3, 5].every((i) => parseInt(beside.slice(i, i + 2), 16) < 0xc0);
      };
      await waitFor(welcome, { what: 'the welcome sheet' });
      await waitFor(
        async () => {
          if (!(await welcome())) return true;
          click(AT.beside);
          await sleep(500);
          return false;
        },
        { what: 'the welcome sheet to go' },
      );
    }
    const before = notesSyncs();
    for (let i = 0; i < 5 && notesSyncs() === before; i++) {
      click(AT.beside);
      xdo('key', '--clearmodifiers', 'ctrl+1');
      await waitFor(() => notesSyncs() > before, { what: 'Notes to open', timeoutMs: 4000 }).catch(() => {});
    }
    assert.ok(notesSyncs() > before, 'Notes did not open');
    // The frame comes once that sync is done: Notes' list pane shows.
    await waitFor(async () => (await colourAt(...AT.notesList)) === NOTES_PANE, { what: 'the Notes page' });
    return win;
  }

  /** Types one note in the Notes page of window `win`: its new-note button, the text, Escape. */
  async function typeNote(win, text, { firstNote = false } = {}) {
    // What a window manager does on a click: raise the window and give it the keyboard.
    xdo('windowraise', win);
    xdo('windowfocus', '--sync', win);
    click(firstNote ? AT.writeNote : AT.newNote);
    // The new note is open before the first key.
    await sleep(800);
    xdo('type', '--delay', 40, text);
    xdo('key', 'Escape'); // leaves the note and saves it at once
    // The page works through the keys at its own pace; the note is done once it is sent.
    await waitFor(() => net.seen.some((r) => r.method === 'POST' && r.path === `/v1/store/${NOTES}` && r.body.includes(JSON.stringify(text))), {
      what: `the note "${text}" sent`,
    });
  }

  async function closeAll() {
    for (const w of ourWindows()) await closeWindow(w);
    const codes = await Promise.all(hosts.map((h) => h.done));
    hosts.length = 0;
    return codes;
  }

  async function keepScreen(name) {
    const dir = join(ROOT, 'test-output', 'second-start');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `${name}.png`), await screenshot(1400, 1000));
  }

  test('reaches the running window, and every note typed meanwhile is kept and synced', async (t) => {
    const person = await signedDevice(service.base);
    await person.call('GET', '/v1/me');
    const typed = [];
    try {
      const first = start();
      const win = await openNotes(first, { firstRun: true });
      const key = net.seen.find((r) => r.path === '/v1/me' && r.key).key;
      for (const n of [1, 2, 3]) {
        typed.push(`Before the link ${n}`);
        await typeNote(win, typed.at(-1), { firstNote: n === 1 });
      }

      // The person's other device shows a link; its address is opened right after a save,
      // while the first process still has Notes open.
      const link = await person.call('POST', '/v1/links');
      typed.push('Just before the link');
      await typeNote(win, typed.at(-1));
      const second = start([`quorvane://link/${link.secret}`]);
      const claim = await waitFor(
        async () => (await person.call('GET', '/v1/links/pending')).pending.find((p) => p.id === link.id),
        { what: 'the claim', timeoutMs: 30000 },
      );
      const approvedAt = net.seen.length;
      await person.call('POST', `/v1/links/${link.id}/approve`);

      // The second start hands the link over and ends; the window in use claimed it.
      assert.equal(await Promise.race([second.done, sleep(20000).then(() => 'still running')]), 0, second.stderr());
      assert.deepEqual(ourWindows(), [win]);
      const claimedBy = net.seen.find((r) => r.method === 'POST' && r.path === '/v1/links/claim')?.key;
      assert.equal(claimedBy, key, 'the link was claimed by another key than the one typing the notes');
      assert.equal(claim.name, 'Linux PC');

      // Linked: the page refreshes, and the person goes back to Notes.
      await waitFor(() => net.seen.slice(approvedAt).some((r) => r.method === 'GET' && r.path === '/v1/me'), {
        what: 'the refresh after linking',
      });
      await openNotes(first);
      for (const n of [1, 2]) {
        typed.push(`After the link ${n}`);
        await typeNote(win, typed.at(-1));
      }
      await sleep(300);
      await keepScreen('before-close');
      assert.deepEqual((await closeAll()).filter((c) => c !== 0), []);

      // A fresh start: Notes syncs, and the service ends up with every note.
      const fresh = start();
      await openNotes(fresh);
      const onService = async () => {
        const { items } = await person.call('GET', `/v1/store/${NOTES}?since=0`);
        return titles(items.find((i) => i.key === 'notes')?.value ?? []);
      };
      let last = [];
      await waitFor(async () => (last = await onService()).length === typed.length, {
        what: 'every note on the service',
      }).catch(() => {});
      await keepScreen('fresh-start');
      assert.deepEqual(last, [...typed].sort());
      // The launcher again, without a link: the running window is the one.
      assert.equal(await start().done, 0);
      assert.equal(ourWindows().length, 1);
      await closeAll();
      assert.deepEqual(titles(notesOnDisk(dev.env.XDG_DATA_HOME)), [...typed].sort());
    } catch (e) {
      await keepScreen('failed').catch(() => {});
      t.diagnostic(hosts.map((h) => h.stderr()).join('\n---\n'));
      throw e;
    }
  });
});
