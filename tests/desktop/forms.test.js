// The shell's fields and a cartridge's buttons in the host, with a real keyboard and pointer (XTest
// through xdotool), while the service is out of reach.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { makeDevice, removeDevice, startHost } from './host.mjs';
import { waitFor } from './webdriver.mjs';
import { xdo } from './x11.mjs';

const OFFLINE = "Can't reach Quorvane. Check the connection.";

describe('a real keyboard and pointer', () => {
  let device;
  let host;
  /** Page coordinates plus this offset are screen coordinates. */
  let offset;

  before(async () => {
    device = makeDevice({ QUORVANE_API: 'http://127.0.0.1:9' });
    host = await startHost(device);
    const s = host.session;
    await waitFor(() => s.run('return !!document.querySelector("#sheet:not([hidden]) .welcome")'), { what: 'the welcome' });
    await s.run(`document.querySelector('#sheet .btn.solid').click()`);
    await waitFor(() => s.run('return document.getElementById("sheet").hidden'), { what: 'the welcome to close' });
    await s.run(`window.__moves = [];
      addEventListener('mousemove', (e) => __moves.push([e.screenX - e.clientX, e.screenY - e.clientY]));`);
    const win = xdo('search', '--sync', '--onlyvisible', '--name', '^Quorvane$').split('\n')[0];
    const geo = Object.fromEntries(xdo('getwindowgeometry', '--shell', win).split('\n').map((l) => l.split('=')));
    xdo('mousemove', '--sync', Number(geo.X) + 300, Number(geo.Y) + 300);
    xdo('mousemove', '--sync', Number(geo.X) + 301, Number(geo.Y) + 301);
    const [x, y] = await waitFor(() => s.run('return __moves[0]'), { what: 'the pointer to reach the page' });
    offset = { x, y };
  });
  after(async () => {
    await host?.stop();
    if (device) removeDevice(device);
  });

  /** A real click at the centre of the first element matching `css`. */
  async function click(css) {
    const r = await host.session.run(
      `const b = document.querySelector(arguments[0]).getBoundingClientRect();
       return [b.left + b.width / 2, b.top + b.height / 2];`,
      [css],
    );
    xdo('mousemove', '--sync', Math.round(offset.x + r[0]), Math.round(offset.y + r[1]));
    xdo('click', 1);
  }

  const toast = () => host.session.run('return document.getElementById("toast").textContent');
  const clearToast = () => host.session.run('document.getElementById("toast").textContent = ""');

  test('Enter in the invite field joins, as Join does', async () => {
    const s = host.session;
    await s.run('location.hash = "#/shared"');
    await waitFor(() => s.run('return !!document.querySelector("#view input[name=invite]")'), { what: 'the Shared view' });
    await clearToast();
    await click('#view input[name=invite]');
    await waitFor(() => s.run('return document.activeElement?.name === "invite"'), { what: 'the field focused' });
    xdo('type', '--delay', 20, 'K7MD-Q2XP');
    xdo('key', 'Return');
    await waitFor(async () => (await toast()) === OFFLINE, { what: 'the join to be tried' });
    assert.equal(await s.run('return document.querySelector("#view input[name=invite]").value'), 'K7MD-Q2XP');
  });

  test('a link code that could not be sent stays in its field', async () => {
    const s = host.session;
    await s.run('location.hash = "#/me"');
    await waitFor(() => s.run('return !!document.querySelector("#view [data-act=link-enter]")'), { what: 'the Me view' });
    await clearToast();
    await click('#view [data-act=link-enter]');
    await waitFor(() => s.run('return document.activeElement?.name === "code"'), { what: 'the code field' });
    xdo('type', '--delay', 20, 'K7MD-Q2XP');
    xdo('key', 'Return');
    await waitFor(async () => (await toast()) === OFFLINE, { what: 'the claim to fail' });
    const field = await waitFor(
      () => s.run(`const f = document.querySelector('#sheet:not([hidden]) input[name=code]'); return f && [f.value]`),
      { what: 'the code sheet again' },
    );
    assert.deepEqual(field, ['K7MD-Q2XP']);
    // Escape leaves it.
    xdo('key', 'Escape');
    await waitFor(() => s.run('return document.getElementById("sheet").hidden'), { what: 'the sheet to close' });
  });

  test("Timer's main button: its tooltip under a resting pointer names what a click does now", async () => {
    const s = host.session;
    await s.run('location.hash = "#/play/builtin/timer"');
    await waitFor(() => s.run('return !!document.querySelector("#slot:not([hidden]) #frame iframe")'), { what: 'Timer' });
    const frameAt = await s.run(`const r = document.querySelector('#frame iframe').getBoundingClientRect();
      return [r.left, r.top]`);
    await s.switchToFrame(await s.find('#frame iframe'));
    try {
      await waitFor(() => s.run('return document.getElementById("mainWord")?.textContent === "Start"'), { what: 'Timer idle' });
      const tip = () =>
        s.run(`const m = document.getElementById('main');
          const after = getComputedStyle(m, '::after');
          return {native: m.getAttribute('title'), shown: m.matches(':hover') && after.opacity === '1' ? after.content : null}`);
      const at = await s.run(`const r = document.getElementById('main').getBoundingClientRect();
        return [r.left + r.width / 2, r.top + r.height / 2]`);
      xdo('mousemove', '--sync', Math.round(offset.x + frameAt[0] + at[0]), Math.round(offset.y + frameAt[1] + at[1]));
      await waitFor(async () => (await tip()).shown === '"Start (Space)"', { what: 'the Start tooltip' });
      xdo('click', 1);
      await waitFor(() => s.run('return document.getElementById("mainWord").textContent === "Pause"'), { what: 'Pause' });
      // The pointer has not moved: what shows is the button's new action, and no native tooltip
      // holds the old one.
      assert.deepEqual(await waitFor(async () => ((await tip()).shown === '"Pause (Space)"' ? tip() : null), { what: 'the Pause tooltip' }), {
        native: null,
        shown: '"Pause (Space)"',
      });
      await s.run(`document.getElementById('reset').click()`);
      await waitFor(() => s.run('return document.getElementById("mainWord").textContent === "Start"'), { what: 'reset' });
    } finally {
      await s.switchToFrame(null);
    }
  });
});
