#!/usr/bin/env node
// Packs the publishable quorvane-mcp package. In the repository the agent imports the shell's
// signing module through sign.js; the package carries a copy of that module in its place.
// Usage: node agent/pack.mjs [output folder]   (prints the tarball's path)
import { execFileSync } from 'node:child_process';
import { cp, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

/**
 * Stages the package's files in a temporary folder and packs them there.
 * @param {string} outDir where the tarball goes
 * @returns {Promise<string>} the tarball's path
 */
export async function packAgent(outDir) {
  const manifest = JSON.parse(await readFile(join(here, 'package.json'), 'utf8'));
  const stage = await mkdtemp(join(tmpdir(), 'quorvane-mcp-'));
  try {
    for (const entry of [...manifest.files, 'package.json']) await cp(join(here, entry), join(stage, entry), { recursive: true });
    await writeFile(join(stage, 'sign.js'), await readFile(join(here, '..', 'web', 'sign.js')));
    await mkdir(outDir, { recursive: true });
    const out = execFileSync('npm', ['pack', '--silent', '--pack-destination', resolve(outDir)], { cwd: stage, encoding: 'utf8' });
    return join(resolve(outDir), out.trim().split('\n').pop() ?? '');
  } finally {
    await rm(stage, { recursive: true, force: true });
  }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  console.log(await packAgent(process.argv[2] ?? process.cwd()));
}
