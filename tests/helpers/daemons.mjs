// Debian's nginx and Prometheus for tests: each started on a free loopback port in a fresh
// temporary folder, stopped and removed afterwards. A daemon that cannot start is an error,
// never a skip (scripts/setup installs both).
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm, writeFile, mkdir, readFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

/** A loopback port free at the moment of asking. */
export function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = /** @type {any} */ (s.address());
      s.close(() => res(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function need(bin, pkg) {
  if (!existsSync(bin)) throw new Error(`${bin} is missing: scripts/setup installs the package ${pkg}`);
}

/**
 * Runs `bin` until `ready()` answers true; tries a few ports, as another process may take a
 * free port first. Answers the process, its port and a stop function.
 */
async function startDaemon({ bin, args, dir, ready, name, timeoutMs = 20000 }) {
  let lastErr = '';
  for (let attempt = 0; attempt < 4; attempt++) {
    const port = await freePort();
    const { argv, before } = await args(port);
    await before?.();
    const proc = spawn(bin, argv, { stdio: ['ignore', 'pipe', 'pipe'], cwd: dir });
    let log = '';
    proc.stdout.on('data', (d) => (log += d));
    proc.stderr.on('data', (d) => (log += d));
    const exited = new Promise((r) => proc.once('exit', r));
    let gone = false;
    exited.then(() => (gone = true));
    const end = Date.now() + timeoutMs;
    while (!gone && Date.now() < end) {
      if (await ready(port).catch(() => false)) {
        let stopping = null;
        const stop = () =>
          (stopping ??= (async () => {
            if (!gone) {
              proc.kill('SIGTERM');
              const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
              await exited;
              clearTimeout(t);
            }
            await rm(dir, { recursive: true, force: true });
          })());
        return { proc, port, log: () => log, stop };
      }
      await sleep(50);
    }
    if (!gone) {
      proc.kill('SIGKILL');
      await exited;
    }
    lastErr = log;
    if (!/address already in use|bind\(\) to .* failed/i.test(log)) break;
  }
  await rm(dir, { recursive: true, force: true });
  throw new Error(`${name} did not start:\n${lastErr}`);
}

/**
 * Starts nginx with `http(port)` as the body of its http block (it must listen on
 * 127.0.0.1:<port>). Answers {port, base, stop, log}.
 * @param {(port: number) => string | Promise<string>} http
 */
export async function startNginx(http) {
  need('/usr/sbin/nginx', 'nginx');
  const dir = await mkdtemp(join(tmpdir(), 'qv-nginx-'));
  const d = await startDaemon({
    name: 'nginx',
    bin: '/usr/sbin/nginx',
    dir,
    async args(port) {
      const conf = join(dir, 'nginx.conf');
      const temp = ['body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'];
      const body = await http(port);
      await writeFile(
        conf,
        `worker_processes 1;
error_log ${dir}/error.log warn;
pid ${dir}/nginx.pid;
events { worker_connections 1024; }
http {
  access_log ${dir}/access.log;
${temp.map((t) => `  ${t === 'body' ? 'client_body' : t}_temp_path ${dir}/${t};`).join('\n')}
${body}
}
`,
      );
      return { argv: ['-e', join(dir, 'error.log'), '-p', dir, '-c', conf, '-g', 'daemon off;'] };
    },
    async ready(port) {
      // nginx binds before it reads anything, so an answer of any kind means it runs.
      const r = await fetch(`http://127.0.0.1:${port}/__nginx_ready`, { signal: AbortSignal.timeout(1000) });
      await r.arrayBuffer();
      return true;
    },
  });
  const errors = async () => (await readFile(join(dir, 'error.log'), 'utf8').catch(() => '')) + d.log();
  return { ...d, base: `http://127.0.0.1:${d.port}`, errors };
}

/**
 * Starts Prometheus scraping `targets` (host:port) every `interval`, at `path`.
 * Answers {port, url, query(expr) -> result vector, stop}.
 * @param {{targets: string[], interval?: string, path?: string}} opts
 */
export async function startPrometheus({ targets, interval = '1s', path = '/metrics' }) {
  need('/usr/bin/prometheus', 'prometheus');
  const dir = await mkdtemp(join(tmpdir(), 'qv-prometheus-'));
  const d = await startDaemon({
    name: 'prometheus',
    bin: '/usr/bin/prometheus',
    dir,
    async args(port) {
      const conf = join(dir, 'prometheus.yml');
      await writeFile(
        conf,
        `global:
  scrape_interval: ${interval}
  scrape_timeout: ${interval}
  evaluation_interval: ${interval}
scrape_configs:
  - job_name: quorvane
    metrics_path: ${path}
    static_configs:
      - targets: [${targets.map((t) => `'${t}'`).join(', ')}]
`,
      );
      await mkdir(join(dir, 'data'), { recursive: true });
      return {
        argv: [`--config.file=${conf}`, `--storage.tsdb.path=${join(dir, 'data')}`, `--web.listen-address=127.0.0.1:${port}`, '--log.level=warn'],
      };
    },
    async ready(port) {
      const r = await fetch(`http://127.0.0.1:${port}/-/ready`, { signal: AbortSignal.timeout(1000) });
      await r.arrayBuffer();
      return r.status === 200;
    },
  });
  const url = `http://127.0.0.1:${d.port}`;
  /** Runs an instant query through the HTTP API; answers its result vector. */
  async function query(expr) {
    const r = await fetch(`${url}/api/v1/query?query=${encodeURIComponent(expr)}`);
    const body = await r.json();
    if (body.status !== 'success') throw new Error(`prometheus: ${expr}: ${JSON.stringify(body)}`);
    return body.data.result;
  }
  return { ...d, url, query };
}
