// The Me tab: this device, the person's devices, blocked people, the person's data, the service's
// pages; and the actions on the profile and the data that its buttons carry.
import { API_BASE, IS_HOST, PLATFORM } from './config.js';
import { state } from './state.js';
import { toast, sheet, keepTyped } from './ui.js';
import { esc, fmtDate, actButton } from './util.js';
import { api, fingerprint, forgetIdentity } from './api.js';
import {
  canChooseService,
  clearKeptCartridges,
  hasFileSaver,
  notificationPermission,
  requestNotificationPermission,
  saveFile,
  showNotification,
} from './native.js';
import { changeServer } from './server.js';
import { registerView, registerAction, registerFlow, shell } from './hooks.js';

const RELOAD_AFTER_MS = 600;
const REVOKE_AFTER_MS = 10_000;

/** The service's own pages, opened from Me → About. */
export const ABOUT_PAGES = [
  ['Privacy', '/privacy'],
  ['Terms', '/terms'],
  ['Processors', '/processors'],
  ['For businesses (DPA)', '/dpa'],
  ['Company', '/imprint'],
];

/** A device's name for its row: its own, or what it is. */
export function deviceLabel(d) {
  return d.name || (d.role === 'agent' ? 'AI agent' : 'Device');
}

function deviceRow(d, me) {
  const self = d.key === me.device;
  const kind = d.role === 'agent' ? 'AI agent · cartridges only' : 'Full access';
  const remove = self
    ? ''
    : `<button type="button" class="act" data-act="remove" data-arg="${esc(d.key)}" data-name="${esc(d.name || '')}">Remove</button>`;
  return (
    `<li><div class="row"><span class="text"><span class="name">${esc(deviceLabel(d))}${self ? ' · this one' : ''}</span>` +
    `<span class="meta">${kind} · last seen ${esc(fmtDate(d.last_seen_at || ''))}</span></span>${remove}</div></li>`
  );
}

function notifyHtml(perm) {
  let html;
  if (perm === 'granted') html = 'On';
  else if (perm === 'denied') html = 'Blocked in system settings';
  else html = actButton('perm', 'Turn on');
  return `${html} · ${actButton('test-notify', 'Test')}`;
}

/**
 * @typedef {object} MeData
 * @property {any} me the profile, or null
 * @property {boolean} online
 * @property {any[]} blocks
 * @property {string} fp the key's fingerprint, or "—"
 * @property {string} perm the notification permission
 * @property {boolean} isHost
 * @property {string} platform
 * @property {string} apiBase
 * @property {boolean} [canChange] whether the person can choose another server here
 * @property {string|null} [name] the name field's unsaved text, drawn instead of the profile's
 */

/** @param {MeData} d */
export function meHtml({ me, online, blocks, fp, perm, isHost, platform, apiBase, canChange = false, name = null }) {
  const devices = me?.devices || [];
  const saved = me?.person?.display_name ?? '';
  let html =
    `<h1>Me</h1><p class="lede">No account: this device has its own key. Link your other devices with a code.</p>` +
    `<div class="field"><input name="display_name" type="text" maxlength="40" placeholder="Your name in live rooms" ` +
    `aria-label="Your name in live rooms" autocomplete="nickname" data-saved="${esc(saved)}" value="${esc(name ?? saved)}">` +
    `<button type="button" class="btn" data-act="save-name">Save</button></div>` +
    `<h2>This device</h2><dl class="kv">` +
    `<dt>Key</dt><dd class="mono">${esc(fp)}</dd>` +
    `<dt>Notifications</dt><dd>${notifyHtml(perm)}</dd>` +
    `<dt>Runs as</dt><dd>${isHost ? 'App' : 'Web'} · ${esc(platform)}</dd></dl>` +
    `<h2>Your devices</h2><ul class="list">`;
  html += devices.length
    ? devices.map((d) => deviceRow(d, me)).join('')
    : `<li class="empty">Not connected.</li>`;
  html +=
    `</ul><p class="linkline">${actButton('link-show', 'Link a device')} (another phone, a computer or your AI agent) · ` +
    `${actButton('link-enter', 'enter a code')} from a device that's already yours.</p>`;
  if (blocks.length) {
    html +=
      `<h2>Blocked</h2><ul class="list">` +
      blocks
        .map(
          (b) =>
            `<li><div class="row"><span class="text"><span class="name">${esc(b.display_name || 'Someone')}</span></span>` +
            `${actButton('unblock', 'Unblock', b.person_id)}</div></li>`,
        )
        .join('') +
      `</ul>`;
  }
  html +=
    `<h2>Your data</h2><p class="small muted">Your cartridges, synced data and edit requests are stored by Quorvane` +
    `${me?.stored_by ? ` (on ${esc(me.stored_by)})` : ''}. No tracking, no ads, no account. ` +
    `Copies people took of your cartridges are theirs.</p>` +
    `<p>${actButton('export', 'Download my data')} · ${actButton('erase', 'Delete everything')}</p>` +
    `<h2>About</h2><p class="about">${ABOUT_PAGES.map(([label, path]) => actButton('ext', label, path)).join(' · ')}</p>` +
    `<h2>Server</h2><p class="small muted mono">${esc(apiBase)} · ${online ? 'connected' : 'offline'}` +
    `${canChange ? ` · ${actButton('server-change', 'Change…')}` : ''}</p>`;
  return html;
}

async function loadBlocks() {
  if (!state.online) return [];
  try {
    const r = await api('GET', '/v1/blocks');
    return Array.isArray(r.blocks) ? r.blocks : [];
  } catch {
    return [];
  }
}

export async function viewMe() {
  const [blocks, fp, perm] = await Promise.all([
    loadBlocks(),
    fingerprint().catch(() => '—'),
    notificationPermission().catch(() => 'default'),
  ]);
  state.blocks = blocks;
  return meHtml({
    me: state.me,
    online: state.online,
    blocks,
    fp,
    perm,
    isHost: IS_HOST,
    platform: PLATFORM,
    apiBase: API_BASE,
    canChange: canChooseService(),
    name: keepTyped('display_name'),
  });
}

async function testNotification() {
  const shown = await showNotification('Quorvane', 'Notifications work on this device.').catch(() => false);
  toast(shown ? 'Sent a test notification.' : 'Notifications are off for Quorvane.');
}

// ---- the profile ----

/** Stores the name other people see in live rooms. */
export async function saveName(name) {
  try {
    await api('POST', '/v1/me', { display_name: name });
    await shell.loadMe();
    toast('Saved.');
  } catch (e) {
    toast(e.message);
  }
}

export async function unblock(personId) {
  try {
    await api('DELETE', `/v1/blocks/${encodeURIComponent(personId)}`);
    await shell.refresh();
    toast('Unblocked.');
  } catch (e) {
    toast(e.message);
  }
}

// ---- the person's data ----

/** "quorvane-data-YYYY-MM-DD.json", by the UTC date. */
export function exportFileName(now = new Date()) {
  return `quorvane-data-${now.toISOString().slice(0, 10)}.json`;
}

/** Saves everything stored about the person as a JSON file (shared where the platform can). */
export async function downloadMyData() {
  let data;
  try {
    data = await api('GET', '/v1/me/export');
  } catch (e) {
    toast(e.message);
    return;
  }
  const name = exportFileName();
  const text = JSON.stringify(data, null, 2);
  const file = new File([text], name, { type: 'application/json' });
  try {
    if (navigator.canShare?.({ files: [file] })) {
      await navigator.share({ files: [file], title: 'My Quorvane data' });
      return;
    }
  } catch {
    // Cancelled or refused: download it instead.
  }
  if (hasFileSaver()) {
    try {
      const saved = await saveFile(name, text);
      toast(`Saved to ${saved.shown}`);
    } catch (e) {
      toast(e?.message || "Couldn't save your data.");
    }
    return;
  }
  const url = URL.createObjectURL(file);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), REVOKE_AFTER_MS);
  toast('Saved your data.');
}

/** Deletes the person on the service, then starts this device over as new. */
export async function eraseEverything() {
  const answer = await sheet(
    `<h3>Delete everything?</h3>` +
      `<p>This deletes, for good: your cartridges, their synced data, live rooms you own, your edit requests, and it ` +
      `unlinks all your devices. Copies other people took of your cartridges stay theirs.</p>` +
      `<p class="muted">Download your data first if you want a copy. Type DELETE to confirm.</p>` +
      `<div class="field"><input name="confirm" type="text" placeholder="DELETE" aria-label="Type DELETE to confirm" ` +
      `autocapitalize="characters" autocomplete="off" spellcheck="false"></div>`,
    [
      { label: 'Cancel', value: null },
      {
        label: 'Delete everything',
        solid: true,
        value: (el) => /** @type {HTMLInputElement} */ (el.querySelector('input[name=confirm]')).value.trim(),
      },
    ],
  );
  if (answer !== 'DELETE') {
    if (answer) toast('Not deleted: type DELETE to confirm.');
    return;
  }
  try {
    await api('POST', '/v1/me/delete', { confirm: 'DELETE' });
  } catch (e) {
    toast(e.message);
    return;
  }
  toast('Deleted.');
  await startOver();
}

/** Forgets this device's key and everything stored, then reloads as a new device. */
async function startOver() {
  try {
    // No refresh or sync may make a new key before the reload.
    await forgetIdentity({ forGood: true });
  } catch {
    // a new key is made at the next start either way
  }
  try {
    localStorage.clear();
  } catch {
    // storage refused: nothing more to clear
  }
  // The cartridges this device kept for offline use were the person's too.
  await clearKeptCartridges();
  setTimeout(() => location.reload(), RELOAD_AFTER_MS);
}

/** Said at start when the stored key can't sign: nothing reaches the service until it is replaced. */
async function brokenKeyNotice() {
  const answer = await sheet(
    `<h3>This device's key can't be used</h3>` +
      `<p>Quorvane can't sign in with the key stored on this device, so nothing here reaches your cartridges, ` +
      `sync or rooms. Built-in cartridges still work.</p>` +
      `<p class="muted">Starting over makes a new key and clears what this device keeps. Your other linked devices ` +
      `keep everything; link this one again from them afterwards.</p>`,
    [
      { label: 'Not now', value: false },
      { label: 'Start this device over', value: true, solid: true },
    ],
  );
  if (answer === true) await startOver();
}

registerView('me', viewMe);
registerFlow('broken-key', () => brokenKeyNotice());

registerAction('export', () => downloadMyData());
registerAction('erase', () => eraseEverything());
registerAction('unblock', (personId) => unblock(personId));
registerAction('save-name', () => {
  const input = /** @type {HTMLInputElement|null} */ (document.querySelector('#view input[name=display_name]'));
  saveName(input ? input.value : '');
});
registerAction('perm', async () => {
  await requestNotificationPermission().catch(() => 'default');
  shell.render();
});
registerAction('test-notify', () => testNotification());
registerAction('server-change', () => changeServer());
