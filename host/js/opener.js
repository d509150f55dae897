// Opening addresses in the system browser: `__HOST__.opener` and the link click catcher.
(() => {
  'use strict';
  const host = window.__HOST__;
  if (!host || host.opener) return;
  const invoke = host.invoke;

  /**
   * Opens an address with the system's default handler, if the host's scope allows it.
   * @param {string} url
   * @returns {Promise<void>}
   */
  const openUrl = (url) => invoke('plugin:opener|open_url', { url: String(url) }).then(() => undefined);
  Object.defineProperty(host, 'opener', { value: Object.freeze({ openUrl }), enumerable: true });

  const OPENED = ['http:', 'https:', 'mailto:', 'tel:'];

  // Runs after the page's own handlers have had their turn (bubbling, on the window).
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.composedPath().find(
      (el) => el instanceof Element && (el.localName === 'a' || el.localName === 'area') && el.hasAttribute('href'),
    );
    if (!link || !link.href) return;
    const base = document.querySelector('base[target]');
    const target = link.target || (base ? base.target : '');
    if (target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    let protocol;
    try {
      protocol = new URL(link.href).protocol;
    } catch {
      return;
    }
    if (!OPENED.includes(protocol)) return;
    e.preventDefault();
    openUrl(link.href).catch((err) => console.warn('opener:', err));
  });
})();
