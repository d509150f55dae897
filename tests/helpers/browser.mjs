// Debian's Chromium, headless, with a fresh profile per launch.
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import { serveStatic } from './static.mjs';
import { startService } from './service.mjs';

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

/** @param {NodeJS.ProcessEnv} [env] added to the browser's environment */
export function launchBrowser(env = {}) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: CHROMIUM_ARGS,
    env: { ...process.env, ...env },
  });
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

/**
 * For one test file: the shell's files on a static server, Chromium and a reference service,
 * started before its tests and stopped after them. `use` receives them once they run.
 * @param {(h: {web: {url: string, close: () => Promise<void>}, browser: import('playwright-core').Browser,
 *   service: Awaited<ReturnType<typeof startService>>}) => void} use
 * @param {{env?: NodeJS.ProcessEnv}} [opts] env: added to the browser's environment
 */
export function shellWithService(use, { env = {} } = {}) {
  const h = {};
  before(async () => {
    h.web = await serveStatic(new URL('../../web/', import.meta.url).pathname);
    h.browser = await launchBrowser(env);
    h.service = await startService();
    use(/** @type {any} */ (h));
  });
  after(async () => {
    await h.browser?.close();
    await h.web?.close();
    await h.service?.stop();
  });
}
