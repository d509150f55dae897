// The publishable package stands on its own: packed, unpacked elsewhere and started by its bin.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, readFile, symlink } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { packAgent } from '../../agent/pack.mjs';
import { ROOT, startAgent } from './client.mjs';

test('the package carries the signing module itself and runs from its bin without the repository', async () => {
  const out = await mkdtemp(join(tmpdir(), 'qv-pack-'));
  const tarball = await packAgent(out);
  assert.match(tarball, /quorvane-mcp-0\.1\.0\.tgz$/);
  const listed = execFileSync('tar', ['tzf', tarball], { encoding: 'utf8' }).trim().split('\n').sort();
  assert.deepEqual(listed, [
    'package/README.md',
    'package/lib/agent.js',
    'package/lib/cli.js',
    'package/lib/keystore.js',
    'package/lib/package.js',
    'package/lib/service.js',
    'package/lib/tools.js',
    'package/package.json',
    'package/server.js',
    'package/sign.js',
  ]);
  execFileSync('tar', ['xzf', tarball, '-C', out]);
  const pkg = join(out, 'package');
  assert.equal(await readFile(join(pkg, 'sign.js'), 'utf8'), await readFile(join(ROOT, 'web', 'sign.js'), 'utf8'));
  const manifest = JSON.parse(await readFile(join(pkg, 'package.json'), 'utf8'));
  assert.equal(manifest.bin['quorvane-mcp'], 'server.js');
  assert.match(await readFile(join(pkg, manifest.bin['quorvane-mcp']), 'utf8'), /^#!\/usr\/bin\/env node\n/);

  // Its dependencies come from the repository's own install, as npx would provide them.
  await symlink(join(ROOT, 'node_modules'), join(out, 'node_modules'));
  assert.equal(execFileSync('node', [join(pkg, 'server.js'), '--version'], { cwd: out, encoding: 'utf8' }).trim(), '0.1.0');
  const agent = await startAgent({ args: [join(pkg, 'server.js'), '--api', 'http://127.0.0.1:9'], cwd: out });
  try {
    const { tools } = await agent.client.listTools();
    assert.equal(tools.length, 11);
    const offline = await agent.call('status');
    assert.equal(offline.isError, true);
    assert.match(offline.text, /Can't reach the Quorvane service at http:\/\/127\.0\.0\.1:9/);
  } finally {
    await agent.close();
  }
});
