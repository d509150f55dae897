// When the page's web process goes down: reloads, then a page that says so and can try again.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { makeDevice, removeDevice, startHost } from './host.mjs';
import { waitFor } from './webdriver.mjs';

/** The ids of the processes below `root` whose name starts with `name`. */
function descendants(root, name) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push({ pid: Number(entry), comm });
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const walk = (pid) => {
    for (const c of children.get(pid) || []) {
      if (c.comm.startsWith(name)) found.push(c.pid);
      walk(c.pid);
    }
  };
  walk(root);
  return found;
}

describe('a crashing page', () => {
  let device;
  let host;
  let server;
  /** Each start of the shell's page asks the service for the profile: counted here. */
  let starts = 0;
  before(async () => {
    server = createServer((req, res) => {
      if (req.method === 'OPTIONS') {
        res.writeHead(204, { 'access-control-allow-origin': '*', 'access-control-allow-headers': '*' }).end();
        return;
      }
      if (req.url === '/v1/me') starts++;
      res.writeHead(503, { 'access-control-allow-origin': '*', 'content-type': 'application/json' }).end('{}');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    device = makeDevice({ QUORVANE_API: `http://127.0.0.1:${server.address().port}` });
    host = await startHost(device);
  });
  after(async () => {
    await host?.stop();
    server?.closeAllConnections();
    server?.close();
    if (device) removeDevice(device);
  });

  const said = (text) => host.log().split(text).length - 1;

  async function crashPage() {
    const pids = descendants(host.driver.proc.pid, 'WebKitWebProces');
    assert.ok(pids.length > 0, 'a web process to end');
    for (const pid of pids) process.kill(pid, 'SIGKILL');
  }

  // WebDriver loses the page with its process, so what follows is seen in the host's log and in
  // the profile request of each new start.
  test('three quick crashes reload the shell; the fourth shows the crash page and nothing restarts by itself', async () => {
    await waitFor(() => starts >= 1, { what: 'the first start' });
    for (let i = 1; i <= 3; i++) {
      const before = starts;
      await crashPage();
      await waitFor(() => said("the page's process crashed; reloading") === i, { what: `reload ${i}` });
      await waitFor(() => starts > before, { what: `the start after crash ${i}`, timeoutMs: 30000 });
    }
    const before = starts;
    await crashPage();
    await waitFor(() => said('showing the crash page') === 1, { what: 'the crash page' });
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(starts, before, 'the shell was not started again by itself');
  });
});
