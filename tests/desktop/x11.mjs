// Windows on the test display as a person meets them: found with xdotool, closed the way a
// window manager closes them (WM_DELETE_WINDOW, which xdotool cannot send), and pictured.
import { execFileSync } from 'node:child_process';
import { createConnection } from 'node:net';
import { deflateSync } from 'node:zlib';

/** Runs xdotool on the test display. */
export const xdo = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' }).trim();

/** The visible top-level windows titled "Quorvane" of process `pid`. @param {number} pid */
export function windowsOf(pid) {
  try {
    return xdo('search', '--onlyvisible', '--pid', pid, '--name', '^Quorvane$').split('\n').filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

const pad4 = (n) => (4 - (n % 4)) % 4;

/** A bare X protocol connection to the local display (which needs no authorisation). */
async function connect() {
  const display = /^:(\d+)/.exec(process.env.DISPLAY || '');
  if (!display) throw new Error(`no local display in DISPLAY=${process.env.DISPLAY}`);
  const sock = createConnection(`/tmp/.X11-unix/X${display[1]}`);
  let buf = Buffer.alloc(0);
  /** @type {{resolve: (b: Buffer) => void, reject: (e: Error) => void}[]} */
  const waiting = [];
  let setup = true;
  const fail = (e) => waiting.splice(0).forEach((w) => w.reject(e));
  sock.on('error', fail);
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    for (;;) {
      const need = setup ? (buf.length < 8 ? Infinity : 8 + buf.readUInt16LE(6) * 4)
        : buf.length < 32 ? Infinity : 32 + (buf[0] === 1 ? buf.readUInt32LE(4) * 4 : 0);
      if (buf.length < need) return;
      const packet = buf.subarray(0, need);
      buf = buf.subarray(need);
      if (packet[0] === 0) fail(new Error(setup ? 'the X server refused the connection' : `X error ${packet[1]}`));
      else if (setup || packet[0] === 1) waiting.shift()?.resolve(packet);
      setup = false;
    }
  });
  const reply = () => new Promise((resolve, reject) => waiting.push({ resolve, reject }));
  const hello = Buffer.alloc(12);
  hello[0] = 0x6c; // little-endian
  hello.writeUInt16LE(11, 2);
  sock.write(hello);
  const info = await reply();
  // The first screen's root window: after the fixed part, the vendor text and the formats.
  const vendorLen = info.readUInt16LE(24);
  const formats = info[29];
  const root = info.readUInt32LE(40 + vendorLen + pad4(vendorLen) + 8 * formats);
  return {
    root,
    /** Sends a request; with `answered`, waits for its reply. @param {Buffer} req */
    send(req, answered = false) {
      sock.write(req);
      return answered ? reply() : Promise.resolve(null);
    },
    /** Waits until the server has handled everything sent so far (GetInputFocus). */
    sync() {
      const req = Buffer.alloc(4);
      req[0] = 43;
      req.writeUInt16LE(1, 2);
      return this.send(req, true);
    },
    async atom(name) {
      const n = Buffer.from(name, 'latin1');
      const req = Buffer.alloc(8 + n.length + pad4(n.length));
      req[0] = 16; // InternAtom
      req.writeUInt16LE(req.length / 4, 2);
      req.writeUInt16LE(n.length, 4);
      n.copy(req, 8);
      return (await this.send(req, true)).readUInt32LE(8);
    },
    end: () => sock.end(),
  };
}

/**
 * Asks window `id` to close, as its title bar's close button would: a WM_PROTOCOLS client
 * message carrying WM_DELETE_WINDOW.
 * @param {string|number} id
 */
export async function closeWindow(id) {
  const x = await connect();
  try {
    const protocols = await x.atom('WM_PROTOCOLS');
    const del = await x.atom('WM_DELETE_WINDOW');
    const ev = Buffer.alloc(44);
    ev[0] = 25; // SendEvent, no propagation, empty event mask
    ev.writeUInt16LE(11, 2);
    ev.writeUInt32LE(Number(id), 4);
    ev[12] = 33; // ClientMessage, format 32
    ev[13] = 32;
    ev.writeUInt32LE(Number(id), 16);
    ev.writeUInt32LE(protocols, 20);
    ev.writeUInt32LE(del, 24); // data: WM_DELETE_WINDOW, CurrentTime
    await x.send(ev);
    await x.sync();
  } finally {
    x.end();
  }
}

/** The screen's pixels in a rectangle, 4 bytes each (blue, green, red, unused). */
async function grab(left, top, width, height) {
  const x = await connect();
  try {
    const req = Buffer.alloc(20);
    req[0] = 73; // GetImage
    req[1] = 2; // ZPixmap
    req.writeUInt16LE(5, 2);
    req.writeUInt32LE(x.root, 4);
    req.writeInt16LE(left, 8);
    req.writeInt16LE(top, 10);
    req.writeUInt16LE(width, 12);
    req.writeUInt16LE(height, 14);
    req.writeUInt32LE(0xffffffff, 16);
    return (await x.send(req, true)).subarray(32);
  } finally {
    x.end();
  }
}

/** The colour on screen at one point, as "#rrggbb". */
export async function colourAt(left, top) {
  const p = await grab(left, top, 1, 1);
  return `#${[p[2], p[1], p[0]].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
}

/**
 * The whole screen as a PNG (24-bit display), for a person to look at when a step fails.
 * @param {number} width @param {number} height
 */
export async function screenshot(width, height) {
  const img = await grab(0, 0, width, height);
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let i = 0; i < width; i++) {
      const p = (y * width + i) * 4;
      raw[row + 1 + i * 3] = img[p + 2];
      raw[row + 2 + i * 3] = img[p + 1];
      raw[row + 3 + i * 3] = img[p];
    }
  }
  return png(width, height, raw);
}

function png(width, height, raw) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b) => {
    let c = 0xffffffff;
    for (const v of b) c = crcTable[(c ^ v) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'latin1');
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(width, 0);
  head.writeUInt32BE(height, 4);
  head[8] = 8; // bit depth
  head[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', head),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
