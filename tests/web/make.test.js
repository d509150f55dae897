// The Make view and the one agent command it shows, which the Studio's guide shows too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { agentCommand, shellQuote } from '../../web/agent.js';
import { makeHtml } from '../../web/make.js';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

test('the agent command: the local agent with --api on localhost, the published package elsewhere, told any other service', () => {
  for (const [tool, base, want] of [
    ['claude', 'http://localhost:8790', 'claude mcp add quorvane -- node agent/server.js --api http://localhost:8790'],
    ['claude', 'https://api.quorvane.app', 'claude mcp add quorvane -- npx -y quorvane-mcp'],
    ['codex', 'https://api.quorvane.app', 'codex mcp add quorvane -- npx -y quorvane-mcp'],
    ['codex', 'http://localhost:8790', 'codex mcp add quorvane -- node agent/server.js --api http://localhost:8790'],
    ['claude', 'https://quorvane.home.lan', 'claude mcp add quorvane -- npx -y quorvane-mcp --api https://quorvane.home.lan'],
    ['codex', 'http://192.168.1.5:8797', 'codex mcp add quorvane -- npx -y quorvane-mcp --api http://192.168.1.5:8797'],
    ['codex', 'http://127.0.0.1:8797', 'codex mcp add quorvane -- npx -y quorvane-mcp'],
  ]) {
    assert.equal(agentCommand(tool, base), want);
  }
  assert.equal(
    agentCommand('claude', 'http://localhost:8790', '/usr/lib/quorvane/agent/server.js'),
    'claude mcp add quorvane -- node /usr/lib/quorvane/agent/server.js --api http://localhost:8790',
  );
  // What a link's "?api=" chose can't add a command to what the person pastes.
  assert.equal(
    agentCommand('claude', "http://localhost:1/$(touch x)'", '/opt/my agent/server.js'),
    "claude mcp add quorvane -- node '/opt/my agent/server.js' --api 'http://localhost:1/$(touch x)'\\'''",
  );
});

test('shell quoting keeps every text one word', () => {
  for (const [text, want] of [
    ['/usr/lib/quorvane/agent/server.js', '/usr/lib/quorvane/agent/server.js'],
    ['http://localhost:8790/p?x=1', "'http://localhost:8790/p?x=1'"],
    ['', "''"],
    ['a b', "'a b'"],
    ["it's", "'it'\\''s'"],
    ['$HOME;`id`|&><*\n', "'$HOME;`id`|&><*\n'"],
  ]) {
    assert.equal(shellQuote(text), want, text);
  }
});

test('the local agent command, pasted into a shell in another folder, starts the agent server', async () => {
  const tmp = mkdtempSync(join(tmpdir(), 'qv-agent-cmd-'));
  // A checkout whose path a shell would split or expand unquoted.
  const checkout = join(tmp, "it's my $HOME");
  mkdirSync(checkout);
  symlinkSync(join(ROOT, 'agent'), join(checkout, 'agent'));
  const elsewhere = join(tmp, 'elsewhere');
  mkdirSync(elsewhere);
  const command = agentCommand('claude', 'http://localhost:9', join(checkout, 'agent', 'server.js'));
  const pasted = command.slice(command.indexOf(' -- ') + 4);
  const agent = spawn('sh', ['-c', pasted], {
    cwd: elsewhere,
    env: { ...process.env, XDG_CONFIG_HOME: join(tmp, 'config') },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  agent.stderr.on('data', (d) => (stderr += d));
  try {
    const reply = new Promise((resolvePromise, reject) => {
      createInterface({ input: agent.stdout }).on('line', (line) => resolvePromise(JSON.parse(line)));
      agent.on('exit', (code) => reject(new Error(`the agent ended with ${code}: ${stderr}`)));
    });
    agent.stdin.write(
      JSON.stringify({
        jsonrpc: '2.0',
        id: 1,
        method: 'initialize',
        params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'shell', version: '1' } },
      }) + '\n',
    );
    const answer = await reply;
    assert.equal(answer.id, 1);
    assert.equal(answer.result.serverInfo.name, 'quorvane');
  } finally {
    agent.kill();
    rmSync(tmp, { recursive: true, force: true });
  }
});

test('the Make view copies the claude command, escaped', () => {
  const html = makeHtml('http://localhost:8790/x?a="b"');
  assert.match(html, /data-act="copy" data-arg="claude mcp add quorvane -- node agent\/server\.js --api &#39;http:\/\/localhost:8790\/x\?a=&quot;b&quot;&#39;"/);
  assert.match(html, /<code>codex mcp add<\/code>/);
  assert.match(html, /data-act="link-show">get a link code</);
});
