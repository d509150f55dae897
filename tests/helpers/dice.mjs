// Reading what Dice shows: the faces its page turns to the front, and the pips a screenshot holds.
import { PNG } from 'pngjs';

/**
 * Runs in the Dice page: for each die, the faces that are drawn and, with every turn between
 * the die and the face applied, look straight at the viewer.
 */
export function frontFaces() {
  return [...document.querySelectorAll('.die')].map((die) =>
    [...die.querySelectorAll('.face')]
      .filter((f) => {
        let m = new DOMMatrix();
        for (let el = /** @type {Element} */ (f); el !== die; el = /** @type {Element} */ (el.parentElement)) {
          m = new DOMMatrix(getComputedStyle(el).transform).multiply(m);
        }
        return getComputedStyle(f).visibility !== 'hidden' && m.m33 > 0.99;
      })
      .map((f) => Number(/f([1-6])/.exec(f.className)?.[1])),
  );
}

/** Runs in the Dice page: each die's box, in the page's coordinates. */
export function diceBoxes() {
  return [...document.querySelectorAll('.die')].map((d) => {
    const r = d.getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  });
}

/**
 * The dark spots (pips) in the middle of a die's box on a screenshot: the face is light in both
 * appearances, its pips dark or violet. The middle stays inside the face at any of its tilts.
 * @param {Buffer} png @param {{x: number, y: number, w: number, h: number}} r
 */
export function pipsIn(png, r) {
  const img = PNG.sync.read(png);
  const x0 = Math.round(r.x + r.w * 0.12);
  const y0 = Math.round(r.y + r.h * 0.12);
  const w = Math.round(r.w * 0.76);
  const h = Math.round(r.h * 0.76);
  const dark = new Uint8Array(w * h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = ((y0 + y) * img.width + x0 + x) * 4;
      dark[y * w + x] = 0.3 * img.data[i] + 0.59 * img.data[i + 1] + 0.11 * img.data[i + 2] < 140 ? 1 : 0;
    }
  }
  let spots = 0;
  const seen = new Uint8Array(w * h);
  for (let start = 0; start < w * h; start++) {
    if (!dark[start] || seen[start]) continue;
    let area = 0;
    const stack = [start];
    seen[start] = 1;
    while (stack.length) {
      const p = /** @type {number} */ (stack.pop());
      area++;
      const px = p % w;
      for (const q of [p - w, p + w, px > 0 ? p - 1 : -1, px < w - 1 ? p + 1 : -1]) {
        if (q >= 0 && q < w * h && dark[q] && !seen[q]) {
          seen[q] = 1;
          stack.push(q);
        }
      }
    }
    // Smaller spots are edges of the face's shading, not pips.
    if (area >= 20) spots++;
  }
  return spots;
}
