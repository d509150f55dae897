// A person's input in the host: real pointer and key events (XTest through xdotool) under Xvfb,
// and the clipboard read back with xclip. WebKitWebDriver only reads the page here.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { makeDevice, removeDevice, startHost } from './host.mjs';
import { waitFor } from './webdriver.mjs';

/** Runs xdotool on the test display; input goes to whatever has the focus, as a person's would. */
const xdo = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' }).trim();
const clipboard = () => execFileSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8', timeout: 5000 });

describe('real input', () => {
  let device;
  let host;
  /** Page coordinates plus this offset are screen coordinates. */
  let offset;

  before(async () => {
    device = makeDevice({ QUORVANE_API: 'http://127.0.0.1:45998' });
    host = await startHost(device);
    const s = host.session;
    await waitFor(() => s.run('return document.querySelectorAll("#view ul.shelf > li").length === 4'), {
      what: 'the shelf',
    });
    // Where the page sits on the screen: one real pointer move, seen by the page.
    await s.run(`window.__moves = [];
      addEventListener('mousemove', (e) => __moves.push([e.screenX - e.clientX, e.screenY - e.clientY, e.clientX, e.clientY]));`);
    const win = xdo('search', '--sync', '--onlyvisible', '--name', '^Quorvane$').split('\n')[0];
    const geo = Object.fromEntries(
      xdo('getwindowgeometry', '--shell', win)
        .split('\n')
        .map((l) => l.split('=')),
    );
    const x = Number(geo.X) + 300;
    const y = Number(geo.Y) + 300;
    xdo('mousemove', '--sync', x, y);
    await waitFor(() => s.run('return __moves.length > 0'), { what: 'the pointer to reach the page' });
    const [, , cx, cy] = await s.run('return __moves[__moves.length - 1]');
    offset = { x: x - cx, y: y - cy };
  });
  after(async () => {
    await host?.stop();
    if (device) removeDevice(device);
  });

  /** A real click at the centre of the first element matching `css` in the shell's page. */
  async function click(css) {
    const r = await host.session.run(
      `const el = document.querySelector(arguments[0]);
       el.scrollIntoView({block: 'center'});
       const b = el.getBoundingClientRect();
       return [b.left + b.width / 2, b.top + b.height / 2];`,
      [css],
    );
    xdo('mousemove', '--sync', Math.round(offset.x + r[0]), Math.round(offset.y + r[1]));
    xdo('click', 1);
  }

  test('Ctrl+2 and Ctrl+1 pressed on the keyboard open those shelf items', async () => {
    const s = host.session;
    await click('#view h1');
    xdo('key', '--clearmodifiers', 'ctrl+2');
    await waitFor(() => s.run('return document.getElementById("slot-name").textContent === "Timer"'), {
      what: 'Timer in the slot',
    });
    // The frame takes the focus once it loads; the strip's own button brings the shelf back.
    await click('#eject');
    await waitFor(() => s.run('return document.getElementById("slot").hidden'), { what: 'the shelf again' });
    await click('#view h1');
    xdo('key', '--clearmodifiers', 'ctrl+1');
    await waitFor(() => s.run('return document.getElementById("slot-name").textContent === "Notes"'), {
      what: 'Notes in the slot',
    });
    await click('#eject');
    await waitFor(() => s.run('return document.getElementById("slot").hidden'), { what: 'the shelf again' });
  });

  test('Copy puts the agent command on the system clipboard, and says so', async () => {
    const s = host.session;
    await s.run('location.hash = "#/make"');
    await waitFor(() => s.run('return !!document.querySelector("#view .codebox [data-act=copy]")'), {
      what: 'the Make view',
    });
    const command = await s.run('return document.querySelector("#view .codebox [data-act=copy]").dataset.arg');
    assert.match(command, /^claude mcp add quorvane -- /);
    await click('#view .codebox [data-act=copy]');
    await waitFor(() => s.run('return document.getElementById("toast").textContent === "Copied."'), {
      what: 'the Copied toast',
    });
    assert.equal(clipboard(), command);
  });

  test("a person's click on a cartridge's link opens the system browser", async () => {
    const s = host.session;
    const server = createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(
        '<!doctype html><body style="margin:0"><a id="web" href="https://api.quorvane.app/from-a-click" ' +
          'target="_blank" style="display:block;height:200px;font-size:40px">open</a>',
      );
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    try {
      // A cartridge's frame as the slot makes one: sandboxed, popups allowed.
      await s.call(
        `const f = document.createElement('iframe');
        f.id = 'cartridge';
        f.setAttribute('sandbox', 'allow-scripts allow-forms allow-modals allow-popups allow-downloads');
        f.style.cssText = 'position:fixed;left:100px;top:100px;width:400px;height:220px;z-index:99;border:0';
        f.src = args[0];
        await new Promise((r) => { f.onload = r; document.body.append(f); });`,
        [`http://127.0.0.1:${server.address().port}/`],
      );
      const before = device.opened().length;
      await click('#cartridge');
      await waitFor(() => device.opened().length > before, { what: 'the browser to be asked' });
      assert.deepEqual(device.opened().slice(before), ['https://api.quorvane.app/from-a-click']);
      assert.equal((await s.cmd('GET', '/window/handles')).length, 1);
    } finally {
      await s.run('document.getElementById("cartridge")?.remove()');
      server.closeAllConnections();
      server.close();
    }
  });
});
