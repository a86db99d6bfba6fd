// The page in headless Chromium (web/test/browser.js): the bundled example, recordings made here,
// files picked in quick succession, the view, a selection's statistics against the tool's, playback,
// labels and keys, and a file that is not audio.
//   node --test web/test/page.test.js     with KORVEL_SITE (build/js/site) and KORVEL_JS_PACKAGE set;
//   CHROMIUM names the browser (default: chromium on PATH), KORVEL_NATIVE_TOOL a native `korvel` to
//   compare with, KORVEL_SCREENSHOT a PNG to write (KORVEL_SCREENSHOTS: a directory for the docs' ones).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { openPage, wav16, flac16, readWav16, voice } from "./browser.js";

const site = process.env.KORVEL_SITE;
const tool = process.env.KORVEL_NATIVE_TOOL;
const korvel = await import(pathToFileURL(path.join(process.env.KORVEL_JS_PACKAGE, "lib", "index.js")).href);
const { tsv, pitchTier } = await import(pathToFileURL(path.join(site, "formats.js")).href);

let b;
before(async () => {
  b = await openPage(site);
});
after(async () => b?.close());

function shot(name) {
  return async () => {
    if (process.env.KORVEL_SCREENSHOTS) writeFileSync(path.join(process.env.KORVEL_SCREENSHOTS, name), await b.screenshot());
  };
}

async function download(id) {
  const link = await b.run(`const a = document.getElementById("${id}"); return [a.getAttribute("href"), a.download];`);
  assert.ok(link[0]?.startsWith("blob:"), `${id} offers a file`);
  const text = await b.runAsync("const done = arguments[arguments.length - 1]; fetch(arguments[0]).then((r) => r.text()).then(done);", link[0]);
  return { name: link[1], text };
}

async function pick(file) {
  await b.run("window.korvelPage.state = 'waiting';");
  await b.pick(file);
}

async function openDone(file) {
  await pick(file);
  const final = await b.waitFor((s) => s === "done" || s === "error");
  assert.equal(final.state, "done", final.message);
  return final;
}

function write(name, channels, rate) {
  const file = path.join(b.scratch, name);
  writeFileSync(file, wav16(channels, rate));
  return file;
}

// A pointer gesture on the plot at canvas times; `at` gives [x, y] in CSS pixels from the canvas' corner.
async function pointer(steps, modifiers = []) {
  const g = await b.run("return window.korvelGeometry();");
  const move = ([x, y]) => ({ type: "pointerMove", duration: 0, origin: "viewport", x: Math.round(g.left + x), y: Math.round(g.top + y) });
  const pointerActions = [];
  for (const step of steps) pointerActions.push(step.down ? { type: "pointerDown", button: 0 } : step.up ? { type: "pointerUp", button: 0 } : move(step));
  const actions = [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: pointerActions }];
  if (modifiers.length) {
    actions.push({ type: "key", id: "keys", actions: [...modifiers.map((value) => ({ type: "keyDown", value })),
      ...Array(pointerActions.length - modifiers.length).fill({ type: "pause" })] });
  }
  await b.actions(actions);
  await b.call("DELETE", b.at("/actions"));
}

test("the bundled example: the contour equals the Node result and the downloads are well-formed", async () => {
  await b.click("#example");
  const final = await b.waitFor((s) => s === "done" || s === "error");
  assert.equal(final.state, "done", final.message);
  const shown = (await b.page()).result;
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
  if (process.env.KORVEL_SCREENSHOT) writeFileSync(process.env.KORVEL_SCREENSHOT, await b.screenshot());
});

test("a recording made here, at 22050 Hz, picked with the file input", async () => {
  const rate = 22050;
  const samples = voice(1.3, rate, 140);
  const final = await openDone(write("made-here.wav", [samples], rate));
  assert.match(final.message, /made-here\.wav/);
  const shown = (await b.page()).result;
  const expected = await korvel.f0(samples, rate);
  assert.equal(shown.name, "made-here.wav");
  assert.equal(shown.rate, rate);
  assert.deepEqual(shown.f0, Array.from(expected.f0));
  assert.ok(expected.f0.some((v) => v > 0));
  assert.equal(shown.telephoneBand, false, "a full-band voice draws no telephone-band warning");
});

test("a WAV file cut short is analysed as far as it goes, and the page says so", async () => {
  const rate = 16000;
  const samples = voice(1, rate, 160);
  const file = path.join(b.scratch, "cut.wav");
  writeFileSync(file, wav16([samples], rate).subarray(0, 44 + 2 * 9000));
  await openDone(file);
  assert.deepEqual((await b.page()).result.f0, Array.from((await korvel.f0(samples.subarray(0, 9000), rate)).f0));
  const stats = await b.run('return document.getElementById("stats").textContent;');
  assert.match(stats, /Truncated: its header gives 32000 bytes of audio data, but the file holds 18000 \(0\.563 s\)/);
});

// The long file's analysis takes over a second in the page; the second file or the channel choice
// arrives while it runs, and only the newer one's results may be shown.
test("a newer file or channel choice supersedes the analysis in progress", async () => {
  const rate = 16000;
  const long = write("long.wav", [voice(600, rate, 120)], rate);
  const shortSamples = voice(3, rate, 210);
  const short = write("short.wav", [shortSamples], rate);
  await pick(long);
  await b.waitFor((s) => s === "analysing");
  await b.pick(short);
  // Without run ids the status stays at "Analysing" for good.
  await b.waitFor((s) => s === "done" || s === "error", 60);
  await new Promise((r) => setTimeout(r, 1500)); // room for a stale reply to land
  const expected = await korvel.f0(shortSamples, rate);
  const shown = await b.page();
  assert.equal(shown.state, "done", shown.message);
  assert.equal(shown.result.name, "short.wav");
  assert.deepEqual(shown.result.f0, Array.from(expected.f0), "the short file's contour");
  const stats = await b.run('return document.getElementById("stats").textContent;');
  assert.match(stats, new RegExp(`, ${expected.f0.length} frames, ${expected.f0.filter((v) => v).length} voiced;`));
  const table = await download("tsv");
  assert.equal(table.name, "short.tsv");
  assert.equal(table.text, tsv(expected.times, expected.f0));

  const left = voice(300, rate, 110), right = voice(300, rate, 230, 2);
  await openDone(write("stereo.wav", [left, right], rate));
  await b.run("const s = document.getElementById('channel'); s.value = '0'; s.dispatchEvent(new Event('change'));");
  await b.waitFor((s) => s === "analysing");
  await b.run("const s = document.getElementById('channel'); s.value = '1'; s.dispatchEvent(new Event('change'));");
  await b.waitFor((s) => s === "done");
  await new Promise((r) => setTimeout(r, 1500));
  const channel = await korvel.f0(right, rate);
  assert.deepEqual((await b.page()).result.f0, Array.from(channel.f0), "the second channel's contour");
});

// The channel menu changed while a newly picked file is still being read: the choice must hold for
// the new file, not analyse the old one again (which would supersede the new file's run).
test("a channel choice made while a newer file is read holds for that file", async () => {
  const rate = 16000;
  await openDone(write("older.wav", [voice(2, rate, 110), voice(2, rate, 230, 2)], rate));
  const left = voice(1.5, rate, 150, 3), right = voice(1.5, rate, 250, 4);
  const bytes = wav16([left, right], rate).toString("base64");
  // Picked and the menu changed in one turn of the page's event loop, before the file's bytes are read.
  await b.run(`window.korvelPage.state = 'waiting';
    const data = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
    const files = new DataTransfer();
    files.items.add(new File([data], "newer.wav", { type: "audio/wav" }));
    const input = document.getElementById("file");
    input.files = files.files;
    input.dispatchEvent(new Event("change"));
    const menu = document.getElementById("channel");
    menu.value = "1";
    menu.dispatchEvent(new Event("change"));`, bytes);
  const final = await b.waitFor((s) => s === "done" || s === "error");
  assert.equal(final.state, "done", final.message);
  await new Promise((r) => setTimeout(r, 500));
  const shown = (await b.page()).result;
  assert.equal(shown.name, "newer.wav");
  assert.deepEqual(shown.f0, Array.from((await korvel.f0(right, rate)).f0), "the newer file's second channel");
  await b.run("const s = document.getElementById('channel'); s.value = 'mix';");
});

test("the view: keys, wheel, buttons and the overview zoom and scroll; a second of a long file in detail", async () => {
  const rate = 16000;
  await openDone(write("ten-minutes.wav", [voice(600, rate, 120)], rate));
  let view = (await b.page()).view;
  assert.deepEqual([view.start, view.end], [0, 600]);
  await b.type("#plot", "++");
  view = (await b.page()).view;
  assert.deepEqual([view.start, view.end], [225, 375], "two steps in about the middle");
  await b.type("#plot", "\uE014"); // arrow right: a fifth of the view on
  view = (await b.page()).view;
  assert.deepEqual([view.start, view.end], [255, 405]);
  await b.type("#plot", "\uE011"); // Home
  assert.equal((await b.page()).view.start, 0);
  await b.click("#zoom-out");
  assert.deepEqual([(await b.page()).view.start, (await b.page()).view.end], [0, 300]);

  // The wheel zooms about the pointer: the time under it stays there.
  const g = await b.run("return window.korvelGeometry();");
  const x = Math.round(g.left + g.main.x + g.main.w * 0.25) - g.left;
  await b.actions([{ type: "wheel", id: "wheel", actions: [{ type: "scroll", x: Math.round(g.left + x),
    y: Math.round(g.top + g.main.y + 40), deltaX: 0, deltaY: -200, origin: "viewport" }] }]);
  view = await b.until("const v = window.korvelPage.view; return v.end - v.start < 299 && v;");
  const under = (p) => p.start + (x - g.main.x) / g.main.w * (p.end - p.start);
  assert.ok(Math.abs(under(view) - under({ start: 0, end: 300 })) < 0.5, JSON.stringify(view));

  // A click in the overview centres the view there.
  await pointer([[g.overview.x + g.overview.w * 0.75, g.overview.y + g.overview.h / 2], { down: true }, { up: true }]);
  view = (await b.page()).view;
  assert.ok(Math.abs((view.start + view.end) / 2 - 450) < 2, JSON.stringify(view));

  // One second, through the selection fields and "Zoom to selection"; its own spectrogram follows.
  await b.run("const s = document.getElementById('sel-start'), e = document.getElementById('sel-end');" +
    "s.value = '300.5'; e.value = '301.5'; e.dispatchEvent(new Event('change'));");
  await b.click("#zoom-sel");
  view = await b.until("const v = window.korvelPage.view; return v.detail && v;");
  assert.deepEqual([view.start, view.end], [300.5, 301.5]);
});

test("a selection's statistics are the tool's `stats --start --end` over the same range", async () => {
  await b.click("#example");
  await b.waitFor((s) => s === "done");
  const wav = path.join(site, "speech.wav");
  const expectations = async (start, end) => {
    const shown = (await b.page()).selection;
    assert.equal(shown.start, start);
    assert.equal(shown.end, end);
    if (!tool) return shown;
    const lines = execFileSync(tool, ["stats", "--format", "json", "--start", String(start), "--end", String(end), wav],
      { encoding: "utf8" }).trim().split("\n");
    const row = JSON.parse(lines.at(-1));
    assert.equal(shown.frames, row.frames);
    assert.equal(shown.voiced, row.voiced_frames);
    for (const [unit, suffix] of [["hz", "f0"], ["st", "st"]]) {
      for (const field of ["mean", "median", "sd", "min", "max"]) {
        const want = row[`${field}_${suffix}`];
        assert.ok(Math.abs(shown[unit][field] - want) <= 1e-9 * Math.max(1, Math.abs(want)),
          `${field} in ${unit}: ${shown[unit][field]} against the tool's ${want}`);
      }
    }
    return shown;
  };
  await b.run("const s = document.getElementById('sel-start'), e = document.getElementById('sel-end');" +
    "s.value = '1.2'; e.value = '4.7'; e.dispatchEvent(new Event('change'));");
  const typed = await expectations(1.2, 4.7);
  assert.ok(typed.voiced > 100);
  const table = await b.run('return document.getElementById("selection-stats").textContent;');
  assert.match(table, new RegExp(`Selection 1\\.200–4\\.700 s: ${typed.frames} frames, ${typed.voiced} voiced`));

  // Dragged across the plot: the ends land on whole milliseconds where the pointer was let go.
  const g = await b.run("return window.korvelGeometry();");
  const xAt = (t) => g.main.x + t / 6.1989375 * g.main.w;
  const y = g.main.y + 50;
  await pointer([[xAt(2), y], { down: true }, [xAt(3), y], [xAt(4), y], { up: true }]);
  const dragged = (await b.page()).selection;
  assert.ok(Math.abs(dragged.start - 2) < 0.02 && Math.abs(dragged.end - 4) < 0.02, JSON.stringify(dragged));
  assert.equal(Math.round(dragged.start * 1000) / 1000, dragged.start);
  await expectations(dragged.start, dragged.end);
  await shot("page-selection.png")();
  await b.type("#plot", "z");
  await b.run("document.getElementById('units').value = 'st'; document.getElementById('units').dispatchEvent(new Event('change'));");
  const zoomed = await b.until("const v = window.korvelPage.view; return v.detail && v;");
  assert.deepEqual([zoomed.start, zoomed.end], [dragged.start, dragged.end], "z zooms to the selection");
  await shot("page-zoomed.png")();
  await b.run("document.getElementById('units').value = 'hz'; document.getElementById('units').dispatchEvent(new Event('change'));");
  await b.type("#plot", "\uE00C"); // Escape clears it
  assert.equal((await b.page()).selection, null);
});

test("playback of the selection moves a cursor through it and stops at its end", async () => {
  await b.click("#example");
  await b.waitFor((s) => s === "done");
  await b.run("const s = document.getElementById('sel-start'), e = document.getElementById('sel-end');" +
    "s.value = '2'; e.value = '2.6'; e.dispatchEvent(new Event('change'));");
  await b.click("#play-sel");
  const first = await b.until("const p = window.korvelPage.playback; return p.playing && p.position > 2.05 && p;", 10);
  assert.equal(first.from, 2);
  assert.equal(first.to, 2.6);
  assert.ok(first.position < 2.6);
  assert.equal(await b.run("return document.getElementById('stop').disabled;"), false);
  await b.until("return window.korvelPage.playback.playing === false;", 10);
  assert.equal(await b.run("return document.getElementById('stop').disabled;"), true);

  // Space plays the selection from the plot, the Stop button ends it.
  await b.type("#plot", " ");
  await b.until("return window.korvelPage.playback.playing;", 10);
  await b.click("#stop");
  assert.equal((await b.page()).playback.playing, false);
});

// A voice at 110 Hz with only its harmonics in 300-3400 Hz, as a telephone line leaves it, at 8 kHz.
function telephoneVoice(seconds, rate) {
  const x = new Int16Array(Math.round(seconds * rate));
  let phase = 0;
  for (let i = 0; i < x.length; ++i) {
    const f = 110 * (1 + 0.15 * i / x.length);
    let v = 0;
    for (let h = 3; h * f <= 3400; ++h) v += 0.2 / h * Math.sin(h * phase);
    x[i] = Math.round(20000 * v);
    phase += 2 * Math.PI * f / rate;
  }
  return x;
}

test("a telephone-band file draws the warning naming Robust mode; the checkbox, by keyboard, re-analyses with it", async () => {
  const rate = 8000;
  const file = write("phone.wav", [telephoneVoice(1.5, rate)], rate);
  const { samples } = readWav16(file);
  await openDone(file);
  let shown = (await b.page()).result;
  assert.equal(shown.telephoneBand, true);
  assert.deepEqual(shown.f0, Array.from((await korvel.f0(samples, rate)).f0));
  const warning = () => b.run("const w = document.getElementById('band-warning'); return w.hidden ? '' : w.textContent;");
  assert.match(await warning(), /telephone-band.*Robust mode/);

  await b.run("window.korvelPage.state = 'waiting';");
  await b.type("#robust", " "); // space toggles the focused checkbox
  const final = await b.waitFor((s) => s === "done" || s === "error");
  assert.equal(final.state, "done", final.message);
  shown = (await b.page()).result;
  assert.equal(shown.robust, true);
  assert.deepEqual(shown.f0, Array.from((await korvel.f0(samples, rate, { robust: true })).f0), "the robust contour");
  assert.equal(await warning(), "", "no warning under the mode it recommends");
  await b.run("window.korvelPage.state = 'waiting';");
  await b.click("#robust");
  await b.waitFor((s) => s === "done" || s === "error");
  assert.equal((await b.page()).result.robust, false);
});

test("every control has a label, and the page asks nothing of any other host", async () => {
  const controls = await b.run("return [...document.querySelectorAll('input, select, button, canvas, a[id]')].map((e) => e.id);");
  assert.ok(controls.length >= 20, controls.join(" "));
  for (const id of controls) {
    const element = await b.find(`#${id}`);
    const label = await b.call("GET", b.at(`/element/${element}/computedlabel`));
    assert.ok(label.trim().length > 0, `#${id} has an accessible name`);
  }
  const policy = await b.run("return document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content;");
  assert.match(policy, /default-src 'self'/);
  const origins = await b.run("return [...new Set(performance.getEntriesByType('resource').map((e) => new URL(e.name).origin))];");
  assert.deepEqual(origins.filter((o) => o !== new URL(b.base).origin), []);
  assert.ok(b.requests.includes("/korvel/korvel_core.wasm") || b.requests.includes("/korvel/korvel_core_simd.wasm"));
});

const lame = (() => {
  try {
    return execFileSync("sh", ["-c", "command -v lame"], { encoding: "utf8" }).trim();
  } catch {
    return "";
  }
})();

test("an MP3 is decoded at the rate its frames say, and the page says nothing untrue of it", { skip: !lame && "no lame" }, async () => {
  const rate = 22050;
  const source = write("tone.wav", [voice(2, rate, 150)], rate);
  const mp3 = path.join(b.scratch, "tone.mp3");
  execFileSync(lame, ["--quiet", "-b", "64", source, mp3]);
  await openDone(mp3);
  assert.equal((await b.page()).result.rate, rate);
  const stats = await b.run('return document.getElementById("stats").textContent;');
  assert.ok(stats.startsWith(`${rate} Hz, `), stats);
});

// The browser decodes FLAC itself, and Chromium scales positive 16-bit samples by 1/32767: the page
// takes them back to their integers, so the contour is that of the file's samples, as the tool reads them.
test("a 16-bit stereo FLAC file at 44.1 kHz: each channel's contour is that of its exact samples", async () => {
  const rate = 44100;
  const left = voice(1.2, rate, 130, 5), right = voice(1.2, rate, 240, 6);
  left[100] = 32767; // the largest sample, which Chromium hands out as 1.0
  const file = path.join(b.scratch, "made-here.flac");
  writeFileSync(file, flac16([left, right], rate));
  await openDone(file);
  assert.equal((await b.page()).result.rate, rate);
  await b.run("window.korvelPage.state = 'waiting'; const s = document.getElementById('channel'); s.value = '1';" +
    " s.dispatchEvent(new Event('change'));");
  const final = await b.waitFor((s) => s === "done" || s === "error");
  assert.equal(final.state, "done", final.message);
  assert.deepEqual((await b.page()).result.f0, Array.from((await korvel.f0(right, rate)).f0), "the second channel, bit for bit");
  await b.run("const s = document.getElementById('channel'); s.value = 'mix';");
});

test("a file that is not audio gives a clear message, and nothing of the previous file stays", async () => {
  await b.click("#example");
  await b.waitFor((s) => s === "done");
  await b.run("const s = document.getElementById('sel-start'), e = document.getElementById('sel-end');" +
    "s.value = '1'; e.value = '2'; e.dispatchEvent(new Event('change'));");
  const file = path.join(b.scratch, "notes.wav");
  writeFileSync(file, "these are words, not sound\n".repeat(20));
  await pick(file);
  const final = await b.waitFor((s) => s === "error");
  assert.match(final.message, /^notes\.wav could not be decoded as audio by this browser/);
  const shown = await b.run("return [document.getElementById('tsv').hasAttribute('href'), document.getElementById('stats').textContent," +
    " document.getElementById('selection-stats').textContent, window.korvelPage.result, window.korvelPage.view, window.korvelPage.selection];");
  assert.deepEqual(shown, [false, "", "", null, null, null], "no stale download, statistics, selection or view");
});
