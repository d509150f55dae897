// A "quorvane://" link given to the host as its first argument, as the link scheme's desktop
// entry starts it, reaching its route through the shell page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { makeDevice, removeDevice, startHost } from './host.mjs';
import { waitFor } from './webdriver.mjs';

describe('deep links at start', () => {
  let server;
  /** "METHOD /path" of every request the page made, preflights left out. */
  let seen = [];
  const devices = [];
  before(async () => {
    server = createServer((req, res) => {
      const cors = { 'access-control-allow-origin': '*' };
      if (req.method === 'OPTIONS') {
        res.writeHead(204, { ...cors, 'access-control-allow-headers': '*', 'access-control-allow-methods': '*' }).end();
        return;
      }
      seen.push(`${req.method} ${req.url}`);
      if (req.method === 'GET' && req.url === '/v1/cartridges/c_abc/meta') {
        res.writeHead(200, { ...cors, 'content-type': 'application/json' }).end('{"name":"Groceries <list>"}');
        return;
      }
      res.writeHead(503, { ...cors, 'content-type': 'application/json' }).end('{}');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
  });
  after(() => {
    server?.closeAllConnections();
    server?.close();
    devices.forEach(removeDevice);
  });

  /** @param {string} link */
  async function startWith(link) {
    seen = [];
    const d = makeDevice({ QUORVANE_API: `http://127.0.0.1:${server.address().port}` });
    devices.push(d);
    return startHost(d, { args: [link] });
  }
  const sheetTitle = (s) =>
    s.run(`const h = document.querySelector('#sheet:not([hidden]) h3');
      return h && h.getBoundingClientRect().height > 0 ? h.textContent : '';`);

  test('an add link asks to add the named cartridge, and Add to shelf asks the service for a copy', async () => {
    const host = await startWith('quorvane://add/c_abc?x=1');
    try {
      const s = host.session;
      // The first-run welcome gives way to the link's question.
      await waitFor(async () => (await sheetTitle(s)) === 'Add Groceries <list> to your shelf?', {
        what: 'the add question',
      });
      assert.ok(seen.includes('GET /v1/cartridges/c_abc/meta'), seen.join('\n'));
      assert.equal(await s.run('return location.hash'), '#/shelf');

      await s.run(`[...document.querySelectorAll('#sheet .sheet-buttons button')]
        .find((b) => b.textContent.trim() === 'Add to shelf').click();`);
      await waitFor(() => seen.includes('POST /v1/cartridges/c_abc/copy'), { what: 'the copy request' });
    } finally {
      await host.stop();
    }
  });
});
