// A private network for hosts started without automation: such a host talks to the build's own
// service address (localhost:8790) and takes no other, so it runs in a network namespace of its
// own where that address leads, through a socket file, to the test's service. The requests that
// pass are recorded (method, path, signing key and body).
//
// Run as a script (inside the namespace) it is the forwarder: `node private-net.mjs <socket>`.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const SERVICE_PORT = 8790;
const HERE = fileURLToPath(import.meta.url);

if (process.argv[1] === HERE) {
  const socket = process.argv[2];
  const pipeTo = (conn) => {
    const out = createConnection(socket);
    conn.pipe(out).pipe(conn);
    const end = () => {
      conn.destroy();
      out.destroy();
    };
    conn.on('error', end).on('close', end);
    out.on('error', end).on('close', end);
  };
  // Ends with the test that started it (its stdin closes).
  process.stdin.resume().on('end', () => process.exit(0));
  let listening = 0;
  for (const host of ['127.0.0.1', '::1']) {
    createServer(pipeTo).listen(SERVICE_PORT, host, () => {
      if (++listening === 2) process.stdout.write('ready\n');
    });
  }
}

/**
 * @typedef {{method: string, path: string, key: string, body: string}} Seen
 */

/**
 * Reads the requests out of one client connection's bytes (no bodies without a length, no
 * upgrades are expected from the shell's calls).
 * @param {(r: Seen) => void} onRequest
 */
function requestReader(onRequest) {
  let buf = Buffer.alloc(0);
  /** @type {Seen|null} the request whose body is still coming */
  let open = null;
  let need = 0;
  return (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      if (open) {
        if (buf.length < need) return;
        open.body = buf.subarray(0, need).toString('utf8');
        buf = buf.subarray(need);
        onRequest(open);
        open = null;
      }
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = buf.subarray(0, end).toString('latin1');
      buf = buf.subarray(end + 4);
      const [line, ...fields] = head.split('\r\n');
      const [method, path] = line.split(' ');
      const header = (name) => {
        const f = fields.find((l) => l.toLowerCase().startsWith(`${name}:`));
        return f ? f.slice(name.length + 1).trim() : '';
      };
      open = { method, path, key: header('x-qv-key'), body: '' };
      need = Number(header('content-length')) || 0;
    }
  };
}

/**
 * Makes the namespace and its forwarder; `run` starts a program inside it.
 * Needs root (a network namespace and `nsenter`).
 * @param {number} port the test service's loopback port
 */
export async function privateNetwork(port) {
  const dir = mkdtempSync(join(tmpdir(), 'qv-net-'));
  const socket = join(dir, 'service.sock');
  /** @type {Seen[]} */
  const seen = [];
  const bridge = createServer((conn) => {
    const out = createConnection(port, '127.0.0.1');
    const read = requestReader((r) => seen.push(r));
    conn.on('data', read);
    conn.pipe(out).pipe(conn);
    const end = () => {
      conn.destroy();
      out.destroy();
    };
    conn.on('error', end).on('close', end);
    out.on('error', end).on('close', end);
  });
  await new Promise((r) => bridge.listen(socket, r));

  const holder = spawn(
    'unshare',
    ['--net', '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, HERE, socket],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  const exited = new Promise((r) => holder.on('exit', r));
  await new Promise((resolve, reject) => {
    createInterface({ input: holder.stdout }).once('line', (l) => (l === 'ready' ? resolve() : reject(new Error(l))));
    exited.then((code) => reject(new Error(`the private network did not start (${code})`)));
  });

  return {
    seen,
    /**
     * Starts `bin args` inside the namespace; stderr is collected.
     * @param {string} bin @param {string[]} args @param {NodeJS.ProcessEnv} env
     */
    run(bin, args, env) {
      const proc = spawn('nsenter', [`--target=${holder.pid}`, '--net', '--', bin, ...args], {
        env,
        stdio: ['ignore', 'ignore', 'pipe'],
      });
      let stderr = '';
      proc.stderr.on('data', (d) => (stderr += d));
      const done = new Promise((r) => proc.on('exit', (code, signal) => r(code ?? signal)));
      return { proc, done, stderr: () => stderr };
    },
    async stop() {
      holder.kill('SIGTERM');
      await exited;
      bridge.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
