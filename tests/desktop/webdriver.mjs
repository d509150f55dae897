// A tiny WebDriver client over plain HTTP, for WebKitWebDriver driving the host.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';

/** @returns {Promise<number>} a loopback port that was free a moment ago */
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = /** @type {import('node:net').AddressInfo} */ (srv.address());
      srv.close(() => resolve(port));
    });
  });
}

/**
 * Polls `check` until it returns a truthy value or `timeoutMs` passes.
 * @template T
 * @param {() => Promise<T> | T} check
 * @param {{timeoutMs?: number, intervalMs?: number, what?: string}} [opts]
 * @returns {Promise<T>}
 */
export async function waitFor(check, { timeoutMs = 20000, intervalMs = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

export class WebDriverError extends Error {
  /** @param {string} error @param {string} message */
  constructor(error, message) {
    super(`${error}: ${message}`);
    this.error = error;
  }
}

/**
 * A running WebKitWebDriver; its stderr (and the host's, which it inherits) is collected.
 */
export class Driver {
  /** @param {import('node:child_process').ChildProcess} proc @param {number} port */
  constructor(proc, port) {
    this.proc = proc;
    this.base = `http://127.0.0.1:${port}`;
    this.log = '';
    proc.stdout?.on('data', (d) => (this.log += d));
    proc.stderr?.on('data', (d) => (this.log += d));
    this.exited = new Promise((resolve) => proc.on('exit', resolve));
  }

  /**
   * Starts the driver with `env` as its (and so the host's) environment.
   * @param {NodeJS.ProcessEnv} env
   */
  static async start(env) {
    const port = await freePort();
    const proc = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const driver = new Driver(proc, port);
    await waitFor(() => driver.request('GET', '/status').then((v) => v && v.ready), { what: 'WebKitWebDriver' });
    return driver;
  }

  /**
   * @param {string} method
   * @param {string} path
   * @param {object} [body]
   */
  async request(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      headers: body ? { 'content-type': 'application/json' } : undefined,
      body: body ? JSON.stringify(body) : undefined,
    });
    const json = await res.json();
    if (json.value && json.value.error) throw new WebDriverError(json.value.error, json.value.message);
    return json.value;
  }

  /**
   * Starts the host through the driver and attaches to its window.
   * @param {string} binary
   * @param {string[]} [args]
   */
  async session(binary, args = []) {
    const value = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    return new Session(this, value.sessionId);
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      await this.exited;
    }
    // A host the driver started may outlive it holding these pipes; don't wait for it.
    this.proc.stdout?.destroy();
    this.proc.stderr?.destroy();
  }
}

export class Session {
  /** @param {Driver} driver @param {string} id */
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  /** @param {string} method @param {string} path @param {object} [body] */
  cmd(method, path, body) {
    return this.driver.request(method, `/session/${this.id}${path}`, body);
  }

  url() {
    return this.cmd('GET', '/url');
  }

  /** @param {string} url */
  navigate(url) {
    return this.cmd('POST', '/url', { url });
  }

  /**
   * Runs a function body in the page and returns its value.
   * @param {string} body
   * @param {any[]} [args]
   */
  run(body, args = []) {
    return this.cmd('POST', '/execute/sync', { script: body, args });
  }

  /**
   * Runs a function body that may await; its returned value (or thrown text) comes back as
   * {ok: true, value} or {ok: false, failure}.
   * @param {string} body
   * @param {any[]} [args]
   */
  async call(body, args = []) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1)).then(
        (value) => done({ ok: true, value: value === undefined ? null : value }),
        (e) => done({ ok: false, failure: typeof e === 'string' ? e : String(e && e.message || e) }));`;
    return this.cmd('POST', '/execute/async', { script, args });
  }

  /**
   * The first element matching a CSS selector in the current frame.
   * @param {string} css
   * @returns {Promise<object>} a WebDriver element reference
   */
  find(css) {
    return this.cmd('POST', '/element', { using: 'css selector', value: css });
  }

  /** @param {object | null} element a frame element reference, or null for the top frame */
  switchToFrame(element) {
    return this.cmd('POST', '/frame', { id: element });
  }

  windowRect() {
    return this.cmd('GET', '/window/rect');
  }

  /** @param {{width?: number, height?: number, x?: number, y?: number}} rect */
  setWindowRect(rect) {
    return this.cmd('POST', '/window/rect', rect);
  }

  /**
   * What the window's page shows now, as PNG bytes.
   * @returns {Promise<Buffer>}
   */
  async screenshot() {
    // WebKit answers after the page's next rendering update, and a page where nothing moves
    // has none: a hidden element changes for a few seconds so that one comes.
    await this.run(`const el = document.createElement('div');
      el.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;visibility:hidden;pointer-events:none';
      document.documentElement.append(el);
      let n = 0;
      const timer = setInterval(() => {
        el.textContent = ++n % 2 ? '.' : ':';
        if (n > 250) {
          clearInterval(timer);
          el.remove();
        }
      }, 20);`);
    return Buffer.from(await this.cmd('GET', '/screenshot'), 'base64');
  }

  async close() {
    try {
      await this.driver.request('DELETE', `/session/${this.id}`);
    } catch {
      // the host may already be gone
    }
  }
}
