// Cartridge files: gathering them from a folder or from the assistant, checking them against
// the service's limits, packing them as a zip package and unpacking the service's packages.
import { lstat, mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import { dirname, isAbsolute, join, resolve, sep } from 'node:path';
import { unzipSync, zipSync } from 'fflate';

/** The service's package limits: checked here first so the assistant hears why before uploading. */
export const LIMITS = Object.freeze({
  package: 10 * 1024 * 1024, // the zip as uploaded
  entries: 300,
  file: 16 * 1024 * 1024,
  total: 40 * 1024 * 1024, // everything unpacked
  path: 255, // bytes of one path
});

/** How much file text one answer to the assistant carries; the rest is listed, not shown. */
export const SHOW_BUDGET = 100_000;

/** Folders and files never packed from a working folder. */
const SKIP_NAMES = new Set(['node_modules', 'Thumbs.db']);

/** @typedef {Map<string, Uint8Array>} Files path → bytes, in package order */

export class FilesError extends Error {
  /** @param {string} message */
  constructor(message) {
    super(message);
    this.name = 'FilesError';
  }
}

const MB = 1024 * 1024;
const utf8 = new TextEncoder();

/**
 * Why `path` can't be a file path inside a package, or '' when it can. The service refuses the
 * same paths: absolute, "." or ".." parts, empty parts, backslashes, control characters, drives.
 * @param {string} path
 */
export function pathProblem(path) {
  if (typeof path !== 'string' || path === '') return 'a file needs a path';
  if (utf8.encode(path).length > LIMITS.path) return `the path is longer than ${LIMITS.path} bytes`;
  if (path.startsWith('/')) return 'the path must be relative, like "index.html" or "img/logo.svg"';
  if (/[\u0000-\u001f\u007f\\]/.test(path)) return 'the path has a backslash or a control character';
  const parts = path.split('/');
  if (parts.some((p) => p === '' || p === '.' || p === '..')) return 'the path has an empty, "." or ".." part';
  if (parts[0].includes(':')) return 'the path must not start with a drive or a scheme';
  return '';
}

const DIRECTION = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/u;

/** A path as a sentence shows it: direction controls written out, so it reads as stored. */
function shown(path) {
  const text = [...path]
    .map((c) => (DIRECTION.test(c) ? `<U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}>` : c))
    .slice(0, 120)
    .join('');
  return `"${text}"`;
}

/** What a name becomes on a system that ignores case and the form accents are written in. */
function fold(name) {
  return name.normalize('NFC').toUpperCase().normalize('NFC');
}

const oneName = (a, b) =>
  `${shown(a)} and ${shown(b)} differ only in case or accents, so other systems would take them for one name.`;
const fileAndFolder = (file, other) => `${shown(file)} is a file, and ${shown(other)} needs a folder of that name.`;

/**
 * The first pair of names that other systems would take for one (the same name in another case
 * or accent form, a file beside a folder of its name), or a name with a control that changes the
 * direction of text; '' when the names can live side by side. The service and the host refuse
 * the same names with the same sentences. A path ending in "/" is a folder.
 * @param {Iterable<string>} paths in package order
 */
export function nameProblem(paths) {
  /** @type {Map<string, string>} */
  const files = new Map();
  /** @type {Map<string, {folder: string, path: string}>} */
  const folders = new Map();
  for (const raw of paths) {
    if (DIRECTION.test(raw)) return `${shown(raw)} has a character that changes the direction of text, so it can show as another name.`;
    const folderOnly = raw.endsWith('/');
    const path = folderOnly ? raw.slice(0, -1) : raw;
    const key = fold(path);
    if (!folderOnly) {
      const same = files.get(key);
      if (same !== undefined) return same === path ? `The package holds ${shown(path)} twice.` : oneName(same, path);
      const folder = folders.get(key);
      if (folder) return fileAndFolder(path, folder.path);
    }
    const parts = path.split('/');
    const upTo = folderOnly ? parts.length : parts.length - 1;
    for (let i = 1; i <= upTo; i++) {
      const folder = parts.slice(0, i).join('/');
      const fk = fold(folder);
      const file = files.get(fk);
      if (file !== undefined) return fileAndFolder(file, raw);
      const seen = folders.get(fk);
      if (!seen) folders.set(fk, { folder, path: raw });
      else if (seen.folder !== folder) return oneName(seen.folder, folder);
    }
    if (!folderOnly) files.set(key, path);
  }
  return '';
}

/**
 * Throws unless `path` is a safe package path.
 * @param {string} path
 */
export function checkPath(path) {
  const why = pathProblem(path);
  if (why) throw new FilesError(`${JSON.stringify(path)}: ${why}.`);
}

/**
 * Checks a set of files against the limits and the one rule about contents: an "index.html" at
 * the top. Throws a FilesError naming the first fault.
 * @param {Files} files
 * @param {{entries: number, file: number, total: number}} [limits]
 */
export function checkFiles(files, limits = LIMITS) {
  if (files.size === 0) throw new FilesError('There are no files: a cartridge needs at least an index.html.');
  if (files.size > limits.entries)
    throw new FilesError(`There are ${files.size} files; the service takes at most ${limits.entries} in one cartridge.`);
  let total = 0;
  for (const [path, data] of files) {
    checkPath(path);
    if (data.length > limits.file)
      throw new FilesError(tooBig(path, data.length, limits));
    total += data.length;
  }
  if (total > limits.total)
    throw new FilesError(`The files add up to ${fmtMB(total)}; a cartridge may have at most ${limits.total / MB} MB.`);
  const names = nameProblem(files.keys());
  if (names) throw new FilesError(names);
  if (!files.has('index.html')) throw new FilesError('There is no index.html at the top: every cartridge starts there.');
}

/**
 * The zip package of checked files, Deflate-compressed; refuses one over the upload limit.
 * @param {Files} files
 */
export function pack(files) {
  checkFiles(files);
  const zip = zipSync(Object.fromEntries(files));
  if (zip.length > LIMITS.package)
    throw new FilesError(
      `The package is ${fmtMB(zip.length)} packed; the service takes at most ${LIMITS.package / MB} MB. ` +
        'Make the big files smaller (images especially).',
    );
  return zip;
}

/**
 * The files of a package from the service, without folder entries.
 * @param {Uint8Array} zip
 * @returns {Files}
 */
export function unpack(zip) {
  /** @type {Files} */
  const files = new Map();
  for (const [path, data] of Object.entries(unzipSync(zip))) if (!path.endsWith('/')) files.set(path, data);
  return files;
}

/**
 * Every regular file under `folder`, by its path relative to it with "/" between parts. Hidden
 * names (".git", ".DS_Store") and node_modules are left out, and links are never followed.
 * @param {string} folder an absolute path
 * @returns {Promise<{files: Files, skipped: string[]}>}
 */
export async function readFolder(folder) {
  if (!isAbsolute(folder)) throw new FilesError(`The folder must be an absolute path, not ${JSON.stringify(folder)}.`);
  const info = await lstat(folder).catch(() => null);
  if (!info?.isDirectory()) throw new FilesError(`${folder} is not a folder.`);
  /** @type {Files} */
  const files = new Map();
  /** @type {string[]} */
  const skipped = [];
  /** @param {string} dir @param {string} prefix */
  async function walk(dir, prefix) {
    const entries = await readdir(dir, { withFileTypes: true });
    entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    for (const e of entries) {
      const rel = prefix + e.name;
      if (e.name.startsWith('.') || SKIP_NAMES.has(e.name)) {
        skipped.push(rel + (e.isDirectory() ? '/' : ''));
      } else if (e.isDirectory()) {
        await walk(join(dir, e.name), rel + '/');
      } else if (e.isFile()) {
        if (files.size >= LIMITS.entries)
          throw new FilesError(`${folder} has more than ${LIMITS.entries} files; the service takes at most ${LIMITS.entries}.`);
        const size = (await lstat(join(dir, e.name))).size;
        if (size > LIMITS.file)
          throw new FilesError(tooBig(rel, size));
        files.set(rel, new Uint8Array(await readFile(join(dir, e.name))));
      } else {
        skipped.push(`${rel} (not a plain file)`);
      }
    }
  }
  await walk(folder, '');
  return { files, skipped };
}

/**
 * Writes files under `folder` (made when missing), never outside it. Files already there that
 * the set doesn't name are left alone.
 * @param {string} folder an absolute path
 * @param {Files} files
 */
export async function writeFolder(folder, files) {
  if (!isAbsolute(folder)) throw new FilesError(`The folder must be an absolute path, not ${JSON.stringify(folder)}.`);
  const root = resolve(folder);
  for (const path of files.keys()) {
    checkPath(path);
    const target = resolve(root, ...path.split('/'));
    if (!target.startsWith(root + sep)) throw new FilesError(`${JSON.stringify(path)} would land outside ${root}.`);
  }
  // Names that collide would fail half-way here, or merge on other systems: nothing is written.
  const names = nameProblem(files.keys());
  if (names) throw new FilesError(names);
  await mkdir(root, { recursive: true });
  for (const [path, data] of files) {
    const target = resolve(root, ...path.split('/'));
    await mkdir(dirname(target), { recursive: true });
    await writeFile(target, data);
  }
  return root;
}

/**
 * Applies the assistant's changes to a set of files: `files` (text) and `binaryFiles` (base64)
 * add or replace, `remove` drops. The result keeps the base's order, new files at the end.
 * @param {Files} base
 * @param {{files?: Record<string,string>, binaryFiles?: Record<string,string>, remove?: string[]}} changes
 * @returns {Files}
 */
export function overlay(base, { files = {}, binaryFiles = {}, remove = [] } = {}) {
  const out = new Map(base);
  for (const path of remove) {
    if (!out.has(path)) throw new FilesError(`Can't remove ${JSON.stringify(path)}: there is no such file.`);
    out.delete(path);
  }
  for (const [path, text] of Object.entries(files)) {
    checkPath(path);
    if (typeof text !== 'string') throw new FilesError(`${path}: a file's text must be a string.`);
    out.set(path, utf8.encode(text));
  }
  for (const [path, b64] of Object.entries(binaryFiles)) {
    checkPath(path);
    if (typeof b64 !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(b64.replace(/\s+/g, '')))
      throw new FilesError(`${path}: binary content must be base64.`);
    out.set(path, new Uint8Array(Buffer.from(b64, 'base64')));
  }
  return out;
}

/**
 * The text of a file when it is UTF-8 text, else null.
 * @param {Uint8Array} data
 */
export function asText(data) {
  if (data.includes(0)) return null;
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(data);
  } catch {
    return null;
  }
}

/**
 * A listing of the files for the assistant, with the text of as many text files as the budget
 * allows (`paths` picks which). Binary files and files past the budget are listed, not shown.
 * @param {Files} files
 * @param {{paths?: string[], budget?: number, showText?: boolean}} [opts]
 */
export function describeFiles(files, { paths, budget = SHOW_BUDGET, showText = true } = {}) {
  if (paths) for (const p of paths) if (!files.has(p)) throw new FilesError(`There is no file ${JSON.stringify(p)} in it.`);
  const wanted = paths ? new Set(paths) : null;
  let left = budget;
  const list = [];
  for (const [path, data] of files) {
    /** @type {{path: string, bytes: number, text?: string, note?: string}} */
    const item = { path, bytes: data.length };
    if (showText && (!wanted || wanted.has(path))) {
      const text = asText(data);
      if (text === null) item.note = 'binary: not shown';
      else if (text.length > left) item.note = 'not shown: over this answer’s size; ask for it by path or use to_folder';
      else {
        item.text = text;
        left -= text.length;
      }
    }
    list.push(item);
  }
  return list;
}

/** @param {string} path @param {number} size */
function tooBig(path, size, limits = LIMITS) {
  return `${path} has ${size} bytes; one file may have at most ${limits.file / MB} MB (${limits.file} bytes).`;
}

/** @param {number} n */
function fmtMB(n) {
  return n >= MB ? `${(n / MB).toFixed(1)} MB` : `${Math.ceil(n / 1024)} KB`;
}
