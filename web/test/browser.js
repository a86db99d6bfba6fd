// Headless Chromium for the page's tests, driven over WebDriver (chromedriver), the page served by a
// static server on 127.0.0.1 that records every request it gets.
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".wasm": "application/wasm", ".wav": "audio/wav",
  ".css": "text/css" };

function which(name) {
  try {
    return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
  } catch {
    return "";
  }
}

async function freePort() {
  const probe = createServer();
  await new Promise((r) => probe.listen(0, "127.0.0.1", r));
  const { port } = probe.address();
  await new Promise((r) => probe.close(r));
  return port;
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts the server and the browser on the page; `args` are extra Chromium flags.
export async function openPage(site, { args: extra = [] } = {}) {
  const scratch = mkdtempSync(path.join(tmpdir(), "korvel-page-"));
  const requests = [];
  const server = createServer((request, response) => {
    const route = decodeURIComponent(new URL(request.url, "http://x").pathname);
    requests.push(route);
    const file = path.join(site, route === "/" ? "index.html" : route);
    if (!file.startsWith(site) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    response.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}/`;

  const chromium = process.env.CHROMIUM || which("chromium") || which("chromium-browser");
  const chromedriver = process.env.CHROMEDRIVER || which("chromedriver");
  assert.ok(chromium && chromedriver, "chromium and chromedriver must be installed (scripts/install-deps)");
  const port = await freePort();
  const child = spawn(chromedriver, [`--port=${port}`], { stdio: "ignore" });
  const webdriver = `http://127.0.0.1:${port}`;
  let session = null;

  async function call(method, route, body) {
    const response = await fetch(`${webdriver}${route}`, {
      method, headers: { "Content-Type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await response.json();
    if (!response.ok) throw new Error(`WebDriver ${method} ${route}: ${JSON.stringify(reply.value).slice(0, 500)}`);
    return reply.value;
  }
  for (let i = 0; ; ++i) {
    try {
      await call("GET", "/status");
      break;
    } catch (error) {
      if (i > 100) throw error;
      await pause(100);
    }
  }
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", `--user-data-dir=${path.join(scratch, "profile")}`,
    "--window-size=1300,1500", "--autoplay-policy=no-user-gesture-required", ...extra];
  // Chromium refuses to start as root with its sandbox; users' runs keep it.
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const created = await call("POST", "/session", {
    capabilities: { alwaysMatch: { browserName: "chrome", "goog:chromeOptions": { binary: chromium, args } } },
  });
  session = created.sessionId;
  const at = (route) => `/session/${session}${route}`;

  const b = {
    base, scratch, requests, call, at,
    run: (script, ...args) => call("POST", at("/execute/sync"), { script, args }),
    runAsync: (script, ...args) => call("POST", at("/execute/async"), { script, args }),
    find: async (css) => Object.values(await call("POST", at("/element"), { using: "css selector", value: css }))[0],
    click: async (css) => call("POST", at(`/element/${await b.find(css)}/click`), {}),
    type: async (css, text) => call("POST", at(`/element/${await b.find(css)}/value`), { text }),
    pick: async (file) => call("POST", at(`/element/${await b.find("#file")}/value`), { text: file }),
    actions: (actions) => call("POST", at("/actions"), { actions }),
    screenshot: async () => Buffer.from(await call("GET", at("/screenshot")), "base64"),
    page: () => b.run("return window.korvelPage;"),
    // Waits until `condition(state)` holds for the page's state ("done", "error", ...).
    async waitFor(condition, seconds = 120) {
      const end = Date.now() + seconds * 1000;
      for (;;) {
        const state = await b.run("return window.korvelPage && [window.korvelPage.state, window.korvelPage.message];");
        if (state && condition(state[0])) return { state: state[0], message: state[1] };
        if (Date.now() > end) throw new Error(`the page did not get there in ${seconds} s: ${JSON.stringify(state)}`);
        await pause(50);
      }
    },
    async until(script, seconds = 60) {
      const end = Date.now() + seconds * 1000;
      for (;;) {
        const value = await b.run(script);
        if (value) return value;
        if (Date.now() > end) throw new Error(`not within ${seconds} s: ${script}`);
        await pause(50);
      }
    },
    async close() {
      if (session) await call("DELETE", at("")).catch(() => {});
      child.kill();
      server.close();
      rmSync(scratch, { recursive: true, force: true });
    },
  };
  await call("POST", at("/url"), { url: base });
  assert.ok(await b.run("return window.korvelReady === true;"), "the page's script ran");
  return b;
}

export function wav16(channels, rate) {
  const n = channels[0].length, c = channels.length;
  const bytes = Buffer.alloc(44 + 2 * n * c);
  bytes.write("RIFF", 0, "ascii");
  bytes.writeUInt32LE(36 + 2 * n * c, 4);
  bytes.write("WAVEfmt ", 8, "ascii");
  bytes.writeUInt32LE(16, 16);
  bytes.writeUInt16LE(1, 20);
  bytes.writeUInt16LE(c, 22);
  bytes.writeUInt32LE(rate, 24);
  bytes.writeUInt32LE(2 * c * rate, 28);
  bytes.writeUInt16LE(2 * c, 32);
  bytes.writeUInt16LE(16, 34);
  bytes.write("data", 36, "ascii");
  bytes.writeUInt32LE(2 * n * c, 40);
  const out = new Int16Array(bytes.buffer, bytes.byteOffset + 44, n * c);
  for (let i = 0; i < n; ++i) for (let k = 0; k < c; ++k) out[i * c + k] = channels[k][i];
  return bytes;
}

// A 16-bit FLAC file of `channels` (Int16Arrays): verbatim subframes, in frames of 4096 samples.
export function flac16(channels, rate) {
  const n = channels[0].length, c = channels.length, block = 4096;
  const crc8 = (bytes) => bytes.reduce((crc, byte) => {
    crc ^= byte;
    for (let k = 0; k < 8; ++k) crc = crc & 0x80 ? ((crc << 1) ^ 0x07) & 0xff : (crc << 1) & 0xff;
    return crc;
  }, 0);
  const crc16 = (bytes) => bytes.reduce((crc, byte) => {
    crc ^= byte << 8;
    for (let k = 0; k < 8; ++k) crc = crc & 0x8000 ? ((crc << 1) ^ 0x8005) & 0xffff : (crc << 1) & 0xffff;
    return crc;
  }, 0);
  const info = Buffer.alloc(38);
  info.set([0, 0, 0, 34]);
  info[0] = 0x80; // the last metadata block: STREAMINFO, 34 bytes
  info.writeUInt16BE(block, 4);
  info.writeUInt16BE(block, 6);
  // rate (20 bits), channels - 1 (3), bits - 1 (5), samples (36); frame sizes and MD5 unknown (0)
  info.writeUInt32BE(((rate << 12) | ((c - 1) << 9) | (15 << 4) | Math.floor(n / 2 ** 32)) >>> 0, 14);
  info.writeUInt32BE(n >>> 0, 18);
  const frames = [Buffer.from("fLaC", "ascii"), info];
  for (let start = 0, number = 0; start < n; start += block, ++number) {
    assert.ok(number < 128, "one-byte frame numbers");
    const size = Math.min(block, n - start);
    const head = [0xff, 0xf8, 0x70, ((c - 1) << 4) | 0x08, number, (size - 1) >> 8, (size - 1) & 0xff];
    head.push(crc8(head));
    const body = Buffer.alloc(c * (1 + 2 * size));
    for (let k = 0, p = 0; k < c; ++k) {
      body[p++] = 0x02; // a verbatim subframe
      for (let i = 0; i < size; ++i, p += 2) body.writeInt16BE(channels[k][start + i], p);
    }
    const frame = Buffer.concat([Buffer.from(head), body]);
    const tail = Buffer.alloc(2);
    tail.writeUInt16BE(crc16(frame));
    frames.push(frame, tail);
  }
  return Buffer.concat(frames);
}

export function readWav16(file) {
  const bytes = readFileSync(file);
  const rate = bytes.readUInt32LE(24);
  let offset = 12;
  while (bytes.toString("ascii", offset, offset + 4) !== "data") offset += 8 + bytes.readUInt32LE(offset + 4);
  const n = bytes.readUInt32LE(offset + 4) / 2;
  return { rate, samples: Int16Array.from({ length: n }, (_, i) => bytes.readInt16LE(offset + 8 + 2 * i)) };
}

// A voice-like signal: harmonics of an F0 that glides around `hz`, voiced in stretches of 0.8 s
// with 0.2 s of silence between.
export function voice(seconds, rate, hz, seed = 1) {
  const x = new Int16Array(Math.round(seconds * rate));
  let phase = 0;
  for (let i = 0; i < x.length; ++i) {
    const t = i / rate;
    phase += 2 * Math.PI * hz * (1 + 0.15 * Math.sin(2 * Math.PI * 0.45 * t + seed)) / rate;
    const voiced = t % 1 < 0.8;
    x[i] = voiced ? Math.round(7000 * (Math.sin(phase) + 0.5 * Math.sin(2 * phase) + 0.25 * Math.sin(3 * phase))) : 0;
  }
  return x;
}
