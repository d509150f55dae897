// How the shell looks: screenshots against reference images, light and dark, wide and narrow.
// QV_UPDATE_SCREENS=1 rewrites the references (look at every one before committing it).
import { after, test } from 'node:test';
import { openShell, shellWithService } from '../helpers/browser.mjs';
import { matchScreen, pixelDiff, useReferenceFonts } from '../helpers/screens.mjs';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const SCREENS = new URL('./screens/', import.meta.url).pathname;

let web;
let browser;
let service;
// Chromium reads its fonts' configuration from a folder of this file's own.
const fontConfig = mkdtempSync(join(tmpdir(), 'qv-fonts-'));
useReferenceFonts(fontConfig);
after(() => rmSync(fontConfig, { recursive: true, force: true }));
shellWithService((h) => ({ web, browser, service } = h), { env: { XDG_CONFIG_HOME: fontConfig } });

const sessions = new WeakMap();

/**
 * What the window shows (or the `clip` of it), once two captures in a row agree: headless
 * Chromium now and then composes a frame with its fixed bars placed against the whole document.
 * @param {import('playwright-core').Page} page
 * @param {{x: number, y: number, width: number, height: number}} [clip]
 */
async function capture(page, clip) {
  let cdp = sessions.get(page);
  if (!cdp) sessions.set(page, (cdp = await page.context().newCDPSession(page)));
  const shoot = async () => {
    const opts = { format: 'png', captureBeyondViewport: false, ...(clip ? { clip: { ...clip, scale: 1 } } : {}) };
    return Buffer.from((await cdp.send('Page.captureScreenshot', opts)).data, 'base64');
  };
  let last = await shoot();
  for (let i = 0; i < 10; i++) {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const next = await shoot();
    if (next.equals(last)) return next;
    last = next;
  }
  throw new Error('the page never stood still for a capture');
}

/** Stops animations and the text caret, and hides the `mask` elements, while `fn` runs. */
async function stillFor(page, mask, fn) {
  await page.evaluate(() => document.fonts.ready);
  const still = await page.addStyleTag({
    content:
      '*, *::before, *::after { animation: none !important; transition: none !important; caret-color: transparent !important }' +
      (mask.length ? `${mask.join(', ')} { visibility: hidden !important }` : ''),
  });
  try {
    return await fn();
  } finally {
    await still.evaluate((el) => el.remove());
  }
}

/** Compares what the window shows with its reference; `mask` hides text that changes from run to run. */
async function look(page, name, mask = []) {
  matchScreen(await stillFor(page, mask, () => capture(page)), SCREENS, name);
}

for (const scheme of /** @type {const} */ (['light', 'dark'])) {
  for (const width of [1100, 390]) {
    test(`the shell's views, ${scheme}, ${width} px wide`, async () => {
      const tag = `${scheme}-${width}`;
      const { ctx, page, errors } = await openShell(browser, web.url, {
        api: service.base,
        hash: '#/shelf',
        width,
        context: { colorScheme: scheme },
      });
      try {
        await page.locator('#view .list').first().waitFor();
        await page.getByText('Use Quorvane on another phone or computer too?').waitFor();
        await look(page, `shelf-${tag}`);

        await page.goto(`${web.url}index.html#/me`);
        await page.locator('#view').getByText(' · this one').waitFor();
        // The key, the service's address (a free port) and "last seen" change with every run.
        await look(page, `me-${tag}`, ['#view dd.mono', '#view .list .meta']);

        await page.goto(`${web.url}index.html#/shared`);
        await page.locator('#view h1').waitFor();
        await look(page, `shared-${tag}`);

        await page.goto(`${web.url}index.html#/play/builtin/notes`);
        const notes = page.frameLocator('#frame iframe');
        await notes.locator('body.is-empty').waitFor();
        await look(page, `notes-${tag}`);

        await page.getByRole('button', { name: 'More' }).click();
        await page.getByRole('button', { name: /^Publish as its own app/ }).click();
        await page.getByText('Tell me when it opens').waitFor();
        await look(page, `publish-${tag}`);
        await page.keyboard.press('Escape');
        await page.locator('#sheet').waitFor({ state: 'hidden' });

        await page.click('#slot-edit');
        await page.getByRole('button', { name: 'Make it mine' }).click();
        await page.getByRole('heading', { name: 'Change Notes with your own AI' }).waitFor();
        // The cartridge beside it loads its copy in its own time.
        await look(page, `studio-${tag}`, ['#frame']);
        assert.deepEqual(errors, []);
      } finally {
        await ctx.close();
      }
    });
  }
}

/** Opens `hash` for a fresh person; waits for the view's heading or the slot's frame. */
async function open(hash, { width = 1100, colorScheme = 'light', reducedMotion = 'no-preference' } = {}) {
  const opened = await openShell(browser, web.url, { api: service.base, hash, width, context: { colorScheme, reducedMotion } });
  if (hash.startsWith('#/play/')) await opened.page.locator('#frame iframe').waitFor();
  else await opened.page.locator('#view h1').waitFor();
  return opened;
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
      pictures[scheme] = await stillFor(page, [], async () => capture(page, await studio.boundingBox()));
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

/** A control's description, the same across redraws of the view. */
const DESCRIBE = `(el) => el.tagName + ' "' + (el.getAttribute('aria-label') || el.textContent.trim() || el.getAttribute('name') || '') + '"'`;

/** The descriptions of the controls a keyboard can reach: visible, enabled and not inert. */
const controls = (page) =>
  page.evaluate(
    (describe) =>
      [...document.querySelectorAll('a[href], button, input, textarea, select')]
        .filter((el) => el.checkVisibility() && !el.disabled && !el.closest('[inert]'))
        .map((0, eval)(describe)),
    DESCRIBE,
  );

/**
 * Presses Tab round the page from its first control and answers the shell's controls that never
 * took focus, and those that took it without the 2 px outline (a field's input shows its 2 px
 * underline instead).
 */
async function tabAround(page, presses = 80) {
  // Start at the first control: one step on and one back makes it keyboard focus too.
  await page.evaluate(() =>
    /** @type {HTMLElement} */ (
      [...document.querySelectorAll('a[href], button, input, textarea, select')].find(
        (el) => el.checkVisibility() && !el.disabled && !el.closest('[inert]'),
      )
    ).focus(),
  );
  const keys = ['Tab', 'Shift+Tab', ...Array(presses).fill('Tab')];
  const reached = new Set();
  const wrong = new Set();
  for (const key of keys) {
    await page.keyboard.press(key);
    const got = await page.evaluate((describe) => {
      const el = /** @type {HTMLElement} */ (document.activeElement);
      if (!el || el === document.body || el.tagName === 'IFRAME') return null;
      const cs = getComputedStyle(el);
      const ink = getComputedStyle(el.closest('#studio') || document.body).color;
      const ok = el.matches('.field input')
        ? cs.borderBottomWidth === '2px'
        : cs.outlineStyle === 'solid' && cs.outlineWidth === '2px' && cs.outlineOffset === '2px' && cs.outlineColor === ink;
      return { key: (0, eval)(describe)(el), bad: ok ? '' : `${cs.outline} ${cs.outlineOffset}` };
    }, DESCRIBE);
    if (!got) continue;
    reached.add(got.key);
    if (got.bad) wrong.add(`${got.key}: ${got.bad}`);
  }
  return { missed: (await controls(page)).filter((k) => !reached.has(k)), wrong: [...wrong] };
}

/** The shell's buttons and links without an accessible name, from the accessibility tree. */
async function unnamed(page) {
  const parts = ['.top', '#view', '.bottombar', '#slot .strip', '#studio', '#sheet'];
  const out = [];
  for (const sel of parts) {
    const part = page.locator(sel);
    if (!(await part.isVisible())) continue;
    const tree = await part.ariaSnapshot();
    for (const line of tree.split('\n')) if (/^\s*- (button|link|textbox)(:|$| \[)/.test(line)) out.push(`${sel}: ${line.trim()}`);
  }
  return out;
}

test('keyboard only: every control takes focus with Tab and shows the outline; every button has a name', async () => {
  const cases = [
    { hash: '#/shelf', width: 1100, colorScheme: 'light' },
    { hash: '#/me', width: 1100, colorScheme: 'dark' },
    { hash: '#/make', width: 390, colorScheme: 'light' },
    { hash: '#/shared', width: 390, colorScheme: 'dark' },
    { hash: '#/play/builtin/groceries', width: 1100, colorScheme: 'light', studio: true },
    { hash: '#/play/builtin/dice', width: 390, colorScheme: 'dark', studio: true },
    { hash: '#/play/builtin/notes', width: 1100, colorScheme: 'light', more: true },
  ];
  for (const c of cases) {
    const what = `${c.hash} ${c.width} ${c.colorScheme}${c.studio ? ' Studio' : ''}${c.more ? ' More' : ''}`;
    const { ctx, page, errors } = await open(c.hash, c);
    try {
      // The views draw again once the service answers: wait for that before pressing Tab.
      if (c.hash === '#/me') await page.locator('#view').getByText(' · this one').waitFor();
      if (c.hash === '#/shelf') await page.getByRole('button', { name: 'Hide this' }).waitFor();
      if (c.studio) {
        await page.click('#slot-edit');
        await page.getByRole('button', { name: 'Make it mine' }).click();
        await page.locator('#studio .st-guide').waitFor();
      }
      if (c.more) {
        await page.getByRole('button', { name: 'More' }).click();
        await page.locator('#sheet:not([hidden])').waitFor();
      }
      assert.deepEqual(await tabAround(page), { missed: [], wrong: [] }, what);
      if (c.hash.startsWith('#/play/')) {
        // The page under the slot is covered: none of its controls can take focus.
        assert.equal((await controls(page)).some((k) => k.includes('"Quorvane shelf"')), false, what);
      }
      assert.deepEqual(await unnamed(page), [], what);
      if (c.more) {
        // Tab stays in the sheet; closing it gives focus back to the button that opened it.
        assert.equal(await page.evaluate(() => document.querySelector('#slot').inert), true);
        await page.keyboard.press('Escape');
        await page.locator('#sheet').waitFor({ state: 'hidden' });
        await page.waitForFunction(() => document.activeElement?.id === 'slot-more');
      }
      assert.deepEqual(errors, [], what);
    } finally {
      await ctx.close();
    }
  }
});
