// The Make tab: how the person's own AI agent makes cartridges.
import { API_BASE } from './config.js';
import { esc, actButton } from './util.js';
import { agentCommand } from './agent.js';
import { registerView } from './hooks.js';

const PHONE_AI = 'claude.ai';

/** @param {string} apiBase */
export function makeHtml(apiBase) {
  const cmd = agentCommand('claude', apiBase);
  return (
    `<h1>Make a cartridge</h1>` +
    `<p class="lede">A cartridge is a small web app. Your AI writes it; Quorvane keeps it, runs it and shares it.</p>` +
    `<h2>With your AI on this computer</h2>` +
    `<ol class="steps">` +
    `<li>Add Quorvane to Claude Code (or Codex, with <code>codex mcp add</code>):` +
    `<div class="codebox"><code>${esc(cmd)}</code>` +
    `<button type="button" class="btn" data-act="copy" data-arg="${esc(cmd)}">Copy</button></div></li>` +
    `<li>Link it to this shelf: ${actButton('link-show', 'get a link code')}, then tell your agent ` +
    `<i>“link Quorvane with code …”</i></li>` +
    `<li>Ask for what you want: <i>“Make me a Quorvane cartridge that tracks how much water I drink.”</i> ` +
    `It appears here when the agent publishes it.</li>` +
    `</ol>` +
    `<p class="note">Your agent runs on your own Claude or ChatGPT plan, on your computer. Quorvane never sees your login.</p>` +
    `<h2>Publish as its own app</h2>` +
    `<p>Love a cartridge? Get it on the App Store, Google Play, Mac, Windows and Linux with its own name and icon. ` +
    `Open it, then ⋯ → <b>Publish as its own app</b>. Your AI can prepare the icon, screenshots and store text for you.</p>` +
    `<h2>From the Claude app on your phone</h2>` +
    `<p class="muted">Soon: add Quorvane once as a connector on ${PHONE_AI}, then ask the Claude app on your phone ` +
    `to make a cartridge.</p>`
  );
}

export function viewMake() {
  return makeHtml(API_BASE);
}

registerView('make', viewMake);
