// Steady load for restart tests: signed sync pushes over keep-alive HTTP connections and room
// sets over sockets, each request stamped with when its bytes left for the service.
import http from 'node:http';
import { performance } from 'node:perf_hooks';
import { signedInit } from '../../web/sign.js';

/**
 * Sends signed requests over `agent`'s keep-alive connections. `sentAt` is when the whole
 * request was handed to the system (performance.now()), `status` 0 with `error` when no answer
 * came back.
 * @param {http.Agent} agent
 */
export async function sendSigned(agent, identity, method, url, body, headers = {}) {
  const init = await signedInit(identity, method, url, body);
  return new Promise((resolve) => {
    const r = { sentAt: Infinity, doneAt: 0, status: 0, text: '', error: null, headers: {} };
    const req = http.request(url, { method, agent, headers: { ...init.headers, ...headers } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve(Object.assign(r, { status: res.statusCode, text, headers: res.headers, doneAt: performance.now() })));
      res.on('error', (e) => resolve(Object.assign(r, { error: e, doneAt: performance.now() })));
    });
    req.on('finish', () => (r.sentAt = performance.now()));
    req.on('error', (e) => resolve(Object.assign(r, { error: e, doneAt: performance.now() })));
    req.end(init.body ? Buffer.from(init.body) : undefined);
  });
}

/**
 * Pushes synced keys from each device in a loop until stop(): every answer is kept in `log`
 * with the keys it carried.
 * @param {() => string} base the address to send to, read at each request
 * @param {any[]} devices from signer.mjs
 */
export function pushLoop(base, devices, cartKey = 'load', keys = 1) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 2 });
  const log = [];
  let stopped = false;
  const loops = devices.map((d, w) =>
    (async () => {
      for (let n = 0; !stopped; n++) {
        const pad = 'x'.repeat(keys > 1 ? 1024 : 0);
        const changes = Array.from({ length: keys }, (_, k) => ({ key: `w${w}-${n}-${k}`, value: { w, n, pad } }));
        const r = await sendSigned(agent, d.identity, 'POST', `${base()}/v1/store/${cartKey}`, { changes });
        log.push({ ...r, device: d, changes });
        // A refused connection answers at once: don't spin while nothing listens.
        if (r.status !== 200) await new Promise((res) => setTimeout(res, 5));
      }
    })(),
  );
  return {
    log,
    acked: () => log.filter((r) => r.status === 200),
    async stop() {
      stopped = true;
      await Promise.all(loops);
      agent.destroy();
    },
  };
}

/** Reads every synced key of `cartKey` that `dev` can see. */
export async function pullAll(dev, cartKey = 'load') {
  const got = new Map();
  let since = 0;
  for (;;) {
    const page = await dev.call('GET', `/v1/store/${cartKey}?since=${since}`);
    for (const i of page.items) got.set(i.key, i.value);
    since = page.cursor;
    if (!page.more) break;
  }
  return got;
}
