// The agent's command line.

/** The public service; `--api` points the agent elsewhere (a local service in development). */
export const DEFAULT_API = 'https://api.quorvane.app';

/** @param {string} keys where the keys are kept */
export const USAGE = (keys) => `Usage: quorvane-mcp [--api <service address>]

An MCP server over standard input and output that lets your AI assistant make and change your
Quorvane cartridges. Add it to your assistant, for example:
  claude mcp add quorvane -- npx -y quorvane-mcp
  codex mcp add quorvane -- npx -y quorvane-mcp

Options:
  --api <address>  the Quorvane service (default ${DEFAULT_API})
  --help           this text
  --version        the version

Its key is kept in ${keys}.`;

/**
 * The options of the command line.
 * @param {string[]} argv the arguments after the script
 * @returns {{api: string} | {help: true} | {version: true}}
 */
export function parseArgs(argv) {
  let api = DEFAULT_API;
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--help' || a === '-h') return { help: true };
    if (a === '--version') return { version: true };
    if (a === '--api' || a.startsWith('--api=')) {
      const v = a === '--api' ? argv[++i] : a.slice('--api='.length);
      if (!v) throw new Error('--api wants the service address, like http://localhost:8790');
      api = v;
    } else {
      throw new Error(`unknown option ${a} (see --help)`);
    }
  }
  let url;
  try {
    url = new URL(api);
  } catch {
    throw new Error(`--api: ${api} is not an address`);
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new Error(`--api: ${api} is not an http(s) address`);
  if (url.search || url.hash || url.username || url.password) throw new Error(`--api: ${api} must be a plain base address`);
  return { api: api.replace(/\/$/, '') };
}
