// The F0 contour: shape, exactness across sample types and call forms, agreement with the native build.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { korvel, readWav16, exampleWav, nativeTool, glide, bitsEqual } from "./support.js";

const example = readWav16(exampleWav);

test("the example's contour: 1240 frames on the 5 ms grid, voiced speech, the same bits for every sample type", async () => {
  const { samples, rate } = example;
  const result = await korvel.f0(samples, rate);
  assert.equal(result.f0.length, 1240);
  assert.ok(result.times instanceof Float64Array && result.f0 instanceof Float64Array);
  for (let i = 0; i < result.times.length; ++i) assert.equal(result.times[i], i * 5.0 / 1000.0);
  const voiced = result.f0.filter((v) => v > 0);
  assert.ok(voiced.length > 300, `${voiced.length} voiced frames`);
  assert.ok(voiced.every((v) => v > 40 && v < 1000));

  // Float samples s / 32768 are the 16-bit samples scaled by 2^-15 exactly.
  const asFloat32 = Float32Array.from(samples, (s) => s / 32768);
  const asFloat64 = Float64Array.from(samples, (s) => s / 32768);
  assert.ok(bitsEqual((await korvel.f0(asFloat32, rate)).f0, result.f0));
  assert.ok(bitsEqual((await korvel.f0(asFloat64, rate)).f0, result.f0));
  assert.ok(bitsEqual((await korvel.f0(samples, rate)).f0, result.f0), "a repeated call gives the same bits");
});

test("progress is reported at the start and the end and changes no bit", async () => {
  const { samples, rate } = example;
  const whole = await korvel.f0(samples, rate);
  const seen = [];
  const reported = await korvel.f0(samples, rate, { onProgress: (f) => seen.push(f) });
  assert.ok(bitsEqual(reported.f0, whole.f0));
  assert.deepEqual(seen, [0, 1]);
});

test("options reach the estimator: frame period, the raw contour, the F0 range", async () => {
  const x = glide(16000, 1.0);
  const refined = await korvel.f0(x, 16000);
  const raw = await korvel.f0(x, 16000, { refine: false });
  assert.equal(raw.f0.length, refined.f0.length);
  assert.ok(!bitsEqual(raw.f0, refined.f0), "refinement changes voiced values");
  assert.deepEqual(raw.f0.map((v) => v > 0), refined.f0.map((v) => v > 0));
  const coarse = await korvel.f0(x, 16000, { framePeriod: 10 });
  assert.equal(coarse.f0.length, 101);
  const high = await korvel.f0(x, 16000, { f0Floor: 300, f0Ceil: 800 });
  assert.ok(high.f0.every((v) => v === 0 || v >= 240), "nothing reported far below the floor");
  const short = await korvel.f0(new Int16Array(0), 16000);
  assert.deepEqual(Array.from(short.f0), [0]);
});

test("the contour agrees with the native build: same voicing on every frame, values within 1e-9", {
  skip: nativeTool ? false : "no native korvel tool (KORVEL_NATIVE_TOOL)",
}, async () => {
  const tsv = execFileSync(nativeTool, ["f0", exampleWav], { encoding: "utf8" });
  const native = tsv.trim().split("\n").slice(1).map((line) => Number(line.split("\t")[1]));
  const ours = (await korvel.f0(example.samples, example.rate)).f0;
  assert.equal(ours.length, native.length);
  let worst = 0;
  for (let i = 0; i < native.length; ++i) {
    assert.equal(ours[i] === 0, native[i] === 0, `voicing of frame ${i}`);
    worst = Math.max(worst, Math.abs(ours[i] - native[i]));
    assert.ok(Math.abs(ours[i] - native[i]) <= 1e-9 * native[i], `frame ${i}: ${ours[i]} vs ${native[i]}`);
  }
  console.log(`largest difference to the native contour: ${worst.toExponential(2)} Hz`);
});
