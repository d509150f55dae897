// Linking devices: the names, the scanned code, the QR code and the words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { deviceName, secretFromScan, qrSvg, wordsHtml } from '../../web/link.js';

const qrcode = createRequire(import.meta.url)('qrcode-generator');

test('deviceName by platform, with " (web)" outside the host', () => {
  for (const [platform, name] of [
    ['ios', 'iPhone'],
    ['android', 'Android'],
    ['macos', 'Mac'],
    ['windows', 'Windows PC'],
    ['linux', 'Linux PC'],
    ['web', 'Browser'],
    ['beos', 'Browser'],
  ]) {
    assert.equal(deviceName(platform, true), name);
    assert.equal(deviceName(platform, false), `${name} (web)`);
  }
});

test('a scanned code must be exactly a quorvane link with a secret of 16 or more', () => {
  for (const [text, want] of [
    ['quorvane://link/abcdefghij_-KLMN0', 'abcdefghij_-KLMN0'],
    ['quorvane://link/abcdefghijklmnop', 'abcdefghijklmnop'],
    ['quorvane://link/abcdefghijklmno', null], // 15
    ['quorvane://link/abcdefghijklmnop?x=1', null],
    ['quorvane://link/abcdefghijklmnop ', null],
    ['https://quorvane.app/link/abcdefghijklmnop', null],
    ['quorvane://join/abcdefghijklmnop', null],
    ['', null],
    [null, null],
  ]) {
    assert.equal(secretFromScan(text), want, String(text));
  }
});

test('the QR code: level M, 4-unit cells, a 2-cell margin, scalable', () => {
  // 32 bytes fit version 2 at level L but need version 3 (29 modules) at M.
  const svg = qrSvg('abcdefghijklmnop', qrcode);
  const size = 29 * 4 + 2 * 2 * 4;
  assert.equal(/^<svg[^>]*viewBox="([^"]*)"/.exec(svg)?.[1], `0 0 ${size} ${size}`);
  assert.ok(!/^<svg[^>]*\swidth="/.test(svg), 'scalable: the svg has no fixed width');
  // A generator that throws (text too long, library missing) leaves the sheet without a code.
  assert.equal(qrSvg('x', () => { throw new Error('no'); }), '');
  assert.equal(qrSvg('x', undefined), '');
});

test('words are shown one by one and escaped', () => {
  assert.equal(wordsHtml('amber <b> cello dune'), '<p class="words"><span>amber</span><span>&lt;b&gt;</span><span>cello</span><span>dune</span></p>');
});
