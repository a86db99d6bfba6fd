// The page in headless Chromium, driven over WebDriver (chromedriver), served by a static server on
// 127.0.0.1: the bundled example, a recording made here, and a file that is not audio.
//   node --test web/test/page.test.js     with KORVEL_SITE (build/js/site) and KORVEL_JS_PACKAGE set;
//   CHROMIUM names the browser (default: chromium on PATH), KORVEL_SCREENSHOT a PNG to write.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, writeFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

const site = process.env.KORVEL_SITE;
const korvel = await import(pathToFileURL(path.join(process.env.KORVEL_JS_PACKAGE, "lib", "index.js")).href);
const { tsv, pitchTier } = await import(pathToFileURL(path.join(site, "formats.js")).href);

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".wasm": "application/wasm", ".wav": "audio/wav",
  ".css": "text/css" };

function which(name) {
  try {
    return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
  } catch {
    return "";
  }
}

let server, driver, session, base, scratch;
const webdriver = () => `http://127.0.0.1:${driver.port}`;

async function call(method, route, body) {
  const response = await fetch(`${webdriver()}${route}`, {
    method, headers: { "Content-Type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const reply = await response.json();
  if (!response.ok) throw new Error(`WebDriver ${method} ${route}: ${JSON.stringify(reply.value).slice(0, 500)}`);
  return reply.value;
}
const run = (script, ...args) => call("POST", `/session/${session}/execute/sync`, { script, args });
const find = async (css) => Object.values(await call("POST", `/session/${session}/element`, { using: "css selector", value: css }))[0];

async function waitFor(condition, seconds = 120) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const state = await run("return window.korvelPage && [window.korvelPage.state, window.korvelPage.message];");
    if (state && condition(state[0])) return { state: state[0], message: state[1] };
    if (Date.now() > end) throw new Error(`the page did not get there in ${seconds} s: ${JSON.stringify(state)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function freePort() {
  const probe = createServer();
  await new Promise((r) => probe.listen(0, "127.0.0.1", r));
  const { port } = probe.address();
  await new Promise((r) => probe.close(r));
  return port;
}

function wav16(samples, rate) {
  const bytes = Buffer.alloc(44 + 2 * samples.length);
  bytes.write("RIFF", 0, "ascii");
  bytes.writeUInt32LE(36 + 2 * samples.length, 4);
  bytes.write("WAVEfmt ", 8, "ascii");
  bytes.writeUInt32LE(16, 16);
  bytes.writeUInt16LE(1, 20);
  bytes.writeUInt16LE(1, 22);
  bytes.writeUInt32LE(rate, 24);
  bytes.writeUInt32LE(2 * rate, 28);
  bytes.writeUInt16LE(2, 32);
  bytes.writeUInt16LE(16, 34);
  bytes.write("data", 36, "ascii");
  bytes.writeUInt32LE(2 * samples.length, 40);
  samples.forEach((s, i) => bytes.writeInt16LE(s, 44 + 2 * i));
  return bytes;
}

function readWav16(file) {
  const bytes = readFileSync(file);
  const rate = bytes.readUInt32LE(24);
  let offset = 12;
  while (bytes.toString("ascii", offset, offset + 4) !== "data") offset += 8 + bytes.readUInt32LE(offset + 4);
  const n = bytes.readUInt32LE(offset + 4) / 2;
  return { rate, samples: Int16Array.from({ length: n }, (_, i) => bytes.readInt16LE(offset + 8 + 2 * i)) };
}

before(async () => {
  scratch = mkdtempSync(path.join(tmpdir(), "korvel-page-"));
  server = createServer((request, response) => {
    const route = decodeURIComponent(new URL(request.url, "http://x").pathname);
    const file = path.join(site, route === "/" ? "index.html" : route);
    if (!file.startsWith(site) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    response.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}/`;

  const chromium = process.env.CHROMIUM || which("chromium") || which("chromium-browser");
  const chromedriver = process.env.CHROMEDRIVER || which("chromedriver");
  assert.ok(chromium && chromedriver, "chromium and chromedriver must be installed (scripts/install-deps)");
  const port = await freePort();
  const child = spawn(chromedriver, [`--port=${port}`], { stdio: "ignore" });
  driver = { port, child };
  for (let i = 0; ; ++i) {
    try {
      await call("GET", "/status");
      break;
    } catch (error) {
      if (i > 100) throw error;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", `--user-data-dir=${path.join(scratch, "profile")}`,
    "--window-size=1300,1250"];
  // Chromium refuses to start as root with its sandbox; users' runs keep it.
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const created = await call("POST", "/session", {
    capabilities: { alwaysMatch: { browserName: "chrome", "goog:chromeOptions": { binary: chromium, args } } },
  });
  session = created.sessionId;
  await call("POST", `/session/${session}/url`, { url: base });
  const ready = await run("return window.korvelReady === true;");
  assert.ok(ready, "the page's script ran");
});

after(async () => {
  if (session) await call("DELETE", `/session/${session}`).catch(() => {});
  driver?.child.kill();
  server?.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

async function download(id) {
  const link = await run(`const a = document.getElementById("${id}"); return [a.getAttribute("href"), a.download];`);
  assert.ok(link[0]?.startsWith("blob:"), `${id} offers a file`);
  const text = await call("POST", `/session/${session}/execute/async`, {
    script: "const done = arguments[arguments.length - 1]; fetch(arguments[0]).then((r) => r.text()).then(done);",
    args: [link[0]],
  });
  return { name: link[1], text };
}

async function pageContour() {
  return run("return window.korvelPage.result;");
}

test("the bundled example: the contour equals the Node result and the downloads are well-formed", async () => {
  await (await call("POST", `/session/${session}/element/${await find("#example")}/click`, {}));
  const final = await waitFor((s) => s === "done" || s === "error");
  assert.equal(final.state, "done", final.message);
  const shown = await pageContour();
  const { samples, rate } = readWav16(path.join(site, "speech.wav"));
  const expected = await korvel.f0(samples, rate);
  assert.equal(shown.rate, rate);
  assert.deepEqual(shown.f0, Array.from(expected.f0), "every frame, bit for bit");
  assert.equal(shown.mean, korvel.mean(expected.f0));

  const table = await download("tsv");
  assert.equal(table.name, "speech.tsv");
  assert.equal(table.text, tsv(expected.times, expected.f0));
  const lines = table.text.trimEnd().split("\n");
  assert.equal(lines[0], "time\tf0");
  assert.equal(lines.length, 1 + expected.f0.length);
  assert.ok(lines.slice(1).every((l) => /^[0-9.e+-]+\t[0-9.e+-]+$/.test(l)));
  const tool = process.env.KORVEL_NATIVE_TOOL;
  if (tool) {
    const native = execFileSync(tool, ["f0", path.join(site, "speech.wav")], { encoding: "utf8" });
    assert.equal(table.text.split("\n").length, native.split("\n").length, "as many lines as the tool's");
  }
  const praat = await download("pitchtier");
  assert.equal(praat.name, "speech.PitchTier");
  assert.ok(praat.text.startsWith('File type = "ooTextFile"\nObject class = "PitchTier"\n\nxmin = 0 \n'));
  const voiced = expected.f0.filter((v) => v !== 0).length;
  assert.ok(praat.text.includes(`points: size = ${voiced} \n`));
  assert.equal(praat.text, pitchTier(expected.times, expected.f0, samples.length / rate));
  const comma = await download("csv");
  assert.equal(comma.text.split("\n")[0], "time,f0");

  if (process.env.KORVEL_SCREENSHOT) {
    const png = await call("GET", `/session/${session}/screenshot`);
    writeFileSync(process.env.KORVEL_SCREENSHOT, Buffer.from(png, "base64"));
  }
});

test("a recording made here, at 22050 Hz, picked with the file input", async () => {
  const rate = 22050;
  const samples = new Int16Array(Math.round(1.3 * rate));
  let phase = 0;
  for (let i = 0; i < samples.length; ++i) {
    phase += 2 * Math.PI * (140 + 90 * Math.sin(2 * Math.PI * 0.7 * i / rate)) / rate;
    const voiced = i > 0.2 * rate && i < 1.1 * rate;
    samples[i] = voiced ? Math.round(9000 * (Math.sin(phase) + 0.5 * Math.sin(2 * phase) + 0.25 * Math.sin(3 * phase))) : 0;
  }
  const file = path.join(scratch, "made-here.wav");
  writeFileSync(file, wav16(samples, rate));
  await run("window.korvelPage.state = 'waiting';");
  const input = await find("#file");
  await call("POST", `/session/${session}/element/${input}/value`, { text: file });
  const final = await waitFor((s) => s === "done" || s === "error");
  assert.equal(final.state, "done", final.message);
  assert.match(final.message, /made-here\.wav/);
  const shown = await pageContour();
  const expected = await korvel.f0(samples, rate);
  assert.equal(shown.rate, rate);
  assert.deepEqual(shown.f0, Array.from(expected.f0));
  assert.ok(expected.f0.some((v) => v > 0));
});

test("a file that is not audio gives a clear message", async () => {
  const file = path.join(scratch, "notes.wav");
  writeFileSync(file, "these are words, not sound\n".repeat(20));
  await run("window.korvelPage.state = 'waiting';");
  const input = await find("#file");
  await call("POST", `/session/${session}/element/${input}/value`, { text: file });
  const final = await waitFor((s) => s === "error");
  assert.match(final.message, /^notes\.wav could not be decoded as audio by this browser/);
  const offered = await run('return document.getElementById("tsv").hasAttribute("href");');
  assert.equal(offered, false, "no stale download is offered");
});
