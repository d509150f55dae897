// The person's data in the host: the first device's name, and "Download my data" clicked with a
// real pointer: the file lands in the download folder, private to the person, a second one beside
// the first, and the toast says where.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startService } from '../helpers/service.mjs';
import { makeDevice, removeDevice, startHost } from './host.mjs';
import { waitFor } from './webdriver.mjs';
import { xdo } from './x11.mjs';

test('Download my data saves new private files in the download folder and says where', async () => {
  const svc = await startService();
  const device = makeDevice({ QUORVANE_API: svc.base });
  device.env.HOME = device.root;
  writeFileSync(join(device.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  const folder = join(device.root, 'Downloads');
  let host;
  try {
    host = await startHost(device);
    const s = host.session;
    await waitFor(() => s.run('return !!document.querySelector("#sheet:not([hidden]) .welcome")'), { what: 'the welcome' });
    await s.run(`document.querySelector('#sheet .btn.solid').click(); location.hash = '#/me';`);
    await waitFor(() => s.run('return / · connected( · Change…)?$/.test(document.querySelector("#view p.mono")?.textContent)'), {
      what: 'Me online',
    });
    // The first device has given itself the name a linked one would get.
    await waitFor(() => s.run('return document.querySelector("#view .list .row .name")?.textContent === "Linux PC · this one"'), {
      what: 'this device named',
    });
    await s.run(`window.__moves = [];
      addEventListener('mousemove', (e) => __moves.push([e.screenX - e.clientX, e.screenY - e.clientY]));`);
    const win = xdo('search', '--sync', '--onlyvisible', '--name', '^Quorvane$').split('\n')[0];
    const geo = Object.fromEntries(xdo('getwindowgeometry', '--shell', win).split('\n').map((l) => l.split('=')));
    xdo('mousemove', '--sync', Number(geo.X) + 300, Number(geo.Y) + 300);
    xdo('mousemove', '--sync', Number(geo.X) + 301, Number(geo.Y) + 301);
    const [ox, oy] = await waitFor(() => s.run('return __moves[0]'), { what: 'the pointer over the page' });

    const saved = [];
    for (const n of [1, 2]) {
      await s.run('document.getElementById("toast").textContent = ""');
      const at = await s.run(`const b = document.querySelector('#view [data-act=export]');
        b.scrollIntoView({block: 'center'});
        const r = b.getBoundingClientRect();
        return [r.left + r.width / 2, r.top + r.height / 2]`);
      xdo('mousemove', '--sync', Math.round(ox + at[0]), Math.round(oy + at[1]));
      xdo('click', 1);
      const said = await waitFor(() => s.run('return document.getElementById("toast").textContent'), {
        what: `the toast of save ${n}`,
      });
      saved.push(said);
    }
    const files = readdirSync(folder).sort();
    assert.equal(files.length, 2, files.join());
    const [first, second] = files.filter((f) => !f.includes(' (2)')).concat(files.filter((f) => f.includes(' (2)')));
    assert.match(first, /^quorvane-data-\d{4}-\d\d-\d\d\.json$/);
    assert.equal(second, first.replace('.json', ' (2).json'));
    assert.deepEqual(saved, [`Saved to ~/Downloads/${first}`, `Saved to ~/Downloads/${second}`]);
    const me = await s.call(`const { state } = await import('./state.js'); return state.me.person.id;`);
    assert.ok(me.ok, me.failure);
    for (const f of files) {
      assert.equal(statSync(join(folder, f)).mode & 0o777, 0o600, `${f} is the person's alone`);
      const data = JSON.parse(readFileSync(join(folder, f), 'utf8'));
      assert.equal(data.person.id, me.value);
      assert.equal(data.devices.length, 1);
    }
  } finally {
    await host?.stop();
    removeDevice(device);
    await svc.stop();
  }
});
