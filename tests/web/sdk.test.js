// The cartridge SDK loaded into a small fake window: message rules, times, stand-alone answers.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const SRC = readFileSync(new URL('../../sdk/quorv.js', import.meta.url), 'utf8');

/** Local storage kept in a Map, with the browser's interface. */
class MemStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
  }
  get length() {
    return this.map.size;
  }
  key(i) {
    return [...this.map.keys()][i] ?? null;
  }
  getItem(k) {
    return this.map.has(k) ? this.map.get(k) : null;
  }
  setItem(k, v) {
    this.map.set(String(k), String(v));
  }
  removeItem(k) {
    this.map.delete(k);
  }
}

/**
 * Runs the SDK in a fresh fake window. Framed pages get a parent that records what is
 * posted to it (structured-cloned, as a real post would); timers and clock are fake.
 */
function load({ framed = true, path = '/notes/index.html', title = 'Notes', storage = {}, nav = {}, notification } = {}) {
  const posted = [];
  const handlers = [];
  const errors = [];
  const timers = new Map();
  const clock = { now: Date.UTC(2025, 0, 1) };
  let nextTimer = 1;
  const parent = {
    postMessage(msg, origin) {
      posted.push({ msg: structuredClone(msg), origin });
    },
  };
  const ctx = {
    console: { error: (e) => errors.push(e), warn() {}, log() {} },
    addEventListener: (type, fn) => type === 'message' && handlers.push(fn),
    location: { pathname: path },
    document: { title },
    localStorage: new MemStorage(storage),
    navigator: nav,
    Notification: notification,
    // Like a browser: a delay beyond 2^31 - 1 ms overflows and fires at once.
    setTimeout: (fn, ms) => {
      const delay = ms > 2147483647 ? 0 : Math.max(0, ms);
      timers.set(nextTimer, { fn, due: clock.now + delay, ms });
      return nextTimer++;
    },
    clearTimeout: (id) => timers.delete(id),
    __clock: clock,
  };
  ctx.window = ctx;
  ctx.parent = framed ? parent : ctx;
  vm.createContext(ctx);
  vm.runInContext('Date.now = () => __clock.now;', ctx);
  vm.runInContext(SRC, ctx);
  return {
    ctx,
    quorv: ctx.quorv,
    posted,
    errors,
    timers,
    parent,
    /** Posts a message into the page, from the parent unless told otherwise. */
    deliver(data, source = parent) {
      for (const fn of handlers) fn({ source, data });
    },
    /** Moves the fake clock on, firing timers that fall due, in order. */
    advance(ms) {
      const end = clock.now + ms;
      for (;;) {
        const due = [...timers].filter(([, t]) => t.due <= end).sort((a, b) => a[1].due - b[1].due)[0];
        if (!due) break;
        timers.delete(due[0]);
        clock.now = Math.max(clock.now, due[1].due);
        due[1].fn();
      }
      clock.now = end;
    },
  };
}

/** Values from the page's realm, made comparable with this one's. */
const plain = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
const tick = () => new Promise((r) => setImmediate(r));

/** Whether a promise has settled by the next turn of the loop. */
async function settled(promise) {
  let done = false;
  promise.then(
    () => (done = true),
    () => (done = true),
  );
  await tick();
  return done;
}

const HELLO = {
  cartridge: { id: 'builtin:notes', name: 'Notes' },
  me: { id: 'p1', name: 'Ada' },
  room: null,
  platform: 'linux',
  app: true,
};

describe('in the shell', () => {
  test('hello is request 1 with empty params, posted to the parent with "*"; the next call is id 2', async () => {
    const page = load();
    assert.equal(page.quorv.version, 1);
    assert.deepEqual(page.posted, [{ msg: { quorvane: 1, id: 1, method: 'hello', params: {} }, origin: '*' }]);
    const keys = page.quorv.store.keys();
    assert.deepEqual(page.posted[1].msg, { quorvane: 1, id: 2, method: 'store.keys', params: {} });
    page.deliver({ quorvane: 1, id: 1, result: HELLO });
    page.deliver({ quorvane: 1, id: 2, result: ['notes'] });
    assert.deepEqual(plain(await page.quorv.ready), HELLO);
    assert.deepEqual(plain(await page.quorv.me()), HELLO.me);
    assert.deepEqual(plain(await keys), ['notes']);
  });

  test('each member sends its method with the parameters and defaults it is given', () => {
    const at = Date.UTC(2025, 5, 1, 8, 30);
    const cases = [
      [(q) => q.store.get('notes'), 'store.get', { key: 'notes' }],
      [(q) => q.store.set('notes', [1]), 'store.set', { key: 'notes', value: [1] }],
      [(q) => q.store.remove('k'), 'store.remove', { key: 'k' }],
      [(q) => q.store.local.get('k'), 'local.get', { key: 'k' }],
      [(q) => q.store.local.set('k', { a: 1 }), 'local.set', { key: 'k', value: { a: 1 } }],
      [(q) => q.store.local.remove('k'), 'local.remove', { key: 'k' }],
      [(q) => q.store.local.keys(), 'local.keys', {}],
      [(q) => q.notify.now({ title: 'Hi' }), 'notify.now', { title: 'Hi', body: '' }],
      [(q) => q.notify.at({ at, title: 'T' }), 'notify.at', { at: '2025-06-01T08:30:00.000Z', title: 'T', body: '' }],
      [(q) => q.notify.at({ at: 'soon', title: 'T', body: 'b', id: 'timer' }), 'notify.at', { at: 'soon', title: 'T', body: 'b', id: 'timer' }],
      [(q) => q.notify.cancel('timer'), 'notify.cancel', { id: 'timer' }],
      [(q) => q.notify.list(), 'notify.list', {}],
      [(q) => q.room.get('roll'), 'room.get', { key: 'roll' }],
      [(q) => q.room.all(), 'room.all', {}],
      [(q) => q.room.set('item:1', { name: 'Milk' }), 'room.set', { key: 'item:1', value: { name: 'Milk' } }],
      [(q) => q.room.remove('item:1'), 'room.remove', { key: 'item:1' }],
      [(q) => q.room.people(), 'room.people', {}],
      [(q) => q.room.notify({ title: 'At the shop' }), 'room.notify', { title: 'At the shop', body: '', to: 'others' }],
      [(q) => q.room.notify({ title: 't', body: 'b', to: 'all' }), 'room.notify', { title: 't', body: 'b', to: 'all' }],
      [(q) => q.room.remind({ at: new Date(at), title: 'G' }), 'room.remind', { at: '2025-06-01T08:30:00.000Z', title: 'G', body: '' }],
      [(q) => q.room.reminders(), 'room.reminders', {}],
      [(q) => q.room.unremind('r1'), 'room.unremind', { id: 'r1' }],
      [(q) => q.room.create(), 'room.create', {}],
      [(q) => q.room.invite(), 'room.invite', {}],
      [(q) => q.share({ title: 'N', text: 'x', url: 'https://e.test/' }), 'share', { title: 'N', text: 'x', url: 'https://e.test/' }],
      [(q) => q.haptic(), 'haptic', { kind: 'light' }],
      [(q) => q.haptic('heavy'), 'haptic', { kind: 'heavy' }],
    ];
    for (const [invoke, method, params] of cases) {
      const page = load();
      invoke(page.quorv);
      assert.equal(page.posted.length, 2, method);
      const { msg } = page.posted[1];
      assert.equal(msg.method, method);
      assert.equal(msg.id, 2);
      // Optional fields that were not given are absent or undefined, never filled in.
      const sent = Object.fromEntries(Object.entries(msg.params).filter(([, v]) => v !== undefined));
      assert.deepEqual(sent, params, method);
    }
  });

  test('"store.set" without a value still names the key', () => {
    const page = load();
    page.quorv.store.set('k');
    assert.deepEqual(Object.keys(page.posted[1].msg.params).sort(), ['key', 'value']);
    assert.equal(page.posted[1].msg.params.key, 'k');
  });

  test('replies are matched by id, in any order, and a second reply to an id settles nothing', async () => {
    const page = load();
    const a = page.quorv.store.get('a');
    const b = page.quorv.store.get('b');
    page.deliver({ quorvane: 1, id: 3, result: 'B' });
    page.deliver({ quorvane: 1, id: 2, result: 'A' });
    assert.equal(await a, 'A');
    assert.equal(await b, 'B');
    const c = page.quorv.store.get('c');
    page.deliver({ quorvane: 1, id: 2, result: 'late' });
    assert.equal(await settled(c), false);
    page.deliver({ quorvane: 1, id: 4, result: 'C' });
    page.deliver({ quorvane: 1, id: 4, error: { code: 'failed', message: 'again' } });
    assert.equal(await c, 'C');
  });

  test('messages from other windows or without the exact tag change nothing', async () => {
    const page = load();
    const got = [];
    page.quorv.on('store', (d) => got.push(d));
    const stranger = { postMessage() {} };
    page.deliver({ quorvane: 1, id: 1, result: HELLO }, stranger);
    page.deliver({ quorvane: 1, event: 'store', data: { keys: ['x'] } }, stranger);
    for (const data of [
      { quorvane: '1', id: 1, result: HELLO },
      { quorvane: 2, id: 1, result: HELLO },
      { quorvane: '1', event: 'store', data: {} },
      { id: 1, result: HELLO },
      null,
      'quorvane',
    ]) {
      page.deliver(data);
    }
    assert.equal(await settled(page.quorv.ready), false);
    assert.deepEqual(got, []);
    page.deliver({ quorvane: 1, id: 1, result: HELLO });
    assert.equal(await settled(page.quorv.ready), true);
  });

  test('error replies reject with the code, and "Failed" for an empty message', async () => {
    const cases = [
      [{ code: 'denied', message: '' }, 'Failed', 'denied'],
      [{ code: 'denied' }, 'Failed', 'denied'],
      [{ code: 'unknown', message: 'Unknown call store.clear.' }, 'Unknown call store.clear.', 'unknown'],
      [{ code: 'not_in_room', message: "This cartridge isn't open in a live room." }, "This cartridge isn't open in a live room.", 'not_in_room'],
    ];
    for (const [error, message, code] of cases) {
      const page = load();
      const p = page.quorv.notify.now({ title: 'x' });
      page.deliver({ quorvane: 1, id: 2, error });
      await assert.rejects(p, (err) => err.message === message && err.code === code);
    }
  });

  test('a page framed by something that never answers stays in the shell mode', async () => {
    const page = load();
    const get = page.quorv.store.get('notes');
    const set = page.quorv.store.set('notes', []);
    assert.equal(await settled(Promise.race([page.quorv.ready, get, set])), false);
    assert.equal(page.ctx.localStorage.length, 0);
    assert.deepEqual(
      page.posted.map((p) => p.msg.method),
      ['hello', 'store.get', 'store.set'],
    );
  });

  test('room.active turns true only once ready has a room; a failed hello leaves it false', async () => {
    const inRoom = load();
    assert.equal(inRoom.quorv.room.active, false);
    inRoom.deliver({ quorvane: 1, id: 1, result: { ...HELLO, room: { id: 'r1', name: 'Home' } } });
    await inRoom.quorv.ready;
    assert.equal(inRoom.quorv.room.active, true);
    assert.throws(() => {
      inRoom.quorv.room.active = false;
    }, /getter/);
    assert.equal(inRoom.quorv.room.active, true);

    const alone = load();
    alone.deliver({ quorvane: 1, id: 1, result: HELLO });
    await alone.quorv.ready;
    assert.equal(alone.quorv.room.active, false);

    const failed = load();
    failed.deliver({ quorvane: 1, id: 1, error: { code: 'failed', message: 'no' } });
    await assert.rejects(failed.quorv.ready, /no/);
    assert.equal(failed.quorv.room.active, false);
  });

  test('including the script twice keeps one object and sends one hello', () => {
    const page = load();
    const first = page.quorv;
    vm.runInContext(SRC, page.ctx);
    assert.equal(page.ctx.quorv, first);
    assert.equal(page.posted.length, 1);
  });

  test('bad arguments fail at once and post nothing', async () => {
    const page = load();
    const bad = [
      (q) => q.notify.now(),
      (q) => q.notify.at(),
      (q) => q.room.notify(),
      (q) => q.room.remind(),
      (q) => q.share(),
      (q) => q.notify.now('title only'),
      (q) => q.notify.at({ at: new Date('nope'), title: 't' }),
      (q) => q.room.remind({ at: NaN, title: 't' }),
      (q) => q.store.set('k', () => 1),
    ];
    for (const invoke of bad) await assert.rejects(invoke(page.quorv));
    assert.equal(page.posted.length, 1);
  });
});

describe('events', () => {
  test('listeners run in order; one that throws is logged and the rest still run', () => {
    const page = load();
    const seen = [];
    page.quorv.on('store', (d) => seen.push(['a', d.keys[0]]));
    page.quorv.on('store', () => {
      throw new Error('boom');
    });
    page.quorv.store.onChange((d) => seen.push(['c', d.keys[0]]));
    page.deliver({ quorvane: 1, event: 'store', data: { keys: ['notes'] } });
    assert.deepEqual(seen, [
      ['a', 'notes'],
      ['c', 'notes'],
    ]);
    assert.equal(page.errors.length, 1);
    assert.match(String(page.errors[0].message), /boom/);
  });

  test('changes made during a dispatch count from the next event', () => {
    const page = load();
    const seen = [];
    const late = () => seen.push('late');
    let removeB;
    page.quorv.on('visible', () => {
      seen.push('a');
      page.quorv.on('visible', late);
      removeB();
    });
    removeB = page.quorv.on('visible', () => seen.push('b'));
    page.deliver({ quorvane: 1, event: 'visible', data: true });
    assert.deepEqual(seen, ['a', 'b']);
    seen.length = 0;
    page.deliver({ quorvane: 1, event: 'visible', data: true });
    assert.deepEqual(seen, ['a', 'late']);
  });

  test('off removes every registration; a remover can be called twice', () => {
    const page = load();
    let n = 0;
    const fn = () => n++;
    page.quorv.on('visible', fn);
    const remove = page.quorv.on('visible', fn);
    let other = 0;
    page.quorv.on('visible', () => other++);
    page.deliver({ quorvane: 1, event: 'visible', data: true });
    assert.equal(n, 2);
    page.quorv.off('visible', fn);
    remove();
    remove();
    page.deliver({ quorvane: 1, event: 'visible', data: true });
    assert.equal(n, 2);
    assert.equal(other, 2);
  });

  test('room.on subscribes to the name with the "room." prefix', () => {
    const page = load();
    const seen = [];
    page.quorv.room.on('change', (d) => seen.push(d.key));
    page.deliver({ quorvane: 1, event: 'change', data: { key: 'wrong' } });
    page.deliver({ quorvane: 1, event: 'room.change', data: { ev: 'change', key: 'roll' } });
    assert.deepEqual(seen, ['roll']);
  });
});

describe('times', () => {
  test('texts pass unchanged; numbers and dates become UTC ISO text; anything else fails', async () => {
    const ok = [
      ['2025-03-04T05:06:07.089Z', '2025-03-04T05:06:07.089Z'],
      ['tomorrow', 'tomorrow'],
      [0, '1970-01-01T00:00:00.000Z'],
      [Date.UTC(2030, 11, 31, 23, 59, 59, 999), '2030-12-31T23:59:59.999Z'],
      [new Date(Date.UTC(2024, 1, 29, 12)), '2024-02-29T12:00:00.000Z'],
    ];
    for (const [input, want] of ok) {
      const page = load();
      page.quorv.notify.at({ at: input, title: 't' });
      page.quorv.room.remind({ at: input, title: 't' });
      assert.equal(page.posted[1].msg.params.at, want);
      assert.equal(page.posted[2].msg.params.at, want);
    }
    for (const input of [undefined, null, true, {}, [], NaN, Infinity, new Date(NaN)]) {
      const page = load();
      await assert.rejects(page.quorv.notify.at({ at: input, title: 't' }), (err) => err.name === 'TypeError');
      assert.equal(page.posted.length, 1);
    }
  });
});

describe('stand-alone', () => {
  test('hello answers for the page, with the title as its name', async () => {
    const page = load({ framed: false, title: 'Dice' });
    assert.deepEqual(plain(await page.quorv.ready), {
      cartridge: { id: 'dev', name: 'Dice' },
      me: { id: 'dev', name: 'You' },
      room: null,
      platform: 'browser',
      standalone: true,
    });
    assert.equal(page.quorv.room.active, false);
    assert.equal(page.posted.length, 0);
    const untitled = load({ framed: false, title: '' });
    assert.equal((await untitled.quorv.ready).cartridge.name, 'Cartridge');
  });

  test('synced and device-only keys live apart under the page path', async () => {
    const page = load({ framed: false, path: '/notes/' });
    const q = page.quorv;
    assert.equal(await q.store.set('notes', [{ id: 'a' }]), true);
    assert.equal(await q.store.set('empty'), true);
    assert.equal(await q.store.local.set('basketOpen', false), true);
    assert.deepEqual(
      [...page.ctx.localStorage.map.entries()],
      [
        ['quorvane:dev:/notes/:notes', '[{"id":"a"}]'],
        ['quorvane:dev:/notes/:empty', 'null'],
        ['quorvane:dev:/notes/:local:basketOpen', 'false'],
      ],
    );
    assert.deepEqual(plain(await q.store.get('notes')), [{ id: 'a' }]);
    assert.equal(await q.store.get('empty'), null);
    assert.equal(await q.store.get('missing'), null);
    assert.equal(await q.store.local.get('basketOpen'), false);
    assert.deepEqual(plain(await q.store.keys()).sort(), ['empty', 'notes']);
    assert.deepEqual(plain(await q.store.local.keys()), ['basketOpen']);
    await q.store.local.remove('basketOpen');
    await q.store.remove('empty');
    assert.deepEqual(plain(await q.store.local.keys()), []);
    assert.deepEqual(plain(await q.store.keys()), ['notes']);
  });

  test('pages at different paths keep separate data', async () => {
    const a = load({ framed: false, path: '/notes/' });
    await a.quorv.store.set('notes', 'folder');
    const b = load({ framed: false, path: '/notes/index.html', storage: Object.fromEntries(a.ctx.localStorage.map) });
    assert.equal(await b.quorv.store.get('notes'), null);
    assert.deepEqual(plain(await b.quorv.store.keys()), []);
  });

  test('stored text that is not JSON rejects with the parse error, without a code', async () => {
    const page = load({ framed: false, path: '/p', storage: { 'quorvane:dev:/p:notes': '{oops' } });
    await assert.rejects(page.quorv.store.get('notes'), (err) => err.name === 'SyntaxError' && err.code === undefined);
  });

  test('calls that need the shell reject with "needs_shell"', async () => {
    const page = load({ framed: false });
    const q = page.quorv;
    const cases = [
      [() => q.room.get('roll'), 'room.get'],
      [() => q.room.all(), 'room.all'],
      [() => q.room.set('k', 1), 'room.set'],
      [() => q.room.remove('k'), 'room.remove'],
      [() => q.room.people(), 'room.people'],
      [() => q.room.notify({ title: 't' }), 'room.notify'],
      [() => q.room.remind({ at: 0, title: 't' }), 'room.remind'],
      [() => q.room.reminders(), 'room.reminders'],
      [() => q.room.unremind('x'), 'room.unremind'],
      [() => q.room.create(), 'room.create'],
      [() => q.room.invite(), 'room.invite'],
      [() => q.notify.list(), 'notify.list'],
    ];
    for (const [invoke, method] of cases) {
      await assert.rejects(invoke(), (err) => err.code === 'needs_shell' && err.message === `Open this cartridge in Quorvane to use ${method}.`);
    }
    assert.equal(await q.haptic('heavy'), false);
  });

  test('notify.now answers shown true whether or not the browser shows one', async () => {
    const shown = [];
    for (const permission of ['granted', 'denied', 'default', null]) {
      const N = permission
        ? class {
            static permission = permission;
            static requestPermission = async () => 'denied';
            constructor(title, opts) {
              shown.push([permission, title, opts.body]);
            }
          }
        : undefined;
      const page = load({ framed: false, notification: N });
      assert.deepEqual(plain(await page.quorv.notify.now({ title: 'Hi', body: 'there' })), { shown: true });
    }
    await tick();
    assert.deepEqual(shown, [['granted', 'Hi', 'there']]);
  });

  test('scheduled notifications: same id replaces, cancel stops, 30 days ahead waits 30 days', async () => {
    const shown = [];
    const N = class {
      static permission = 'granted';
      constructor(title) {
        shown.push(title);
      }
    };
    const page = load({ framed: false, notification: N });
    const q = page.quorv;
    const now = page.ctx.__clock.now;
    const iso = (ms) => new Date(now + ms).toISOString();
    const day = 86400000;

    const first = plain(await q.notify.at({ at: iso(60000), title: 'first', id: 'timer' }));
    assert.deepEqual(first, { id: 'timer', at: iso(60000) });
    await q.notify.at({ at: iso(120000), title: 'second', id: 'timer' });
    page.advance(119999);
    await tick();
    assert.deepEqual(shown, []);
    page.advance(1);
    await tick();
    assert.deepEqual(shown, ['second']);

    await q.notify.at({ at: iso(day), title: 'cancelled', id: 'x' });
    assert.equal(await q.notify.cancel('x'), true);
    page.advance(2 * day);

    const far = new Date(page.ctx.__clock.now + 30 * day).toISOString();
    await q.notify.at({ at: far, title: 'month', id: 'm' });
    page.advance(30 * day - 1000);
    await tick();
    assert.deepEqual(shown, ['second']);
    page.advance(1000);
    await tick();
    assert.deepEqual(shown, ['second', 'month']);

    // A passed or unreadable time shows at once.
    await q.notify.at({ at: '2000-01-01T00:00:00.000Z', title: 'past' });
    await q.notify.at({ at: 'whenever', title: 'unreadable', id: 'u' });
    page.advance(0);
    await tick();
    assert.deepEqual(shown.slice(2).sort(), ['past', 'unreadable']);
  });

  test('notify.at without an id makes one from the clock, distinct within one millisecond', async () => {
    const page = load({ framed: false });
    const at = '2099-01-01T00:00:00.000Z';
    const a = await page.quorv.notify.at({ at, title: 'a' });
    const b = await page.quorv.notify.at({ at, title: 'b' });
    assert.equal(a.id, String(page.ctx.__clock.now));
    assert.match(b.id, /^\d+$/);
    assert.notEqual(a.id, b.id);
    assert.equal(page.timers.size, 2);
  });

  test('share uses the share sheet, else the clipboard; a cancel rejects', async () => {
    const sheet = [];
    const withSheet = load({ framed: false, nav: { share: async (d) => sheet.push({ ...d }) } });
    assert.equal(await withSheet.quorv.share({ title: 'Note', text: 'hello' }), true);
    assert.deepEqual(sheet, [{ title: 'Note', text: 'hello' }]);

    const clip = [];
    const clipboard = { writeText: async (t) => clip.push(t) };
    for (const arg of [{ title: 't', text: 'x', url: 'https://u.test/' }, { text: 'only text' }, { title: 'nothing' }]) {
      const page = load({ framed: false, nav: { clipboard } });
      assert.equal(await page.quorv.share(arg), true);
    }
    assert.deepEqual(clip, ['https://u.test/', 'only text', '']);

    const cancelled = load({
      framed: false,
      nav: {
        share: async () => {
          throw Object.assign(new Error('Share canceled'), { name: 'AbortError' });
        },
      },
    });
    await assert.rejects(cancelled.quorv.share({ text: 'x' }), (err) => err.name === 'AbortError' && err.code === undefined);
  });
});
