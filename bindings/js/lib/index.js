// korvel: F0 (pitch) analysis of mono voice signals, compiled to WebAssembly.
//
// The WebAssembly module starts on the first call that needs it (or on `ready()`); every analysis
// copies its inputs into the module's heap, runs there, copies the results out and frees the heap
// blocks in `finally`, so nothing outlives a call and a failed call leaks nothing.

import createKorvelCore from "./korvel_core.js";

const INT16_SCALE = 3.0517578125e-5; // 2^-15, the analysis object's 16-bit factor

// Status codes of the C interface (include/korvel/korvel.h); their values are fixed.
const INVALID_ARGUMENT = 1;
const LENGTH = 2;
const OUT_OF_MEMORY = 4;
const INTERRUPTED = 6;

const INT_MAX = 2147483647;
const MAX_HEAP_BYTES = 2 ** 31; // the module's heap grows up to 2 GiB

// The F0 settings and their defaults, in the order of tools/f0_options.json (a test compares them).
const F0_DEFAULTS = Object.freeze({
  framePeriod: 5.0,
  f0Floor: 71.0,
  f0Ceil: 800.0,
  channelsInOctave: 2.0,
  speed: 1,
  allowedRange: 0.1,
  refine: true,
  robust: false,
});

// The options each call takes; any other is refused, so that a misspelt one cannot pass unnoticed.
const OPTIONS = Object.freeze({
  ready: ["wasmUrl", "wasmBinary", "simd"],
  f0: [...Object.keys(F0_DEFAULTS), "onProgress", "signal"],
  createF0Stream: [...Object.keys(F0_DEFAULTS)],
  cheaptrick: ["q1", "f0Floor", "fftSize", "signal"],
  d4c: ["fftSize", "threshold", "signal"],
});

// The C interface names its parameters and settings as korvel.h does; messages use this package's names.
const C_NAMES = Object.freeze({
  frequency: "fs",
  frame_period: "framePeriod",
  f0_floor: "f0Floor",
  f0_ceil: "f0Ceil",
  channels_in_octave: "channelsInOctave",
  allowed_range: "allowedRange",
  fft_size: "fftSize",
  temporal_positions: "times",
});

let corePromise = null;

function isNode() {
  return typeof process === "object" && typeof process.versions?.node === "string";
}

async function load(url) {
  if (isNode() && String(url).startsWith("file:")) {
    const { readFile } = await import("node:fs/promises");
    return readFile(url);
  }
  return fetch(url);
}

// The smallest module with a SIMD instruction (i8x16.splat, i8x16.popcnt): it validates where the
// engine has WebAssembly SIMD.
const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0,
  65, 0, 253, 15, 253, 98, 11]);

function simdSupported() {
  try {
    return WebAssembly.validate(SIMD_PROBE);
  } catch {
    return false;
  }
}

// The SIMD build of the module (-msimd128: the same results, sooner) where the engine runs it and
// the file is there; the plain build otherwise, or when asked with `simd: false`.
async function wasmSource(options) {
  if (options.wasmBinary) return options.wasmBinary;
  if (options.wasmUrl) return load(options.wasmUrl);
  if (options.simd !== false && simdSupported()) {
    try {
      const source = await load(new URL("./korvel_core_simd.wasm", import.meta.url));
      if (typeof Response !== "function" || !(source instanceof Response) || source.ok) return source;
    } catch {
      // Not there: the plain build serves.
    }
  }
  return load(new URL("./korvel_core.wasm", import.meta.url));
}

async function instantiate(imports, options) {
  const source = await wasmSource(options);
  if (typeof Response === "function" && source instanceof Response) {
    if (!source.ok) throw new Error(`korvel: cannot load ${source.url}: HTTP ${source.status}`);
    if (typeof WebAssembly.instantiateStreaming === "function" &&
        source.headers.get("Content-Type") === "application/wasm") {
      return WebAssembly.instantiateStreaming(source, imports);
    }
    return WebAssembly.instantiate(await source.arrayBuffer(), imports);
  }
  return WebAssembly.instantiate(source, imports);
}

function typeName(value) {
  if (value === null) return "null";
  if (value === undefined) return "undefined";
  return value.constructor?.name ?? typeof value;
}

// A value as a message shows it: a string in quotes, so that "16000" is not read as the number.
function shown(value) {
  if (typeof value === "string") return `the string ${JSON.stringify(value)}`;
  if (typeof value === "number" || typeof value === "boolean" || typeof value === "bigint") return String(value);
  return `a value of type ${typeName(value)}`;
}

// The options record of `call`, with every name checked against those it takes.
function checkedOptions(options, call) {
  if (options === undefined) return {};
  if (options === null || typeof options !== "object") {
    throw new TypeError(`${call} options must be an object, got ${shown(options)}`);
  }
  for (const name of Object.keys(options)) {
    if (!OPTIONS[call].includes(name)) {
      throw new TypeError(`${call} has no option ${JSON.stringify(name)}; its options are ${OPTIONS[call].join(", ")}`);
    }
  }
  return options;
}

function checkedSignal(options) {
  const signal = options.signal;
  if (signal === undefined || signal === null) return null;
  if (typeof signal !== "object" || typeof signal.aborted !== "boolean" || typeof signal.addEventListener !== "function") {
    throw new TypeError(`signal must be an AbortSignal, got ${shown(signal)}`);
  }
  return signal;
}

function abortError(signal) {
  if (signal.reason !== undefined) return signal.reason;
  return new DOMException("This operation was aborted", "AbortError");
}

/**
 * Starts the WebAssembly module, once; every analysis calls it itself. Call it earlier to load the
 * module ahead of time, or to say where it is.
 * @param {{wasmUrl?: string | URL, wasmBinary?: ArrayBuffer | Uint8Array, simd?: boolean}} [options]
 */
export function ready(options = {}) {
  try {
    checkedOptions(options, "ready");
  } catch (e) {
    return Promise.reject(e);
  }
  if (!corePromise) {
    corePromise = new Promise((resolve, reject) => {
      createKorvelCore({
        instantiateWasm(imports, receive) {
          instantiate(imports, options).then((result) => receive(result.instance, result.module), reject);
          return {};
        },
      }).then((m) => {
        m.korvelPolls = new Map();
        resolve(m);
      }, reject);
    });
    // A failed start (a missing file, say) may be retried by the next call.
    corePromise.catch(() => {
      corePromise = null;
    });
  }
  return corePromise.then(() => undefined);
}

// One call at a time runs in the module: a call that waits for its interruption check to return is
// suspended in the middle of the library, and nothing else may enter the module meanwhile. A call
// waiting for its turn rejects as soon as its signal aborts.
let turn = Promise.resolve();

function exclusive(signal, task) {
  const previous = turn;
  let release;
  turn = new Promise((resolve) => {
    release = resolve;
  });
  const run = async () => {
    try {
      await previous;
      if (signal?.aborted) throw abortError(signal);
      await ready();
      return await task(await corePromise);
    } finally {
      release();
    }
  };
  if (!signal) return run();
  if (signal.aborted) {
    previous.then(release);
    return Promise.reject(abortError(signal));
  }
  return new Promise((resolve, reject) => {
    const onAbort = () => reject(abortError(signal));
    signal.addEventListener("abort", onAbort, { once: true });
    run().then(resolve, reject).finally(() => signal.removeEventListener("abort", onAbort));
  });
}

// How often a long call lets the event loop run, so that an abort is seen well within 100 ms.
const YIELD_EVERY_MS = 20;
const nextTick = typeof setImmediate === "function" ? setImmediate : (f) => setTimeout(f, 0);
let nextToken = 1;

// Runs the module's estimator `name` (src/korvel_js.cpp) with `args` and then a poll token: with a
// signal, the call polls it, suspending now and then to let the event loop run; token 0 means none.
async function interruptible(m, signal, name, args) {
  const types = new Array(args.length + 1).fill("number");
  if (!signal) return m.ccall(name, "number", types, [...args, 0]);
  const token = nextToken++;
  let last = performance.now();
  m.korvelPolls.set(token, {
    due: () => performance.now() - last >= YIELD_EVERY_MS,
    stopped: () => signal.aborted,
    pause(resume) {
      nextTick(() => {
        last = performance.now();
        resume();
      });
    },
  });
  try {
    return await m.ccall(name, "number", types, [...args, token], { async: true });
  } finally {
    m.korvelPolls.delete(token);
  }
}

function outOfMemory(m, what) {
  const mib = (bytes) => `${(bytes / 2 ** 20).toFixed(1)} MiB`;
  return new RangeError(`out of memory: ${what}; the module's heap holds ${mib(m.HEAPU8.length)} and grows to at ` +
    `most ${mib(MAX_HEAP_BYTES)}`);
}

// The C interface's message in this package's names: `names` adds the call's own (the signal's, say).
function translated(message, names) {
  const all = { ...C_NAMES, ...names };
  return message.replace(/\b[a-z_][a-z0-9_]*\b/g, (word) => all[word] ?? word);
}

// The error for a failed call of the C interface. `context.needs` says what the call asked memory for.
function failure(m, status, signal, context) {
  if (status === INTERRUPTED && signal) return abortError(signal);
  if (status === OUT_OF_MEMORY) return outOfMemory(m, context.needs);
  const message = translated(m.UTF8ToString(m._korvel_last_error_message()), context.names ?? {});
  if (status === INVALID_ARGUMENT || status === LENGTH) return new RangeError(message);
  return new Error(`${m.UTF8ToString(m._korvel_strerror(status))}: ${message}`);
}

function check(m, status, signal = null, context = {}) {
  if (status !== 0) throw failure(m, status, signal, context);
}

// Heap blocks that are freed together, whatever happens in between.
class Scratch {
  constructor(m) {
    this.m = m;
    this.blocks = [];
  }

  alloc(bytes) {
    const pointer = this.m._malloc(Math.max(bytes, 8));
    if (pointer === 0) throw outOfMemory(this.m, `${bytes} bytes asked for`);
    this.blocks.push(pointer);
    return pointer;
  }

  doubles(count) {
    return this.alloc(8 * count);
  }

  // Copies `values` into a new block of doubles.
  doublesFrom(values) {
    const pointer = this.doubles(values.length);
    this.m.HEAPF64.set(values, pointer / 8);
    return pointer;
  }

  free() {
    for (const pointer of this.blocks) this.m._free(pointer);
    this.blocks.length = 0;
  }
}

function checkedRate(fs) {
  if (typeof fs !== "number" || !Number.isInteger(fs)) {
    throw new TypeError(`fs must be an integer sampling rate in Hz, got ${shown(fs)}`);
  }
  if (fs <= 0 || fs > INT_MAX) {
    throw new RangeError(`fs must be a sampling rate in 1 .. ${INT_MAX} Hz, got ${fs}`);
  }
  return fs;
}

function checkedLength(length, name) {
  if (length > INT_MAX) throw new RangeError(`${name} holds at most ${INT_MAX} values, got ${length}`);
  return length;
}

// The signal in double, converted as the analysis object converts it, written into a new block.
function signalInto(scratch, samples, name) {
  const isInt16 = samples instanceof Int16Array;
  if (!isInt16 && !(samples instanceof Float32Array) && !(samples instanceof Float64Array)) {
    throw new TypeError(`${name} must be an Int16Array, Float32Array or Float64Array, got ${typeName(samples)}`);
  }
  const n = checkedLength(samples.length, name);
  const pointer = scratch.doubles(n);
  const x = scratch.m.HEAPF64.subarray(pointer / 8, pointer / 8 + n);
  if (isInt16) {
    for (let i = 0; i < n; ++i) x[i] = samples[i] * INT16_SCALE;
  } else {
    // Copied as they are and widened to doubles (exactly) in the module, which then looks for a
    // sample that is not finite: typed-array copies between element types are slow in engines.
    if (samples instanceof Float32Array) {
      scratch.m.HEAPF32.set(samples, pointer / 4 + n);
      scratch.m._korvel_js_widen_floats(pointer, n);
    } else {
      x.set(samples);
    }
    const bad = scratch.m._korvel_js_first_nonfinite(pointer, n);
    if (bad >= 0) throw new RangeError(`sample ${bad} of ${name} is not finite`);
  }
  return { pointer, length: n };
}

function numberOption(options, name, fallback) {
  const value = options[name] ?? fallback;
  if (typeof value !== "number") throw new TypeError(`${name} must be a number, got ${shown(value)}`);
  return value;
}

function contourArray(values, name) {
  if (values instanceof Float64Array) return values;
  if (values === null || typeof values !== "object" || typeof values.length !== "number") {
    throw new TypeError(`${name} must be an array of numbers, got ${typeName(values)}`);
  }
  return Float64Array.from(values);
}

// A settings record of the C interface, filled with its defaults by its _init function. Its fields are
// 8 bytes each: doubles and 64-bit integers at the byte offsets korvel.h gives.
function settingsRecord(m, scratch, init, bytes) {
  const pointer = scratch.alloc(bytes);
  check(m, m[init](pointer, BigInt(bytes)));
  return {
    double(offset, value) {
      m.HEAPF64[(pointer + offset) / 8] = value;
    },
    integer(offset, value) {
      m.HEAP64[(pointer + offset) / 8] = BigInt(value);
    },
    pointer,
  };
}

// The F0 settings of an options record, their types checked; the library checks their ranges.
function f0Settings(options) {
  const settings = {};
  for (const [name, fallback] of Object.entries(F0_DEFAULTS)) {
    if (typeof fallback === "number") {
      settings[name] = numberOption(options, name, fallback);
      continue;
    }
    const value = options[name] ?? fallback;
    if (typeof value !== "boolean") throw new TypeError(`${name} must be a boolean, got ${shown(value)}`);
    settings[name] = value;
  }
  return settings;
}

// korvel_f0_settings (korvel.h) filled from f0Settings' result.
function f0SettingsRecord(m, scratch, settings) {
  const record = settingsRecord(m, scratch, "_korvel_f0_settings_init", 72);
  record.double(8, settings.framePeriod);
  record.double(16, settings.f0Floor);
  record.double(24, settings.f0Ceil);
  record.double(32, settings.channelsInOctave);
  // The library clamps the decimation factor to 1 .. 12 itself; only the conversion to an integer is kept safe.
  record.integer(40, Math.trunc(Math.min(Math.max(settings.speed, -INT_MAX - 1), INT_MAX)) | 0);
  record.double(48, settings.allowedRange);
  record.integer(56, settings.refine ? 1 : 0);
  record.integer(64, settings.robust ? 1 : 0);
  return record;
}

function sizeOfSignal(length) {
  return `${length} samples (${8 * length} bytes as doubles) and what their analysis needs`;
}

/**
 * The F0 contour of a mono signal: DIO refined by StoneMask, through the library's F0 pipeline. With
 * the default options it equals the analysis object's contour bit for bit.
 */
export async function f0(samples, fs, options = {}) {
  options = checkedOptions(options, "f0");
  const signal = checkedSignal(options);
  checkedRate(fs);
  const settings = f0Settings(options);
  const onProgress = options.onProgress;
  if (onProgress !== undefined && typeof onProgress !== "function") {
    throw new TypeError(`onProgress must be a function, got ${typeName(onProgress)}`);
  }
  return exclusive(signal, async (m) => {
    const scratch = new Scratch(m);
    try {
      const x = signalInto(scratch, samples, "samples");
      const context = { names: { x: "samples", length: "samples.length" }, needs: sizeOfSignal(x.length) };
      const record = f0SettingsRecord(m, scratch, settings);
      const count = scratch.alloc(4);
      check(m, m._korvel_f0_frame_count(fs, BigInt(x.length), settings.framePeriod, count), null, context);
      const frames = m.HEAP32[count / 4];
      const times = scratch.doubles(frames);
      const contour = scratch.doubles(frames);
      onProgress?.(0);
      const status = await interruptible(m, signal, "korvel_js_f0",
        [x.pointer, x.length, fs, record.pointer, times, contour, frames]);
      check(m, status, signal, context);
      onProgress?.(1);
      return {
        times: m.HEAPF64.slice(times / 8, times / 8 + frames),
        f0: m.HEAPF64.slice(contour / 8, contour / 8 + frames),
      };
    } finally {
      scratch.free();
    }
  });
}

// Live streams not disposed: their C objects are freed when the stream object is collected.
const liveStreams = typeof FinalizationRegistry === "function"
  ? new FinalizationRegistry((handle) => exclusive(null, async (m) => m._korvel_f0_live_delete(handle)))
  : null;

// Frames read out of a live stream per call of korvel_f0_live_read.
const LIVE_READ_FRAMES = 4096;

/**
 * A live F0 stream (the library's F0LiveStream through the C interface): samples pushed in chunks of
 * any size, each frame handed out once final, 0.3 s of signal after its time. Made by createF0Stream.
 * Its state lives in the module's heap until dispose().
 */
export class F0Stream {
  #handle;
  #fs;
  #finished = false;
  #disposed = false;
  #pushed = 0;

  constructor(handle, fs) {
    this.#handle = handle;
    this.#fs = fs;
    liveStreams?.register(this, handle, this);
  }

  /** The sampling rate in Hz. */
  get fs() {
    return this.#fs;
  }

  /** Samples pushed so far. */
  get samplesPushed() {
    return this.#pushed;
  }

  #usable(call) {
    if (this.#disposed) return Promise.reject(new Error(`F0Stream.${call}: the stream has been disposed`));
    return null;
  }

  /** Appends samples; resolves to the frames that became final ({times, f0}, possibly empty). */
  push(samples) {
    const refused = this.#usable("push");
    if (refused) return refused;
    if (this.#finished) return Promise.reject(new Error("F0Stream.push: the stream has been finished"));
    const kind = PUSHES.find(([type]) => samples instanceof type);
    if (!kind) {
      return Promise.reject(new TypeError(
        `samples must be an Int16Array, Float32Array or Float64Array, got ${typeName(samples)}`));
    }
    const count = samples.length;
    return exclusive(null, async (m) => {
      if (this.#disposed) throw new Error("F0Stream.push: the stream has been disposed");
      const scratch = new Scratch(m);
      try {
        const [, bytes, heap, push] = kind;
        const pointer = scratch.alloc(bytes * count);
        m[heap].set(samples, pointer / bytes);
        check(m, m[push](this.#handle, pointer, BigInt(count)), null,
          { names: { live: "stream" }, needs: `${count} samples pushed` });
        this.#pushed += count;
        return this.#readFrames(m, scratch);
      } finally {
        scratch.free();
      }
    });
  }

  /** The end of the signal: resolves to the remaining frames. A second call resolves to none. */
  finish() {
    const refused = this.#usable("finish");
    if (refused) return refused;
    this.#finished = true;
    return exclusive(null, async (m) => {
      if (this.#disposed) throw new Error("F0Stream.finish: the stream has been disposed");
      const scratch = new Scratch(m);
      try {
        check(m, m._korvel_f0_live_finish(this.#handle));
        return this.#readFrames(m, scratch);
      } finally {
        scratch.free();
      }
    });
  }

  /**
   * Frees the stream's memory in the module. Calls made before it still complete; calls after it
   * reject. Resolves once the memory is freed; a second call does nothing.
   */
  dispose() {
    if (this.#disposed) return Promise.resolve();
    this.#disposed = true;
    liveStreams?.unregister(this);
    const handle = this.#handle;
    this.#handle = 0;
    return exclusive(null, async (m) => {
      m._korvel_f0_live_delete(handle);
    });
  }

  #readFrames(m, scratch) {
    const times = scratch.doubles(LIVE_READ_FRAMES);
    const f0 = scratch.doubles(LIVE_READ_FRAMES);
    const written = scratch.alloc(4);
    const parts = [];
    let total = 0;
    for (;;) {
      check(m, m._korvel_f0_live_read(this.#handle, times, f0, LIVE_READ_FRAMES, written));
      const n = m.HEAP32[written / 4];
      if (n === 0) break;
      parts.push([m.HEAPF64.slice(times / 8, times / 8 + n), m.HEAPF64.slice(f0 / 8, f0 / 8 + n)]);
      total += n;
      if (n < LIVE_READ_FRAMES) break;
    }
    const out = { times: new Float64Array(total), f0: new Float64Array(total) };
    let at = 0;
    for (const [t, f] of parts) {
      out.times.set(t, at);
      out.f0.set(f, at);
      at += t.length;
    }
    return out;
  }
}

if (typeof Symbol.asyncDispose === "symbol") {
  F0Stream.prototype[Symbol.asyncDispose] = F0Stream.prototype.dispose;
}

// The push of each sample type: element size, heap view, entry point (korvel_f0_live_push*).
const PUSHES = [
  [Float32Array, 4, "HEAPF32", "_korvel_f0_live_push_float"],
  [Float64Array, 8, "HEAPF64", "_korvel_f0_live_push"],
  [Int16Array, 2, "HEAP16", "_korvel_f0_live_push_int16"],
];

/**
 * A live F0 stream at `fs` Hz with the options of `f0` (but `onProgress` and `signal`): push samples
 * as they come, read each frame once it is final. Call dispose() when done, to free its memory.
 */
export async function createF0Stream(fs, options = {}) {
  options = checkedOptions(options, "createF0Stream");
  checkedRate(fs);
  const settings = f0Settings(options);
  return exclusive(null, async (m) => {
    const scratch = new Scratch(m);
    try {
      const record = f0SettingsRecord(m, scratch, settings);
      const status = scratch.alloc(4);
      const handle = m._korvel_f0_live_new_with_settings(fs, record.pointer, status);
      check(m, handle === 0 ? m.HEAP32[status / 4] : 0, null, { needs: "a live stream" });
      return new F0Stream(handle, fs);
    } finally {
      scratch.free();
    }
  });
}

// The inputs shared by the per-frame estimators.
function frameInputs(scratch, x, fs, times, contour) {
  const t = contourArray(times, "times");
  const f = contourArray(contour, "f0");
  const signal = signalInto(scratch, x, "x");
  if (signal.length === 0) throw new RangeError("x must hold at least one sample");
  if (t.length !== f.length) {
    throw new RangeError(`times and f0 must have the same length, got ${t.length} and ${f.length}`);
  }
  checkedLength(f.length, "f0");
  return { signal, frames: f.length, times: scratch.doublesFrom(t), f0: scratch.doublesFrom(f) };
}

function checkedFftSize(value) {
  if (typeof value !== "number" || !Number.isInteger(value)) {
    throw new TypeError(`fftSize must be an integer, got ${shown(value)}`);
  }
  if (value < 1 || value > INT_MAX) throw new RangeError(`fftSize must be in 1 .. ${INT_MAX}, got ${value}`);
  return value;
}

function rowsOf(m, block, frames, fftSize) {
  const bins = Math.floor(fftSize / 2) + 1;
  const all = m.HEAPF64.slice(block / 8, block / 8 + frames * bins);
  const rows = new Array(frames);
  for (let i = 0; i < frames; ++i) rows[i] = all.subarray(i * bins, (i + 1) * bins);
  return rows;
}

function defaultFftSize(m, scratch, fs, f0Floor) {
  const out = scratch.alloc(4);
  check(m, m._korvel_cheaptrick_fft_size(fs, f0Floor, out), null, { names: { f0_floor: "f0Floor" } });
  return m.HEAP32[out / 4];
}

/** The transform length that `cheaptrick` uses by default. */
export async function cheaptrickFftSize(fs, f0Floor = 71.0) {
  checkedRate(fs);
  const floor = numberOption({ f0Floor }, "f0Floor", 71.0);
  return exclusive(null, async (m) => {
    const scratch = new Scratch(m);
    try {
      return defaultFftSize(m, scratch, fs, floor);
    } finally {
      scratch.free();
    }
  });
}

// A per-frame estimator of the C interface over one block of rows.
async function rowsCall(m, scratch, signal, name, input, fs, fftSize, args) {
  const bins = Math.floor(fftSize / 2) + 1;
  const values = input.frames * bins;
  const block = scratch.doubles(values);
  const status = await interruptible(m, signal, name,
    [input.signal.pointer, input.signal.length, fs, input.times, input.f0, input.frames, ...args, block, values]);
  check(m, status, signal, {
    names: { length: "x.length" },
    needs: `${input.frames} rows of ${bins} bins (${8 * values} bytes) for ${sizeOfSignal(input.signal.length)}`,
  });
  return rowsOf(m, block, input.frames, fftSize);
}

/** The smoothed power spectral envelope of each frame (CheapTrick): one row per frame. */
export async function cheaptrick(x, fs, times, contour, options = {}) {
  options = checkedOptions(options, "cheaptrick");
  const signal = checkedSignal(options);
  checkedRate(fs);
  const q1 = numberOption(options, "q1", -0.15);
  const f0Floor = numberOption(options, "f0Floor", 71.0);
  const given = options.fftSize === undefined || options.fftSize === null ? null : checkedFftSize(options.fftSize);
  // Checked before the rows are sized; the library checks that it is a power of two.
  if (given !== null && (given < 4 || given > 2 ** 30)) {
    throw new RangeError(`fftSize must be a power of two in 4 .. 2^30, got ${given}`);
  }
  return exclusive(signal, async (m) => {
    const scratch = new Scratch(m);
    try {
      const fftSize = given ?? defaultFftSize(m, scratch, fs, f0Floor);
      const input = frameInputs(scratch, x, fs, times, contour);
      const settings = settingsRecord(m, scratch, "_korvel_cheaptrick_settings_init", 32);
      settings.double(8, q1);
      settings.double(16, f0Floor);
      settings.integer(24, fftSize);
      return await rowsCall(m, scratch, signal, "korvel_js_cheaptrick", input, fs, fftSize, [settings.pointer]);
    } finally {
      scratch.free();
    }
  });
}

/** The band aperiodicity of each frame (D4C): one row per frame, values in (0, 1]. */
export async function d4c(x, fs, times, contour, options = {}) {
  options = checkedOptions(options, "d4c");
  const signal = checkedSignal(options);
  checkedRate(fs);
  if (options.fftSize === undefined) throw new TypeError("d4c needs options.fftSize (see cheaptrickFftSize)");
  const fftSize = checkedFftSize(options.fftSize);
  const threshold = numberOption(options, "threshold", 0.85);
  return exclusive(signal, async (m) => {
    const scratch = new Scratch(m);
    try {
      const input = frameInputs(scratch, x, fs, times, contour);
      const settings = settingsRecord(m, scratch, "_korvel_d4c_settings_init", 16);
      settings.double(8, threshold);
      return await rowsCall(m, scratch, signal, "korvel_js_d4c", input, fs, fftSize, [fftSize, settings.pointer]);
    } finally {
      scratch.free();
    }
  });
}

/**
 * The spectrogram that `korvel plot` draws: `columns` spectra of 40 ms Hann windows evenly spread
 * over the signal, in dB below the loudest bin (column-major, `bins` values per column).
 */
export async function spectrogram(samples, fs, columns) {
  checkedRate(fs);
  if (!Number.isInteger(columns) || columns < 1) {
    throw new RangeError(`columns must be a positive integer, got ${shown(columns)}`);
  }
  return exclusive(null, async (m) => {
    const scratch = new Scratch(m);
    let levels = 0;
    try {
      const x = signalInto(scratch, samples, "samples");
      const out = scratch.alloc(16);
      check(m, m._korvel_js_spectrogram(x.pointer, x.length, fs, columns, out, out + 4, out + 8), null,
        { needs: `${columns} columns for ${sizeOfSignal(x.length)}` });
      levels = m.HEAP32[out / 4];
      const bins = m.HEAP32[out / 4 + 1];
      const binHz = m.HEAPF64[out / 8 + 1];
      return { columns, bins, binHz, levels: m.HEAPF32.slice(levels / 4, levels / 4 + columns * bins) };
    } finally {
      if (levels !== 0) m._free(levels);
      scratch.free();
    }
  });
}

// korvel_telephone_band_result (korvel.h): seven 8-byte fields, struct_size, telephone_band, the four
// levels (doubles) and windows, read below by their index.
const BAND_RESULT_BYTES = 56;

/**
 * Whether a recording came through a telephone-like channel (little below about 300 Hz, little above
 * about 3.4 kHz), told by the channel's band edges, not by the voice: the library's check, which the
 * tool's warning uses. Where it fires, the default contour of a low voice reads a harmonic, and
 * `f0(samples, fs, { robust: true })` is the contour to use.
 */
export async function checkTelephoneBand(samples, fs) {
  checkedRate(fs);
  return exclusive(null, async (m) => {
    const scratch = new Scratch(m);
    try {
      const x = signalInto(scratch, samples, "samples");
      const result = scratch.alloc(BAND_RESULT_BYTES);
      m.HEAP64[result / 8] = BigInt(BAND_RESULT_BYTES);
      check(m, m._korvel_check_telephone_band(x.pointer, BigInt(x.length), fs, result), null,
        { names: { x: "samples", length: "samples.length" }, needs: sizeOfSignal(x.length) });
      const at = result / 8;
      return {
        telephoneBand: m.HEAP64[at + 1] !== 0n,
        lowEdgeDb: m.HEAPF64[at + 2],
        highEdgeDb: m.HEAPF64[at + 3],
        lowSideDb: m.HEAPF64[at + 4],
        highSideDb: m.HEAPF64[at + 5],
        windows: Number(m.HEAP64[at + 6]),
      };
    } finally {
      scratch.free();
    }
  });
}

/** The library's version string. */
export async function version() {
  return exclusive(null, async (m) => m.UTF8ToString(m._korvel_version()));
}

/** Mean of the nonzero (voiced) values of a contour; 0 if there are none, NaN if a value is NaN. */
export function mean(values) {
  const data = contourArray(values, "values");
  let sum = 0.0;
  let count = 0;
  for (let i = 0; i < data.length; ++i) {
    const v = data[i];
    if (v !== 0) {
      ++count;
      sum += v;
    }
  }
  return count !== 0 ? sum / count : 0.0;
}

/**
 * Skewness (population moments) of the nonzero values of a contour about `centre` (by default their
 * mean); 0 if there are none, the third moment itself when the second is 0.
 */
export function skewness(values, centre) {
  const data = contourArray(values, "values");
  const about = centre === undefined ? mean(data) : centre;
  if (typeof about !== "number") throw new TypeError(`mean must be a number, got ${shown(about)}`);
  let m2 = 0.0;
  let m3 = 0.0;
  let count = 0;
  for (let i = 0; i < data.length; ++i) {
    const v = data[i];
    if (v !== 0) {
      ++count;
      const d = v - about;
      const d2 = d * d;
      m2 += d2;
      m3 += d2 * d;
    }
  }
  if (count === 0) return 0.0;
  m2 /= count;
  m3 /= count;
  if (m2 === 0) return m3;
  const s = Math.sqrt(m2);
  return m3 / ((s * s) * s);
}

/** For the tests: the library's own statistics, computed in the module. */
export async function nativeStatistics(values, centre) {
  const data = contourArray(values, "values");
  return exclusive(null, async (m) => {
    const scratch = new Scratch(m);
    try {
      const input = scratch.doublesFrom(data);
      const out = scratch.doubles(2);
      check(m, m._korvel_analysis_mean(input, BigInt(data.length), out));
      const about = centre === undefined ? m.HEAPF64[out / 8] : centre;
      check(m, m._korvel_analysis_skewness(input, BigInt(data.length), about, out + 8));
      return { mean: m.HEAPF64[out / 8], skewness: m.HEAPF64[out / 8 + 1] };
    } finally {
      scratch.free();
    }
  });
}

/**
 * Diagnostic: the size of the module's heap and of the part malloc has taken from it, in bytes.
 * Every call frees what it allocated, so neither grows over repeated calls once they are warm.
 */
export async function heapUsage() {
  return exclusive(null, async (m) => ({ heapBytes: m.HEAPU8.length, brkBytes: m._sbrk(0) >>> 0 }));
}
