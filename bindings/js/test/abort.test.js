// Cancelling long calls with an AbortSignal, and loading the package with require().
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { korvel, glide, bitsEqual } from "./support.js";

const fs = 16000;
const long = glide(fs, 120);  // two minutes: seconds of work at a 1 ms frame period
const short = glide(fs, 0.5);

// Runs `start(signal)`, aborts after `delay` ms and returns how long the rejection took after the abort.
async function abortAfter(delay, start) {
  const controller = new AbortController();
  let abortedAt = 0;
  const timer = setTimeout(() => {
    abortedAt = performance.now();
    controller.abort();
  }, delay);
  try {
    await assert.rejects(start(controller.signal), { name: "AbortError" });
  } finally {
    clearTimeout(timer);
  }
  assert.ok(abortedAt > 0, "the call ended before the abort");
  return performance.now() - abortedAt;
}

test("a long call rejects within 100 ms of its abort, and the module goes on giving the same bits", async () => {
  const reference = await korvel.f0(short, fs);
  const { times, f0 } = await korvel.f0(long, fs, { framePeriod: 1, refine: false });
  const cases = {
    f0: (signal) => korvel.f0(long, fs, { framePeriod: 1, signal }),
    cheaptrick: (signal) => korvel.cheaptrick(long, fs, times, f0, { signal }),
    d4c: (signal) => korvel.d4c(long, fs, times, f0, { fftSize: 1024, signal }),
  };
  for (const [name, start] of Object.entries(cases)) {
    const latency = await abortAfter(50, start);
    assert.ok(latency < 100, `${name} rejected ${latency.toFixed(1)} ms after its abort`);
    assert.ok(bitsEqual((await korvel.f0(short, fs)).f0, reference.f0), `after ${name}`);
  }
});

test("a signal that never aborts changes no bit; an aborted one stops the call before it starts", async () => {
  const plain = await korvel.f0(short, fs);
  const watched = await korvel.f0(short, fs, { signal: new AbortController().signal });
  assert.ok(bitsEqual(plain.f0, watched.f0));
  const rows = await korvel.cheaptrick(short, fs, plain.times, plain.f0);
  const watchedRows = await korvel.cheaptrick(short, fs, plain.times, plain.f0, { signal: new AbortController().signal });
  assert.ok(rows.every((row, i) => bitsEqual(row, watchedRows[i])));

  const reason = new Error("stop");
  await assert.rejects(korvel.f0(short, fs, { signal: AbortSignal.abort(reason) }), (e) => e === reason);
  await assert.rejects(korvel.f0(short, fs, { signal: "no" }), { name: "TypeError", message: /signal must be an AbortSignal/ });
});

// Asyncify leaves FFTW and the estimators' per-frame and per-block functions uninstrumented: a
// suspension whose stack held one of them would resume into garbage.
test("calls that suspend and resume along the way give the bits of calls without a signal", async () => {
  const x = glide(fs, 60);
  const suspending = async (run) => {
    let ticks = 0;
    const ticker = setInterval(() => ++ticks, 1);
    try {
      const result = await run(new AbortController().signal);
      assert.ok(ticks > 0, "the call never let the event loop run");
      return result;
    } finally {
      clearInterval(ticker);
    }
  };
  const plain = await korvel.f0(x, fs);
  assert.ok(bitsEqual((await suspending((signal) => korvel.f0(x, fs, { signal }))).f0, plain.f0), "f0");
  const robust = await korvel.f0(x, fs, { robust: true });
  const robustWatched = await suspending((signal) => korvel.f0(x, fs, { robust: true, signal }));
  assert.ok(bitsEqual(robustWatched.f0, robust.f0), "robust f0");
  const rows = await korvel.cheaptrick(x, fs, plain.times, plain.f0);
  const watchedRows = await suspending((signal) => korvel.cheaptrick(x, fs, plain.times, plain.f0, { signal }));
  assert.ok(rows.every((row, i) => bitsEqual(row, watchedRows[i])), "cheaptrick");
});

test("a call waiting for its turn rejects as soon as its signal aborts", async () => {
  const controller = new AbortController();
  const running = korvel.f0(long, fs, { framePeriod: 1, signal: controller.signal });
  const waiting = new AbortController();
  const queued = korvel.f0(short, fs, { signal: waiting.signal });
  waiting.abort();
  await assert.rejects(queued, { name: "AbortError" });
  controller.abort();
  await assert.rejects(running, { name: "AbortError" });
});

test("require() loads the package on this Node version", async () => {
  const require = createRequire(import.meta.url);
  const required = require(path.join(process.env.KORVEL_JS_PACKAGE, "lib", "index.js"));
  assert.equal(typeof required.f0, "function");
  assert.equal(await required.version(), await korvel.version());
  const manifest = require(path.join(process.env.KORVEL_JS_PACKAGE, "package.json"));
  const [major, minor] = process.versions.node.split(".").map(Number);
  assert.ok(major >= 23 || (major === 22 && minor >= 12) || (major === 20 && minor >= 19), "engines holds this Node");
  assert.equal(manifest.engines.node, "^20.19.0 || >=22.12.0");
});
