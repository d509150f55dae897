// Live rooms and sharing: one connection per room, its events into the slot, and the flows that
// make, join, invite to, manage, leave and copy rooms, and take in shared cartridges.
import { state } from './state.js';
import { toast, sheet, sheetIdle } from './ui.js';
import { esc, fmtDate } from './util.js';
import { api, shareUrl } from './api.js';
import { RoomConn } from './room.js';
import { firstShowing, tell } from './notices.js';
import { post } from './bridge.js';
import { slotHooks, openSlot, ejectSlot, ensureCloud, frame, setRoomLabel } from './slot.js';
import { registerAction, registerFlow, shell } from './hooks.js';
import { inviteCodeValue } from './shared.js';

const INVITE_DELAY_MS = 400;
/** Room events a cartridge in the slot receives as "room.<ev>", the event itself as the data. */
const PASSED = new Set(['change', 'presence', 'notify', 'status']);

const enc = encodeURIComponent;
const message = (e) => (e && e.message) || String(e);

// ---- the connections ----

/**
 * The room's connection, made the first time and kept for the page's life.
 * @param {string} roomId
 * @returns {RoomConn}
 */
export function connectRoom(roomId) {
  let conn = state.conns.get(roomId);
  if (!conn) {
    conn = new RoomConn(roomId, (event) => onRoomEvent(roomId, event));
    state.conns.set(roomId, conn);
  }
  return conn;
}

const inSlot = (roomId) => state.slot?.kind === 'room' && state.slot.id === roomId;

/**
 * Every event of every room: the strip's label, notifications, and the cartridge in the slot.
 * @param {string} roomId
 * @param {any} event
 */
export function onRoomEvent(roomId, event) {
  if (!event || typeof event !== 'object') return;
  const here = inSlot(roomId);
  if (event.ev === 'status' && here) setRoomLabel(roomId, event.status);
  if (event.ev === 'notify') notify(roomId, event);
  if (!here || !frame) return;
  if (event.ev === 'hello') {
    const conn = state.conns.get(roomId);
    const items = conn ? Object.fromEntries(conn.items) : event.items;
    post({ event: 'room.sync', data: { items, people: conn ? conn.people : event.people } });
  } else if (PASSED.has(event.ev)) {
    post({ event: `room.${event.ev}`, data: event });
  }
}

const asText = (v) => (v === undefined || v === null ? '' : String(v));

/** A toast while the room is in front of the person, a local notification otherwise; once a notice. */
function notify(roomId, event) {
  if (typeof event.notice === 'string' && !firstShowing(event.notice)) return;
  const title = asText(event.title) || state.rooms.find((r) => r.id === roomId)?.name || 'Quorvane';
  tell(roomId, title, asText(event.body));
}

/** Reloads the lists and keeps the open room slot's record in step with them. */
async function reloadLists() {
  await shell.loadCloud();
  const slot = state.slot;
  if (slot?.kind === 'room') {
    const fresh = state.rooms.find((r) => r.id === slot.id);
    if (fresh) slot.room = fresh;
  }
}

// ---- joining and making ----

/**
 * Joins a room with an invite code; a room whose owner lets people in waits in Shared.
 * @param {string} code
 */
export async function joinRoom(code) {
  const typed = asText(code).trim();
  if (!typed) {
    toast('Type the invite code first.');
    return;
  }
  let answer;
  try {
    answer = await api('POST', '/v1/rooms/join', { code: typed });
  } catch (e) {
    toast(message(e));
    return;
  }
  await reloadLists();
  if (answer.status === 'pending') {
    if (state.slot) ejectSlot(false);
    if (location.hash !== '#/shared') history.pushState(null, '', '#/shared');
    await shell.render();
    await sheet(
      `<h3>Asked to join ${esc(answer.name)}</h3>` +
        `<p class="muted">The owner lets each new person in. You'll get a notification when they do, and it shows up in Shared.</p>`,
      [{ label: 'Close', value: null }],
    );
    return;
  }
  await openSlot('room', answer.room);
}

/**
 * Makes a live room for the cartridge of `slot`, the slot the person or the cartridge asked from
 * (a built-in becomes the person's own first), opens it and offers an invite.
 * @param {import('./slot.js').Slot} slot
 * @returns {Promise<{id: string}|null>}
 */
export async function makeRoom(slot) {
  // The question waits for the sheet on screen; a slot closed meanwhile takes it with it.
  await sheetIdle();
  if (!slot || state.slot !== slot) return null;
  const yes = await sheet(
    `<h3>Make a live room for ${esc(slot.name)}?</h3>` +
      `<p class="muted">You'll get a code to invite people. Everyone sees the same data, and the room can notify everyone.</p>`,
    [
      { label: 'Cancel', value: null },
      { label: 'Make room', value: 'make', solid: true },
    ],
  );
  if (yes !== 'make' || state.slot !== slot) return null;
  try {
    const cartridgeId = await ensureCloud(slot);
    const { id } = await api('POST', '/v1/rooms', { cartridge_id: cartridgeId });
    await reloadLists();
    // The invite comes while the room may still be waiting for its data.
    openSlot('room', id).catch((e) => toast(message(e)));
    setTimeout(() => roomInvite(id), INVITE_DELAY_MS);
    return { id };
  } catch (e) {
    toast(message(e));
    return null;
  }
}

/** The invite link: the room's cartridge's share address with the code. */
export function inviteLink(cartridgeId, code) {
  return `${shareUrl(cartridgeId || '')}?join=${enc(code)}`;
}

/**
 * Makes an invite and shows it; answers it also when the sheet was simply closed.
 * @param {string} roomId
 * @returns {Promise<{code: string, link: string, expires_at: string}|null>}
 */
export async function roomInvite(roomId) {
  let r;
  try {
    r = await api('POST', `/v1/rooms/${enc(roomId)}/invites`);
  } catch (e) {
    toast(message(e));
    return null;
  }
  const room = state.rooms.find((x) => x.id === roomId);
  const code = asText(r.code);
  const link = inviteLink(room?.cartridge_id, code);
  const canShare = typeof navigator.share === 'function';
  const go = await sheet(
    `<h3>Invite people</h3>` +
      `<p class="muted">They open the link (or type the code in Shared).</p>` +
      `<p class="bigcode invite-code">${esc(code)}</p>` +
      `<p class="codebox"><code>${esc(link)}</code></p>` +
      `<p class="small muted">Works until ${esc(fmtDate(r.expires_at))}.</p>`,
    [
      { label: 'Close', value: null },
      { label: canShare ? 'Share…' : 'Copy link', value: 'go', solid: true },
    ],
  );
  if (go === 'go') {
    if (canShare) {
      const name = room?.name;
      try {
        await navigator.share({
          title: name || 'Quorvane room',
          text: `Join my ${name || 'Quorvane'} room on Quorvane: ${code}`,
          url: link,
        });
      } catch {
        // cancelled
      }
    } else {
      try {
        await navigator.clipboard.writeText(link);
        toast('Invite link copied.');
      } catch (e) {
        toast(message(e));
      }
    }
  }
  return { code, link, expires_at: r.expires_at };
}

// ---- the owner's people sheet ----

function pendingRow(p) {
  const id = esc(p.person_id);
  return (
    `<li class="row pending-row" data-person="${id}"><span class="text">` +
    `<span class="name">${esc(p.display_name || 'Someone')}</span>` +
    `<span class="meta">asked ${esc(fmtDate(p.joined_at))}</span></span>` +
    `<button type="button" class="btn" data-deny="${id}">No</button>` +
    `<button type="button" class="btn letin" data-approve="${id}">Let in</button></li>`
  );
}

const NOBODY = '<p class="muted">Nobody is waiting.</p>';

/**
 * Lets the owner let people in or say no, and choose whether each new person needs letting in.
 * @param {any} room
 */
export async function peopleSheet(room) {
  if (!room) return;
  let pending;
  try {
    const r = await api('GET', `/v1/rooms/${enc(room.id)}/pending`);
    pending = Array.isArray(r.pending) ? r.pending : [];
  } catch (e) {
    toast(message(e));
    return;
  }
  const waiting = pending.length
    ? `<p class="muted">Waiting to be let in:</p><ul class="list people">${pending.map(pendingRow).join('')}</ul>`
    : NOBODY;
  const approve = !!room.approve_members;
  const answer = await sheet(
    `<h3>People in ${esc(room.name)}</h3><div class="waiting">${waiting}</div>` +
      `<label class="row check approve"><input type="checkbox" name="approve"${approve ? ' checked' : ''}>` +
      `<span class="text"><span class="name">I let each new person in</span>` +
      `<span class="meta">Recommended: a forwarded invite can't let a stranger in.</span></span></label>` +
      `<div class="member-undo"></div>`,
    [{ label: 'Done', value: (el) => el.querySelector('input[name=approve]').checked, solid: true }],
    (el) => {
      el.querySelector('.waiting').addEventListener('click', (e) => decide(room, el, e));
      slotHooks.fillMemberUndo?.(room, el.querySelector('.member-undo'));
    },
  );
  if (typeof answer === 'boolean' && answer !== approve) {
    try {
      await api('POST', `/v1/rooms/${enc(room.id)}/settings`, { approve_members: answer });
    } catch (e) {
      toast(message(e));
    }
  }
  await reloadLists();
  await slotHooks.afterPeople?.();
}

/** "No" and "Let in" act at once; the sheet stays. */
async function decide(room, el, e) {
  const btn = /** @type {HTMLElement} */ (e.target).closest('[data-deny],[data-approve]');
  if (!btn) return;
  const approve = btn.hasAttribute('data-approve');
  const person = approve ? btn.dataset.approve : btn.dataset.deny;
  const row = btn.closest('li');
  for (const b of row.querySelectorAll('button')) b.disabled = true;
  try {
    await api('POST', `/v1/rooms/${enc(room.id)}/members/${enc(person)}/${approve ? 'approve' : 'deny'}`);
    row.remove();
    const box = el.querySelector('.waiting');
    if (box && !box.querySelector('li')) box.innerHTML = NOBODY;
    toast(approve ? 'Let in.' : 'Said no.');
  } catch (err) {
    for (const b of row.querySelectorAll('button')) b.disabled = false;
    toast(message(err));
  }
}

// ---- leaving, blocking, copying ----

/** A room this person has left or shut out: its connection has nothing more to deliver. */
function dropConn(roomId) {
  state.conns.get(roomId)?.close();
  state.conns.delete(roomId);
}

/** @param {any} room */
export async function leaveRoom(room) {
  const yes = await sheet(
    `<h3>Leave ${esc(room.name)}?</h3><p class="muted">You'll need a new invite to come back.</p>`,
    [
      { label: 'Cancel', value: false },
      { label: 'Leave', value: true, solid: true },
    ],
  );
  if (yes !== true) return;
  try {
    await api('POST', `/v1/rooms/${enc(room.id)}/leave`);
  } catch (e) {
    toast(message(e));
    return;
  }
  dropConn(room.id);
  ejectSlot();
  await shell.refresh();
  toast('Left the room.');
}

/** @param {any} room */
export async function blockOwner(room) {
  const yes = await sheet(
    `<h3>Block the owner of ${esc(room.name)}?</h3>` +
      `<p class="muted">Their rooms disappear from your shelf and they can't notify you. You can undo this in Me.</p>`,
    [
      { label: 'Cancel', value: false },
      { label: 'Block', value: true, solid: true },
    ],
  );
  if (yes !== true) return;
  try {
    await api('POST', '/v1/blocks', { person_id: room.owner });
  } catch (e) {
    toast(message(e));
    return;
  }
  for (const r of state.rooms) if (r.owner === room.owner) dropConn(r.id);
  ejectSlot();
  await shell.refresh();
  toast('Blocked.');
}

/**
 * Saves a paused room's data as "<room id>.json".
 * @param {string} roomId
 */
export async function snapshotCopy(roomId) {
  try {
    const data = await api('GET', `/v1/rooms/${enc(roomId)}/snapshot`);
    const url = URL.createObjectURL(new Blob([JSON.stringify(data, null, 2)], { type: 'application/json' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = `${roomId}.json`;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 0);
    toast("Saved a copy of the room's data.");
  } catch (e) {
    toast(message(e));
  }
}

// ---- share links ----

/**
 * Takes a shared cartridge onto the shelf as the person's own copy, or opens the one they have.
 * @param {string} id
 */
export async function addShared(id) {
  history.replaceState(null, '', '#/shelf');
  const have = state.carts.find((c) => c.id === id) || state.carts.find((c) => c.copied_from === id);
  if (have) {
    await openSlot('cloud', have.id);
    return;
  }
  let name = '';
  try {
    name = asText((await api('GET', `/v1/cartridges/${enc(id)}/meta`)).name);
  } catch {
    // Asked without a name.
  }
  const yes = await sheet(
    `<h3>Add ${name ? esc(name) : 'this cartridge'} to your shelf?</h3>` +
      `<p class="muted">You get your own copy. Your data stays on your devices.</p>`,
    [
      { label: 'Not now', value: null },
      { label: 'Add to shelf', value: 'add', solid: true },
    ],
  );
  if (yes !== 'add') {
    await shell.render();
    return;
  }
  try {
    const copy = await api('POST', `/v1/cartridges/${enc(id)}/copy`);
    await shell.loadCloud();
    await openSlot('cloud', copy.id);
  } catch (e) {
    toast(message(e));
    await shell.render();
  }
}

// ---- wiring ----

Object.assign(slotHooks, { connectRoom, makeRoom, roomInvite, peopleSheet, leaveRoom, blockOwner });
registerFlow('join', (code) => joinRoom(code));
registerFlow('add', (id) => addShared(id));
registerAction('join', () => joinRoom(inviteCodeValue()));
registerAction('snapshot', (roomId) => snapshotCopy(roomId));
