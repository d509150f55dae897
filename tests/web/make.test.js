// The Make view and the one agent command it shows, which the Studio's guide shows too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { agentCommand } from '../../web/agent.js';
import { makeHtml } from '../../web/make.js';

test('the agent command: the local agent with --api on localhost, the published package elsewhere', () => {
  for (const [tool, base, want] of [
    ['claude', 'http://localhost:8790', 'claude mcp add quorvane -- node agent/server.js --api http://localhost:8790'],
    ['claude', 'https://api.quorvane.app', 'claude mcp add quorvane -- npx -y quorvane-mcp'],
    ['codex', 'https://api.quorvane.app', 'codex mcp add quorvane -- npx -y quorvane-mcp'],
    ['codex', 'http://localhost:8790', 'codex mcp add quorvane -- node agent/server.js --api http://localhost:8790'],
  ]) {
    assert.equal(agentCommand(tool, base), want);
  }
});

test('the Make view copies the claude command, escaped', () => {
  const html = makeHtml('http://localhost:8790/x?a="b"');
  assert.match(html, /data-act="copy" data-arg="claude mcp add quorvane -- node agent\/server\.js --api http:\/\/localhost:8790\/x\?a=&quot;b&quot;"/);
  assert.match(html, /<code>codex mcp add<\/code>/);
  assert.match(html, /data-act="link-show">get a link code</);
});
