// Linking devices both ways, and removing one.
import { IS_HOST, PLATFORM } from './config.js';
import { state } from './state.js';
import { toast, sheet, sheetOpen, closeSheet } from './ui.js';
import { esc } from './util.js';
import { api } from './api.js';
import { registerAction, registerFlow, onRefresh, shell } from './hooks.js';

const POLL_MS = 2000;
const APPROVE_AFTER_MS = 50;
const LINK_PREFIX = 'quorvane://link/';

/**
 * What a host may offer later; nothing in this program sets it yet.
 * @type {{scan: null | (() => Promise<string|null>)}} scan answers the text of one QR code
 */
export const linkHooks = { scan: null };

/** Pending-link ids whose approval sheet was shown since the page loaded. */
const shownLinks = new Set();

const wait = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- pure parts ----

const DEVICE_NAMES = {
  ios: 'iPhone',
  android: 'Android',
  macos: 'Mac',
  windows: 'Windows PC',
  linux: 'Linux PC',
};

/** The name this device gives itself on the other screen. */
export function deviceName(platform = PLATFORM, isHost = IS_HOST) {
  const name = DEVICE_NAMES[platform] || 'Browser';
  return isHost ? name : `${name} (web)`;
}

/** The secret of a scanned "quorvane://link/<secret>", or null for any other text. */
export function secretFromScan(text) {
  const m = /^quorvane:\/\/link\/([A-Za-z0-9_-]{16,})$/.exec(String(text ?? ''));
  return m ? m[1] : null;
}

/**
 * The link as a QR code in SVG, or '' when it can't be made (the typed code still works).
 * @param {string} secret
 * @param {any} [gen] the qrcode-generator function
 */
export function qrSvg(secret, gen = globalThis.qrcode) {
  try {
    const qr = gen(0, 'M');
    qr.addData(LINK_PREFIX + secret);
    qr.make();
    return qr.createSvgTag({ cellSize: 4, margin: 8, scalable: true });
  } catch (e) {
    console.warn('qr', e);
    return '';
  }
}

/** The words to compare, each in its own box. */
export function wordsHtml(words) {
  const list = String(words || '').split(' ').filter(Boolean);
  return `<p class="words">${list.map((w) => `<span>${esc(w)}</span>`).join('')}</p>`;
}

// ---- a poll beside a sheet ----

/**
 * Shows a sheet and runs `tick` every 2 s beside it until the sheet ends. When `tick` yields a
 * function, the poll stops, the sheet is closed (if it is still this one) and the function runs.
 * A failed tick waits for the next turn.
 * @param {string} body
 * @param {import('./ui.js').SheetButton[]} buttons
 * @param {() => Promise<null | (() => void)>} tick
 */
async function sheetWithPoll(body, buttons, tick) {
  let stopped = false;
  /** @type {Element|null} */
  let mine = null;
  (async () => {
    while (!stopped) {
      await wait(POLL_MS);
      if (stopped) return;
      let next = null;
      try {
        next = await tick();
      } catch (e) {
        console.warn('poll', e);
      }
      if (stopped || !next) continue;
      stopped = true;
      // The sheet may already be another flow's; only ours is closed.
      if (mine?.isConnected) closeSheet();
      next();
    }
  })();
  const answer = await sheet(body, buttons, (el) => {
    mine = el.querySelector('.sheet-body');
  });
  stopped = true;
  return answer;
}

// ---- showing a code (the device that is already the person's) ----

/** Makes a link code, shows it, and waits for its claim to approve. */
export async function pairCode() {
  let link;
  try {
    link = await api('POST', '/v1/links');
  } catch (e) {
    toast(e.message);
    return;
  }
  const qr = qrSvg(link.secret);
  const expires = Date.parse(link.expires_at);
  /** @type {any} */
  let claimed = null;
  await sheetWithPoll(
    `<h3>Link a device</h3>` +
      `<p class="muted">On the other device, open Quorvane → Me → <b>enter a code</b>, or scan this with its camera.</p>` +
      (qr ? `<div class="qr">${qr}</div>` : '') +
      `<p class="bigcode">${esc(link.code)}</p>` +
      `<p class="small">Works once, for 5 minutes. You'll approve the device here before it can see anything.</p>`,
    [{ label: 'Close', value: null }],
    async () => {
      let pending = [];
      try {
        pending = (await api('GET', '/v1/links/pending')).pending || [];
      } catch {
        pending = [];
      }
      const match = pending.find((p) => p.id === link.id);
      if (match) return () => (claimed = match);
      if (Date.now() >= expires) return () => toast('The link code expired.');
      return null;
    },
  );
  if (claimed) {
    // Let the code sheet go first.
    await wait(APPROVE_AFTER_MS);
    await approveSheet(claimed);
  }
}

/**
 * Asks the person to approve one claim; anything but "Approve" denies it.
 * @param {{id: string, name: string, words: string, role: string}} p
 */
export async function approveSheet(p) {
  if (shownLinks.has(p.id)) return;
  shownLinks.add(p.id);
  const what =
    p.role === 'agent'
      ? "An AI agent can make, change and publish your cartridges. It can't see your live rooms or add devices."
      : 'It will see all your cartridges and live rooms, and can add more devices.';
  const answer = await sheet(
    `<h3>Add “${esc(p.name)}” to your Quorvane?</h3>` +
      `<p>Only approve if the other screen shows these words:</p>${wordsHtml(p.words)}` +
      `<p class="small muted">${what}</p>`,
    [
      { label: 'Deny', value: false },
      { label: 'Approve', value: true, solid: true },
    ],
  );
  const approve = answer === true;
  try {
    await api('POST', `/v1/links/${encodeURIComponent(p.id)}/${approve ? 'approve' : 'deny'}`);
    toast(approve ? `${p.name} linked.` : 'Denied.');
    await shell.refresh();
  } catch (e) {
    toast(e.message);
  }
}

/** After each refresh: offers the first claim that waits, unless a sheet is up or this is an agent. */
export async function checkPendingLinks() {
  if (!state.me || state.me.role === 'agent' || sheetOpen()) return;
  let pending = [];
  try {
    pending = (await api('GET', '/v1/links/pending')).pending || [];
  } catch {
    return;
  }
  // A sheet may have opened while we asked; the claim waits for the next check then.
  const next = pending.find((p) => !shownLinks.has(p.id));
  if (!next || sheetOpen()) return;
  await approveSheet(next);
}

// ---- claiming a code (the new device) ----

const SCAN = Symbol('scan');

/** Reads a link secret from a QR code where the host can scan; null when cancelled or not ours. */
export async function scanLinkCode() {
  if (!linkHooks.scan) return null;
  let text;
  try {
    text = await linkHooks.scan();
  } catch {
    return null;
  }
  if (text === null || text === undefined) return null;
  const secret = secretFromScan(text);
  if (!secret) toast("That isn't a Quorvane link code.");
  return secret;
}

/**
 * Asks for a typed code; yields the claim body, or null when the person stops.
 * @param {string} [typed] the field's text to start with
 */
async function askForCode(typed = '') {
  for (;;) {
    const buttons = [{ label: 'Cancel', value: null }];
    if (linkHooks.scan) buttons.push({ label: 'Scan the QR code', value: SCAN });
    buttons.push({
      label: 'Continue',
      solid: true,
      value: (el) => /** @type {HTMLInputElement} */ (el.querySelector('input[name=code]')).value,
    });
    const answer = await sheet(
      `<h3>Enter a link code</h3>` +
        `<p class="muted">From Me → <b>Link a device</b> on a device that's already yours.</p>` +
        `<div class="field"><input name="code" type="text" placeholder="K7MD-Q2XP" aria-label="Link code" ` +
        `autocapitalize="characters" autocomplete="one-time-code" spellcheck="false" value="${esc(typed)}"></div>`,
      buttons,
      (el) => {
        const input = /** @type {HTMLInputElement} */ (el.querySelector('input[name=code]'));
        // Straight into the field, after the sheet has focused its main button.
        queueMicrotask(() => input.focus());
        // Enter in the field is the main button.
        input.addEventListener('keydown', (e) => {
          if (e.key === 'Enter') /** @type {HTMLElement} */ (el.querySelector('.sheet-buttons .solid')).click();
        });
      },
    );
    if (answer === SCAN) {
      const secret = await scanLinkCode();
      return secret ? { secret } : null;
    }
    if (typeof answer !== 'string') return null;
    if (!answer.trim()) {
      toast('Type the code from your other device.');
      continue;
    }
    return { code: answer };
  }
}

/**
 * Claims a link on this device (with a secret from a link or a scan, else a typed code) and
 * waits beside the words until the other device answers or the person cancels.
 * @param {string} [secret]
 */
export async function claimCode(secret) {
  let what = secret ? { secret } : await askForCode();
  let claim;
  for (;;) {
    if (!what) return;
    try {
      claim = await api('POST', '/v1/links/claim', { ...what, device_name: deviceName() });
      break;
    } catch (e) {
      toast(e.message);
      // A typed code stays in its field, to send again once the other side answers.
      if (!('code' in what)) return;
      what = await askForCode(what.code);
    }
  }
  await sheetWithPoll(
    `<h3>Approve it on your other device</h3><p>Check that it shows the same words:</p>${wordsHtml(claim.words)}` +
      `<p class="small muted">Waiting… This device stays separate until you approve.</p>`,
    [{ label: 'Cancel', value: null }],
    async () => {
      const { status } = await api('GET', `/v1/links/${encodeURIComponent(claim.id)}/status`);
      if (status === 'pending') return null;
      if (status === 'approved') {
        return () => {
          toast('Linked. Welcome back.');
          shell.refresh();
        };
      }
      if (status === 'denied') return () => toast('The other device said no.');
      return () => toast('The request expired. Try again.');
    },
  );
}

// ---- devices ----

/** Unlinks another device of the person's, after asking. */
export async function removeDevice(key, name) {
  const yes = await sheet(
    `<h3>Remove ${esc(name || 'this device')}?</h3>` +
      `<p class="muted">It stops working with your Quorvane at once. Its local cartridges stay on it, but it can't ` +
      `reach your cloud shelf or rooms.</p>`,
    [
      { label: 'Cancel', value: false },
      { label: 'Remove', value: true, solid: true },
    ],
  );
  if (yes !== true) return;
  try {
    await api('DELETE', `/v1/devices/${encodeURIComponent(key)}`);
    toast('Removed.');
    await shell.refresh();
  } catch (e) {
    toast(e.message);
  }
}

registerFlow('link', (secret) => claimCode(secret));
registerFlow('enter-code', () => claimCode());
/** Whether this page already gave this device its name. */
let named = false;

/**
 * The first device of a person was made by its first request, without a name: it gives itself
 * the one a linked device gets, once the profile shows it nameless.
 */
export async function nameThisDevice() {
  const me = state.me;
  if (named || !me || me.role === 'agent' || !Array.isArray(me.devices)) return;
  const mine = me.devices.find((d) => d.key === me.device);
  if (!mine || mine.name) return;
  named = true;
  const name = deviceName();
  try {
    await api('POST', '/v1/me', { device_name: name });
    mine.name = name;
    if (!state.slot && !sheetOpen()) await shell.render();
  } catch (e) {
    // Out of reach: the next refresh tries again.
    if (e.status === 0) named = false;
    else console.warn('device name', e);
  }
}

onRefresh(checkPendingLinks);
onRefresh(nameThisDevice);
registerAction('link-show', () => pairCode());
registerAction('link-enter', () => claimCode());
registerAction('remove', (key, el) => removeDevice(key, el.dataset.name || ''));
