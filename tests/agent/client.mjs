// Drives the agent server the way an assistant does: an MCP client from the SDK over stdio.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

/**
 * @typedef {object} Answer
 * @property {string} text the tool's text for the assistant
 * @property {any} data its structured result
 * @property {boolean} isError
 */

/**
 * Starts `command args` (by default the development command against `apiBase`) with its own
 * config folder, and connects a client named `clientName`.
 * @param {{apiBase?: string, configHome?: string, clientName?: string, command?: string, args?: string[], cwd?: string}} opts
 */
export async function startAgent({ apiBase, configHome, clientName = 'Test Assistant', command = 'node', args, cwd = ROOT }) {
  const home = configHome ?? (await mkdtemp(join(tmpdir(), 'qv-agent-')));
  let stderr = '';
  const transport = new StdioClientTransport({
    command,
    args: args ?? ['agent/server.js', '--api', /** @type {string} */ (apiBase)],
    cwd,
    env: { ...process.env, XDG_CONFIG_HOME: home },
    stderr: 'pipe',
  });
  transport.stderr?.on('data', (d) => (stderr += d));
  const client = new Client({ name: clientName, version: '1.0.0' });
  await client.connect(transport);

  /**
   * Calls one tool.
   * @param {string} name
   * @param {Record<string, any>} [args]
   * @returns {Promise<Answer>}
   */
  async function call(name, args = {}) {
    const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 90_000 });
    const text = /** @type {any[]} */ (r.content).map((c) => c.text).join('\n');
    return { text, data: r.structuredContent, isError: !!r.isError };
  }

  /**
   * Calls a tool that must succeed, answering its structured result.
   * @param {string} name
   * @param {Record<string, any>} [args]
   */
  async function ok(name, args) {
    const r = await call(name, args);
    if (r.isError) throw new Error(`${name} refused: ${r.text}`);
    return r;
  }

  return { client, call, ok, configHome: home, stderr: () => stderr, close: () => client.close() };
}
