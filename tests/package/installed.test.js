// The installed packages in use: the desktop program from /usr/bin and the agent server from
// any folder. Run by tests/package/install, which installs the packages and purges them after.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { makeDevice, removeDevice, startHost } from '../desktop/host.mjs';
import { waitFor } from '../desktop/webdriver.mjs';

const API = process.env.QV_PACKAGE_API;
const XDG = process.env.QV_PACKAGE_XDG;
if (!API || !XDG) throw new Error('run through tests/package/install');

/** Processes whose parent is `pid`. */
function children(pid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

let device;
before(() => {
  device = makeDevice({
    XDG_DATA_HOME: join(XDG, 'data'),
    XDG_CONFIG_HOME: join(XDG, 'config'),
    XDG_CACHE_HOME: join(XDG, 'cache'),
    QUORVANE_API: API,
  });
});
after(() => removeDevice(device));

test('the installed program draws the shelf and leaves the links to the packaged entry', async () => {
  const host = await startHost(device, { binary: '/usr/bin/quorvane' });
  try {
    await waitFor(
      () => host.session.run(`const t = document.querySelector('#view')?.textContent || '';
        return ['Shelf', 'Notes', 'Timer', 'Groceries', 'Dice'].every((w) => t.includes(w));`),
      { what: 'the shelf with the built-in cartridges' },
    ).catch(async (e) => {
      const shown = await host.session.run('return document.documentElement.outerHTML').catch(() => '');
      throw new Error(`${e.message}\n--- page ---\n${shown}\n--- host ---\n${host.log()}`);
    });
    const exes = children(host.driver.proc.pid).map((pid) => {
      try {
        return readlinkSync(`/proc/${pid}/exe`);
      } catch {
        return '';
      }
    });
    assert.ok(exes.includes('/usr/bin/quorvane'), `the driver started ${exes.join(', ')}`);
    // The Make view's command runs the installed agent.
    await host.session.run(`location.hash = '#/make'`);
    const make = await waitFor(
      () => host.session.run(`const t = document.querySelector('#view')?.textContent || '';
        return t.includes('claude mcp add') && t;`),
      { what: 'the Make view' },
    );
    assert.match(make, /claude mcp add quorvane -- node \/usr\/lib\/quorvane\/agent\/server\.js --api /);
  } finally {
    await host.stop();
  }
  assert.ok(!existsSync(join(XDG, 'data', 'applications', 'app.quorvane.shell.links.desktop')));
  const handler = execFileSync('xdg-mime', ['query', 'default', 'x-scheme-handler/quorvane'], {
    env: device.env,
    encoding: 'utf8',
  }).trim();
  assert.equal(handler, 'app.quorvane.shell.desktop');
});

test('quorvane-mcp answers an MCP initialize from any folder', async () => {
  const cwd = mkdtempSync(join(tmpdir(), 'qv-elsewhere-'));
  const agent = spawn('quorvane-mcp', ['--api', API], {
    cwd,
    env: { ...process.env, XDG_CONFIG_HOME: join(XDG, 'config') },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  agent.stderr.on('data', (d) => (stderr += d));
  try {
    const lines = createInterface({ input: agent.stdout });
    const answer = new Promise((resolve, reject) => {
      lines.on('line', (line) => resolve(JSON.parse(line)));
      agent.on('exit', (code) => reject(new Error(`quorvane-mcp ended with ${code}: ${stderr}`)));
    });
    agent.stdin.write(
      JSON.stringify({
        jsonrpc: '2.0',
        id: 1,
        method: 'initialize',
        params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'install test', version: '1' } },
      }) + '\n',
    );
    const reply = await answer;
    assert.equal(reply.id, 1);
    assert.equal(reply.result.serverInfo.name, 'quorvane');
    assert.ok(reply.result.capabilities.tools);
  } finally {
    agent.kill();
    rmSync(cwd, { recursive: true, force: true });
  }
});

test("quorvane-mcp without --api: the computer's /etc/quorvane/app.conf, else the service the package was built for", () => {
  const built = /^QV_BUILD_API:[A-Z]*=(.*)$/m.exec(readFileSync(join(process.env.BUILD || 'build', 'CMakeCache.txt'), 'utf8'))[1];
  const help = () => execFileSync('quorvane-mcp', ['--help'], { encoding: 'utf8' });
  assert.ok(help().includes(`(default ${built}: `), help());
  const conf = '/etc/quorvane/app.conf';
  const shipped = readFileSync(conf, 'utf8');
  assert.doesNotMatch(shipped, /^service\s*=/m, 'the package names no service of its own');
  try {
    writeFileSync(conf, `${shipped}service = https://quorvane.home.lan\n`);
    assert.ok(help().includes('(default https://quorvane.home.lan: '), help());
  } finally {
    writeFileSync(conf, shipped);
  }
});
