// Personal sync: pushes of at most 100 changes, pulls in pages, last write to arrive wins.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService } from '../helpers/service.mjs';
import { device } from '../helpers/signer.mjs';

const NOTES = '/v1/store/builtin%3Anotes';

/** Two devices of one person. */
async function linkedPair(base) {
  const a = await device(base);
  const b = await device(base);
  const link = await a.call('POST', '/v1/links');
  const claim = await b.call('POST', '/v1/links/claim', { secret: link.secret, device_name: 'b' });
  await a.call('POST', `/v1/links/${claim.id}/approve`);
  return [a, b];
}

/** Pulls every page from `since`; answers the pages as they came. */
async function pullAll(dev, path, since = 0) {
  const pages = [];
  for (;;) {
    const page = await dev.call('GET', `${path}?since=${since}`);
    pages.push(page);
    assert.ok(page.cursor >= since, 'the cursor never goes back');
    since = page.cursor;
    if (!page.more) return pages;
  }
}

describe('sync', () => {
  let svc;
  before(async () => {
    svc = await startService();
  });
  after(() => svc.stop());

  test('250 keys go up in three pushes and come down in pages of 100, 100 and 50', async () => {
    const [a, b] = await linkedPair(svc.base);
    const keys = Array.from({ length: 250 }, (_, i) => `k${String(i).padStart(3, '0')}`);
    for (let i = 0; i < keys.length; i += 100) {
      const changes = keys.slice(i, i + 100).map((key) => ({ key, value: { n: key, list: [1, 2] } }));
      const r = await a.call('POST', NOTES, { changes });
      assert.equal(r.accepted, changes.length);
    }
    const pages = await pullAll(b, NOTES);
    assert.deepEqual(pages.map((p) => [p.items.length, p.more]), [[100, true], [100, true], [50, false]]);
    const got = pages.flatMap((p) => p.items);
    assert.deepEqual(got.map((i) => i.key), keys);
    assert.deepEqual(got[7].value, { n: 'k007', list: [1, 2] });
    // Nothing new since the last cursor.
    const last = pages.at(-1).cursor;
    assert.deepEqual(await b.call('GET', `${NOTES}?since=${last}`), { items: [], cursor: last, more: false });
  });

  test('more than 100 changes in one push are refused and nothing is stored', async () => {
    const d = await device(svc.base);
    const changes = Array.from({ length: 101 }, (_, i) => ({ key: `k${i}`, value: i }));
    const r = await d.send('POST', NOTES, { changes });
    assert.equal(r.status, 413);
    assert.equal(r.data.error, 'too_many');
    assert.deepEqual((await d.call('GET', `${NOTES}?since=0`)).items, []);
  });

  test('the last write to arrive wins; removals and null values come down as such', async () => {
    const [a, b] = await linkedPair(svc.base);
    await a.call('POST', NOTES, { changes: [{ key: 'shared', value: 'from a' }, { key: 'gone', value: 1 }] });
    const { cursor } = await b.call('GET', `${NOTES}?since=0`);
    await b.call('POST', NOTES, { changes: [{ key: 'shared', value: 'from b' }, { key: 'gone', removed: true }, { key: 'nothing', value: null }] });
    const [page] = await pullAll(a, NOTES, cursor);
    assert.deepEqual(page.items, [
      { key: 'shared', value: 'from b' },
      { key: 'gone', removed: true },
      { key: 'nothing', value: null },
    ]);
    // A later write of a goes to the end of the order and wins.
    await a.call('POST', NOTES, { changes: [{ key: 'shared', value: 'from a again' }] });
    const all = (await pullAll(b, NOTES)).flatMap((p) => p.items);
    assert.deepEqual(all.find((i) => i.key === 'shared'), { key: 'shared', value: 'from a again' });
    assert.equal(all.filter((i) => i.key === 'shared').length, 1);
  });

  test('data is kept per person and per cartKey', async () => {
    const [a] = await linkedPair(svc.base);
    const stranger = await device(svc.base);
    await a.call('POST', NOTES, { changes: [{ key: 'mine', value: 1 }] });
    await a.call('POST', '/v1/store/c_abc', { changes: [{ key: 'other', value: 2 }] });
    assert.deepEqual((await stranger.call('GET', `${NOTES}?since=0`)).items, []);
    assert.deepEqual((await a.call('GET', `${NOTES}?since=0`)).items, [{ key: 'mine', value: 1 }]);
    assert.deepEqual((await a.call('GET', '/v1/store/c_abc?since=0')).items, [{ key: 'other', value: 2 }]);
  });

  test('bad pushes are refused with a sentence', async () => {
    const d = await device(svc.base);
    for (const body of [{ changes: 'x' }, { changes: [{ value: 1 }] }, { changes: [{ key: '' }] }, { changes: [{ key: 'x'.repeat(300) }] }]) {
      const r = await d.send('POST', NOTES, body);
      assert.equal(r.status, 400, JSON.stringify(body).slice(0, 60));
      assert.ok(r.data.message);
    }
    assert.equal((await d.send('GET', `${NOTES}?since=abc`)).status, 400);
  });
});
