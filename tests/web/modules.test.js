// The shell page preloads every module it imports at start, so the first draw has no waterfall.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const web = new URL('../../web/', import.meta.url);
const read = (f) => readFileSync(new URL(f, web), 'utf8');

function staticImports(file, seen = new Set()) {
  if (seen.has(file)) return seen;
  seen.add(file);
  for (const m of read(file).matchAll(/^import\s+(?:[^'"]*?from\s+)?['"]\.\/([\w-]+\.js)['"]/gm)) {
    staticImports(m[1], seen);
  }
  return seen;
}

test('every statically imported shell module is preloaded, and nothing else', () => {
  const html = read('index.html');
  const preloaded = new Set([...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]));
  assert.deepEqual([...staticImports('app.js')].sort(), [...preloaded].sort());
});
