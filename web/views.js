// The Make, Shared and Me tabs, and the click actions their buttons carry.
import { API_BASE, IS_HOST, PLATFORM } from './config.js';
import { state } from './state.js';
import { toast } from './ui.js';
import { esc, fmtDate, glyph, initial } from './util.js';
import { api, fingerprint } from './api.js';
import {
  notificationPermission,
  requestNotificationPermission,
  showNotification,
  openExternal as hostOpen,
} from './native.js';
import { registerView, registerAction, shell } from './hooks.js';
import {
  pairCode,
  claimCode,
  removeDevice,
  saveName,
  unblock,
  downloadMyData,
  eraseEverything,
} from './link.js';

/** The service's own pages, opened from Me → About. */
export const ABOUT_PAGES = [
  ['Privacy', '/privacy'],
  ['Terms', '/terms'],
  ['Processors', '/processors'],
  ['For businesses (DPA)', '/dpa'],
  ['Company', '/imprint'],
];

/** Where the agent server's source sits in a development checkout. */
const DEV_AGENT = 'agent/server.js';
const PHONE_AI = 'claude.ai';

const act = (name, label, arg) =>
  `<button type="button" class="act" data-act="${name}"${arg === undefined ? '' : ` data-arg="${esc(arg)}"`}>${esc(label)}</button>`;

/**
 * What the person has typed into the view's field `name` and not yet saved, or null; a redraw
 * (the 15 s refresh) would otherwise wipe it. A focused field gets its focus back after the draw.
 */
function keepTyped(name) {
  if (typeof document === 'undefined') return null;
  const sel = `#view input[name="${name}"]`;
  const input = /** @type {HTMLInputElement|null} */ (document.querySelector(sel));
  if (!input || input.value === (input.dataset.saved ?? '')) return null;
  if (document.activeElement === input) {
    const { selectionStart, selectionEnd } = input;
    // After render has put the new view in place.
    setTimeout(() => {
      const again = /** @type {HTMLInputElement|null} */ (document.querySelector(sel));
      if (!again || document.activeElement !== document.body) return;
      again.focus();
      again.setSelectionRange(selectionStart, selectionEnd);
    });
  }
  return input.value;
}

// ---- Make ----

/** The command that adds the person's agent to their AI tool; a local service gets the local agent. */
export function agentCommand(apiBase) {
  if (apiBase.includes('localhost')) return `claude mcp add quorvane -- node ${DEV_AGENT} --api ${apiBase}`;
  return 'claude mcp add quorvane -- npx -y quorvane-mcp';
}

/** @param {string} apiBase */
export function makeHtml(apiBase) {
  const cmd = agentCommand(apiBase);
  return (
    `<h1>Make a cartridge</h1>` +
    `<p class="lede">A cartridge is a small web app. Your AI writes it; Quorvane keeps it, runs it and shares it.</p>` +
    `<h2>With your AI on this computer</h2>` +
    `<ol class="steps">` +
    `<li>Add Quorvane to Claude Code (or Codex, with <code>codex mcp add</code>):` +
    `<div class="codebox"><code>${esc(cmd)}</code>` +
    `<button type="button" class="btn" data-act="copy" data-arg="${esc(cmd)}">Copy</button></div></li>` +
    `<li>Link it to this shelf: ${act('link-show', 'get a link code')}, then tell your agent ` +
    `<i>“link Quorvane with code …”</i></li>` +
    `<li>Ask for what you want: <i>“Make me a Quorvane cartridge that tracks how much water I drink.”</i> ` +
    `It appears here when the agent publishes it.</li>` +
    `</ol>` +
    `<p class="note">Your agent runs on your own Claude or ChatGPT plan, on your computer. Quorvane never sees your login.</p>` +
    `<h2>Publish as its own app</h2>` +
    `<p>Love a cartridge? Get it on the App Store, Google Play, Mac, Windows and Linux with its own name and icon. ` +
    `Open it, then ⋯ → <b>Publish as its own app</b>. Your AI can prepare the icon, screenshots and store text for you.</p>` +
    `<h2>From the Claude app on your phone</h2>` +
    `<p class="muted">Soon: add Quorvane once as a connector on ${PHONE_AI}, then ask the Claude app on your phone ` +
    `to make a cartridge.</p>`
  );
}

export function viewMake() {
  return makeHtml(API_BASE);
}

// ---- Shared ----
// The rooms module answers this view's buttons: data-act "join" (the invite field, read with
// inviteCodeValue()) and "snapshot" (data-arg: the room id). Rows open rooms through "open".

/** @type {Array<() => string | Promise<string>>} */
const sharedParts = [];

/** Adds a part to the end of the Shared view (drawn from state at each render). */
export function addSharedPart(draw) {
  sharedParts.push(draw);
}

/** The text in the Shared view's invite-code field, as typed. */
export function inviteCodeValue() {
  const input = /** @type {HTMLInputElement|null} */ (document.querySelector('#view input[name=invite]'));
  return input ? input.value : '';
}

const people = (n) => `${n} ${n === 1 ? 'person' : 'people'}`;

/** Splits rooms into live, waiting (not let in yet) and paused. */
export function sortRooms(rooms) {
  const live = [];
  const waiting = [];
  const paused = [];
  for (const r of rooms || []) {
    if (r.state === 'frozen') paused.push(r);
    else if (r.state === 'live') (r.my_status === 'pending' ? waiting : live).push(r);
  }
  return { live, waiting, paused };
}

function liveRow(room, me) {
  let meta = esc(people(room.members));
  if (me && room.owner === me.person?.id) {
    meta += ' · yours';
    if (room.pending > 0) meta += ` <b>· ${esc(room.pending)} waiting</b>`;
  }
  return (
    `<li><button type="button" class="row" data-act="open" data-arg="${esc(`room:${room.id}`)}">` +
    `${glyph(initial(room.name))}<span class="text"><span class="name"><span class="dot live" aria-hidden="true"></span>` +
    `${esc(room.name)}</span><span class="meta">${meta}</span></span></button></li>`
  );
}

/**
 * @param {any[]} rooms
 * @param {any} me
 * @param {string} [invite] the invite field's text
 */
export function sharedHtml(rooms, me, invite = '') {
  const { live, waiting, paused } = sortRooms(rooms);
  let html =
    `<h1>Shared</h1><p class="lede">Live rooms: one cartridge, the same data for everyone in it, in real time.</p>` +
    `<div class="field"><input name="invite" type="text" placeholder="Invite code, like K7MD-Q2XP" aria-label="Invite code" ` +
    `autocomplete="off" autocapitalize="characters" spellcheck="false" value="${esc(invite)}">` +
    `<button type="button" class="btn" data-act="join">Join</button></div>` +
    `<h2>Live rooms</h2><ul class="list">`;
  html += live.length
    ? live.map((r) => liveRow(r, me)).join('')
    : `<li class="empty">No live rooms yet. Open a cartridge and choose ⋯ → Make a live room.</li>`;
  html += `</ul>`;
  if (waiting.length) {
    html +=
      `<h2>Waiting to be let in</h2><ul class="list">` +
      waiting
        .map(
          (r) =>
            `<li><div class="row inert">${glyph(initial(r.name))}<span class="text"><span class="name">` +
            `<span class="dot warn" aria-hidden="true"></span>` +
            `${esc(r.name)}</span><span class="meta">The owner hasn't let you in yet.</span></span></div></li>`,
        )
        .join('') +
      `</ul>`;
  }
  if (paused.length) {
    html +=
      `<h2>Paused</h2><ul class="list">` +
      paused
        .map(
          (r) =>
            `<li><div class="row paused">${glyph(initial(r.name))}<span class="text"><span class="name">` +
            `<span class="dot" aria-hidden="true"></span>` +
            `${esc(r.name)}</span><span class="meta">Read-only until ${esc(fmtDate(r.delete_after || ''))}.</span></span>` +
            `${act('snapshot', 'Take a copy', r.id)}</div></li>`,
        )
        .join('') +
      `</ul>`;
  }
  return html;
}

export async function viewShared() {
  let parts = '';
  for (const draw of sharedParts) {
    try {
      parts += await draw();
    } catch (e) {
      console.warn('shared', e);
    }
  }
  return sharedHtml(state.rooms, state.me, keepTyped('invite') ?? '') + parts;
}

// ---- Me ----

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
  else html = act('perm', 'Turn on');
  return `${html} · ${act('test-notify', 'Test')}`;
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
 * @property {string|null} [name] the name field's unsaved text, drawn instead of the profile's
 */

/** @param {MeData} d */
export function meHtml({ me, online, blocks, fp, perm, isHost, platform, apiBase, name = null }) {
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
    `</ul><p class="linkline">${act('link-show', 'Link a device')} (another phone, a computer or your AI agent) · ` +
    `${act('link-enter', 'enter a code')} from a device that's already yours.</p>`;
  if (blocks.length) {
    html +=
      `<h2>Blocked</h2><ul class="list">` +
      blocks
        .map(
          (b) =>
            `<li><div class="row"><span class="text"><span class="name">${esc(b.display_name || 'Someone')}</span></span>` +
            `${act('unblock', 'Unblock', b.person_id)}</div></li>`,
        )
        .join('') +
      `</ul>`;
  }
  html +=
    `<h2>Your data</h2><p class="small muted">Your cartridges, synced data and edit requests are stored by Quorvane ` +
    `(on Cloudflare). No tracking, no ads, no account. Copies people took of your cartridges are theirs.</p>` +
    `<p>${act('export', 'Download my data')} · ${act('erase', 'Delete everything')}</p>` +
    `<h2>About</h2><p class="about">${ABOUT_PAGES.map(([label, path]) => act('ext', label, path)).join(' · ')}</p>` +
    `<h2>Server</h2><p class="small muted mono">${esc(apiBase)} · ${online ? 'connected' : 'offline'}</p>`;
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
    name: keepTyped('display_name'),
  });
}

// ---- actions ----

/** Opens an address in the system browser (or a new tab), saying so when it can't. */
export async function openExternal(url) {
  try {
    await hostOpen(url);
  } catch (e) {
    toast(e?.message || String(e));
  }
}

/** Puts text on the clipboard; "Copied." only once it is there. */
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    toast('Copied.');
  } catch (e) {
    toast(e?.message || String(e));
  }
}

async function testNotification() {
  const shown = await showNotification('Quorvane', 'Notifications work on this device.').catch(() => false);
  toast(shown ? 'Sent a test notification.' : 'Notifications are off for Quorvane.');
}

registerView('make', viewMake);
registerView('shared', viewShared);
registerView('me', viewMe);

registerAction('copy', (text) => copyText(text));
registerAction('ext', (path) => openExternal(API_BASE + path));
registerAction('export', () => downloadMyData());
registerAction('erase', () => eraseEverything());
registerAction('link-show', () => pairCode());
registerAction('link-enter', () => claimCode());
registerAction('remove', (key, el) => removeDevice(key, el.dataset.name || ''));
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
