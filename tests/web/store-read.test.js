// Values parsed ahead for a loading cartridge: handed over only while their stored text stands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createStoreReader } from '../../web/store-read.js';
import { createSync, storeKey } from '../../web/sync.js';
import { MemStorage } from '../helpers/memstorage.mjs';

const CART = 'builtin:notes';
const KEY = storeKey(CART, 'notes');
const OLD = [{ id: 'a', text: 'old' }];
const NEW = [{ id: 'a', text: 'new' }];

/** Counts JSON.parse calls made while `fn` runs. */
function parses(t, fn) {
  const spy = t.mock.method(JSON, 'parse');
  try {
    const value = fn();
    return { value, count: spy.mock.callCount() };
  } finally {
    spy.mock.restore();
  }
}

test('an unchanged value parsed ahead is handed over without parsing again, once', (t) => {
  const storage = new MemStorage();
  storage.setItem(KEY, JSON.stringify(OLD));
  storage.setItem(storeKey('builtin:timer', 'notes'), '{not json');
  const reader = createStoreReader(storage);
  reader.readAhead(storeKey(CART, ''));

  const first = parses(t, () => reader.read(KEY));
  assert.deepEqual(first.value, OLD);
  assert.equal(first.count, 0);
  // The second read is a read like any other: the value given away may be the cartridge's now.
  const second = parses(t, () => reader.read(KEY));
  assert.deepEqual(second.value, OLD);
  assert.notEqual(second.value, first.value);
  assert.equal(second.count, 1);
});

test('a value written after it was parsed ahead is read as written', async (t) => {
  const writers = {
    'a sync from another device': async (storage) => {
      const log = [{ key: 'notes', value: NEW }];
      const api = async (method) =>
        method === 'GET' ? { items: log, cursor: log.length, more: false } : { ok: true };
      const s = createSync({ storage, api });
      s.configureSync(() => true);
      storage.setItem(`qv:cursor:${CART}`, '0');
      assert.deepEqual(await s.sync(CART), ['notes']);
      return NEW;
    },
    'another tab': async (storage) => {
      storage.setItem(KEY, JSON.stringify(NEW));
      return NEW;
    },
    'a removal': async (storage) => {
      storage.removeItem(KEY);
      return null;
    },
    'a text that is not JSON': async (storage) => {
      storage.setItem(KEY, '[{');
      return SyntaxError;
    },
  };
  for (const [what, write] of Object.entries(writers)) {
    await t.test(what, async () => {
      const storage = new MemStorage();
      storage.setItem(KEY, JSON.stringify(OLD));
      const reader = createStoreReader(storage);
      reader.readAhead(storeKey(CART, ''));
      const want = await write(storage);
      if (want === SyntaxError) assert.throws(() => reader.read(KEY), SyntaxError);
      else assert.deepEqual(reader.read(KEY), want);
    });
  }
});

test('a stored text that is not JSON is left for the read to report', (t) => {
  const storage = new MemStorage();
  storage.setItem(KEY, '{oops');
  const reader = createStoreReader(storage);
  reader.readAhead(storeKey(CART, ''));
  assert.throws(() => reader.read(KEY), SyntaxError);
  assert.equal(reader.read(storeKey(CART, 'missing')), null);
  // Forgotten values are parsed again when read.
  storage.setItem(KEY, JSON.stringify(OLD));
  reader.readAhead(storeKey(CART, ''));
  reader.forget();
  assert.equal(parses(t, () => reader.read(KEY)).count, 1);
});
