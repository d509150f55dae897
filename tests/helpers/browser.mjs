// Debian's Chromium, headless, with a fresh profile per launch.
import { chromium } from 'playwright-core';

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launchBrowser() {
  return chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: CHROMIUM_ARGS });
}

/** An address nothing listens on: the service is out of reach. */
export const NO_SERVICE = 'http://127.0.0.1:9';

/** Collects page errors so a test can assert there were none. */
export function watchErrors(page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  return errors;
}

/**
 * One device: a new context with the shell opened on `hash`, pointed at the service `api` (the
 * page keeps it from this first load). Past the first-run welcome unless `fresh`.
 * @param {import('playwright-core').Browser} browser
 * @param {string} shellUrl the address of the shell's folder, ending with "/"
 * @param {{api: string, hash?: string, fresh?: boolean, width?: number,
 *   context?: import('playwright-core').BrowserContextOptions}} opts
 */
export async function openShell(browser, shellUrl, { api, hash = '', fresh = false, width = 1100, context = {} }) {
  const ctx = await browser.newContext({ viewport: { width, height: 760 }, ...context });
  if (!fresh) {
    // The shell's own window only: cartridge frames are sandboxed and have no storage.
    await ctx.addInitScript(() => {
      if (window !== top || sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      localStorage.setItem('qv:welcomed', '1');
    });
  }
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await page.goto(`${shellUrl}index.html?api=${api}${hash}`);
  return { ctx, page, errors };
}
