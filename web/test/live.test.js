// Live input in headless Chromium: its fake capture device plays a WAV file (looped) into the page's
// microphone input; the scrolling contour must match the module's contour of that file, and the
// recording must come back as a WAV file at the capture rate and analyse as a file.
//   node --test web/test/live.test.js    with KORVEL_SITE, KORVEL_JS_PACKAGE; KORVEL_LIVE_WAV another
//   16-bit WAV file to play (default: the bundled example)
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { openPage, readWav16 } from "./browser.js";

const site = process.env.KORVEL_SITE;
const source = process.env.KORVEL_LIVE_WAV || path.join(site, "speech.wav");
const korvel = await import(pathToFileURL(path.join(process.env.KORVEL_JS_PACKAGE, "lib", "index.js")).href);

let b;
before(async () => {
  b = await openPage(site, { args: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
    `--use-file-for-fake-audio-capture=${source}`] });
});
after(async () => b?.close());

const cents = (a, c) => 1200 * Math.abs(Math.log2(a / c));

// The best alignment of the live frames with the file's (the capture starts anywhere in the loop):
// the share of frames voiced in both that lie within 50 cents, and the voicing agreement.
function agreement(live, reference) {
  const n = reference.length;
  let best = null;
  for (let shift = 0; shift < n; ++shift) {
    let both = 0, close = 0, same = 0;
    for (const [index, f0] of live) {
      const r = reference[(index + shift) % n];
      same += (f0 > 0) === (r > 0) ? 1 : 0;
      if (f0 > 0 && r > 0) {
        ++both;
        close += cents(f0, r) <= 50 ? 1 : 0;
      }
    }
    if (!best || close > best.close) best = { shift, both, close, same, frames: live.length };
  }
  return { ...best, closeShare: best.close / best.both, voicingShare: best.same / best.frames };
}

test("the microphone, fed from a WAV file: a contour within 500 ms that matches the file's, kept as WAV", async (t) => {
  const { samples, rate } = readWav16(source);
  const seconds = samples.length / rate;
  await b.click("#live-start");
  await b.until("const l = window.korvelPage.live; return l.running && l.frames > 0;", 20);
  await b.until(`return window.korvelPage.live.seconds >= ${Math.min(seconds + 1, 12)};`, 40);
  const during = (await b.page()).live;
  if (process.env.KORVEL_SCREENSHOTS) {
    await b.run("document.getElementById('live-section').scrollIntoView();");
    const section = await b.find("#live-section");
    const png = await b.call("GET", b.at(`/element/${section}/screenshot`));
    writeFileSync(path.join(process.env.KORVEL_SCREENSHOTS, "page-live.png"), Buffer.from(png, "base64"));
  }
  await b.click("#live-stop");
  await b.until("return window.korvelPage.live.finished === true;", 20);
  const live = (await b.page()).live;
  assert.equal(live.running, false);
  assert.equal(live.robust, false);
  assert.ok([44100, 48000].includes(live.rate) || live.rate > 8000, `capture rate ${live.rate}`);
  // From the capture of a frame's sound to its drawing: the stream's 0.3 s, the block, the analysis.
  assert.ok(during.latencyMs < 500, `newest sound to its frame on the plot: ${during.latencyMs} ms`);
  assert.ok(live.latencyMs < 500, `the slowest update: ${live.latencyMs} ms`);
  // The frames of the whole capture, each 5 ms, none missing: the stream hands out every frame once.
  const indices = live.contour.map(([index]) => index);
  assert.equal(indices[0], 0);
  assert.equal(indices.at(-1), indices.length - 1);

  const reference = Array.from((await korvel.f0(samples, rate)).f0);
  const settled = live.contour.filter(([index]) => index * 0.005 > 0.5);
  const a = agreement(settled, reference);
  t.diagnostic(`capture at ${live.rate} Hz, ${live.seconds.toFixed(2)} s, latency ${during.latencyMs.toFixed(0)} ms ` +
    `(slowest ${live.latencyMs.toFixed(0)} ms); ${a.both} frames voiced in both, ${(100 * a.closeShare).toFixed(1)} % within ` +
    `50 cents, voicing agreeing on ${(100 * a.voicingShare).toFixed(1)} %`);
  assert.ok(a.both > 0.3 * settled.length, JSON.stringify(a));
  assert.ok(a.closeShare > 0.85, `frames within 50 cents of the file's contour: ${JSON.stringify(a)}`);
  assert.ok(a.voicingShare > 0.85, `voicing decisions agreeing: ${JSON.stringify(a)}`);

  // Kept: a WAV file at the capture rate, as long as what was captured, that analyses as a file.
  const saved = await b.run("const a = document.getElementById('live-save'); return [a.getAttribute('href'), a.download];");
  assert.ok(saved[0]?.startsWith("blob:"));
  assert.equal(saved[1], "live.wav");
  const header = await b.runAsync("const done = arguments[arguments.length - 1];" +
    "fetch(arguments[0]).then((r) => r.arrayBuffer()).then((x) => { const v = new DataView(x); done([v.getUint32(24, true), x.byteLength]); });", saved[0]);
  assert.equal(header[0], live.rate);
  assert.ok(Math.abs((header[1] - 44) / 2 / live.rate - live.seconds) < 0.05);
  await b.run("window.korvelPage.state = 'waiting';");
  await b.click("#live-analyse");
  const final = await b.waitFor((s) => s === "done" || s === "error");
  assert.equal(final.state, "done", final.message);
  const shown = (await b.page()).result;
  assert.equal(shown.name, "live.wav");
  assert.equal(shown.rate, live.rate);
});

test("the Robust mode checkbox reaches the live stream", async () => {
  // The checkbox analyses the file in view (the recording) again; the live input starts after that.
  await b.run("window.korvelPage.state = 'waiting';");
  await b.click("#robust");
  try {
    assert.equal((await b.waitFor((s) => s === "done" || s === "error")).state, "done");
    await b.click("#live-start");
    await b.until("const l = window.korvelPage.live; return l.running && l.frames > 0;", 20);
    const page = await b.page();
    assert.equal(page.live.robust, true);
    assert.match(page.message, /robust mode/);
    await b.click("#live-stop");
    await b.until("return window.korvelPage.live.finished === true;", 20);
    assert.equal((await b.page()).state, "done");
  } finally {
    await b.click("#robust");
  }
});
