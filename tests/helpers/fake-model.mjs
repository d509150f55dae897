// A scripted OpenAI-compatible chat-completions server: it answers each call with the next step
// of its script, records what it was sent, and refuses what a real server refuses.
import { createServer } from 'node:http';

/**
 * One scripted answer:
 * - `calls`: tool calls, each `{name, args}` (sent as JSON text) or `{name, argsText}` (sent as is)
 * - `content`: a text answer with no tool call
 * - `status` (+ `retryAfter`, `body`): an error answer
 * - `raw`: a 200 answer with this body, as it is
 * - `delay`: ms to wait before answering; `wait`: a promise to wait for first; `hang`: never answer
 * @typedef {{calls?: {name: string, args?: any, argsText?: string, id?: string}[], content?: string,
 *   status?: number, retryAfter?: string, body?: any, raw?: string, delay?: number, wait?: Promise<any>, hang?: boolean,
 *   usage?: number}} Step
 */

/**
 * @param {{key?: string}} [opts] `key`: the Bearer key every call must carry
 */
export async function startFakeModel({ key } = {}) {
  /** @type {Step[]} */
  let script = [];
  /** Every call as received: `headers`, `body` (parsed), `at` (ms), `closed` (the client went away before the answer). */
  const requests = [];
  const open = new Set();
  let seq = 0;

  const server = createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (d) => (raw += d));
    req.on('end', async () => {
      const rec = { headers: req.headers, body: null, at: Date.now(), closed: false, answered: false };
      requests.push(rec);
      res.on('close', () => {
        if (!rec.answered) rec.closed = true;
      });
      const send = (status, body, headers = {}) => {
        rec.answered = true;
        res.writeHead(status, { 'content-type': 'application/json', ...headers });
        res.end(typeof body === 'string' ? body : JSON.stringify(body));
      };
      const refuse = (status, message) => send(status, { error: { message, type: 'invalid_request_error' } });

      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') return refuse(404, `no route ${req.method} ${req.url}`);
      if (key && req.headers.authorization !== `Bearer ${key}`) return refuse(401, 'Incorrect API key provided.');
      try {
        rec.body = JSON.parse(raw);
      } catch {
        return refuse(400, 'The body is not valid JSON.');
      }
      const problem = check(rec.body);
      if (problem) return refuse(400, problem);

      const step = script.shift();
      if (!step) return refuse(400, 'fake model: the script ran out');
      if (step.hang) return;
      if (step.wait) await step.wait;
      if (step.delay) await new Promise((r) => setTimeout(r, step.delay));
      if (res.destroyed) return;
      if (step.status) {
        const headers = step.retryAfter ? { 'retry-after': step.retryAfter } : {};
        return send(step.status, step.body ?? { error: { message: `scripted ${step.status}` } }, headers);
      }
      if (step.raw !== undefined) return send(200, step.raw);
      const offered = new Set((rec.body.tools ?? []).map((t) => t?.function?.name));
      for (const c of step.calls ?? [])
        if (!offered.has(c.name)) return refuse(400, `tool ${c.name} was not offered`);
      const message = { role: 'assistant', content: step.content ?? null };
      if (step.calls?.length)
        message.tool_calls = step.calls.map((c) => ({
          id: c.id ?? `call_${++seq}`,
          type: 'function',
          function: { name: c.name, arguments: c.argsText ?? JSON.stringify(c.args ?? {}) },
        }));
      const tokens = step.usage ?? 100;
      send(200, {
        id: `chatcmpl-${seq}`,
        object: 'chat.completion',
        created: Math.floor(Date.now() / 1000),
        model: rec.body.model ?? 'fake',
        choices: [{ index: 0, message, finish_reason: message.tool_calls ? 'tool_calls' : 'stop' }],
        usage: { prompt_tokens: tokens - 10, completion_tokens: 10, total_tokens: tokens },
      });
    });
  });
  server.on('connection', (s) => {
    open.add(s);
    s.on('close', () => open.delete(s));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = /** @type {any} */ (server.address()).port;

  return {
    url: `http://127.0.0.1:${port}/v1`,
    port,
    requests,
    /** Replaces what is left of the script. @param {Step[]} steps */
    script(steps) {
      script = [...steps];
    },
    /** Steps not used yet. */
    left: () => script.length,
    async close() {
      for (const s of open) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

// What a real server refuses in a request: messages out of shape, a tool result that answers
// no earlier call or has no tool_call_id, calls left unanswered.
function check(body) {
  if (!body || !Array.isArray(body.messages) || !body.messages.length) return '`messages` must be a non-empty array.';
  if (body.tools !== undefined && !Array.isArray(body.tools)) return '`tools` must be an array.';
  for (const t of body.tools ?? [])
    if (t?.type !== 'function' || typeof t.function?.name !== 'string' || typeof t.function?.parameters !== 'object')
      return 'Every tool needs `type` "function" and a `function` with `name` and `parameters`.';
  let waiting = new Set();
  for (const [i, m] of body.messages.entries()) {
    if (!['system', 'user', 'assistant', 'tool'].includes(m?.role)) return `messages[${i}] has no valid role.`;
    if (m.role === 'tool') {
      if (typeof m.tool_call_id !== 'string') return `messages[${i}]: a tool message needs its tool_call_id.`;
      if (!waiting.has(m.tool_call_id)) return `messages[${i}]: tool_call_id ${m.tool_call_id} answers no call.`;
      if (typeof m.content !== 'string') return `messages[${i}]: a tool message needs content.`;
      waiting.delete(m.tool_call_id);
      continue;
    }
    if (waiting.size) return `messages[${i}]: the tool calls before it were not all answered.`;
    if (m.role === 'assistant' && Array.isArray(m.tool_calls)) {
      for (const c of m.tool_calls) {
        if (typeof c?.function?.arguments !== 'string') return `messages[${i}]: function.arguments must be text.`;
        waiting.add(c.id);
      }
    } else if (typeof m.content !== 'string') {
      return `messages[${i}]: content must be text.`;
    }
  }
  if (waiting.size) return 'The last tool calls were not answered.';
  return null;
}
