// The Shared tab: live rooms, rooms waiting to let the person in, paused rooms, the invite field.
// The rooms module answers its buttons: data-act "join" (the invite field, read with
// inviteCodeValue()) and "snapshot" (data-arg: the room id). Rows open rooms through "open".
import { state } from './state.js';
import { keepTyped } from './ui.js';
import { esc, fmtDate, glyph, initial, actButton, ownsRoom } from './util.js';
import { registerView } from './hooks.js';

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
  if (ownsRoom(room, me)) {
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
            `${actButton('snapshot', 'Take a copy', r.id)}</div></li>`,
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

registerView('shared', viewShared);
