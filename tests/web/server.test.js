// Another service for this device: the address the person types, the check that a Quorvane
// service answers there, and what a change does to the data kept here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MemStorage } from '../helpers/memstorage.mjs';
import { adoptService, forgetService, isQuorvaneService, serviceBase } from '../../web/server.js';
import { meHtml } from '../../web/me.js';

test('a change keeps every value, marks it unsent, and forgets what came from the old service', () => {
  const s = new MemStorage();
  const kept = {
    'qv:store:builtin:notes:notes': '[{"id":"n1"}]',
    'qv:store:builtin:groceries:items': '[]',
    'qv:store:c_abc:score:today': '7',
    'qv:local:builtin:timer:notify': '"on"',
    'qv:scheduled': '[]',
    'qv:welcomed': '1',
  };
  for (const [k, v] of Object.entries(kept)) s.setItem(k, v);
  s.setItem('qv:dirty:builtin:notes', '["notes","gone"]');
  for (const k of ['qv:cursor:builtin:notes', 'qv:cursor:c_abc', 'qv:cache', 'qv:builtin-cloud:notes']) s.setItem(k, 'x');

  assert.equal(adoptService(s, 'http://a.test'), false, 'a first start is no change');
  assert.equal(adoptService(s, 'http://a.test'), false);
  assert.equal(s.getItem('qv:cursor:c_abc'), 'x');
  assert.equal(adoptService(s, 'https://home.lan'), true);

  for (const [k, v] of Object.entries(kept)) assert.equal(s.getItem(k), v, k);
  for (const k of ['qv:cursor:builtin:notes', 'qv:cursor:c_abc', 'qv:cache', 'qv:builtin-cloud:notes']) {
    assert.equal(s.getItem(k), null, k);
  }
  assert.deepEqual(JSON.parse(s.getItem('qv:dirty:builtin:notes')).sort(), ['gone', 'notes']);
  assert.deepEqual(JSON.parse(s.getItem('qv:dirty:builtin:groceries')), ['items']);
  assert.deepEqual(JSON.parse(s.getItem('qv:dirty:c_abc')), ['score:today']);
  assert.equal(s.getItem('qv:service'), 'https://home.lan');
  assert.equal(adoptService(s, 'https://home.lan'), false);
  // An unreadable mark list is rebuilt from what is stored.
  s.setItem('qv:dirty:c_abc', '{nope');
  forgetService(s);
  assert.deepEqual(JSON.parse(s.getItem('qv:dirty:c_abc')), ['score:today']);
});

test('the address typed becomes a base, or nothing', () => {
  for (const [typed, base] of [
    ['https://quorvane.home.lan/', 'https://quorvane.home.lan'],
    ['  quorvane.home.lan  ', 'https://quorvane.home.lan'],
    ['http://192.168.1.5:8790', 'http://192.168.1.5:8790'],
    ['https://example.org/quorvane//', 'https://example.org/quorvane'],
    ['', null],
    ['ftp://x', null],
    ['javascript:alert(1)', null],
    ['https://a.test/?x=1', null],
    ['https://u:p@a.test', null],
    ['http://', null],
  ]) {
    assert.equal(serviceBase(typed), base, typed);
  }
});

test('only a service that refuses an unsigned request in its own words counts as Quorvane', async () => {
  const asked = [];
  const answer = (status, body) => async (url) => {
    asked.push(url);
    if (body instanceof Error) throw body;
    return { status, json: async () => (typeof body === 'string' ? JSON.parse(body) : body) };
  };
  assert.equal(await isQuorvaneService('https://q.test', answer(401, { error: 'unsigned', message: 'x' })), true);
  assert.deepEqual(asked, ['https://q.test/v1/me']);
  for (const fetcher of [
    answer(200, { error: 'unsigned' }),
    answer(401, { error: 'login_required' }),
    answer(404, '<html>'),
    answer(0, new TypeError('Failed to fetch')),
  ]) {
    assert.equal(await isQuorvaneService('https://q.test', fetcher), false);
  }
});

test('Me offers to change the server only where the host keeps the choice', () => {
  const d = { me: null, online: true, blocks: [], fp: '—', perm: 'granted', isHost: true, platform: 'linux', apiBase: 'https://a.test' };
  assert.match(meHtml({ ...d, canChange: true }), /<p class="small muted mono">https:\/\/a\.test · connected · <button type="button" class="act" data-act="server-change">Change…<\/button><\/p>/);
  assert.doesNotMatch(meHtml(d), /server-change/);
});
