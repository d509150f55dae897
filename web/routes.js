// Fragment routes and deep links, as pure functions of their text.

/** The tab a fragment names: the word characters after "#/", else "shelf". */
export function tabOf(hash) {
  const m = /^#\/(\w+)/.exec(hash || '');
  return m ? m[1] : 'shelf';
}

/**
 * What a fragment asks for, first match wins.
 * @returns {{type: 'link', secret: string} | {type: 'add', id: string} | {type: 'join', code: string}
 *   | {type: 'play', kind: string, id: string} | {type: 'tab', tab: string}}
 */
export function parseRoute(hash) {
  const h = hash || '';
  let m;
  if ((m = /^#\/link\/([A-Za-z0-9_-]{16,})$/.exec(h))) return { type: 'link', secret: m[1] };
  if ((m = /^#\/add\/(c_[a-z0-9]+)$/.exec(h))) return { type: 'add', id: m[1] };
  if ((m = /^#\/join\/([A-Za-z0-9-]+)$/.exec(h))) return { type: 'join', code: m[1] };
  if ((m = /^#\/play\/(\w+)\/(.+)$/.exec(h))) {
    let id;
    try {
      id = decodeURIComponent(m[2]);
    } catch {
      return { type: 'tab', tab: tabOf(h) };
    }
    return { type: 'play', kind: m[1], id };
  }
  return { type: 'tab', tab: tabOf(h) };
}

/** The fragment a "quorvane://" deep link leads to, or null. */
export function linkToFragment(url) {
  const m = /^quorvane:\/\/(add|join|link)\/([A-Za-z0-9_-]+)/.exec(String(url || ''));
  return m ? `#/${m[1]}/${m[2]}` : null;
}

/** True when a start's fragment skips the first-run welcome. */
export function isFlowFragment(hash) {
  return /^#\/(link|add|join)\//.test(hash || '');
}
