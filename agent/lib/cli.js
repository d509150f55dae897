// The agent's command line.
import { readFileSync } from 'node:fs';

/** The public service, the default of an agent that no package and no system names another for. */
export const DEFAULT_API = 'https://api.quorvane.app';
/** The machine's Quorvane settings, shared with the desktop program: one line `service = <address>`. */
export const SYSTEM_CONF = '/etc/quorvane/app.conf';
/** Written by the package beside the agent: the service the package was built for. */
export const BUILT_FOR = new URL('../built-for', import.meta.url);

/**
 * The address in an app.conf text ("service = <address>", "#" comment lines); null without one.
 * @param {string} text
 */
export function serviceSetting(text) {
  let found = null;
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    const eq = line.indexOf('=');
    if (eq > 0 && line.slice(0, eq).trim() === 'service') found = line.slice(eq + 1).trim();
  }
  return found;
}

/** @param {string | URL} path */
function readText(path) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
}

/**
 * The service without `--api`: the machine's (SYSTEM_CONF), else the one the package was built
 * for, else the public one. An address that isn't one is passed over.
 */
export function defaultApi({ conf = SYSTEM_CONF, builtFor = BUILT_FOR } = {}) {
  const candidates = [serviceSetting(readText(conf) ?? ''), (readText(builtFor) ?? '').trim()];
  for (const c of candidates) {
    if (!c) continue;
    try {
      return checkedApi(c);
    } catch {
      // the next one
    }
  }
  return DEFAULT_API;
}

/** @param {string} keys where the keys are kept @param {string} [api] the default service */
export const USAGE = (keys, api = defaultApi()) => `Usage: quorvane-mcp [--api <service address>]

An MCP server over standard input and output that lets your AI assistant make and change your
Quorvane cartridges. Add it to your assistant, for example:
  claude mcp add quorvane -- npx -y quorvane-mcp
  codex mcp add quorvane -- npx -y quorvane-mcp

Options:
  --api <address>  the Quorvane service (default ${api}: the one in ${SYSTEM_CONF}, else the
                   one this copy was built for, else the public service)
  --help           this text
  --version        the version

Its key is kept in ${keys}.`;

/**
 * The options of the command line.
 * @param {string[]} argv the arguments after the script
 * @param {() => string} [fallback] the service when none is given
 * @returns {{api: string} | {help: true} | {version: true}}
 */
export function parseArgs(argv, fallback = defaultApi) {
  let api = null;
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
  return { api: checkedApi(api ?? fallback()) };
}

/** @param {string} api @returns {string} the base address, without a trailing "/" */
function checkedApi(api) {
  let url;
  try {
    url = new URL(api);
  } catch {
    throw new Error(`--api: ${api} is not an address`);
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new Error(`--api: ${api} is not an http(s) address`);
  if (url.search || url.hash || url.username || url.password) throw new Error(`--api: ${api} must be a plain base address`);
  return api.replace(/\/$/, '');
}
