// The robust mode and the telephone-band check: what they tell apart, through the C interface.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { korvel, readWav16, exampleWav, nativeTool, bitsEqual } from "./support.js";

// A voice at `f0` Hz rising 15 % over the signal, harmonics of amplitude 1/h up to 0.95 of Nyquist,
// those outside [low, high] Hz left out: a telephone channel without its filter's own shape.
function voice(rate, f0, low = 0, high = Infinity, seconds = 1.0) {
  const n = Math.round(rate * seconds);
  const x = new Float64Array(n);
  let phase = 0;
  for (let i = 0; i < n; ++i) {
    const f = f0 * (1 + 0.15 * i / n);
    let v = 0;
    for (let h = 1; h * f < 0.95 * rate / 2; ++h) if (h * f >= low && h * f <= high) v += 0.2 / h * Math.sin(h * phase);
    x[i] = v;
    phase += 2 * Math.PI * f / rate;
  }
  return x;
}

function median(values) {
  const voiced = Array.from(values).filter((v) => v > 0).sort((a, b) => a - b);
  return voiced.length ? voiced[Math.floor(voiced.length / 2)] : 0;
}

test("robust: true finds the F0 a telephone band removed; robust: false is the default contour bit for bit", async () => {
  const x = voice(8000, 110, 300, 3400);
  const plain = await korvel.f0(x, 8000);
  assert.ok(bitsEqual((await korvel.f0(x, 8000, { robust: false })).f0, plain.f0));
  const robust = await korvel.f0(x, 8000, { robust: true });
  assert.equal(robust.f0.length, plain.f0.length);
  const [p, r] = [median(plain.f0), median(robust.f0)];
  assert.ok(p > 180, `the plain contour reads a harmonic: median ${p} Hz`);
  assert.ok(Math.abs(r - 118) < 12, `the robust contour finds the F0 (110-126 Hz): median ${r} Hz`);
  assert.ok(bitsEqual((await korvel.f0(x, 8000, { robust: true })).f0, robust.f0), "repeatable");
  await assert.rejects(korvel.f0(x, 8000, { robust: 1 }), { name: "TypeError", message: "robust must be a boolean, got 1" });
  await assert.rejects(korvel.f0(x, 8000, { Robust: true }), { name: "TypeError", message: /^f0 has no option "Robust"; its options are .*robust/ });
});

test("the robust contour agrees with the native build's --robust: same voicing, values within 1e-9", {
  skip: nativeTool ? false : "no native korvel tool (KORVEL_NATIVE_TOOL)",
}, async () => {
  const tsv = execFileSync(nativeTool, ["f0", "--robust", exampleWav], { encoding: "utf8" });
  const native = tsv.trim().split("\n").slice(1).map((line) => Number(line.split("\t")[1]));
  const { samples, rate } = readWav16(exampleWav);
  const ours = (await korvel.f0(samples, rate, { robust: true })).f0;
  assert.equal(ours.length, native.length);
  for (let i = 0; i < native.length; ++i) {
    assert.equal(ours[i] === 0, native[i] === 0, `voicing of frame ${i}`);
    assert.ok(Math.abs(ours[i] - native[i]) <= 1e-9 * native[i], `frame ${i}: ${ours[i]} vs ${native[i]}`);
  }
});

test("checkTelephoneBand tells the channel's band, at every rate, from full band and from a high voice", async () => {
  for (const rate of [8000, 16000, 44100]) {
    const phone = await korvel.checkTelephoneBand(voice(rate, 110, 300, 3400), rate);
    assert.equal(phone.telephoneBand, true, `${rate} Hz: ${JSON.stringify(phone)}`);
    assert.ok(phone.windows > 0 && phone.lowEdgeDb <= -8 && phone.highEdgeDb <= -18);
    for (const f0 of [110, 400]) {
      const wide = await korvel.checkTelephoneBand(voice(rate, f0), rate);
      assert.equal(wide.telephoneBand, false, `${rate} Hz, ${f0} Hz at full band: ${JSON.stringify(wide)}`);
    }
  }
  // Sample types agree (only ratios of power matter), and a signal shorter than a window has no verdict.
  const x = voice(16000, 110, 300, 3400);
  const asInt16 = await korvel.checkTelephoneBand(Int16Array.from(x, (v) => Math.round(v * 32767)), 16000);
  const asFloat32 = await korvel.checkTelephoneBand(Float32Array.from(x), 16000);
  assert.ok(asInt16.telephoneBand && asFloat32.telephoneBand);
  assert.ok(Math.abs(asInt16.highEdgeDb - asFloat32.highEdgeDb) < 1);
  const short = await korvel.checkTelephoneBand(new Float32Array(100), 16000);
  assert.deepEqual(short, { telephoneBand: false, lowEdgeDb: NaN, highEdgeDb: NaN, lowSideDb: NaN, highSideDb: NaN, windows: 0 });
});

test("checkTelephoneBand refuses bad input in this package's terms, and the module goes on working", async () => {
  const bad = new Float32Array(16000);
  bad[5] = NaN;
  const cases = [
    [() => korvel.checkTelephoneBand(bad, 16000), { name: "RangeError", message: "sample 5 of samples is not finite" }],
    [() => korvel.checkTelephoneBand(new Float32Array(10), 0), { name: "RangeError", message: /^fs must be a sampling rate/ }],
    [() => korvel.checkTelephoneBand(new Float32Array(10), 8000.5), { name: "TypeError", message: /integer sampling rate/ }],
    [() => korvel.checkTelephoneBand([0.1, 0.2], 8000), { name: "TypeError", message: /Int16Array, Float32Array or Float64Array/ }],
  ];
  for (const [call, error] of cases) await assert.rejects(call(), error);
  assert.equal((await korvel.checkTelephoneBand(new Int16Array(0), 8000)).windows, 0);
});
