// Where the shell's feature modules plug in: views, click actions, route flows, and the
// page-wide operations app.js provides once it has started.

/** @type {Map<string, () => string | Promise<string>>} tab name → view drawer */
export const tabViews = new Map();
/** @type {Map<string, (arg: string, el: HTMLElement) => void>} data-act → handler */
export const actions = new Map();
/** @type {Map<string, (arg?: string) => Promise<void>|void>} route and start-up flows */
export const flows = new Map();
/** @type {Array<() => void>} work started (not awaited) after every refresh */
export const afterRefresh = [];

/** Draws a tab other than the shelf. */
export function registerView(tab, draw) {
  tabViews.set(tab, draw);
}

/** Handles clicks on `[data-act=<act>]` inside the view area (the value of `data-arg` is passed). */
export function registerAction(act, fn) {
  actions.set(act, fn);
}

/** 'link' (secret), 'add' (id), 'join' (code), 'enter-code' () */
export function registerFlow(type, fn) {
  flows.set(type, fn);
}

export function onRefresh(fn) {
  afterRefresh.push(fn);
}

/** Filled in by app.js before anything else runs. */
export const shell = {
  /** @type {() => Promise<void>} */ render: async () => {},
  /** @type {() => Promise<void>} */ refresh: async () => {},
  /** @type {() => Promise<void>} */ loadCloud: async () => {},
  /** @type {() => Promise<void>} */ loadMe: async () => {},
};
