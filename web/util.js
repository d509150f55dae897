// Small pure helpers shared by every view: escaping, formatting, the letter glyph.

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

/** HTML-escapes any value; null and undefined give "". */
export function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

/**
 * "4 Dec", or "4 Dec 2025" outside the current year, in the person's locale.
 * @param {string} iso
 * @param {Date} [now]
 * @param {string} [locale]
 */
export function fmtDate(iso, now = new Date(), locale = undefined) {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const opts = { day: 'numeric', month: 'short' };
  if (d.getFullYear() !== now.getFullYear()) opts.year = 'numeric';
  return d.toLocaleDateString(locale, opts);
}

/**
 * "2.5 kB", "1.5 MB"; never below 0.1 kB.
 * @param {number} bytes
 * @param {string} [locale]
 */
export function fmtBytes(bytes, locale = undefined) {
  const n = Number(bytes) || 0;
  const fmt = (v) => v.toLocaleString(locale, { maximumFractionDigits: 1 });
  if (n >= 1_000_000) return `${fmt(n / 1_000_000)} MB`;
  return `${fmt(Math.max(n / 1000, 0.1))} kB`;
}

const GLYPH_PATH =
  'M80 56H368L432 120V456H80Z M120 96H376V312H120Z M144 400H176V456H144Z M200 400H232V456H200Z M256 400H288V456H256Z M312 400H344V456H312Z';

/** The cartridge silhouette with a letter in its label window. */
export function glyph(letter) {
  return (
    `<svg class="glyph" viewBox="0 0 512 512" aria-hidden="true">` +
    `<path fill="currentColor" fill-rule="evenodd" d="${GLYPH_PATH}"/>` +
    `<text x="248" y="262" text-anchor="middle" dominant-baseline="central" fill="currentColor" ` +
    `font-weight="700" font-size="170" font-family="Helvetica Neue, Arial, sans-serif">${esc(letter)}</text>` +
    `</svg>`
  );
}

/** The glyph letter for a name: its first character in upper case, "?" when empty. */
export function initial(name) {
  const first = Array.from(String(name || ''))[0];
  return first ? first.toUpperCase() : '?';
}

/** A text button carrying a click action for the shell's delegated handler. */
export function actButton(name, label, arg) {
  return `<button type="button" class="act" data-act="${name}"${arg === undefined ? '' : ` data-arg="${esc(arg)}"`}>${esc(label)}</button>`;
}

/**
 * Whether the person owns a room: the room record says so itself, so this holds offline and
 * before the profile has loaded.
 */
export function ownsRoom(room, me) {
  return room?.my_status === 'owner' || (!!me && !!room && room.owner === me.person?.id);
}
