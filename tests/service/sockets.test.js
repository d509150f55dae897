// Room sockets against a hostile peer: broken frames, floods without reading, the service's CPU
// and memory afterwards; and what idle sockets cost.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { startService } from '../helpers/service.mjs';
import { device } from '../helpers/signer.mjs';
import { publishedCart, roomWith } from './fixtures.mjs';

/** CPU seconds the process has used so far. */
function cpuSeconds(pid) {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;
}

/** Resident memory of the process, in MB. */
function rssMb(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) / 1024;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** True when `p` settles within `ms`. */
const within = (p, ms) => Promise.race([p.then(() => true), sleep(ms).then(() => false)]);

/** A client frame, masked, with the given first byte (FIN, reserved bits, opcode). */
function frame(first, payload) {
  const body = Buffer.from(payload);
  const mask = randomBytes(4);
  const len = body.length;
  const head = len < 126 ? Buffer.from([first, 0x80 | len]) : Buffer.from([first, 0x80 | 126, len >> 8, len & 0xff]);
  for (let i = 0; i < len; i++) body[i] ^= mask[i & 3];
  return Buffer.concat([head, mask, body]);
}

/**
 * A room socket over plain TCP, so the test decides what is sent and whether anything is read.
 * Resolves once the upgrade is answered, with the socket and a promise of its end.
 */
async function rawSocket(url, { allowHalfOpen = false } = {}) {
  const u = new URL(url);
  const sock = connect({ port: Number(u.port), host: u.hostname, allowHalfOpen });
  const ended = new Promise((res) => sock.once('close', res));
  sock.on('error', () => {});
  await new Promise((res) => sock.once('connect', res));
  sock.write(
    `GET ${u.pathname}${u.search} HTTP/1.1\r\nHost: ${u.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
  );
  let head = '';
  await new Promise((res, rej) => {
    const onData = (d) => {
      head += d.toString('latin1');
      if (head.includes('\r\n\r\n')) {
        sock.off('data', onData);
        if (!head.startsWith('HTTP/1.1 101')) rej(new Error(head));
        else res();
      }
    };
    sock.on('data', onData);
  });
  return { sock, ended };
}

describe('a room socket against a hostile peer', () => {
  let svc, people, room;
  before(async () => {
    svc = await startService();
    ({ people, room } = await roomWith(svc.base, ['Owner']));
  });
  after(() => svc.stop());

  test('after a broken frame and more bytes the peer leaves: the service goes idle', async () => {
    const { sock, ended } = await rawSocket(await people[0].socketUrl(room.id));
    sock.resume();
    // A reserved bit set, then far more than any frame may hold, then the peer's end.
    sock.write(frame(0xc1, 'x'));
    for (let i = 0; i < 16; i++) sock.write(randomBytes(64 * 1024));
    sock.end();
    assert.ok(await within(ended, 8000));
    await sleep(1000);
    const cpu0 = cpuSeconds(svc.proc.pid);
    await sleep(2000);
    const used = cpuSeconds(svc.proc.pid) - cpu0;
    assert.ok(used < 0.2, `the service used ${used} s of CPU in 2 s while idle`);
    const t1 = Date.now();
    await people[0].call('GET', '/v1/me');
    assert.ok(Date.now() - t1 < 1000);
  });

  test('a peer that stays after a close, sending more, is cut off by the close deadline', async () => {
    for (const first of [frame(0x88, Buffer.from([0x03, 0xe8])), frame(0xc1, 'x')]) {
      const { sock, ended } = await rawSocket(await people[0].socketUrl(room.id), { allowHalfOpen: true });
      sock.resume();
      sock.write(first);
      // Writes go on until the service's full close turns them into a reset.
      const junk = setInterval(() => sock.writable && sock.write(randomBytes(1024)), 20);
      const gone = await within(ended, 9000);
      clearInterval(junk);
      sock.destroy();
      assert.ok(gone, 'the service ended the socket by its close deadline');
    }
  });

  test('pings from a peer that never reads leave memory bounded and end the socket', async () => {
    const { sock, ended } = await rawSocket(await people[0].socketUrl(room.id));
    sock.pause(); // never reads: every pong stays with the service
    const before = rssMb(svc.proc.pid);
    const ping = frame(0x89, 'p'.repeat(125));
    let closed = false;
    ended.then(() => (closed = true));
    for (let i = 0; i < 300000 && !closed; i++) {
      if (!sock.write(ping)) await Promise.race([new Promise((r) => sock.once('drain', r)), ended, sleep(5000)]);
    }
    assert.ok(await within(ended, 10000), 'the service dropped the socket');
    const grown = rssMb(svc.proc.pid) - before;
    console.log(`# ping flood: the service's memory grew by ${grown.toFixed(1)} MB`);
    assert.ok(grown < 20, `memory grew by ${grown} MB`);
    await people[0].call('GET', '/v1/me');
  });
});

describe('idle room sockets', () => {
  let svc;
  // Every socket comes from this one address: its bound is lifted so the rooms take them all.
  before(async () => (svc = await startService({ args: ['--sockets-per-address', '1000'] })));
  after(() => svc.stop());

  test('400 idle sockets cost the service less than 10 KiB each', async () => {
    const ROOMS = 20;
    const EACH = 20;
    const owner = await device(svc.base);
    const cart = await publishedCart(owner, 'Idle');
    const people = [];
    for (let r = 0; r < ROOMS; r++) {
      const room = await owner.call('POST', '/v1/rooms', { cartridge_id: cart });
      const { code } = await owner.call('POST', `/v1/rooms/${room.id}/invites`);
      for (let i = 0; i < EACH; i++) {
        const p = await device(svc.base);
        await p.call('POST', '/v1/rooms/join', { code });
        people.push({ p, room: room.id });
      }
    }
    await sleep(300);
    const before = rssMb(svc.proc.pid);
    const socks = [];
    for (const { p, room } of people) {
      const s = await rawSocket(await p.socketUrl(room));
      s.sock.resume(); // greetings and presence are read and dropped
      socks.push(s);
    }
    // Idle once the last presence has gone round.
    await sleep(1000);
    const perSocket = ((rssMb(svc.proc.pid) - before) * 1024) / socks.length;
    console.log(`# ${socks.length} idle sockets: ${perSocket.toFixed(1)} KiB each`);
    assert.ok(perSocket < 10, `${perSocket} KiB per idle socket`);
    // Still live: a change reaches a socket that sat idle.
    let heard = '';
    const arrived = new Promise((res) =>
      socks[1].sock.on('data', (d) => (heard += d.toString('latin1')).includes('after idling') && res()),
    );
    const ws = await people[0].p.room(people[0].room);
    await ws.request({ op: 'set', key: 'k', value: 'after idling' });
    assert.ok(await within(arrived, 5000), 'the change reached an idle socket');
    ws.close();
    for (const s of socks) s.sock.destroy();
  });

  test('1,000 idle keep-alive connections cost the service less than 5 KiB each', async () => {
    const port = Number(new URL(svc.base).port);
    const ask = (sock) =>
      new Promise((res) => {
        sock.once('data', res);
        sock.write(`GET /v1/rooms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`);
      });
    await sleep(500);
    const before = rssMb(svc.proc.pid);
    const socks = [];
    for (let i = 0; i < 1000; i++) {
      const sock = connect({ port, host: '127.0.0.1', localAddress: `127.0.0.${2 + (i % 8)}` });
      sock.on('error', () => {});
      await new Promise((res) => sock.once('connect', res));
      socks.push(sock);
    }
    // Each answered once, then left waiting for its next request.
    await Promise.all(socks.map(ask));
    await sleep(500);
    const perConn = ((rssMb(svc.proc.pid) - before) * 1024) / socks.length;
    console.log(`# 1,000 idle keep-alive connections: ${perConn.toFixed(1)} KiB each`);
    for (const s of socks) s.destroy();
    assert.ok(perConn < 5, `${perConn} KiB per idle connection`);
  });
});
