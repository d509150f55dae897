// How the shell looks: screenshots against reference images, light and dark, wide and narrow.
// QV_UPDATE_SCREENS=1 rewrites the references (look at every one before committing it).
import { test, before, after } from 'node:test';
import { serveStatic } from '../helpers/static.mjs';
import { launchBrowser, watchErrors } from '../helpers/browser.mjs';
import { startService } from '../helpers/service.mjs';
import { matchScreen, pixelDiff } from '../helpers/screens.mjs';
import assert from 'node:assert/strict';

const SCREENS = new URL('./screens/', import.meta.url).pathname;

let web;
let browser;
let service;
before(async () => {
  web = await serveStatic(new URL('../../web/', import.meta.url).pathname);
  browser = await launchBrowser();
  service = await startService();
});
after(async () => {
  await browser?.close();
  await web?.close();
  await service?.stop();
});

/** A fresh person in one appearance and width, past the welcome. */
async function person(colorScheme, width) {
  const ctx = await browser.newContext({ viewport: { width, height: 760 }, colorScheme, reducedMotion: 'no-preference' });
  await ctx.addInitScript(() => window === top && localStorage.setItem('qv:welcomed', '1'));
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  return { ctx, page, errors };
}

/** Settles the page and compares it; `mask` covers text that changes from run to run. */
async function look(page, name, mask = [], fullPage = false) {
  await page.evaluate(() => document.fonts.ready);
  const png = await page.screenshot({ fullPage, animations: 'disabled', caret: 'hide', mask: mask.map((s) => page.locator(s)) });
  matchScreen(png, SCREENS, name);
}

for (const scheme of /** @type {const} */ (['light', 'dark'])) {
  for (const width of [1100, 390]) {
    test(`the shell's views, ${scheme}, ${width} px wide`, async () => {
      const tag = `${scheme}-${width}`;
      const { ctx, page, errors } = await person(scheme, width);
      try {
        await page.goto(`${web.url}index.html?api=${service.base}#/shelf`);
        await page.locator('#view .list').first().waitFor();
        await page.getByText('Use Quorvane on another phone or computer too?').waitFor();
        await look(page, `shelf-${tag}`, [], true);

        await page.goto(`${web.url}index.html#/me`);
        await page.locator('#view').getByText(' · this one').waitFor();
        // The key, the service's address (a free port) and "last seen" change with every run.
        await look(page, `me-${tag}`, ['#view dd.mono', '#view .list .meta', '#view p.mono'], true);

        await page.goto(`${web.url}index.html#/shared`);
        await page.locator('#view h1').waitFor();
        await look(page, `shared-${tag}`);

        await page.goto(`${web.url}index.html#/play/builtin/notes`);
        const notes = page.frameLocator('#frame iframe');
        await notes.getByRole('heading', { name: 'Notes', exact: true }).waitFor();
        await look(page, `notes-${tag}`);

        await page.getByRole('button', { name: 'More' }).click();
        await page.locator('#sheet:not([hidden])').waitFor();
        await look(page, `more-${tag}`);
        await page.keyboard.press('Escape');

        await page.click('#slot-edit');
        await page.getByRole('button', { name: 'Make it mine' }).click();
        await page.getByRole('heading', { name: 'Change Notes with your own AI' }).waitFor();
        await look(page, `studio-${tag}`);
        assert.deepEqual(errors, []);
      } finally {
        await ctx.close();
      }
    });
  }
}

/** Opens `hash` for a fresh person; waits for the shelf list or the slot's frame. */
async function open(hash, { width = 1100, colorScheme = 'light', reducedMotion = 'no-preference' } = {}) {
  const ctx = await browser.newContext({ viewport: { width, height: 760 }, colorScheme, reducedMotion });
  await ctx.addInitScript(() => window === top && localStorage.setItem('qv:welcomed', '1'));
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await page.goto(`${web.url}index.html?api=${service.base}${hash}`);
  if (hash.startsWith('#/play/')) await page.locator('#frame iframe').waitFor();
  else await page.locator('#view h1').waitFor();
  return { ctx, page, errors };
}

test('the phone layout starts at 720 px and below; 721 px is wide', async () => {
  const { ctx, page, errors } = await open('#/shelf');
  try {
    const views = () =>
      page.evaluate(() => {
        const css = (sel) => getComputedStyle(document.querySelector(sel));
        return {
          tabs: css('.top .tabs').display,
          bottombar: css('.bottombar').display,
          h1: css('#view h1').fontSize,
          view: css('#view').padding,
          hint: css('#view .row .hint').display,
        };
      });
    const slot = () =>
      page.evaluate(() => {
        const css = (sel) => getComputedStyle(document.querySelector(sel));
        return {
          eject: css('#eject .label').display,
          frame: css('#frame').borderRadius,
          body: css('.slotbody').padding,
          chrome: css('#slot').backgroundColor,
        };
      });
    const wide = { tabs: 'flex', bottombar: 'none', h1: '28px', view: '18px 24px 96px', hint: 'block' };
    const narrow = { tabs: 'none', bottombar: 'flex', h1: '24px', view: '6px 16px 84px', hint: 'none' };
    for (const [width, want] of [[721, wide], [720, narrow], [721, wide]]) {
      await page.setViewportSize({ width, height: 760 });
      assert.deepEqual(await views(), want, `${width} px`);
    }
    await page.goto(`${web.url}index.html#/play/builtin/notes`);
    await page.locator('#frame iframe').waitFor();
    await page.setViewportSize({ width: 721, height: 760 });
    assert.deepEqual(await slot(), { eject: 'inline', frame: '12px', body: '0px 6px 6px', chrome: 'rgb(232, 232, 236)' });
    await page.setViewportSize({ width: 720, height: 760 });
    assert.deepEqual(await slot(), { eject: 'none', frame: '12px 12px 0px 0px', body: '0px', chrome: 'rgb(255, 255, 255)' });
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
  }
});

test('dark: the chrome around a cartridge is #19191d and the page black; the Studio is the same in both', async () => {
  const { ctx, page, errors } = await open('#/shelf');
  try {
    const colours = () =>
      page.evaluate(() => ({
        page: getComputedStyle(document.body).backgroundColor,
        root: getComputedStyle(document.documentElement).backgroundColor,
        slot: getComputedStyle(document.getElementById('slot')).backgroundColor,
      }));
    const light = { page: 'rgb(255, 255, 255)', root: 'rgb(255, 255, 255)' };
    const dark = { page: 'rgb(0, 0, 0)', root: 'rgb(0, 0, 0)' };
    for (const [scheme, want] of [['light', light], ['dark', dark]]) {
      await page.emulateMedia({ colorScheme: scheme });
      const { page: bg, root } = await colours();
      assert.deepEqual({ page: bg, root }, want, scheme);
    }

    await page.goto(`${web.url}index.html#/play/builtin/notes`);
    await page.locator('#frame iframe').waitFor();
    await page.click('#slot-edit');
    await page.getByRole('button', { name: 'Make it mine' }).click();
    await page.getByRole('heading', { name: 'Change Notes with your own AI' }).waitFor();
    const studio = page.locator('#studio');
    const pictures = {};
    for (const [scheme, chrome] of [['light', 'rgb(232, 232, 236)'], ['dark', 'rgb(25, 25, 29)']]) {
      await page.emulateMedia({ colorScheme: scheme });
      // The window is repainted when the appearance changes under a running cartridge.
      await page.waitForFunction((c) => getComputedStyle(document.body).backgroundColor === c, chrome);
      assert.deepEqual(await colours(), { page: chrome, root: chrome, slot: chrome }, scheme);
      assert.equal(await page.locator('#frame').evaluate((f) => getComputedStyle(f).backgroundColor), scheme === 'dark' ? 'rgb(0, 0, 0)' : 'rgb(255, 255, 255)');
      pictures[scheme] = await studio.screenshot({ animations: 'disabled', caret: 'hide' });
    }
    // Only the rounded corners may differ: the chrome shows through them.
    const changed = pixelDiff(pictures.light, pictures.dark, 0);
    assert.ok(changed < 0.0005, `the Studio changes with the appearance (${changed})`);
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
  }
});

test('with reduced motion nothing blinks or shimmers', async () => {
  for (const reducedMotion of ['no-preference', 'reduce']) {
    const { ctx, page } = await open('#/shelf', { reducedMotion });
    try {
      const running = await page.evaluate(() => {
        // The Studio's working label, as it shows while an edit runs.
        const label = Object.assign(document.createElement('span'), { className: 'st-working', textContent: 'Working' });
        document.body.append(label);
        const loops = document.getAnimations().filter((a) => a.effect.getTiming().iterations === Infinity);
        return loops.map((a) => a.animationName).sort();
      });
      assert.deepEqual(running, reducedMotion === 'reduce' ? [] : ['blink', 'st-shimmer'], reducedMotion);
    } finally {
      await ctx.close();
    }
  }
});
