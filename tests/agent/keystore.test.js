// The agent's device key on disk, its command line and the link codes it takes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmod, mkdir, mkdtemp, readFile, readdir, stat, writeFile } from 'node:fs/promises';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { b64urlDecode, signRequest, signingString, sha256Hex } from '../../web/sign.js';
import { configDir, forgetIdentity, keyFile, loadIdentity } from '../../agent/lib/keystore.js';
import { USAGE, defaultApi, parseArgs } from '../../agent/lib/cli.js';
import { parseCode } from '../../agent/lib/agent.js';

const LOCAL = 'http://localhost:8790';
const PUBLIC = 'https://api.quorvane.app';
const tmp = () => mkdtemp(join(tmpdir(), 'qv-keys-'));
const mode = async (p) => (await stat(p)).mode & 0o777;

test('the config folder follows XDG_CONFIG_HOME, else ~/.config', () => {
  assert.equal(configDir({ XDG_CONFIG_HOME: '/x/cfg', HOME: '/home/a' }), '/x/cfg/quorvane-mcp');
  assert.match(configDir({ XDG_CONFIG_HOME: '' }), /\/\.config\/quorvane-mcp$/);
  assert.match(configDir({ XDG_CONFIG_HOME: 'relative' }), /\/\.config\/quorvane-mcp$/, 'a relative XDG path is ignored');
});

test('one private key file per service; the same key on every load; signatures verify', async () => {
  const dir = join(await tmp(), 'quorvane-mcp');
  const local = await loadIdentity(dir, LOCAL);
  const pub = await loadIdentity(dir, PUBLIC);
  assert.notEqual(local.key, pub.key, 'a local and a public service never share a key');
  assert.notEqual(keyFile(dir, LOCAL), keyFile(dir, 'http://localhost:8791'));
  assert.match(keyFile(dir, LOCAL), /device-localhost-8790-[0-9a-f]{10}\.json$/);
  assert.equal(await mode(dir), 0o700);
  for (const f of await readdir(dir)) assert.equal(await mode(join(dir, f)), 0o600, f);

  const again = await loadIdentity(dir, LOCAL);
  assert.equal(again.key, local.key);
  assert.equal(again.alg, 'ed25519');
  const stored = JSON.parse(await readFile(keyFile(dir, LOCAL), 'utf8'));
  assert.deepEqual(Object.keys(stored).sort(), ['alg', 'api', 'created_at', 'jwk', 'key']);
  assert.equal(stored.api, LOCAL);

  // A signature made with the reloaded key checks out against the public key in `key`.
  const url = `${LOCAL}/v1/cartridges?x=1`;
  const body = new TextEncoder().encode('{}');
  const s = await signRequest(again, 'POST', url, body);
  const pubKey = await crypto.subtle.importKey('raw', b64urlDecode(again.key.slice('ed25519:'.length)), { name: 'Ed25519' }, false, ['verify']);
  const text = signingString('POST', '/v1/cartridges?x=1', s.time, s.nonce, await sha256Hex(body));
  assert.ok(await crypto.subtle.verify({ name: 'Ed25519' }, pubKey, b64urlDecode(s.sig), new TextEncoder().encode(text)));
  assert.equal(again.privateKey.extractable, false);
});

test('starts that overlap end with one key', async () => {
  const dir = join(await tmp(), 'quorvane-mcp');
  const all = await Promise.all(Array.from({ length: 6 }, () => loadIdentity(dir, LOCAL)));
  assert.equal(new Set(all.map((i) => i.key)).size, 1);
  assert.equal((await loadIdentity(dir, LOCAL)).key, all[0].key);
  assert.deepEqual((await readdir(dir)).filter((f) => f.endsWith('.tmp')), [], 'no half-written files left');
});

test('loose permissions are tightened; a damaged file is refused; a forgotten key is replaced', async () => {
  const home = await tmp();
  const dir = join(home, 'quorvane-mcp');
  const first = await loadIdentity(dir, LOCAL);
  await chmod(dir, 0o755);
  await chmod(keyFile(dir, LOCAL), 0o644);
  assert.equal((await loadIdentity(dir, LOCAL)).key, first.key);
  assert.equal(await mode(dir), 0o700);
  assert.equal(await mode(keyFile(dir, LOCAL)), 0o600);

  await forgetIdentity(dir, LOCAL);
  await forgetIdentity(dir, LOCAL); // twice is fine
  const second = await loadIdentity(dir, LOCAL);
  assert.notEqual(second.key, first.key);

  const bad = join(home, 'bad');
  await mkdir(bad, { recursive: true });
  await writeFile(keyFile(bad, LOCAL), '{"key": "ed25519:x"', { mode: 0o600 });
  await assert.rejects(loadIdentity(bad, LOCAL), /is damaged; move it away/);
  await writeFile(keyFile(bad, LOCAL), JSON.stringify({ key: 'ed25519:x', alg: 'ed25519', jwk: { kty: 'OKP' } }));
  await assert.rejects(loadIdentity(bad, LOCAL), /is damaged/);
});

test('the command line: --api in both forms, the default, and refusals', () => {
  const cases = [
    [[], { api: 'https://api.quorvane.app' }],
    [['--api', 'http://localhost:8790'], { api: 'http://localhost:8790' }],
    [['--api=http://127.0.0.1:9/prefix/'], { api: 'http://127.0.0.1:9/prefix' }],
    [['--help'], { help: true }],
    [['--version'], { version: true }],
    [['--api'], /wants the service address/],
    [['--api', 'ftp://x'], /not an http\(s\) address/],
    [['--api', 'nope'], /not an address/],
    [['--api', 'http://x/?a=1'], /plain base address/],
    [['--key', 'x'], /unknown option --key/],
  ];
  // The machine's own default is read apart (below); here it is the public service.
  const fallback = () => 'https://api.quorvane.app';
  for (const [argv, want] of cases) {
    if (want instanceof RegExp) assert.throws(() => parseArgs(argv, fallback), want, argv.join(' '));
    else assert.deepEqual(parseArgs(argv, fallback), want, argv.join(' '));
  }
});

test("without --api: the machine's app.conf, else the service the package was built for, else the public one", () => {
  const dir = mkdtempSync(join(tmpdir(), 'qv-agent-conf-'));
  try {
    const conf = join(dir, 'app.conf');
    const builtFor = join(dir, 'built-for');
    const missing = join(dir, 'missing');
    writeFileSync(conf, '# set by the administrator\nservice = https://quorvane.home.lan/\n');
    writeFileSync(builtFor, 'http://q.example.org:8790\n');
    assert.equal(defaultApi({ conf, builtFor }), 'https://quorvane.home.lan');
    assert.equal(defaultApi({ conf: missing, builtFor }), 'http://q.example.org:8790');
    assert.equal(defaultApi({ conf: missing, builtFor: missing }), 'https://api.quorvane.app');
    // A line that names no usable address is passed over.
    writeFileSync(conf, 'service = ftp://nope\n');
    assert.equal(defaultApi({ conf, builtFor }), 'http://q.example.org:8790');
    writeFileSync(conf, '# service = https://commented.out\n');
    assert.equal(defaultApi({ conf, builtFor: missing }), 'https://api.quorvane.app');
    assert.deepEqual(parseArgs([], () => defaultApi({ conf: missing, builtFor })), { api: 'http://q.example.org:8790' });
    assert.deepEqual(parseArgs(['--api', 'http://localhost:8790'], () => defaultApi({ conf, builtFor })), { api: 'http://localhost:8790' });
    assert.match(USAGE('/keys', 'https://quorvane.home.lan'), /--api <address>  the Quorvane service \(default https:\/\/quorvane\.home\.lan: the one in \/etc\/quorvane\/app\.conf/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('link codes: a typed code, the QR address, or the bare secret', () => {
  const secret = 'aB3_-xxxxxxxxxxxxxxxxx';
  const cases = [
    ['K7MD-Q2XP', { code: 'K7MD-Q2XP' }],
    ['  k7md q2xp ', { code: 'k7md q2xp' }],
    [`quorvane://link/${secret}`, { secret }],
    [secret, { secret }],
    ['quorvane://link/short', { code: 'quorvane://link/short' }],
    ['', /Give the link code/],
    ['x'.repeat(41) + ' y', /not a link code/],
  ];
  for (const [text, want] of cases) {
    if (want instanceof RegExp) assert.throws(() => parseCode(text), want, text);
    else assert.deepEqual(parseCode(text), want, text);
  }
});
