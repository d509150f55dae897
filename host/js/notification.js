// System notifications for the page: `__HOST__.notification` and a `Notification` that
// goes through the host.
(() => {
  'use strict';
  const host = window.__HOST__;
  if (!host || host.notification) return;
  const invoke = host.invoke;

  /** @type {'granted' | 'denied' | 'default'} */
  let permission = 'default';
  const asPermission = (state) => (state === 'granted' || state === 'denied' ? state : 'default');

  /**
   * Shows a system notification at once with the options' title and body.
   * @param {string} title
   * @param {{body?: string, id?: number, schedule?: object}} [options]
   */
  function HostNotification(title, options) {
    if (!new.target) throw new TypeError("Failed to construct 'Notification': use 'new'");
    const opts = Object.freeze({ ...(options || {}), title: String(title) });
    invoke('plugin:notification|notify', { options: opts }).catch((e) => console.warn('notification:', e));
    Object.defineProperties(this, {
      title: { value: opts.title, enumerable: true },
      body: { value: opts.body === undefined ? '' : String(opts.body), enumerable: true },
    });
  }
  Object.defineProperty(HostNotification, 'permission', { get: () => permission, enumerable: true });
  /** @returns {Promise<string>} the host's state: granted, denied, prompt or prompt-with-rationale */
  HostNotification.requestPermission = () =>
    invoke('plugin:notification|request_permission').then((state) => {
      permission = asPermission(state);
      return state;
    });
  Object.defineProperty(window, 'Notification', { value: HostNotification, writable: true, configurable: true });

  // The host's answer sets the permission as the page loads; no answer leaves "default".
  invoke('plugin:notification|is_permission_granted').then(
    (granted) => {
      if (granted === true) permission = 'granted';
      else if (granted === false) permission = 'denied';
    },
    () => {},
  );

  const notification = Object.freeze({
    /** @returns {Promise<boolean>} */
    isPermissionGranted() {
      if (permission !== 'default') return Promise.resolve(permission === 'granted');
      return invoke('plugin:notification|is_permission_granted');
    },
    /** @returns {Promise<string>} */
    requestPermission: () => window.Notification.requestPermission(),
    /** @param {string | {title: string, body?: string, id?: number, schedule?: object}} titleOrOptions */
    sendNotification(titleOrOptions) {
      if (typeof titleOrOptions === 'string') {
        new window.Notification(titleOrOptions);
      } else {
        new window.Notification(titleOrOptions.title, titleOrOptions);
      }
    },
    Schedule: Object.freeze({
      /**
       * @param {Date} date
       * @param {boolean} [repeating]
       * @param {boolean} [allowWhileIdle]
       */
      at: (date, repeating = false, allowWhileIdle = false) => ({ at: { date, repeating, allowWhileIdle } }),
    }),
    /** @param {number[]} ids */
    cancel: (ids) => invoke('plugin:notification|cancel', { notifications: ids }).then(() => undefined),
    /**
     * Hands the host the page's whole list of scheduled notifications; the host rings each at
     * its time, with the window open or closed.
     * @param {{id: string, at: string, title: string, body: string, cart: string}[]} list
     */
    setScheduled: (list) => invoke('plugin:notification|set_scheduled', { notifications: list }),
    /**
     * At start: the host rings what is late and answers what is still to come. `list` counts
     * only for a host that never held one.
     */
    restoreScheduled: (list) => invoke('plugin:notification|restore_scheduled', { notifications: list }),
    /** @param {(rang: {id: string, at: string}) => void} handler */
    onRang: (handler) => host.event.listen('notification://rang', (e) => handler(e.payload)),
  });
  Object.defineProperty(host, 'notification', { value: notification, enumerable: true });
})();
