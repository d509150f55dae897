// Screenshot comparison against committed reference images.
// QV_UPDATE_SCREENS=1 writes the references instead of comparing; a mismatch leaves
// the actual image and a diff under test-output/screens for a look.
import fs from 'node:fs';
import path from 'node:path';
import { PNG } from 'pngjs';
import pixelmatch from 'pixelmatch';

const OUT = path.resolve(import.meta.dirname, '../../test-output/screens');

/**
 * Makes `configHome` (an XDG_CONFIG_HOME) draw text with the references' fonts only, so that fonts
 * another package brings (URW's, with ImageMagick) change no picture.
 * @param {string} configHome
 */
export function useReferenceFonts(configHome) {
  fs.mkdirSync(path.join(configHome, 'fontconfig'), { recursive: true });
  fs.copyFileSync(path.resolve(import.meta.dirname, 'fonts.conf'), path.join(configHome, 'fontconfig', 'fonts.conf'));
}

/** The share of pixels that differ between two PNGs of one size (1 when the sizes differ). */
export function pixelDiff(a, b, threshold = 0.1) {
  const x = PNG.sync.read(a);
  const y = PNG.sync.read(b);
  if (x.width !== y.width || x.height !== y.height) return 1;
  return pixelmatch(x.data, y.data, null, x.width, x.height, { threshold }) / (x.width * x.height);
}

/**
 * Compares a PNG with the reference `<dir>/<name>.png`.
 * `threshold` is the per-pixel colour distance that counts as a change (0..1);
 * `maxRatio` the share of changed pixels allowed (antialiasing differences).
 * @param {Buffer} png
 * @param {string} dir
 * @param {string} name
 * @param {{ threshold?: number, maxRatio?: number }} [opts]
 */
export function matchScreen(png, dir, name, { threshold = 0.1, maxRatio = 0.002 } = {}) {
  const ref = path.join(dir, `${name}.png`);
  if (process.env.QV_UPDATE_SCREENS === '1') {
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(ref, png);
    return;
  }
  const keep = (suffix, bytes) => {
    fs.mkdirSync(OUT, { recursive: true });
    const file = path.join(OUT, `${name}.${suffix}.png`);
    fs.writeFileSync(file, bytes);
    return file;
  };
  if (!fs.existsSync(ref)) {
    const file = keep('actual', png);
    throw new Error(`no reference image ${ref} (this run's is ${file}; QV_UPDATE_SCREENS=1 writes it)`);
  }
  const want = PNG.sync.read(fs.readFileSync(ref));
  const got = PNG.sync.read(png);
  if (want.width !== got.width || want.height !== got.height) {
    const file = keep('actual', png);
    throw new Error(`${name}: ${got.width}×${got.height}, reference ${want.width}×${want.height} (see ${file})`);
  }
  const diff = new PNG({ width: want.width, height: want.height });
  const changed = pixelmatch(want.data, got.data, diff.data, want.width, want.height, { threshold });
  const ratio = changed / (want.width * want.height);
  if (ratio > maxRatio) {
    const file = keep('actual', png);
    keep('diff', PNG.sync.write(diff));
    throw new Error(`${name}: ${changed} pixels differ (${(ratio * 100).toFixed(2)} %), see ${file}`);
  }
}
