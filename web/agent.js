// The command that adds the person's own AI agent to their AI tool.

/** Where the agent server's source sits in a development checkout. */
const DEV_AGENT = 'agent/server.js';

/**
 * The command for `tool` ("claude", "codex"); a local service gets the local agent.
 * @param {string} tool
 * @param {string} apiBase
 */
export function agentCommand(tool, apiBase) {
  if (apiBase.includes('localhost')) return `${tool} mcp add quorvane -- node ${DEV_AGENT} --api ${apiBase}`;
  return `${tool} mcp add quorvane -- npx -y quorvane-mcp`;
}
