#!/usr/bin/env node
// quorvane-mcp: the person's own AI agent for Quorvane, as an MCP server on standard input and
// output. Standard output carries the protocol alone; everything else goes to standard error.
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { USAGE, parseArgs } from './lib/cli.js';
import { configDir } from './lib/keystore.js';
import { VERSION, createServer } from './lib/tools.js';

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`quorvane-mcp: ${/** @type {Error} */ (e).message}\n`);
    process.exit(2);
  }
  if ('help' in opts) {
    process.stdout.write(USAGE(configDir()) + '\n');
    return;
  }
  if ('version' in opts) {
    process.stdout.write(VERSION + '\n');
    return;
  }
  const server = createServer({ apiBase: opts.api, dir: configDir() });
  await server.connect(new StdioServerTransport());
  process.stderr.write(`quorvane-mcp ${VERSION}: serving ${opts.api}\n`);
}

main().catch((e) => {
  process.stderr.write(`quorvane-mcp: ${e instanceof Error ? e.stack : String(e)}\n`);
  process.exit(1);
});
