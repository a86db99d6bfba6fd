// korvel: F0 (pitch) analysis of mono voice signals, compiled to WebAssembly.
//
// The WebAssembly module starts on the first call that needs it (or on `ready()`); every analysis
// copies its inputs into the module's heap, runs there, copies the results out and frees the heap
// blocks in `finally`, so nothing outlives a call and a failed call leaks nothing.

import createKorvelCore from "./korvel_core.js";

const INT16_SCALE = 3.0517578125e-5; // 2^-15, the analysis object's 16-bit factor

// Status codes of the entry points (src/korvel_js.cpp).
const INVALID_ARGUMENT = 1;
const LENGTH = 2;
const OUT_OF_MEMORY = 4;

const INT_MAX = 2147483647;

const DIO_DEFAULTS = Object.freeze({
  framePeriod: 5.0,
  f0Floor: 71.0,
  f0Ceil: 800.0,
  channelsInOctave: 2.0,
  speed: 1,
  allowedRange: 0.1,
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

/**
 * Starts the WebAssembly module, once; every analysis calls it itself. Call it earlier to load the
 * module ahead of time, or to say where it is.
 * @param {{wasmUrl?: string | URL, wasmBinary?: ArrayBuffer | Uint8Array, simd?: boolean}} [options]
 */
export function ready(options = {}) {
  if (!corePromise) {
    corePromise = new Promise((resolve, reject) => {
      createKorvelCore({
        instantiateWasm(imports, receive) {
          instantiate(imports, options).then((result) => receive(result.instance, result.module), reject);
          return {};
        },
      }).then(resolve, reject);
    });
    // A failed start (a missing file, say) may be retried by the next call.
    corePromise.catch(() => {
      corePromise = null;
    });
  }
  return corePromise.then(() => undefined);
}

async function core() {
  await ready();
  return corePromise;
}

function fail(m, status) {
  const message = m.UTF8ToString(m._korvel_js_last_error());
  if (status === INVALID_ARGUMENT || status === LENGTH) return new RangeError(message);
  if (status === OUT_OF_MEMORY) return new Error("out of memory");
  return new Error(message);
}

function check(m, status) {
  if (status !== 0) throw fail(m, status);
}

// Heap blocks that are freed together, whatever happens in between.
class Scratch {
  constructor(m) {
    this.m = m;
    this.blocks = [];
  }

  alloc(bytes) {
    const pointer = this.m._malloc(Math.max(bytes, 8));
    if (pointer === 0) throw new Error("out of memory");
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

function typeName(value) {
  if (value === null) return "null";
  if (value === undefined) return "undefined";
  return value.constructor?.name ?? typeof value;
}

function checkedRate(fs) {
  if (typeof fs !== "number" || !Number.isInteger(fs)) {
    throw new TypeError(`fs must be an integer sampling rate in Hz, got ${String(fs)}`);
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
    for (let i = 0; i < n; ++i) {
      const v = samples[i];
      if (!Number.isFinite(v)) throw new RangeError(`sample ${i} of ${name} is not finite`);
      x[i] = v;
    }
  }
  return { pointer, length: n };
}

function numberOption(options, name, fallback) {
  const value = options[name] ?? fallback;
  if (typeof value !== "number") throw new TypeError(`${name} must be a number, got ${typeName(value)}`);
  return value;
}

function contourArray(values, name) {
  if (values instanceof Float64Array) return values;
  if (values === null || typeof values !== "object" || typeof values.length !== "number") {
    throw new TypeError(`${name} must be an array of numbers, got ${typeName(values)}`);
  }
  return Float64Array.from(values);
}

const yieldToEventLoop = () => new Promise((resolve) => setTimeout(resolve, 0));

/**
 * The F0 contour of a mono signal: DIO refined by StoneMask. With the default options it equals
 * the analysis object's contour bit for bit.
 */
export async function f0(samples, fs, options = {}) {
  const m = await core();
  checkedRate(fs);
  const framePeriod = numberOption(options, "framePeriod", DIO_DEFAULTS.framePeriod);
  const f0Floor = numberOption(options, "f0Floor", DIO_DEFAULTS.f0Floor);
  const f0Ceil = numberOption(options, "f0Ceil", DIO_DEFAULTS.f0Ceil);
  const channelsInOctave = numberOption(options, "channelsInOctave", DIO_DEFAULTS.channelsInOctave);
  const speed = numberOption(options, "speed", DIO_DEFAULTS.speed);
  const allowedRange = numberOption(options, "allowedRange", DIO_DEFAULTS.allowedRange);
  const refine = options.refine ?? true;
  const onProgress = options.onProgress;
  if (onProgress !== undefined && typeof onProgress !== "function") {
    throw new TypeError(`onProgress must be a function, got ${typeName(onProgress)}`);
  }
  // Dio clamps the decimation factor to 1 .. 12 itself; only the conversion to int is kept safe.
  const speedInt = Math.trunc(Math.min(Math.max(speed, -INT_MAX - 1), INT_MAX)) | 0;

  const scratch = new Scratch(m);
  try {
    const x = signalInto(scratch, samples, "samples");
    const count = scratch.alloc(4);
    check(m, m._korvel_js_frames(fs, x.length, framePeriod, count));
    const frames = m.HEAP32[count / 4];
    const times = scratch.doubles(frames);
    const raw = scratch.doubles(frames);
    onProgress?.(0);
    check(m, m._korvel_js_dio(x.pointer, x.length, fs, framePeriod, f0Floor, f0Ceil, channelsInOctave, speedInt,
      allowedRange, times, raw));
    let result = raw;
    if (refine) {
      // One call over every frame: the refiner reuses window tables from frame to frame, so a
      // contour refined piece by piece could differ from the analysis object's in the last bits.
      onProgress?.(0.5);
      if (onProgress) await yieldToEventLoop();
      result = scratch.doubles(frames);
      check(m, m._korvel_js_stonemask(x.pointer, x.length, fs, times, raw, frames, result));
    }
    onProgress?.(1);
    return {
      times: m.HEAPF64.slice(times / 8, times / 8 + frames),
      f0: m.HEAPF64.slice(result / 8, result / 8 + frames),
    };
  } finally {
    scratch.free();
  }
}

// The inputs shared by the per-frame estimators.
function frameInputs(scratch, x, fs, times, contour) {
  checkedRate(fs);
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
    throw new TypeError(`fftSize must be an integer, got ${String(value)}`);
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

/** The transform length that `cheaptrick` uses by default. */
export async function cheaptrickFftSize(fs, f0Floor = 71.0) {
  const m = await core();
  checkedRate(fs);
  const scratch = new Scratch(m);
  try {
    const out = scratch.alloc(4);
    check(m, m._korvel_js_cheaptrick_fft_size(fs, numberOption({ f0Floor }, "f0Floor", 71.0), out));
    return m.HEAP32[out / 4];
  } finally {
    scratch.free();
  }
}

/** The smoothed power spectral envelope of each frame (CheapTrick): one row per frame. */
export async function cheaptrick(x, fs, times, contour, options = {}) {
  const m = await core();
  const q1 = numberOption(options, "q1", -0.15);
  const f0Floor = numberOption(options, "f0Floor", 71.0);
  const fftSize = options.fftSize === undefined || options.fftSize === null
    ? await cheaptrickFftSize(fs, f0Floor)
    : checkedFftSize(options.fftSize);
  const scratch = new Scratch(m);
  try {
    const input = frameInputs(scratch, x, fs, times, contour);
    const block = scratch.doubles(input.frames * (Math.floor(fftSize / 2) + 1));
    check(m, m._korvel_js_cheaptrick(input.signal.pointer, input.signal.length, fs, input.times, input.f0,
      input.frames, q1, f0Floor, fftSize, block));
    return rowsOf(m, block, input.frames, fftSize);
  } finally {
    scratch.free();
  }
}

/** The band aperiodicity of each frame (D4C): one row per frame, values in (0, 1]. */
export async function d4c(x, fs, times, contour, options = {}) {
  const m = await core();
  if (options.fftSize === undefined) throw new TypeError("d4c needs options.fftSize (see cheaptrickFftSize)");
  const fftSize = checkedFftSize(options.fftSize);
  const threshold = numberOption(options, "threshold", 0.85);
  const scratch = new Scratch(m);
  try {
    const input = frameInputs(scratch, x, fs, times, contour);
    const block = scratch.doubles(input.frames * (Math.floor(fftSize / 2) + 1));
    check(m, m._korvel_js_d4c(input.signal.pointer, input.signal.length, fs, input.times, input.f0, input.frames,
      fftSize, threshold, block));
    return rowsOf(m, block, input.frames, fftSize);
  } finally {
    scratch.free();
  }
}

/**
 * The spectrogram that `korvel plot` draws: `columns` spectra of 40 ms Hann windows evenly spread
 * over the signal, in dB below the loudest bin (column-major, `bins` values per column).
 */
export async function spectrogram(samples, fs, columns) {
  const m = await core();
  checkedRate(fs);
  if (!Number.isInteger(columns) || columns < 1) {
    throw new RangeError(`columns must be a positive integer, got ${String(columns)}`);
  }
  const scratch = new Scratch(m);
  let levels = 0;
  try {
    const x = signalInto(scratch, samples, "samples");
    const out = scratch.alloc(16);
    check(m, m._korvel_js_spectrogram(x.pointer, x.length, fs, columns, out, out + 4, out + 8));
    levels = m.HEAP32[out / 4];
    const bins = m.HEAP32[out / 4 + 1];
    const binHz = m.HEAPF64[out / 8 + 1];
    return { columns, bins, binHz, levels: m.HEAPF32.slice(levels / 4, levels / 4 + columns * bins) };
  } finally {
    if (levels !== 0) m._free(levels);
    scratch.free();
  }
}

/** The library's version string. */
export async function version() {
  const m = await core();
  return m.UTF8ToString(m._korvel_js_version());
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
  if (typeof about !== "number") throw new TypeError(`mean must be a number, got ${typeName(about)}`);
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
  const m = await core();
  const data = contourArray(values, "values");
  const scratch = new Scratch(m);
  try {
    const input = scratch.doublesFrom(data);
    const out = scratch.doubles(2);
    check(m, m._korvel_js_mean(input, data.length, out));
    const about = centre === undefined ? m.HEAPF64[out / 8] : centre;
    check(m, m._korvel_js_skewness(input, data.length, about, out + 8));
    return { mean: m.HEAPF64[out / 8], skewness: m.HEAPF64[out / 8 + 1] };
  } finally {
    scratch.free();
  }
}

/**
 * Diagnostic: the size of the module's heap and of the part malloc has taken from it, in bytes.
 * Every call frees what it allocated, so neither grows over repeated calls once they are warm.
 */
export async function heapUsage() {
  const m = await core();
  return { heapBytes: m.HEAPU8.length, brkBytes: m._sbrk(0) >>> 0 };
}
