// The SIMD build of the module (lib/korvel_core_simd.wasm, -msimd128) against the plain one: the same
// bits from every entry point, on speech and on a glide at 44.1 kHz, with default and other options;
// and the loader's choice between them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { exampleWav, readWav16, glide, bitsEqual } from "./support.js";

const lib = path.join(process.env.KORVEL_JS_PACKAGE, "lib");
const simdFile = path.join(lib, "korvel_core_simd.wasm");
const skip = !existsSync(simdFile) && "no SIMD build in this package (scripts/build-js makes it)";

// Two instances of the package, each with its own module (a module URL with a query is a new module).
async function instance(tag, file) {
  const k = await import(`${pathToFileURL(path.join(lib, "index.js")).href}?${tag}`);
  await k.ready({ wasmBinary: readFileSync(file) });
  return k;
}

test("the SIMD module gives the plain module's bits", { skip }, async () => {
  const plain = await instance("plain", path.join(lib, "korvel_core.wasm"));
  const simd = await instance("simd", simdFile);
  const speech = readWav16(exampleWav);
  const cases = [
    ["speech, defaults", speech.samples, speech.rate, {}],
    ["speech, 1 ms frames, raw DIO", speech.samples, speech.rate, { framePeriod: 1, refine: false }],
    ["glide at 44.1 kHz, speed 2", glide(44100, 1.5), 44100, { speed: 2, f0Floor: 60, f0Ceil: 600 }],
  ];
  for (const [label, x, fs, options] of cases) {
    const a = await plain.f0(x, fs, options), b = await simd.f0(x, fs, options);
    assert.ok(bitsEqual(a.f0, b.f0) && bitsEqual(a.times, b.times), `f0: ${label}`);
  }
  const { samples, rate } = speech;
  const contour = await plain.f0(samples, rate);
  const fftSize = await plain.cheaptrickFftSize(rate);
  const pairs = [
    ["cheaptrick", (k) => k.cheaptrick(samples, rate, contour.times, contour.f0)],
    ["d4c", (k) => k.d4c(samples, rate, contour.times, contour.f0, { fftSize })],
    ["spectrogram", async (k) => [(await k.spectrogram(samples, rate, 300)).levels]],
  ];
  for (const [label, run] of pairs) {
    const a = await run(plain), b = await run(simd);
    assert.equal(a.length, b.length, label);
    for (let i = 0; i < a.length; ++i) assert.ok(bitsEqual(a[i], b[i]), `${label}, row ${i}`);
  }
});

// In a copy of the package whose SIMD file is not a module, the default start fails (so it took that
// file) and `simd: false` works; with the file gone, the default start falls back to the plain one.
test("the loader takes the SIMD module where the engine has SIMD, the plain one when asked or when it is missing", { skip }, async () => {
  const copy = mkdtempSync(path.join(tmpdir(), "korvel-simd-"));
  try {
    cpSync(lib, copy, { recursive: true });
    writeFileSync(path.join(copy, "korvel_core_simd.wasm"), "not a module");
    const load = (tag) => import(`${pathToFileURL(path.join(copy, "index.js")).href}?${tag}`);
    await assert.rejects((await load("broken")).ready());
    const asked = await load("asked");
    await asked.ready({ simd: false });
    const x = glide(16000, 0.5);
    const expected = (await asked.f0(x, 16000)).f0;
    rmSync(path.join(copy, "korvel_core_simd.wasm"));
    const missing = await load("missing");
    await missing.ready();
    assert.ok(bitsEqual((await missing.f0(x, 16000)).f0, expected));
  } finally {
    rmSync(copy, { recursive: true, force: true });
  }
});
