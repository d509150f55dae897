// The shell's look inside the real host: reference screenshots in light and dark, and the
// system's appearance and motion settings reaching the page.
// QV_UPDATE_SCREENS=1 scripts/test-desktop tests/desktop/look.test.js rewrites the references.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { PNG } from 'pngjs';
import { matchScreen, useReferenceFonts } from '../helpers/screens.mjs';
import { startService } from '../helpers/service.mjs';
import { ROOT, makeDevice, removeDevice, startHost } from './host.mjs';
import { waitFor } from './webdriver.mjs';

const SCREENS = join(ROOT, 'tests/desktop/screens');
const DARK = { GTK_THEME: 'Adwaita:dark' };
// Nothing listens here: the page starts offline at once.
const NO_SERVICE = 'http://127.0.0.1:9';

// Rendering on this machine is the same from run to run, so a pixel that moves by three levels
// of grey counts (a colour token nudged that far fails); the allowance covers a stray glyph edge.
const TOLERANCE = { threshold: 0.01, maxRatio: 0.0005 };

// Two notes with fixed times, so their dates read the same every day.
const NOTES = [
  {
    id: 'n-1',
    text: 'Sunday market\nOranges, a loaf of rye, two leeks and the good olive oil.',
    at: '2021-03-06T08:30:00.000Z',
  },
  {
    id: 'n-2',
    text: 'Books to lend\nThe Dispossessed to Ana; Piranesi back from Tom.',
    at: '2020-11-02T17:05:00.000Z',
  },
];

// Stills the page for a picture: no running animation or transition, no text caret, and no
// overlay scrollbar (it shows and fades on its own time).
const STILL = `*, *::before, *::after {
  animation: none !important; transition: none !important; caret-color: transparent !important;
  scrollbar-width: none !important; }`;

/**
 * A fresh device with its own host; `env` adds to the host's environment.
 * @param {NodeJS.ProcessEnv} env
 * @param {(device: import('./host.mjs').Device) => void} [prepare] runs before the start
 */
async function start(env, prepare) {
  // A fixed zone, language and set of fonts keep the pictures the same everywhere.
  const device = makeDevice({ TZ: 'UTC', LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8', ...env });
  useReferenceFonts(device.env.XDG_CONFIG_HOME);
  prepare?.(device);
  try {
    const host = await startHost(device);
    return { device, host, s: host.session };
  } catch (e) {
    removeDevice(device);
    throw e;
  }
}

/** @param {{device: any, host: any}} h */
async function stop({ device, host }) {
  await host.stop();
  removeDevice(device);
}

/**
 * Runs `body` on a fresh host and always stops it.
 * @param {NodeJS.ProcessEnv} env
 * @param {(h: {device: any, host: any, s: import('./webdriver.mjs').Session}) => Promise<void>} body
 * @param {(device: any) => void} [prepare]
 */
async function withHost(env, body, prepare) {
  const h = await start(env, prepare);
  try {
    await body(h);
  } finally {
    await stop(h);
  }
}

/** Runs `body` with a reference service of its own. */
async function withService(body) {
  const svc = await startService();
  try {
    await body(svc);
  } finally {
    await svc.stop();
  }
}

/** @param {import('./webdriver.mjs').Session} s @param {string} css */
const has = (s, css) => s.run('return !!document.querySelector(arguments[0])', [css]);

/** Waits for the first-run welcome and answers "I'm new here". */
async function pastWelcome(s) {
  await waitFor(() => has(s, '#sheet:not([hidden]) .welcome'), { what: 'the welcome sheet' });
  await s.run(`document.querySelector('#sheet .btn.solid').click()`);
  await waitFor(() => s.run('return document.getElementById("sheet").hidden'), { what: 'the welcome to close' });
}

/**
 * Puts the stilling style (and `masks`, hidden in place) into the page, and into the slot's
 * frame when one runs.
 * @param {import('./webdriver.mjs').Session} s
 * @param {string[]} [masks] selectors of elements whose text changes with the clock
 */
async function still(s, masks = []) {
  const css = STILL + masks.map((m) => `\n${m} { visibility: hidden !important; }`).join('');
  const put = `let el = document.getElementById('qv-test-still');
    if (!el) { el = document.createElement('style'); el.id = 'qv-test-still'; document.head.append(el); }
    el.textContent = arguments[0];`;
  await s.run(put, [css]);
  if (await has(s, '#slot:not([hidden]) #frame iframe')) {
    await s.switchToFrame(await s.find('#frame iframe'));
    try {
      await s.run(put, [STILL]);
    } finally {
      await s.switchToFrame(null);
    }
  }
}

/**
 * Takes pictures until two in a row are the same, once fonts and images have loaded.
 * @param {import('./webdriver.mjs').Session} s
 */
async function steadyShot(s) {
  await s.call(`await document.fonts.ready;
    await Promise.all([...document.images].map((i) => i.decode().catch(() => {})));`);
  let last = await s.screenshot();
  return waitFor(
    async () => {
      const next = await s.screenshot();
      const same = next.equals(last);
      last = next;
      return same && next;
    },
    { what: 'a steady picture', intervalMs: 100 },
  );
}

/**
 * Stills the page, waits for it to settle and compares it with the reference `name`.
 * @param {import('./webdriver.mjs').Session} s
 * @param {string} name
 * @param {string[]} [masks]
 */
async function screen(s, name, masks) {
  await still(s, masks);
  const png = await steadyShot(s);
  matchScreen(png, SCREENS, name, TOLERANCE);
  return png;
}

/**
 * The colour of one pixel of a screenshot.
 * @param {Buffer} png @param {number} x @param {number} y
 */
function pixel(png, x, y) {
  const img = PNG.sync.read(png);
  const i = (y * img.width + x) * 4;
  return [img.data[i], img.data[i + 1], img.data[i + 2]];
}

/** Goes to a tab and waits for its heading. */
async function tab(s, hash, heading) {
  await s.run('location.hash = arguments[0]', [hash]);
  await waitFor(() => s.run('return document.querySelector("#view h1")?.textContent === arguments[0]', [heading]), {
    what: `the ${heading} view`,
  });
}

/** Puts the two notes into the Notes store and opens Notes; resolves once they are drawn. */
async function openNotes(s) {
  await s.run(`localStorage.setItem('qv:store:builtin:notes:notes', arguments[0]);
    location.hash = '#/play/builtin/notes';`, [JSON.stringify(NOTES)]);
  await waitFor(() => has(s, '#slot:not([hidden]) #frame iframe'), { what: 'the Notes frame' });
  await s.switchToFrame(await s.find('#frame iframe'));
  try {
    await waitFor(() => s.run('return document.body.textContent.includes("Books to lend")'), { what: 'the notes' });
  } finally {
    await s.switchToFrame(null);
  }
}

/** From Notes in the slot: ✦ Edit, "Make it mine", and the Studio with its setup guide. */
async function openStudio(s) {
  await s.run(`document.getElementById('slot-edit').click()`);
  await waitFor(() => has(s, '#sheet:not([hidden]) .btn.solid'), { what: 'the "Make Notes yours?" sheet' });
  assert.match(await s.run('return document.querySelector("#sheet h3").textContent'), /^Make Notes yours\?$/);
  await s.run(`document.querySelector('#sheet .btn.solid').click()`);
  await waitFor(() => has(s, '#studio:not([hidden]) .st-guide h3'), { what: 'the setup guide', timeoutMs: 30000 });
  await waitFor(() => has(s, '#frame iframe'), { what: 'the copy in the slot' });
  await waitFor(() => s.run('return !document.getElementById("toast").classList.contains("show")'), {
    what: 'no toast',
  });
}

/**
 * The Studio panel alone, as a picture: cut from the window inside its rounded corners, where
 * the chrome behind shows.
 * @param {import('./webdriver.mjs').Session} s
 */
async function studioPanel(s) {
  await still(s);
  const png = PNG.sync.read(await steadyShot(s));
  const r = await s.run(`const r = document.getElementById('studio').getBoundingClientRect();
    const inset = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--panel-r'));
    return {x: Math.ceil(r.left + inset), y: Math.ceil(r.top + inset),
            w: Math.floor(r.width - 2 * inset), h: Math.floor(r.height - 2 * inset)};`);
  const out = new PNG({ width: r.w, height: r.h });
  PNG.bitblt(png, out, r.x, r.y, r.w, r.h, 0, 0);
  return PNG.sync.write(out);
}

// What changes with the clock or the run on Me: the key's fingerprint, the devices' last-seen
// dates and the service's address (its port is picked per run).
const ME_MASKS = ['#view .kv dd.mono', '#view .list .meta', '#view p.mono'];

describe('the look in the host', () => {
  test('light: welcome, shelf, Me and Shared', async () => {
    await withService((svc) =>
      withHost({ QUORVANE_API: svc.base }, async ({ s }) => {
        await waitFor(() => has(s, '#sheet:not([hidden]) .welcome'), { what: 'the welcome sheet' });
        await screen(s, 'welcome');
        await pastWelcome(s);
        await waitFor(() => has(s, '#view .nudge'), { what: 'the shelf online' });
        await screen(s, 'shelf');

        await tab(s, '#/me', 'Me');
        await waitFor(() => s.run('return / · connected( · Change…)?$/.test(document.querySelector("#view p.mono")?.textContent)'), {
          what: 'Me online',
        });
        await screen(s, 'me', ME_MASKS);

        // A live room of the person's own, so Shared shows a row.
        const made = await s.call(`const { state } = await import('./state.js');
          const { ensureCloud } = await import('./slot.js');
          const { api } = await import('./api.js');
          const { shell } = await import('./hooks.js');
          const builtin = state.builtins.find((b) => b.slug === 'groceries');
          const cartridgeId = await ensureCloud({ builtin });
          await api('POST', '/v1/rooms', { cartridge_id: cartridgeId });
          await shell.loadCloud();`);
        assert.ok(made.ok, made.failure);
        await tab(s, '#/shared', 'Shared');
        await waitFor(() => has(s, '#view .dot.live'), { what: 'the live room' });
        await screen(s, 'shared');
      }),
    );
  });

  test('light: Notes running, its More sheet and the Studio', async () => {
    await withService((svc) =>
      withHost({ QUORVANE_API: svc.base }, async ({ s }) => {
        await pastWelcome(s);
        await openNotes(s);
        await screen(s, 'notes');

        await s.run(`document.getElementById('slot-more').click()`);
        await waitFor(() => has(s, '#sheet:not([hidden]) .menu'), { what: 'the More sheet' });
        await screen(s, 'more');
        await s.run(`document.querySelector('#sheet .sheet-buttons button').click()`);
        await waitFor(() => s.run('return document.getElementById("sheet").hidden'), { what: 'the sheet to close' });

        await openStudio(s);
        await screen(s, 'studio');
        matchScreen(await studioPanel(s), SCREENS, 'studio-panel', TOLERANCE);
      }),
    );
  });

  test('dark: shelf, Notes running and the Studio, whose panel looks as in light', async () => {
    await withService((svc) =>
      withHost({ ...DARK, QUORVANE_API: svc.base }, async ({ s }) => {
        await pastWelcome(s);
        await waitFor(() => has(s, '#view .nudge'), { what: 'the shelf online' });
        await screen(s, 'dark-shelf');
        await openNotes(s);
        await screen(s, 'dark-notes');
        await openStudio(s);
        await screen(s, 'dark-studio');
        matchScreen(await studioPanel(s), SCREENS, 'studio-panel', TOLERANCE);
      }),
    );
  });

  // The page shows the paper; around a running cartridge, the strip's free middle and the
  // gutters beside and under the frame show the chrome colour.
  const appearances = [
    { name: 'default', env: {}, dark: false, paper: [255, 255, 255], chrome: [232, 232, 236] },
    { name: 'GTK_THEME=Adwaita:dark', env: DARK, dark: true, paper: [0, 0, 0], chrome: [25, 25, 29] },
  ];
  for (const a of appearances) {
    test(`appearance ${a.name}: the page and the chrome around a cartridge`, async () => {
      await withHost({ ...a.env, QUORVANE_API: NO_SERVICE }, async ({ s }) => {
        assert.equal(await s.run('return matchMedia("(prefers-color-scheme: dark)").matches'), a.dark);
        await pastWelcome(s);
        const rgb = ([r, g, b]) => `rgb(${r}, ${g}, ${b})`;
        const bg = (css) => s.run('return getComputedStyle(document.querySelector(arguments[0])).backgroundColor', [css]);
        assert.equal(await bg('html'), rgb(a.paper));
        assert.equal(await bg('body'), rgb(a.paper));
        await still(s);
        const shelf = await steadyShot(s);
        assert.deepEqual(pixel(shelf, 5, 5), a.paper, 'the page');
        assert.deepEqual(pixel(shelf, 5, 755), a.paper, 'the page at the bottom');

        await openNotes(s);
        assert.equal(await bg('#slot'), rgb(a.chrome));
        assert.equal(await bg('html'), rgb(a.chrome));
        await still(s);
        const slot = await steadyShot(s);
        const title = await s.run(`const r = document.getElementById('slot-name').getBoundingClientRect();
          return {left: Math.floor(r.left), top: Math.round(r.top + r.height / 2)}`);
        assert.deepEqual(pixel(slot, title.left - 20, title.top), a.chrome, 'the strip beside the title');
        assert.deepEqual(pixel(slot, 2, 400), a.chrome, 'the gutter left of the frame');
        assert.deepEqual(pixel(slot, 550, 757), a.chrome, 'the gutter under the frame');
      });
    });
  }

  // An infinite animation that runs is a blink or a shimmer.
  const running = `return document.getAnimations()
    .filter((an) => an.playState === 'running' && an.effect.getComputedTiming().iterations === Infinity)
    .map((an) => an.effect.target.getAttribute('class'))`;
  const motions = [
    { name: 'default', settings: null, reduce: false },
    { name: 'gtk-enable-animations=0', settings: '[Settings]\ngtk-enable-animations=0\n', reduce: true },
  ];
  for (const m of motions) {
    test(`motion ${m.name}: the caret and the working label`, async () => {
      const prepare = (device) => {
        if (!m.settings) return;
        const dir = join(device.env.XDG_CONFIG_HOME, 'gtk-4.0');
        mkdirSync(dir, { recursive: true });
        writeFileSync(join(dir, 'settings.ini'), m.settings);
      };
      await withHost(
        { QUORVANE_API: NO_SERVICE },
        async ({ s }) => {
          assert.equal(await s.run('return matchMedia("(prefers-reduced-motion: reduce)").matches'), m.reduce);
          // The Studio's working label, as it shows while an edit runs.
          await s.run(`const w = document.createElement('p');
            w.className = 'st-working';
            w.textContent = 'Working';
            document.body.append(w);`);
          const infinite = await s.run(running);
          if (m.reduce) {
            assert.deepEqual(infinite, []);
          } else {
            assert.deepEqual(infinite.sort(), ['caret', 'st-working']);
          }
        },
        prepare,
      );
    });
  }
});
