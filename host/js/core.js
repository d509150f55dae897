// The page's side of the native host: `__HOST__`, its calls and its events.
// Injected at document start into the top frame of the host's own pages only.
(() => {
  'use strict';
  if (window.__HOST__) return;

  // Filled in by the host at every start; never stored, never shown.
  const KEY = '__QV_INVOCATION_KEY__';

  // Taken before any page script runs, so a page can't wrap them to see the key.
  const channel = window.webkit.messageHandlers.quorvane;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;

  /**
   * Calls a host command; resolves with its JSON result or rejects with the host's text.
   * @param {string} cmd e.g. "plugin:updater|check"
   * @param {object} [args]
   * @returns {Promise<any>}
   */
  function invoke(cmd, args) {
    let text;
    try {
      // The envelope is built by hand so that no page-defined toJSON ever sees the key.
      text = '{"key":"' + KEY + '","cmd":' + stringify(String(cmd)) + ',"args":' +
        (args === undefined || args === null ? '{}' : stringify(args)) + '}';
    } catch (e) {
      return Promise.reject('Malformed call: ' + (e && e.message ? e.message : String(e)));
    }
    return post(text).then(
      (reply) => (typeof reply === 'string' ? parse(reply) : reply),
      (err) => {
        throw typeof err === 'string' ? err : (err && err.message) || String(err);
      },
    );
  }

  /** @type {Map<string, Map<number, (e: {event: string, id: number, payload: any}) => void>>} */
  const listeners = new Map();
  let nextId = 1;

  /**
   * Listens for a named event; resolves with a function that stops listening.
   * The handler receives {event, id, payload}.
   * @param {string} name
   * @param {(e: {event: string, id: number, payload: any}) => void} handler
   * @returns {Promise<() => void>}
   */
  function listen(name, handler) {
    const event = String(name);
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    const unlisten = () => {
      const set = listeners.get(event);
      if (!set || !set.delete(id)) return;
      if (set.size === 0) {
        listeners.delete(event);
        invoke('plugin:event|unlisten', { event }).catch(() => {});
      }
    };
    return invoke('plugin:event|listen', { event }).then(
      () => unlisten,
      (err) => {
        unlisten();
        throw err;
      },
    );
  }

  /**
   * Sends a named event to every listener of the page, through the host.
   * @param {string} name
   * @param {any} [payload]
   * @returns {Promise<void>}
   */
  function emit(name, payload) {
    return invoke('plugin:event|emit', { event: String(name), payload: payload === undefined ? null : payload })
      .then(() => undefined);
  }

  // The host calls this to deliver an event; listener errors stay with the listener.
  function deliver(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const [id, handler] of [...set]) {
      try {
        handler({ event, id, payload });
      } catch (e) {
        setTimeout(() => {
          throw e;
        });
      }
    }
  }

  const deepLink = freeze({
    /** @returns {Promise<string[] | null>} */
    getCurrent: () => invoke('plugin:deep-link|get_current'),
    /**
     * @param {(urls: string[]) => void} handler
     * @returns {Promise<() => void>}
     */
    onOpenUrl: (handler) => listen('deep-link://new-url', (e) => handler(e.payload)),
  });

  /**
   * @param {{rid: number, currentVersion: string, version: string, date?: string,
   *          body?: string, rawJson: object}} info
   */
  function updateObject(info) {
    const rid = info.rid;
    return freeze({
      available: true,
      currentVersion: info.currentVersion,
      version: info.version,
      date: info.date,
      body: info.body,
      rawJson: info.rawJson,
      /**
       * Downloads, verifies and installs; `onEvent` gets {event: "Started"|"Progress"|"Finished", data}.
       * @param {(e: {event: string, data: object}) => void} [onEvent]
       */
      async downloadAndInstall(onEvent) {
        const progress = `updater://progress/${rid}/${nextId++}`;
        const stop = typeof onEvent === 'function' ? await listen(progress, (e) => onEvent(e.payload)) : null;
        try {
          await invoke('plugin:updater|download_and_install', { rid, onEvent: stop ? progress : null });
        } finally {
          if (stop) stop();
        }
      },
      close: () => invoke('plugin:resources|close', { rid }).then(() => undefined),
    });
  }

  const updater = freeze({
    /** @returns {Promise<ReturnType<typeof updateObject> | null>} */
    check: () => invoke('plugin:updater|check').then((r) => (r ? updateObject(r) : null)),
  });

  const process = freeze({
    relaunch: () => invoke('plugin:process|restart').then(() => undefined),
  });

  // Cloud cartridges kept on this device for offline use.
  const cartridges = freeze({
    /** Marks a cartridge opened; the host keeps that version from `pkg`, its package address. */
    opened: (id, version, pkg) =>
      invoke('plugin:cartridges|opened', { id, version, package: pkg == null ? null : String(pkg) }),
    /** @returns {Promise<{id: string, version: number, url: string, icon_url: string|null} | null>} */
    lookup: (id) => invoke('plugin:cartridges|lookup', { id }),
    list: () => invoke('plugin:cartridges|list'),
    /** Drops every kept copy whose id isn't listed. */
    keep: (ids) => invoke('plugin:cartridges|keep', { ids }),
    clear: () => invoke('plugin:cartridges|clear').then(() => undefined),
  });

  // Files the shell saves for the person, in their download folder.
  const downloads = freeze({
    /** @returns {Promise<{path: string, shown: string}>} where the file went, and as a person reads it */
    save: (name, text) => invoke('plugin:downloads|save', { name: String(name), text: String(text) }),
  });

  const app = freeze({
    getVersion: () => invoke('plugin:app|version'),
    getIdentifier: () => invoke('plugin:app|identifier'),
    getBundleType: () => invoke('plugin:app|bundle_type'),
    getToolkitVersion: () => invoke('plugin:app|toolkit_version'),
    supportsMultipleWindows: () => invoke('plugin:app|supports_multiple_windows'),
    /** @returns {Promise<{address: string, default: string, chosen: boolean, next: string}>} */
    getService: () => invoke('plugin:app|service'),
    /** Keeps the service for the next start; null goes back to the default. @param {string | null} address */
    setService: (address) => invoke('plugin:app|set_service', { address }),
  });

  const windowQuery = (cmd) => () => invoke(`plugin:window|${cmd}`, { label: 'main' });
  const currentWindow = freeze({
    label: 'main',
    title: windowQuery('title'),
    theme: windowQuery('theme'),
    innerSize: windowQuery('inner_size'),
    outerSize: windowQuery('outer_size'),
    scaleFactor: windowQuery('scale_factor'),
    isFocused: windowQuery('is_focused'),
    isMaximized: windowQuery('is_maximized'),
    isFullscreen: windowQuery('is_fullscreen'),
    isVisible: windowQuery('is_visible'),
    isResizable: windowQuery('is_resizable'),
    /**
     * Asks the window, then the webview, to take a background colour.
     * @param {string | null} color
     */
    setBackgroundColor: async (color) => {
      await invoke('plugin:window|set_background_color', { label: 'main', value: color });
      await invoke('plugin:webview|set_webview_background_color', { label: 'main', value: color });
    },
  });
  const webviewWindow = freeze({ getCurrentWebviewWindow: () => currentWindow });

  const host = {};
  const fixed = (value) => ({ value, enumerable: true });
  Object.defineProperties(host, {
    invoke: fixed(invoke),
    event: fixed(freeze({ listen, emit })),
    deepLink: fixed(deepLink),
    updater: fixed(updater),
    process: fixed(process),
    cartridges: fixed(cartridges),
    downloads: fixed(downloads),
    app: fixed(app),
    webviewWindow: fixed(webviewWindow),
    __deliver: { value: deliver },
  });
  defineProperty(window, '__HOST__', { value: host, enumerable: false });
})();
