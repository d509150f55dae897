// The command that adds the person's own AI agent to their AI tool.
import { AGENT_ENTRY } from './env.js';

/**
 * `text` as one word for a POSIX shell: bare when it is plain, else in single quotes.
 * @param {string} text
 */
export function shellQuote(text) {
  if (/^[A-Za-z0-9_\/.:@%+=,-]+$/.test(text)) return text;
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

/** Whether `apiBase` is a loopback address: this computer's own service. @param {string} apiBase */
function onThisComputer(apiBase) {
  try {
    const host = new URL(apiBase).hostname;
    return /^127\.\d+\.\d+\.\d+$/.test(host) || host === '[::1]';
  } catch {
    return false;
  }
}

/** The service the published agent talks to when it is given none. */
const PUBLISHED_DEFAULT = 'https://api.quorvane.app';

/**
 * The command for `tool` ("claude", "codex"); a local service gets the local agent, started by
 * its absolute entry script so that the command works from any folder; a service on another
 * computer than the published agent's own is named with --api.
 * @param {string} tool
 * @param {string} apiBase
 * @param {string} [entry] the agent server's entry script
 */
export function agentCommand(tool, apiBase, entry = AGENT_ENTRY) {
  if (apiBase.includes('localhost')) {
    return `${tool} mcp add quorvane -- node ${shellQuote(entry)} --api ${shellQuote(apiBase)}`;
  }
  if (apiBase === PUBLISHED_DEFAULT || onThisComputer(apiBase)) return `${tool} mcp add quorvane -- npx -y quorvane-mcp`;
  return `${tool} mcp add quorvane -- npx -y quorvane-mcp --api ${shellQuote(apiBase)}`;
}
