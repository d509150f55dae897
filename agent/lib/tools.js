// The MCP server: the tools the person's AI assistant sees, each a thin wrapper over agent.js.
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { z } from 'zod';
import { AgentError, FilesError, MAX_WAIT_S, TEXT_LIMITS, makeAgent } from './agent.js';
import { LIMITS } from './package.js';
import { ServiceError } from './service.js';

export const NAME = 'quorvane';
export const VERSION = '0.1.0';

const INSTRUCTIONS = `Quorvane keeps small web apps ("cartridges") on the person's shelf and runs them on all their devices.
This server is the person's own AI agent for Quorvane: it makes and changes their cartridges. First link it:
the person shows a link code in Quorvane (Me → Link a device), you call link with it and show them the four
words it answers, then call wait_for_link while they approve on their device. After that: list_cartridges,
read_cartridge, create_cartridge and publish_version make and change cartridges; next_edit takes a change the
person asked for in Quorvane's Studio, report_step shows progress there, deliver_draft hands back a draft the
person tries before keeping it, and fail_edit says why it could not be done.
A cartridge is a folder of static files with index.html at its top (${LIMITS.entries} files, ${LIMITS.file / 1048576} MB a file,
${LIMITS.total / 1048576} MB in all and ${LIMITS.package / 1048576} MB packed at most). It runs in a sandboxed frame with no
cookies or localStorage of its own: keep it self-contained, with relative links between its files.
The agent never sees the person's live rooms and can't add devices.`;

const FILES_NOTE =
  'Give the files as `folder` (an absolute path on this computer: the whole cartridge, hidden files and ' +
  'node_modules left out) and/or as `files` (path → text) and `binary_files` (path → base64), with ' +
  '`remove` to drop paths.';

const change = {
  folder: z.string().optional().describe('Absolute path of a folder holding the whole cartridge.'),
  files: z.record(z.string(), z.string()).optional().describe('Files to add or replace: relative path → UTF-8 text.'),
  binary_files: z.record(z.string(), z.string()).optional().describe('Files to add or replace: relative path → base64 bytes (images, fonts).'),
  remove: z.array(z.string()).optional().describe('Relative paths to drop.'),
};

const waitArg = (what, dflt) =>
  z.number().min(0).max(MAX_WAIT_S).optional().describe(`How long to wait ${what}, in seconds (0 to ${MAX_WAIT_S}; default ${dflt}).`);

/**
 * @param {{apiBase: string, dir: string, pollMs?: number}} opts
 */
export function createServer({ apiBase, dir, pollMs }) {
  const server = new McpServer({ name: NAME, version: VERSION }, { instructions: INSTRUCTIONS });
  const agent = makeAgent({
    apiBase,
    dir,
    pollMs,
    clientName: () => {
      const info = server.server.getClientVersion();
      return info?.title || info?.name;
    },
  });

  /**
   * Registers one tool whose handler answers {text, data}; refusals become tool errors.
   * @param {string} name
   * @param {string} description
   * @param {Record<string, any>} shape
   * @param {(args: any, extra: any) => Promise<{text: string, data: Record<string, any>}>} fn
   */
  function tool(name, description, shape, fn) {
    server.registerTool(name, { description, inputSchema: shape }, async (args, extra) => {
      try {
        const { text, data } = await fn(args, extra);
        return { content: [{ type: 'text', text }], structuredContent: data };
      } catch (e) {
        return { content: [{ type: 'text', text: refusal(e) }], isError: true };
      }
    });
  }

  tool(
    'status',
    'Shows whether this agent is linked to the person’s Quorvane, which service it talks to, and its key’s fingerprint.',
    {},
    async () => {
      const s = await agent.status();
      const line = s.removed
        ? 'The person removed this agent. Ask for a new link code and call link.'
        : s.linked
          ? `Linked${s.person ? ` to ${s.person}’s Quorvane` : ''}.`
          : s.pending_link
            ? `Waiting for the person to approve (words: ${s.pending_link.words}). Call wait_for_link.`
            : 'Not linked yet. Ask the person for a link code (Quorvane → Me → Link a device) and call link.';
      return { text: `${line}\nService: ${s.api}\nKey: ${s.fingerprint}`, data: s };
    },
  );

  tool(
    'link',
    'Links this agent to the person’s Quorvane with a link code they show on one of their devices ' +
      '(Quorvane → Me → Link a device; looks like K7MD-Q2XP, or a quorvane://link/… address). Answers four ' +
      'words: show them to the person, who approves on their device when it shows the same words; then call ' +
      'wait_for_link. The agent gets cartridge access only: no live rooms, no adding devices.',
    {
      code: z.string().describe('The link code as the person gives it.'),
      device_name: z.string().optional().describe('How the agent is named on the person’s devices (default: this assistant’s name).'),
    },
    async ({ code, device_name }) => {
      const r = await agent.link({ code, deviceName: device_name });
      return {
        text:
          `Tell the person: “Check that your Quorvane shows these words: ${r.words}. If they match, tap Approve.” ` +
          `Then call wait_for_link. The request lapses at ${r.expires_at}.`,
        data: r,
      };
    },
  );

  tool(
    'wait_for_link',
    'Waits for the person to approve (or deny) the link request made by link. Answers "linked", or ' +
      '"still waiting" when the time runs out: call it again then.',
    { seconds: waitArg('for the approval', 45), claim_id: z.string().optional().describe('The claim_id link answered (default: the last one).') },
    async ({ seconds, claim_id }, extra) => {
      const r = await agent.waitForLink({ seconds, claimId: claim_id, signal: extra.signal, onWait: progress(extra) });
      if (r.status === 'approved')
        return {
          text: `Linked${r.person ? ` to ${r.person}’s Quorvane` : ''}. You can now make and change their cartridges.`,
          data: r,
        };
      return {
        text: `Still waiting for the person to approve${r.words ? ` (the words: ${r.words})` : ''}. Call wait_for_link again.`,
        data: r,
      };
    },
  );

  tool(
    'list_cartridges',
    'Lists the person’s cartridges: id, name and current version. Version 0 means it is still being made ' +
      '(nothing published yet).',
    {},
    async () => {
      const list = await agent.listCartridges();
      const lines = list.map(
        (c) =>
          `${c.id}  ${c.name}  ${c.being_made ? 'being made (nothing published)' : `version ${c.version}`}` +
          `${c.copied_from ? '  (a copy)' : ''}${c.taken_down ? '  (taken down)' : ''}`,
      );
      return { text: list.length ? lines.join('\n') : 'The person has no cartridges of their own yet.', data: { cartridges: list } };
    },
  );

  tool(
    'read_cartridge',
    'Reads a cartridge’s files: its current version, or another version by number (a draft too, by its ' +
      'number). Text files come back in the answer up to about 100,000 characters; pass `paths` to pick ' +
      'files, or `to_folder` to write them all to a folder on this computer instead.',
    {
      cartridge_id: z.string().describe('The cartridge’s id (from list_cartridges), like c_…'),
      version: z.number().int().min(1).optional().describe('A version or draft number (default: the current version).'),
      paths: z.array(z.string()).optional().describe('Only these files’ text.'),
      to_folder: z.string().optional().describe('An absolute folder path to write the files into (files already there stay: a new or empty folder is best).'),
    },
    async ({ cartridge_id, version, paths, to_folder }) => {
      const r = await agent.readCartridge({ cartridgeId: cartridge_id, version, paths, toFolder: to_folder });
      const head = `${r.name} (${r.cartridge_id}), version ${r.version}${r.version === r.current ? ' (the current one)' : ''}`;
      return { text: `${head}${r.folder ? `, written to ${r.folder}` : ''}\n${renderFiles(r.files)}`, data: r };
    },
  );

  tool(
    'create_cartridge',
    'Makes a new cartridge on the person’s shelf. Until its first version is published it shows under ' +
      '"Being made" on their devices. With files, they are checked against the service’s limits first and ' +
      'held on this computer until publish_version (or published at once with publish: true). ' +
      FILES_NOTE,
    {
      name: z.string().describe(`The cartridge’s name, at most ${TEXT_LIMITS.name} characters.`),
      ...change,
      publish: z.boolean().optional().describe('Publish the files as version 1 right away (default false).'),
    },
    async ({ name, folder, files, binary_files, remove, publish }) => {
      const r = await agent.createCartridge({ name, folder, files, binaryFiles: binary_files, remove, publish });
      const state = r.being_made
        ? r.held
          ? `It shows under “Being made” with ${r.files} files held here; publish_version puts it on the shelf.`
          : 'It shows under “Being made”; publish_version with its files puts it on the shelf.'
        : `Published as version ${r.version}: it is on the person’s shelf now.`;
      return { text: `Made ${r.name} (${r.cartridge_id}). ${state}${skippedNote(r.skipped)}`, data: r };
    },
  );

  tool(
    'publish_version',
    'Publishes a new version of a cartridge: everyone who has it gets it. Without a folder, the changes ' +
      'apply to base_version, or to the current version, or (first publish) to the files held by ' +
      'create_cartridge. For a change the person asked for in the Studio, use deliver_draft instead. ' +
      FILES_NOTE,
    {
      cartridge_id: z.string().describe('The cartridge’s id, like c_…'),
      base_version: z.number().int().min(1).optional().describe('The version the changes apply to (default: the current one).'),
      ...change,
    },
    async ({ cartridge_id, base_version, folder, files, binary_files, remove }) => {
      const r = await agent.publishVersion({ cartridgeId: cartridge_id, baseVersion: base_version, folder, files, binaryFiles: binary_files, remove });
      return { text: `Published ${r.name} version ${r.version} (${r.files} files, ${r.size_bytes} bytes).${skippedNote(r.skipped)}`, data: r };
    },
  );

  tool(
    'next_edit',
    'Takes the next change the person asked for in Quorvane’s Studio: its prompt and the files it builds on ' +
      '(the draft they are trying, when they asked for a change to a draft). While you work, call ' +
      'report_step; finish with deliver_draft or fail_edit. Waits up to wait_seconds for a request.',
    {
      wait_seconds: waitArg('for a request when none waits', 0),
      to_folder: z.string().optional().describe('An absolute folder path to write the files into, instead of the answer (files already there stay: a new or empty folder is best).'),
    },
    async ({ wait_seconds, to_folder }, extra) => {
      const r = await agent.nextEdit({ waitSeconds: wait_seconds, toFolder: to_folder, signal: extra.signal, onWait: progress(extra) });
      if (!r) return { text: 'No change requests are waiting.', data: { edit: null } };
      const base = r.on_draft ? `draft ${r.on_draft} (the draft the person is trying)` : r.base_version > 0 ? `version ${r.base_version}` : 'nothing (it has no files yet)';
      return {
        text:
          `Change request ${r.edit_id} for ${r.cartridge_name} (${r.cartridge_id}):\n“${r.prompt}”\n` +
          `It builds on ${base}${r.folder ? `, written to ${r.folder}` : ''}.\n` +
          'Report steps with report_step, then deliver_draft with a summary (or fail_edit with a reason).\n' +
          renderFiles(r.files),
        data: { edit: r },
      };
    },
  );

  tool(
    'report_step',
    `Shows one short step (under ${TEXT_LIMITS.step} characters, like "Making the buttons 48 px") in the person’s Studio while you work on a change request.`,
    { edit_id: z.string().describe('The edit_id from next_edit.'), step: z.string().describe('What you are doing now.') },
    async ({ edit_id, step }) => {
      const r = await agent.reportStep({ editId: edit_id, step });
      return { text: `Shown (${r.steps} ${r.steps === 1 ? 'step' : 'steps'} so far).`, data: r };
    },
  );

  tool(
    'deliver_draft',
    'Finishes a change request with a draft: the person tries it in Quorvane and keeps or undoes it. ' +
      'Without a folder, the changes apply to the files the request builds on. ' +
      FILES_NOTE,
    {
      edit_id: z.string().describe('The edit_id from next_edit.'),
      summary: z.string().describe(`What changed, in a sentence or two for the person (at most ${TEXT_LIMITS.summary} characters).`),
      cartridge_id: z.string().optional().describe('The cartridge, when this server was restarted since next_edit.'),
      ...change,
    },
    async ({ edit_id, summary, cartridge_id, folder, files, binary_files, remove }) => {
      const r = await agent.deliverDraft({ editId: edit_id, summary, cartridgeId: cartridge_id, folder, files, binaryFiles: binary_files, remove });
      return {
        text: `Delivered draft ${r.draft_version} (${r.files} files). The person is trying it now; nothing changes for anyone else until they keep it.${skippedNote(r.skipped)}`,
        data: r,
      };
    },
  );

  tool(
    'fail_edit',
    'Ends a change request that can’t be done, with the reason the person reads in the Studio.',
    { edit_id: z.string().describe('The edit_id from next_edit.'), reason: z.string().describe(`Why, in a sentence (at most ${TEXT_LIMITS.reason} characters).`) },
    async ({ edit_id, reason }) => {
      const r = await agent.failEdit({ editId: edit_id, reason });
      return { text: 'Marked as failed; the person sees your reason.', data: r };
    },
  );

  return server;
}

/**
 * Progress notifications while a tool waits, when the client asked for them.
 * @param {any} extra
 */
function progress(extra) {
  const token = extra?._meta?.progressToken;
  if (token === undefined) return undefined;
  return (/** @type {number} */ done, /** @type {number} */ total, /** @type {string} */ message) => {
    extra.sendNotification({ method: 'notifications/progress', params: { progressToken: token, progress: done, total, message } }).catch(() => {});
  };
}

/**
 * The text of a refusal: our own words, the service's sentence, or the unexpected error.
 * @param {unknown} e
 */
export function refusal(e) {
  if (e instanceof AgentError || e instanceof FilesError) return e.message;
  if (e instanceof ServiceError) return e.message;
  return `Something went wrong in the Quorvane agent: ${e instanceof Error ? e.message : String(e)}`;
}

/** @param {string[]} [skipped] */
function skippedNote(skipped) {
  if (!skipped?.length) return '';
  const shown = skipped.slice(0, 10).join(', ');
  return ` Left out of the folder: ${shown}${skipped.length > 10 ? ` and ${skipped.length - 10} more` : ''}.`;
}

/** @param {{path: string, bytes: number, text?: string, note?: string}[]} files */
function renderFiles(files) {
  if (!files.length) return 'No files.';
  const list = files.map((f) => `- ${f.path} (${f.bytes} bytes)${f.note ? `: ${f.note}` : ''}`).join('\n');
  const texts = files.filter((f) => f.text !== undefined).map((f) => `===== ${f.path} =====\n${f.text}`);
  return `Files:\n${list}${texts.length ? `\n\n${texts.join('\n\n')}` : ''}`;
}
