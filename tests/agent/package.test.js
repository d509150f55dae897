// The agent's cartridge files: paths, limits, packing, folders and what the assistant is shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtemp, readFile, readdir, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { readFileSync } from 'node:fs';
import { strToU8, unzipSync } from 'fflate';
import { LIMITS, checkFiles, describeFiles, nameProblem, overlay, pack, pathProblem, unpack, writeFolder } from '../../agent/lib/package.js';

/** @param {Record<string, string|Uint8Array>} o */
const files = (o) => new Map(Object.entries(o).map(([k, v]) => [k, typeof v === 'string' ? strToU8(v) : v]));

test('paths the service refuses are refused here, with the reason', () => {
  const cases = [
    ['index.html', ''],
    ['img/logo.svg', ''],
    ['demo/index.html', ''],
    ['a b/ü.txt', ''],
    ['', /needs a path/],
    ['/etc/passwd', /relative/],
    ['../up.js', /"\.\."/],
    ['a/../b', /"\.\."/],
    ['./a', /"\."/],
    ['a//b', /empty/],
    ['dir/', /empty/],
    ['a\\b', /backslash/],
    ['a\u0001b', /control/],
    ['C:/x', /drive/],
    ['x'.repeat(256), /longer than 255/],
    ['é'.repeat(128), /longer than 255/], // 256 bytes in UTF-8
  ];
  for (const [path, want] of cases) {
    const got = pathProblem(/** @type {string} */ (path));
    if (want === '') assert.equal(got, '', path);
    else assert.match(got, /** @type {RegExp} */ (want), JSON.stringify(path));
  }
});

test('the limits: file count, one file, the whole, an index.html, and the packed size', () => {
  const ok = files({ 'index.html': 'x' });
  checkFiles(ok);
  const count = new Map(ok);
  for (let i = 0; count.size <= LIMITS.entries; i++) count.set(`f${i}`, new Uint8Array(0));
  assert.throws(() => checkFiles(count), /301 files; the service takes at most 300/);
  count.delete('f0');
  checkFiles(count);

  assert.throws(() => checkFiles(files({ 'index.html': 'x', 'big.bin': new Uint8Array(LIMITS.file + 1) })), /big\.bin has 16777217 bytes/);
  checkFiles(files({ 'index.html': 'x', 'big.bin': new Uint8Array(LIMITS.file) }));
  const third = LIMITS.total / 3 + 1;
  const total = files({ 'index.html': 'x', a: new Uint8Array(third), b: new Uint8Array(third), c: new Uint8Array(third) });
  assert.throws(() => checkFiles(total), /add up to 40\.0 MB; a cartridge may have at most 40 MB/);
  assert.throws(() => checkFiles(files({ 'Index.html': 'x' })), /no index\.html/);
  assert.throws(() => checkFiles(new Map()), /no files/);

  // Random bytes don't compress: 11 MB of them packs to more than the 10 MB the service takes.
  assert.throws(() => pack(files({ 'index.html': 'x', 'noise.bin': randomBytes(11 * 1024 * 1024) })), /packed; the service takes at most 10 MB/);
});

test('pack and unpack keep paths, order and bytes; the package is Deflate-compressed', () => {
  const bytes = Uint8Array.from([0, 1, 2, 255]);
  const set = files({ 'index.html': '<h1>Hi</h1>'.repeat(200), 'demo/index.html': 'demo', 'icon.png': bytes });
  const zip = pack(set);
  assert.ok(zip.length < 1000, 'repeated text compresses');
  const back = unpack(zip);
  assert.deepEqual([...back.keys()], ['index.html', 'demo/index.html', 'icon.png']);
  assert.deepEqual(back.get('icon.png'), bytes);
  assert.deepEqual(Object.keys(unzipSync(zip)), ['index.html', 'demo/index.html', 'icon.png'], 'no folder entries');
});

test('changes apply on top of a base: text, base64, removals; bad ones are refused', () => {
  const base = files({ 'index.html': 'old', 'app.js': 'a', 'icon.png': Uint8Array.from([1, 2]) });
  const out = overlay(base, { files: { 'index.html': 'new', 'css/s.css': 'c' }, binaryFiles: { 'icon.png': 'AwQ=' }, remove: ['app.js'] });
  assert.deepEqual([...out.keys()], ['index.html', 'icon.png', 'css/s.css']);
  assert.equal(new TextDecoder().decode(out.get('index.html')), 'new');
  assert.deepEqual(out.get('icon.png'), Uint8Array.from([3, 4]));
  assert.equal(base.get('index.html')?.length, 3, 'the base is left as it was');

  assert.throws(() => overlay(base, { remove: ['gone.js'] }), /Can't remove "gone\.js"/);
  assert.throws(() => overlay(base, { binaryFiles: { 'x.png': 'not base64!' } }), /must be base64/);
  assert.throws(() => overlay(base, { files: { '../x': 'x' } }), /"\.\."/);
});

test('files written to a folder stay inside it; others already there are kept', async () => {
  const dir = join(await mkdtemp(join(tmpdir(), 'qv-write-')), 'cart');
  await writeFolder(dir, files({ 'index.html': 'a', 'img/x.svg': '<svg/>' }));
  await writeFile(join(dir, 'notes.txt'), 'mine');
  await writeFolder(dir, files({ 'index.html': 'b' }));
  assert.deepEqual((await readdir(dir)).sort(), ['img', 'index.html', 'notes.txt']);
  assert.equal(await readFile(join(dir, 'index.html'), 'utf8'), 'b');
  await assert.rejects(writeFolder(dir, files({ '../escape.txt': 'x' })), /"\.\."/);
  await assert.rejects(writeFolder('relative/dir', files({ 'index.html': 'x' })), /absolute path/);
  assert.deepEqual((await readdir(join(dir, '..'))).sort(), ['cart'], 'nothing landed beside the folder');
});

// The same table of cases that the service's and the host's package rules are tested with.
const CASES = JSON.parse(readFileSync(new URL('../../common/package-cases.json', import.meta.url), 'utf8'));

test('names that collide are refused with the sentence the service and the host give', () => {
  for (const c of CASES.names) assert.equal(nameProblem(c.paths), c.fault ?? '', c.case);
});

test('every package case of the shared table holds for the files the agent packs', () => {
  for (const c of CASES.packages) {
    if (c.link) continue; // a folder's links are never read, and unpacked files have none
    const set = new Map(Object.entries(c.files).map(([p, n]) => [p, new Uint8Array(n)]));
    const limits = c.limits ? { ...LIMITS, ...c.limits } : LIMITS;
    if (c.refused === null) assert.doesNotThrow(() => checkFiles(set, limits), c.case);
    else assert.throws(() => checkFiles(set, limits), c.case);
  }
});

test('a folder is never written from names that collide, and says which two', async () => {
  for (const c of CASES.names) {
    if (c.fault === null || c.paths.some((p) => p.endsWith('/'))) continue;
    const dir = join(await mkdtemp(join(tmpdir(), 'qv-names-')), 'cart');
    const set = new Map(c.paths.map((p) => [p, strToU8('x')]));
    await assert.rejects(writeFolder(dir, set), (e) => e.message === c.fault, c.case);
    assert.deepEqual(await readdir(dir).catch(() => []), [], `${c.case}: nothing written`);
    assert.throws(() => pack(set), (e) => e.message === c.fault, c.case);
  }
});

test('what the assistant is shown: text within the budget, binaries and the rest listed', () => {
  const set = files({ 'index.html': 'x'.repeat(60), 'app.js': 'y'.repeat(60), 'icon.png': Uint8Array.from([0x89, 0, 1]), 'bad.txt': Uint8Array.from([0xff, 0xfe]) });
  const shown = describeFiles(set, { budget: 100 });
  assert.deepEqual(
    shown.map((f) => [f.path, f.bytes, f.text !== undefined, f.note?.split(':')[0]]),
    [
      ['index.html', 60, true, undefined],
      ['app.js', 60, false, 'not shown'],
      ['icon.png', 3, false, 'binary'],
      ['bad.txt', 2, false, 'binary'],
    ],
  );
  const picked = describeFiles(set, { paths: ['app.js'], budget: 100 });
  assert.deepEqual(picked.filter((f) => f.text).map((f) => f.path), ['app.js']);
  assert.throws(() => describeFiles(set, { paths: ['nope.js'] }), /no file "nope\.js"/);
  assert.ok(describeFiles(set, { showText: false }).every((f) => f.text === undefined));
});
