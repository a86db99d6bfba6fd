// Errors, statistics, the spectral estimators and memory release.
import { readFileSync } from "node:fs";
import { test } from "node:test";
import assert from "node:assert/strict";
import { korvel, glide, bitsEqual } from "./support.js";

test("bad arguments raise Errors with the library's messages, and the module goes on working", async () => {
  const x = glide(8000, 0.2);
  await assert.rejects(korvel.f0([0.1, 0.2], 8000), { name: "TypeError", message: /Int16Array, Float32Array or Float64Array, got Array/ });
  await assert.rejects(korvel.f0(x, 8000.5), { name: "TypeError", message: /integer sampling rate/ });
  await assert.rejects(korvel.f0(x, 0), { name: "RangeError", message: /1 \.\. 2147483647 Hz, got 0/ });
  // The library's messages in this package's names: options and fs, never the C interface's.
  await assert.rejects(korvel.f0(x, 8000, { f0Floor: -1 }), { name: "RangeError", message: /^f0Floor must be in \(0, f0Ceil\], got f0Floor = -1/ });
  await assert.rejects(korvel.f0(x, 8000, { framePeriod: 0 }), { name: "RangeError", message: /^framePeriod must be finite and positive/ });
  await assert.rejects(korvel.f0(x, 8000, { allowedRange: 2 }), { name: "RangeError", message: /^allowedRange must be in \(0, 1\]/ });
  await assert.rejects(korvel.f0(x, 8000, { framePeriod: 1e-300 }), { name: "RangeError", message: /^samples\.length = 1600 at fs = 8000 and framePeriod = 1e-300/ });
  await assert.rejects(korvel.f0(x, "16000"), { name: "TypeError", message: 'fs must be an integer sampling rate in Hz, got the string "16000"' });
  await assert.rejects(korvel.f0(x, 8000, { framePeriod: "5" }), { name: "TypeError", message: /framePeriod must be a number/ });
  const bad = Float32Array.from(x);
  bad[3] = NaN;
  await assert.rejects(korvel.f0(bad, 8000), { name: "RangeError", message: "sample 3 of samples is not finite" });
  // The first bad sample is named, in any block of the scan and for either float type.
  for (const Type of [Float32Array, Float64Array]) {
    const late = new Type(10001);
    late[10000] = Infinity;
    late[8201] = -Infinity;
    await assert.rejects(korvel.f0(late, 8000), { name: "RangeError", message: "sample 8201 of samples is not finite" });
  }
  await assert.rejects(korvel.d4c(x, 8000, [0], [0], {}), { name: "TypeError", message: /fftSize/ });
  await assert.rejects(korvel.cheaptrick(x, 8000, [0, 0.005], [0]), { name: "RangeError", message: /same length, got 2 and 1/ });
  await assert.rejects(korvel.cheaptrick(x, 8000, [0], [0], { fftSize: 1000 }), { name: "RangeError", message: /^CheapTrick: fftSize must be a power of two/ });
  await assert.rejects(korvel.cheaptrick(x, 8000, [0], [0], { fftSize: 2 ** 31 - 1 }), { name: "RangeError", message: /^fftSize must be a power of two in 4 \.\. 2\^30, got 2147483647/ });
  await assert.rejects(korvel.cheaptrick(x, 8000, [0], [0], { q1: NaN }), { name: "RangeError", message: /^CheapTrick: q1 must be finite/ });
  await assert.rejects(korvel.cheaptrick(x, 1000, [0], [0]), { name: "RangeError", message: /below fs \/ 2 - fs \/ fftSize/ });
  await assert.rejects(korvel.d4c(x, 8000, [0, NaN], [0, 0], { fftSize: 1024 }), { name: "RangeError", message: /^D4C: times\[1\]/ });
  await assert.rejects(korvel.cheaptrick(new Float32Array(0), 8000, [0], [0]), { name: "RangeError", message: /at least one sample/ });
  for (const e of [new TypeError(), new RangeError()]) assert.ok(e instanceof Error);
  assert.equal((await korvel.f0(x, 8000)).f0.length, 41);
});

test("unknown options are refused, naming the option and those the call takes", async () => {
  const x = glide(8000, 0.1);
  const cases = [
    [() => korvel.f0(x, 8000, { framperiod: 5 }), /^f0 has no option "framperiod"; its options are framePeriod, f0Floor/],
    [() => korvel.f0(x, 8000, { frame_period: 5 }), /no option "frame_period"/],
    [() => korvel.f0(x, 8000, 5), /^f0 options must be an object, got 5/],
    [() => korvel.cheaptrick(x, 8000, [0], [0], { fft_size: 1024 }), /^cheaptrick has no option "fft_size"/],
    [() => korvel.d4c(x, 8000, [0], [0], { fftSize: 1024, thresold: 0.5 }), /^d4c has no option "thresold"/],
    [() => korvel.ready({ wasmurl: "x" }), /^ready has no option "wasmurl"/],
  ];
  for (const [call, message] of cases) await assert.rejects(call(), { name: "TypeError", message });
});

test("an out-of-memory error says how much was asked for, and the module goes on working", async () => {
  const x = glide(8000, 0.1);
  // Three rows of 2^27 + 1 bins: 3 GiB, more than the module's heap can ever hold.
  await assert.rejects(korvel.cheaptrick(x, 8000, [0, 0.01, 0.02], [0, 0, 0], { fftSize: 2 ** 28 }),
    { name: "RangeError", message: /^out of memory: 3221225496 bytes asked for; the module's heap holds [0-9.]+ MiB and grows to at most 2048\.0 MiB$/ });
  assert.equal((await korvel.f0(x, 8000)).f0.length, 21);
});

test("mean and skewness are the library's, bit for bit", async () => {
  const contour = (await korvel.f0(glide(16000, 1.0, 110, 330), 16000)).f0;
  const cases = [contour, [], [0, 0], [5, 0, 5], [1, 2, 3, 10], [NaN, 100], [120.5, 0, 99.25, 301.125]];
  for (const values of cases) {
    const ours = { mean: korvel.mean(values), skewness: korvel.skewness(values) };
    assert.deepEqual(ours, await korvel.nativeStatistics(values), `values ${Array.from(values).slice(0, 5)}`);
    assert.deepEqual(korvel.skewness(values, 150), (await korvel.nativeStatistics(values, 150)).skewness);
  }
  assert.ok(korvel.mean(contour) > 110 && korvel.mean(contour) < 330);
});

test("envelope and aperiodicity: one row per frame, plausible values, repeatable bits", async () => {
  const fs = 16000;
  const x = glide(fs, 0.5);
  const { times, f0 } = await korvel.f0(x, fs);
  const fftSize = await korvel.cheaptrickFftSize(fs);
  assert.equal(fftSize, 1024);
  assert.equal(await korvel.cheaptrickFftSize(44100), 2048);
  const envelope = await korvel.cheaptrick(x, fs, times, f0);
  assert.equal(envelope.length, f0.length);
  assert.ok(envelope.every((row) => row.length === 513 && row.every((v) => v > 0 && Number.isFinite(v))));
  const again = await korvel.cheaptrick(x, fs, Array.from(times), Array.from(f0), { fftSize });
  assert.ok(envelope.every((row, i) => bitsEqual(row, again[i])));

  const aperiodicity = await korvel.d4c(x, fs, times, f0, { fftSize });
  assert.equal(aperiodicity.length, f0.length);
  assert.ok(aperiodicity.every((row) => row.length === 513 && row.every((v) => v > 0 && v <= 1)));
  const voiced = f0.findIndex((v) => v > 0);
  assert.ok(aperiodicity[voiced][0] < 0.999999999999, "a voiced frame is analysed");

  const picture = await korvel.spectrogram(x, fs, 100);
  assert.equal(picture.levels.length, 100 * picture.bins);
  assert.equal(Math.max(...picture.levels), 0);
});

test("no leak over 10 000 calls, failing ones included: the heap does not grow", async () => {
  const x = glide(8000, 0.25);
  const bad = Float32Array.from(x);
  bad[100] = Infinity;
  const run = async (i) => {
    if (i % 10 === 9) {
      await assert.rejects(korvel.f0(bad, 8000));
    } else if (i % 10 === 8) {
      await assert.rejects(korvel.f0(x, 8000, { f0Ceil: NaN }));
    } else {
      await korvel.f0(x, 8000);
    }
  };
  for (let i = 0; i < 100; ++i) await run(i);
  const before = await korvel.heapUsage();
  for (let i = 0; i < 10000; ++i) await run(i);
  const after = await korvel.heapUsage();
  assert.deepEqual(after, before);
});

test("f0 takes exactly the options of the one list (tools/f0_options.json), and their defaults are its own", async () => {
  const listed = JSON.parse(readFileSync(new URL("../../../tools/f0_options.json", import.meta.url), "utf8")).options;
  const camel = (name) => name.replace(/_(.)/g, (_, letter) => letter.toUpperCase());
  const x = glide(8000, 0.2);
  const defaults = Object.fromEntries(listed.map((o) => [camel(o.name), o.default]));
  const source = readFileSync(new URL("../lib/index.js", import.meta.url), "utf8");
  const coded = source.match(/const F0_DEFAULTS = Object\.freeze\(\{([^}]*)\}\);/)[1];
  assert.deepEqual(Object.fromEntries([...coded.matchAll(/(\w+): ([^,\n]+),/g)].map(([, k, v]) => [k, JSON.parse(v)])), defaults);
  assert.ok(bitsEqual((await korvel.f0(x, 8000, defaults)).f0, (await korvel.f0(x, 8000)).f0));
  // The refusal of an unknown option names those f0 takes: the list's, and the two of every call.
  const refusal = await korvel.f0(x, 8000, { f0Flor: 70 }).then(() => "", (e) => e.message);
  const taken = refusal.match(/its options are (.*)$/)[1].split(", ");
  assert.deepEqual(taken.filter((name) => name !== "onProgress" && name !== "signal"), Object.keys(defaults));
});
