// Dice in the real host, which paints without compositing on a machine without a GPU: after a
// roll made with a real click, the faces the page turned to the front are the rolled ones, and
// the screen shows as many pips. Pictures go to test-output/dice with QV_KEEP_SCREENS=1.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { diceBoxes, frontFaces, pipsIn } from '../helpers/dice.mjs';
import { ROOT, makeDevice, removeDevice, startHost } from './host.mjs';
import { waitFor } from './webdriver.mjs';
import { xdo } from './x11.mjs';

const OUT = join(ROOT, 'test-output/dice');

/**
 * A real click on Roll, where the screen shows it (the session is in the Dice frame).
 * @param {import('./webdriver.mjs').Session} s
 */
async function clickRoll(s) {
  await s.run(`window.__moves = [];
    addEventListener('mousemove', (e) => __moves.push([e.screenX - e.clientX, e.screenY - e.clientY]), {once: true});`);
  const win = xdo('search', '--onlyvisible', '--name', '^Quorvane$').split('\n')[0];
  const geo = Object.fromEntries(xdo('getwindowgeometry', '--shell', win).split('\n').map((l) => l.split('=')));
  xdo('mousemove', '--sync', Number(geo.X) + 200, Number(geo.Y) + 300);
  xdo('mousemove', '--sync', Number(geo.X) + 201, Number(geo.Y) + 301);
  const [ox, oy] = await waitFor(() => s.run('return __moves[0]'), { what: 'the pointer over the frame' });
  const roll = await s.run(`const r = document.getElementById('roll').getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2]`);
  xdo('mousemove', '--sync', Math.round(ox + roll[0]), Math.round(oy + roll[1]));
  xdo('click', 1);
}

const looks = [
  { name: 'light', env: {} },
  { name: 'dark', env: { GTK_THEME: 'Adwaita:dark' } },
];

describe('Dice in the host', () => {
  for (const look of looks) {
    test(`${look.name}: the rolled faces show, wide and narrow`, async () => {
      const device = makeDevice({ QUORVANE_API: 'http://127.0.0.1:9', ...look.env });
      const host = await startHost(device);
      const s = host.session;
      try {
        // Past the first-run welcome, straight to Dice.
        await waitFor(() => s.run('return !!document.querySelector("#sheet:not([hidden]) .welcome")'), {
          what: 'the welcome sheet',
        });
        await s.run(`document.querySelector('#sheet .btn.solid').click(); location.hash = '#/play/builtin/dice';`);
        await waitFor(() => s.run('return !!document.querySelector("#slot:not([hidden]) #frame iframe")'), {
          what: 'the Dice frame',
        });
        await s.switchToFrame(await s.find('#frame iframe'));
        await waitFor(() => s.run('return document.querySelectorAll(".die").length === 2'), { what: 'two dice' });

        for (const size of [
          { width: 1100, height: 760, tag: 'wide' },
          { width: 390, height: 760, tag: 'narrow' },
        ]) {
          if ((await s.run('return innerWidth')) !== size.width) {
            await s.switchToFrame(null);
            await s.setWindowRect({ width: size.width, height: size.height });
            await waitFor(() => s.run('return innerWidth === arguments[0]', [size.width]), { what: `a ${size.tag} window` });
            await s.switchToFrame(await s.find('#frame iframe'));
          }
          const fits = await s.run(`const bar = document.getElementById('roombar').getBoundingClientRect();
            const b = document.querySelector('[data-act=create]').getBoundingClientRect();
            return b.top >= bar.top && b.bottom <= bar.bottom`);
          assert.ok(fits, `${size.tag}: "Roll together" inside its card`);
          const before = await s.run('return document.querySelectorAll("#recent .card").length');
          await clickRoll(s);
          await waitFor(() => s.run('return document.querySelectorAll("#recent .card").length > arguments[0]', [before]), {
            what: 'the roll',
          });
          // Landed: the result shows, and no die moves any more.
          await waitFor(
            () =>
              s.run(`return !document.getElementById('result').classList.contains('hidden') &&
                !document.getAnimations().some((a) => a.playState === 'running')`),
            { what: 'the dice to come to rest' },
          );
          const values = await s.run(`return [...document.querySelectorAll('.die')].map((d) =>
            Number(/: (\\d)/.exec(d.getAttribute('aria-label'))[1]))`);
          assert.equal(values.length, 2);

          const boxes = await s.run(`return (${diceBoxes})()`);
          await s.switchToFrame(null);
          const frameAt = await s.run(`const r = document.querySelector('#frame iframe').getBoundingClientRect();
            return {x: r.left, y: r.top}`);
          const png = await s.screenshot();
          await s.switchToFrame(await s.find('#frame iframe'));
          const seen = boxes.map((b) => pipsIn(png, { ...b, x: b.x + frameAt.x, y: b.y + frameAt.y }));
          if (seen.join() !== values.join() || process.env.QV_KEEP_SCREENS === '1') {
            mkdirSync(OUT, { recursive: true });
            writeFileSync(join(OUT, `${look.name}-${size.tag}.png`), png);
          }
          assert.deepEqual(seen, values, `${size.tag}: pips on the screen (picture under ${OUT})`);
          assert.deepEqual(await s.run(`return (${frontFaces})()`), values.map((v) => [v]), `${size.tag}: the front faces`);
        }
      } finally {
        await host.stop();
        removeDevice(device);
      }
    });
  }
});
