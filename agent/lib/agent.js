// What the agent does for the assistant: linking, cartridges and the Studio's change requests.
// Plain operations over the signed client; the MCP tools in tools.js only map arguments to them.
import { createHash } from 'node:crypto';
import { mkdir, readFile, unlink, writeFile } from 'node:fs/promises';
import { basename, join } from 'node:path';
import { forgetIdentity, keyFile, loadIdentity } from './keystore.js';
import { FilesError, describeFiles, overlay, pack, readFolder, unpack, writeFolder } from './package.js';
import { ServiceError, seg, serviceClient } from './service.js';

/** A refusal worded for the assistant, shown as it is. */
export class AgentError extends Error {
  /** @param {string} message */
  constructor(message) {
    super(message);
    this.name = 'AgentError';
  }
}

/** Claim polls, as the shell's own. */
export const POLL_MS = 2000;
/** The longest one call waits: assistants give a tool about a minute before giving up on it. */
export const MAX_WAIT_S = 55;

/** A summary's length once percent-encoded: it must fit in the request's header with room to spare. */
const SUMMARY_ENCODED = 12_000;

/** The service's text limits, refused here rather than cut short there. */
export const TEXT_LIMITS = Object.freeze({ name: 60, step: 300, summary: 2000, reason: 500 });

const NOT_LINKED =
  'This agent is not linked to anyone’s Quorvane yet. Ask the person for a link code ' +
  '(in Quorvane: Me → Link a device, or Make → get a link code), then call link with it.';
const REMOVED =
  'The person removed this agent from their Quorvane, so its old key no longer works. Ask for a new ' +
  'link code and call link: a new key is made for it.';

/**
 * @typedef {object} Change what the assistant sends as a cartridge's files
 * @property {string} [folder] an absolute path: the whole cartridge, read from disk
 * @property {Record<string,string>} [files] path → text, added or replaced
 * @property {Record<string,string>} [binaryFiles] path → base64, added or replaced
 * @property {string[]} [remove] paths dropped
 */

/** @typedef {(done: number, total: number, message: string) => void} OnWait */

/**
 * @param {{apiBase: string, dir: string, pollMs?: number, clientName?: () => string|undefined}} opts
 */
export function makeAgent({ apiBase, dir, pollMs = POLL_MS, clientName = () => undefined }) {
  /** @type {Promise<import('./keystore.js').Identity>|null} */
  let identity = null;
  const getIdentity = () => (identity ??= loadIdentity(dir, apiBase).catch((e) => {
    identity = null;
    throw e;
  }));
  const svc = serviceClient(apiBase, getIdentity);
  /** The claim waiting for the person's approval. @type {{id: string, words: string, expires_at: string}|null} */
  let pending = null;
  /** Change requests taken by this process: edit id → cartridge id. */
  const taken = new Map();
  const heldDir = join(dir, 'held');

  /** A file holding a new cartridge's first version until it is published. @param {string} cartId */
  const heldFile = (cartId) => join(heldDir, `${basename(keyFile(dir, apiBase), '.json')}-${cartId.replace(/[^a-z0-9_]/gi, '')}.zip`);

  /** The person's profile, refusing when this key isn't a linked agent. */
  async function requireAgent() {
    let me;
    try {
      me = await svc.call('GET', '/v1/me');
    } catch (e) {
      throw plain(e);
    }
    if (me.role !== 'agent') throw new AgentError(NOT_LINKED);
    return me;
  }

  /** @param {string} cartId */
  async function findCart(cartId) {
    const { cartridges = [] } = await call('GET', '/v1/cartridges');
    const cart = cartridges.find((/** @type {any} */ c) => c.id === cartId);
    if (!cart) throw new AgentError(`There is no cartridge ${cartId} on the person's shelf. list_cartridges shows them.`);
    return cart;
  }

  /** @param {string} method @param {string} path @param {any} [body] */
  async function call(method, path, body) {
    try {
      return await svc.call(method, path, body);
    } catch (e) {
      throw plain(e);
    }
  }

  /** The files of one version. @param {string} cartId @param {number} version */
  async function versionFiles(cartId, version) {
    try {
      return unpack(await svc.bytes(`/v1/cartridges/${seg(cartId)}/versions/${seg(version)}/package`));
    } catch (e) {
      if (e instanceof ServiceError && e.status === 404)
        throw new AgentError(`Version ${version} of ${cartId} isn't there (it may have been undone).`);
      throw plain(e);
    }
  }

  /**
   * Builds the files to upload: the folder when one is given, else `base()`, then the changes.
   * @param {Change} change
   * @param {() => Promise<Map<string, Uint8Array>>} base
   */
  async function gather(change, base) {
    let skipped = [];
    let files;
    if (change.folder) ({ files, skipped } = await readFolder(change.folder));
    else files = await base();
    files = overlay(files, change);
    return { files, zip: pack(files), skipped };
  }

  return {
    apiBase,

    /** Where this agent stands: its key, and whether it is linked. */
    async status() {
      const id = await getIdentity();
      const out = { api: apiBase, key: id.key, fingerprint: fingerprint(id.key), linked: false, pending_link: pending };
      try {
        const me = await svc.call('GET', '/v1/me');
        return { ...out, linked: me.role === 'agent', person: me.role === 'agent' ? me.person?.display_name || '' : undefined };
      } catch (e) {
        if (e instanceof ServiceError && e.code === 'device_removed') return { ...out, removed: true };
        throw plain(e);
      }
    },

    /**
     * Claims a link code as an agent. A key the service no longer takes is replaced first.
     * @param {{code: string, deviceName?: string}} args
     */
    async link({ code, deviceName }) {
      const body = { ...parseCode(code), device_name: (deviceName || clientName() || 'AI agent').trim().slice(0, 60), role: 'agent' };
      let claim;
      try {
        claim = await svc.call('POST', '/v1/links/claim', body);
      } catch (e) {
        if (!(e instanceof ServiceError && e.code === 'device_removed')) throw plain(e, linkAdvice);
        await forgetIdentity(dir, apiBase);
        identity = null;
        claim = await call('POST', '/v1/links/claim', body);
      }
      pending = { id: claim.id, words: claim.words, expires_at: claim.expires_at };
      return { claim_id: claim.id, words: claim.words, expires_at: claim.expires_at, device_name: body.device_name };
    },

    /**
     * Waits for the person to approve the claim on one of their devices.
     * @param {{seconds?: number, claimId?: string, signal?: AbortSignal, onWait?: OnWait}} args
     */
    async waitForLink({ seconds = 45, claimId, signal, onWait } = {}) {
      const id = claimId || pending?.id;
      if (!id) throw new AgentError('There is no link request to wait for. Ask the person for a code and call link first.');
      const words = pending?.id === id ? pending.words : undefined;
      const start = Date.now();
      const total = clampWait(seconds) * 1000;
      for (;;) {
        let status = 'pending';
        try {
          ({ status } = await svc.call('GET', `/v1/links/${seg(id)}/status`));
        } catch (e) {
          // A poll that can't get through waits for the next turn, as the shell's does.
          if (!(e instanceof ServiceError && e.status === 0)) throw plain(e);
        }
        if (status === 'approved') {
          if (pending?.id === id) pending = null;
          const me = await requireAgent();
          return { status, person: me.person?.display_name || '' };
        }
        if (status === 'denied') {
          if (pending?.id === id) pending = null;
          throw new AgentError('The person said no on their device, so this agent was not linked.');
        }
        if (status !== 'pending') {
          if (pending?.id === id) pending = null;
          throw new AgentError('The link request expired before anyone approved it. Ask the person for a new code and call link again.');
        }
        const waited = Date.now() - start;
        if (waited + pollMs > total) return { status: 'pending', claim_id: id, words };
        onWait?.(waited, total, 'Waiting for the person to approve');
        await sleep(pollMs, signal);
      }
    },

    /** The person's cartridges. */
    async listCartridges() {
      await requireAgent();
      const { cartridges = [] } = await call('GET', '/v1/cartridges');
      return cartridges.map((/** @type {any} */ c) => ({
        id: c.id,
        name: c.name,
        version: c.version,
        being_made: !(c.version > 0),
        copied_from: c.copied_from ?? null,
        taken_down: !!c.taken_down_at,
        size_bytes: c.size_bytes,
        last_used_at: c.last_used_at ?? null,
      }));
    },

    /**
     * The files of a cartridge: its current version, or `version` (a draft is read by its number).
     * @param {{cartridgeId: string, version?: number, paths?: string[], toFolder?: string}} args
     */
    async readCartridge({ cartridgeId, version, paths, toFolder }) {
      await requireAgent();
      const cart = await findCart(cartridgeId);
      const n = version ?? cart.version;
      if (!(n > 0)) throw new AgentError(`${cart.name} has nothing published yet; publish_version gives it its first version.`);
      const files = await versionFiles(cartridgeId, n);
      const out = { cartridge_id: cartridgeId, name: cart.name, version: n, current: cart.version };
      if (toFolder) {
        const folder = await writeFolder(toFolder, files);
        return { ...out, folder, files: describeFiles(files, { showText: false }) };
      }
      return { ...out, files: describeFiles(files, { paths }) };
    },

    /**
     * Makes a cartridge. With files it is checked and packed first, so nothing is made from files
     * the service would refuse; unpublished, the package waits here for publish_version.
     * @param {{name: string, publish?: boolean} & Change} args
     */
    async createCartridge({ name, publish = false, ...change }) {
      const clean = String(name ?? '').trim();
      if (!clean) throw new AgentError('A cartridge needs a name.');
      if ([...clean].length > TEXT_LIMITS.name) throw new AgentError(`A cartridge name can have at most ${TEXT_LIMITS.name} characters.`);
      await requireAgent();
      const hasFiles = !!(change.folder || change.files || change.binaryFiles);
      const built = hasFiles ? await gather(change, async () => new Map()) : null;
      const cart = await call('POST', '/v1/cartridges', { name: clean });
      const out = { cartridge_id: cart.id, name: cart.name, version: 0, being_made: true, skipped: built?.skipped ?? [] };
      if (!built) return { ...out, files: 0 };
      if (!publish) {
        await mkdir(heldDir, { recursive: true, mode: 0o700 });
        await writeFile(heldFile(cart.id), built.zip, { mode: 0o600 });
        return { ...out, files: built.files.size, held: true };
      }
      const v = await uploadVersion(cart.id, built.zip);
      return { ...out, version: v.version, being_made: false, files: built.files.size, size_bytes: v.size_bytes };
    },

    /**
     * Publishes a new version for everyone who has the cartridge. Without a folder, the changes
     * apply to `baseVersion`, else to the current version, else to the files held since
     * create_cartridge.
     * @param {{cartridgeId: string, baseVersion?: number} & Change} args
     */
    async publishVersion({ cartridgeId, baseVersion, ...change }) {
      await requireAgent();
      const cart = await findCart(cartridgeId);
      const held = await readFile(heldFile(cartridgeId)).catch(() => null);
      const built = await gather(change, async () => {
        if (baseVersion !== undefined) return versionFiles(cartridgeId, baseVersion);
        if (cart.version > 0) return versionFiles(cartridgeId, cart.version);
        return held ? unpack(new Uint8Array(held)) : new Map();
      });
      const v = await uploadVersion(cartridgeId, built.zip);
      await unlink(heldFile(cartridgeId)).catch(() => {});
      return { cartridge_id: cartridgeId, name: cart.name, version: v.version, files: built.files.size, size_bytes: v.size_bytes, skipped: built.skipped };
    },

    /**
     * Takes the oldest change request waiting for this agent, waiting up to `waitSeconds` for one.
     * Answers null when none came.
     * @param {{waitSeconds?: number, toFolder?: string, signal?: AbortSignal, onWait?: OnWait}} [args]
     */
    async nextEdit({ waitSeconds = 0, toFolder, signal, onWait } = {}) {
      const total = clampWait(waitSeconds) * 1000;
      const start = Date.now();
      for (;;) {
        const { edits = [] } = await call('GET', '/v1/agent/edits');
        for (const e of edits) {
          let edit;
          try {
            edit = await svc.call('POST', `/v1/agent/edits/${seg(e.id)}/claim`, {});
          } catch (err) {
            // Another agent of the person took it, or it was stopped meanwhile: try the next.
            if (err instanceof ServiceError && (err.code === 'taken' || err.status === 404)) continue;
            throw plain(err);
          }
          taken.set(edit.id, edit.cartridge_id);
          let files = new Map();
          if (edit.package_path) {
            try {
              files = unpack(await svc.bytes(edit.package_path));
            } catch (err) {
              if (!(err instanceof ServiceError && err.status === 404)) throw plain(err);
              // The draft it builds on was undone meanwhile: say so rather than leave it hanging.
              await editCall('POST', edit.id, 'fail', { error: 'The draft this change builds on was undone. Ask again.' }).catch(() => {});
              continue;
            }
          }
          const out = {
            edit_id: edit.id,
            cartridge_id: edit.cartridge_id,
            cartridge_name: e.cartridge_name,
            prompt: edit.prompt,
            base_version: edit.base_version,
            on_draft: edit.on_draft ?? null,
          };
          if (toFolder) {
            const folder = await writeFolder(toFolder, files);
            return { ...out, folder, files: describeFiles(files, { showText: false }) };
          }
          return { ...out, files: describeFiles(files) };
        }
        const waited = Date.now() - start;
        if (waited + pollMs > total) return null;
        onWait?.(waited, total, 'Waiting for a change request');
        await sleep(pollMs, signal);
      }
    },

    /**
     * One short step, shown live in the person's Studio.
     * @param {{editId: string, step: string}} args
     */
    async reportStep({ editId, step }) {
      const text = String(step ?? '').trim();
      if (!text) throw new AgentError('A step needs some text.');
      if ([...text].length > TEXT_LIMITS.step) throw new AgentError(`Keep a step under ${TEXT_LIMITS.step} characters: it is one line in the Studio.`);
      const edit = await editCall('POST', editId, 'log', { step: text });
      return { edit_id: editId, steps: edit.log?.length ?? 0 };
    },

    /**
     * Uploads the changed cartridge as a draft that the person tries before keeping it. Without a
     * folder, the changes apply to the files the request builds on.
     * @param {{editId: string, summary: string, cartridgeId?: string} & Change} args
     */
    async deliverDraft({ editId, summary, cartridgeId, ...change }) {
      const text = String(summary ?? '').trim();
      if (!text) throw new AgentError('Say in a summary what changed: the person reads it beside the draft.');
      // The summary travels in the address, whose length the service caps too.
      if ([...text].length > TEXT_LIMITS.summary || encodeURIComponent(text).length > SUMMARY_ENCODED)
        throw new AgentError(`Keep the summary under ${TEXT_LIMITS.summary} characters.`);
      const cart = cartridgeId || taken.get(editId);
      if (!cart) throw new AgentError('This process did not take that change request: say which cartridge it is for (cartridge_id).');
      let edit;
      try {
        edit = await svc.call('GET', `/v1/cartridges/${seg(cart)}/edits/${seg(editId)}`);
      } catch (e) {
        if (e instanceof ServiceError && e.status === 404) throw new AgentError(`There is no change request ${editId} for cartridge ${cart}.`);
        throw plain(e);
      }
      if (edit.status === 'stopped') throw new AgentError(STOPPED);
      const built = await gather(change, async () => (edit.base_version > 0 ? versionFiles(cart, edit.base_version) : new Map()));
      const done = await editCall('POST', editId, `draft?summary=${encodeURIComponent(text)}`, built.zip);
      return { edit_id: editId, cartridge_id: cart, draft_version: done.draft_version, files: built.files.size, skipped: built.skipped };
    },

    /**
     * Gives up on a change request, with the reason the person reads.
     * @param {{editId: string, reason: string}} args
     */
    async failEdit({ editId, reason }) {
      const text = String(reason ?? '').trim();
      if (!text) throw new AgentError('Say why it failed: the person reads it in the Studio.');
      if ([...text].length > TEXT_LIMITS.reason) throw new AgentError(`Keep the reason under ${TEXT_LIMITS.reason} characters.`);
      await editCall('POST', editId, 'fail', { error: text });
      return { edit_id: editId, status: 'failed' };
    },
  };

  /** @param {string} cartId @param {Uint8Array} zip */
  async function uploadVersion(cartId, zip) {
    return call('POST', `/v1/cartridges/${seg(cartId)}/versions`, zip);
  }

  /**
   * A call on a change request this agent works on, its refusals worded for the assistant.
   * @param {string} method @param {string} editId @param {string} action @param {any} body
   */
  async function editCall(method, editId, action, body) {
    try {
      return await svc.call(method, `/v1/agent/edits/${seg(editId)}/${action}`, body);
    } catch (e) {
      if (e instanceof ServiceError) {
        if (e.code === 'stopped') throw new AgentError(STOPPED);
        if (e.code === 'not_running')
          throw new AgentError('That change request is already finished (delivered, failed, kept or undone); nothing more goes to it.');
        if (e.code === 'not_found') throw new AgentError(`Change request ${editId} isn't one this agent is working on. next_edit takes one.`);
      }
      throw plain(e);
    }
  }
}

const STOPPED = 'The person stopped this change in the Studio, so nothing more goes to it. Stop working on it.';

/** Extra words for a link code the service refused. @param {ServiceError} e */
function linkAdvice(e) {
  if (e.code === 'link_not_found' || e.code === 'link_used' || e.code === 'link_expired')
    return `${e.message} (In Quorvane: Me → Link a device shows a new code.)`;
  return e.message;
}

/**
 * A service failure as a refusal for the assistant.
 * @param {unknown} e
 * @param {(e: ServiceError) => string} [words]
 */
function plain(e, words) {
  if (!(e instanceof ServiceError)) return e;
  if (e.code === 'device_removed') return new AgentError(REMOVED);
  if (e.code === 'agents_only') return new AgentError(NOT_LINKED);
  if (e.code === 'agent_forbidden') return new AgentError(e.message);
  if (e.status === 413 || e.code === 'too_large') return new AgentError(`The service refused the upload as too large: ${e.message}`);
  return new AgentError(words ? words(e) : `${e.message}${e.status ? ` (${e.code}, ${e.status})` : ''}`);
}

/**
 * What the person typed or scanned: a typed code ("K7MD-Q2XP"), a link "quorvane://link/<secret>"
 * or the secret alone.
 * @param {string} code
 */
export function parseCode(code) {
  const text = String(code ?? '').trim();
  if (!text) throw new AgentError('Give the link code the person sees in Quorvane, like K7MD-Q2XP.');
  const link = /^quorvane:\/\/link\/([A-Za-z0-9_-]{16,})$/.exec(text);
  if (link) return { secret: link[1] };
  if (/^[A-Za-z0-9_-]{16,}$/.test(text)) return { secret: text };
  if (text.length > 40) throw new AgentError('That is not a link code: they look like K7MD-Q2XP.');
  return { code: text };
}

/**
 * The short readable form of a device key, as the shell shows it: "1A2B-3C4D".
 * @param {string} key
 */
export function fingerprint(key) {
  const hex = createHash('sha256').update(key, 'utf8').digest('hex').slice(0, 8).toUpperCase();
  return `${hex.slice(0, 4)}-${hex.slice(4)}`;
}

/** @param {number} s */
function clampWait(s) {
  return Math.max(0, Math.min(MAX_WAIT_S, Number.isFinite(s) ? s : 0));
}

/** @param {number} ms @param {AbortSignal} [signal] */
function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(new AgentError('Cancelled.'));
    const t = setTimeout(() => {
      signal?.removeEventListener('abort', stop);
      resolve(undefined);
    }, ms);
    const stop = () => {
      clearTimeout(t);
      reject(new AgentError('Cancelled.'));
    };
    signal?.addEventListener('abort', stop, { once: true });
  });
}

export { FilesError };
