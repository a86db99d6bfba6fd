// The live stream through the C interface: frames handed out once final, the same whatever the
// chunks, the whole signal's contour where one window holds the signal, options checked as for f0,
// and its memory freed by dispose().
import { test } from "node:test";
import assert from "node:assert/strict";
import { korvel, readWav16, exampleWav, glide, bitsEqual } from "./support.js";

// Feeds `x` in chunks of `sizes` (cycled) and finishes; the frames in order, with the signal pushed
// when each came out.
async function streamed(x, fs, sizes, options) {
  const s = await korvel.createF0Stream(fs, options);
  const times = [], f0 = [], lags = [];
  const take = (frames, end) => {
    for (let i = 0; i < frames.f0.length; ++i) {
      times.push(frames.times[i]);
      f0.push(frames.f0[i]);
      lags.push(end / fs - frames.times[i]);
    }
  };
  try {
    for (let at = 0, k = 0; at < x.length; ++k) {
      const n = Math.min(sizes[k % sizes.length], x.length - at);
      take(await s.push(x.subarray(at, at + n)), at + n);
      at += n;
    }
    const pushed = s.samplesPushed;
    take(await s.finish(), x.length);
    assert.equal(pushed, x.length);
    assert.equal((await s.finish()).f0.length, 0, "a second finish hands out nothing");
  } finally {
    await s.dispose();
  }
  return { times: Float64Array.from(times), f0: Float64Array.from(f0), lags };
}

// Harmonics of a voice at `f0` Hz within 300 .. 3400 Hz only.
function telephoneVoice(rate, f0, seconds) {
  const x = new Float64Array(Math.round(rate * seconds));
  let phase = 0;
  for (let i = 0; i < x.length; ++i) {
    let v = 0;
    for (let h = 1; h * f0 < 3400; ++h) if (h * f0 >= 300) v += 0.2 / h * Math.sin(h * phase);
    x[i] = v;
    phase += 2 * Math.PI * f0 / rate;
  }
  return x;
}

test("the live stream: any chunks give the same frames, final within 0.3 s, matching the file's contour", async () => {
  const { samples, rate } = readWav16(exampleWav);
  const whole = await korvel.f0(samples, rate);
  const a = await streamed(samples, rate, [1000]);
  const b = await streamed(samples, rate, [37, 4096, 160]);
  assert.ok(bitsEqual(a.f0, b.f0) && bitsEqual(a.times, b.times), "independent of the chunks");
  assert.ok(bitsEqual(a.times, whole.times), "the frames of f0, in number and times");
  // Before finish(), no frame waits for more than the latency plus the chunk that completes it.
  const early = a.lags.slice(0, a.lags.length - 80);
  assert.ok(Math.max(...early) <= 0.3 + 1000 / rate + 1e-9, `latest frame ${Math.max(...early)} s`);
  let agree = 0;
  for (let i = 0; i < whole.f0.length; ++i) {
    const [l, w] = [a.f0[i], whole.f0[i]];
    agree += (l > 0) === (w > 0) && Math.abs(l - w) <= 0.01 * w ? 1 : 0;
  }
  assert.ok(agree >= 0.99 * whole.f0.length, `${agree} of ${whole.f0.length} frames as the file's`);
});

// The same voicing and F0 within 0.1 % frame by frame.
function close(a, b) {
  return a.length === b.length && a.every((v, i) => (v > 0) === (b[i] > 0) && Math.abs(v - b[i]) <= 1e-3 * b[i]);
}

// A signal shorter than the stream's window gives f0's contour, but for frames handed out before the
// end, which come from the signal up to then (and, in the robust mode, from that window's own
// conditioning): these may differ in their last digits.
test("the live stream: a signal shorter than its window gives f0's contour, robust mode included", async () => {
  const cases = [
    [16000, {}, Float32Array],
    [16000, { robust: true }, Float32Array],
    [44100, { f0Floor: 90, f0Ceil: 400 }, Float64Array],
    [48000, { robust: true, refine: false }, Int16Array],
  ];
  for (const [fs, options, Type] of cases) {
    const x = glide(fs, 0.8);
    const samples = Type === Int16Array ? Int16Array.from(x, (v) => Math.round(v * 30000)) : Type.from(x);
    const whole = await korvel.f0(samples, fs, options);
    const live = await streamed(samples, fs, [333, 2048], options);
    assert.ok(close(live.f0, whole.f0), `${fs} Hz ${JSON.stringify(options)} ${Type.name}`);
  }
  // The mode reaches the stream: on a voice with its harmonics below 300 Hz removed the modes differ.
  const x = telephoneVoice(8000, 110, 0.8);
  const [plain, robust] = await Promise.all([streamed(x, 8000, [512]), streamed(x, 8000, [512], { robust: true })]);
  assert.ok(!bitsEqual(plain.f0, robust.f0), "the two modes differ here");
  assert.ok(close(robust.f0, (await korvel.f0(x, 8000, { robust: true })).f0));
  assert.ok(close(plain.f0, (await korvel.f0(x, 8000)).f0));
});

test("createF0Stream and push refuse what f0 refuses, in this package's names", async () => {
  const refusals = [
    [[16000, { Robust: true }], { name: "TypeError", message: /^createF0Stream has no option "Robust"; its options are .*robust/ }],
    [[16000, { signal: null }], { name: "TypeError", message: /^createF0Stream has no option "signal"/ }],
    [[16000, { robust: 1 }], { name: "TypeError", message: "robust must be a boolean, got 1" }],
    [[16000, { f0Floor: "71" }], { name: "TypeError", message: 'f0Floor must be a number, got the string "71"' }],
    [["16000"], { name: "TypeError", message: /^fs must be an integer/ }],
    [[0], { name: "RangeError", message: /^fs must be a sampling rate/ }],
    [[16000, { allowedRange: 1.5 }], { name: "RangeError", message: /allowedRange/ }],
    [[16000, { f0Floor: 500, f0Ceil: 100 }], { name: "RangeError", message: /f0Floor|f0Ceil/ }],
    [[16000, { framePeriod: Math.PI }], { name: "RangeError", message: /frame/ }],
  ];
  for (const [args, expected] of refusals) await assert.rejects(korvel.createF0Stream(...args), expected, JSON.stringify(args));

  const s = await korvel.createF0Stream(16000);
  await assert.rejects(s.push([0.1, 0.2]), { name: "TypeError", message: /^samples must be an Int16Array/ });
  await assert.rejects(s.push(Float32Array.of(0, 0.5, NaN)), { name: "RangeError", message: /sample 2 is not finite/ });
  assert.equal(s.samplesPushed, 0, "nothing appended by a refused push");
  await s.push(new Float32Array(100));
  await s.finish();
  await assert.rejects(s.push(new Float32Array(1)), { message: /has been finished/ });
  await s.dispose();
  await s.dispose();
  await assert.rejects(s.push(new Float32Array(1)), { message: /has been disposed/ });
  await assert.rejects(s.finish(), { message: /has been disposed/ });
});

test("dispose frees the stream's memory: many streams made and disposed leave the heap as it was", async () => {
  const x = glide(48000, 2);
  const once = async () => {
    const s = await korvel.createF0Stream(48000);
    for (let at = 0; at < x.length; at += 4800) await s.push(x.subarray(at, at + 4800));
    await s.dispose();
  };
  await once();
  const before = await korvel.heapUsage();
  for (let i = 0; i < 5; ++i) await once();
  const after = await korvel.heapUsage();
  assert.equal(after.heapBytes, before.heapBytes);
  assert.equal(after.brkBytes, before.brkBytes);
});
