// Types of the korvel package: F0 (pitch) analysis of mono voice signals in WebAssembly.

/** Samples of one mono signal: 16-bit integers (scaled by 2^-15) or floats (used unchanged). */
export type Samples = Int16Array | Float32Array | Float64Array;

/** A contour or any list of numbers (converted to float64). */
export type Numbers = Float64Array | ArrayLike<number>;

export interface ReadyOptions {
  /** Where the module is (by default korvel_core.wasm beside index.js). */
  wasmUrl?: string | URL;
  /** The module's bytes, when the caller has them already. */
  wasmBinary?: ArrayBuffer | Uint8Array;
  /** false: the plain build even where the engine has WebAssembly SIMD (default true). */
  simd?: boolean;
}

/** Starts the WebAssembly module once; the analyses call it themselves. */
export function ready(options?: ReadyOptions): Promise<void>;

export interface F0Options {
  /** Frame spacing in ms; finite, > 0. Default 5. */
  framePeriod?: number;
  /** Lowest F0 the estimation searches, in Hz; 0 < f0Floor <= f0Ceil. Default 71. The raw contour
   *  lies within [f0Floor, f0Ceil]; refinement can move values by up to 20 %. */
  f0Floor?: number;
  /** Highest F0 the estimation searches, in Hz; finite. Default 800. */
  f0Ceil?: number;
  /** Bands per octave of the filter bank; finite, > 0. Default 2. */
  channelsInOctave?: number;
  /** Decimation factor before the analysis; clamped to 1 .. 12. Default 1. */
  speed?: number;
  /** Largest accepted relative F0 change between neighbouring frames, in (0, 1]. Default 0.1. */
  allowedRange?: number;
  /** Refine the voiced frames (StoneMask); false gives the raw DIO contour. Default true. */
  refine?: boolean;
  /** Korvel's robust mode for telephone-band and noisy speech (see checkTelephoneBand); off by
   *  default, and the contour is then the plain one bit for bit. */
  robust?: boolean;
  /** Called with the fraction done: 0 at the start, 1 at the end. */
  onProgress?: (fraction: number) => void;
  /** Cancels the call: it rejects with the signal's reason (an AbortError) within 100 ms of the abort. */
  signal?: AbortSignal;
}

export interface Contour {
  /** Frame times in seconds: frame i at i * framePeriod / 1000. */
  times: Float64Array;
  /** F0 in Hz per frame, 0 for unvoiced frames. */
  f0: Float64Array;
}

/**
 * The F0 contour of a mono signal: 1 + trunc(length * 1000 / fs / framePeriod) frames. With the
 * default options it equals the analysis object's contour bit for bit.
 * @throws TypeError for samples of another type, a rate that is not an integer or an unknown option;
 *   RangeError for a rate outside 1 .. 2^31 - 1 Hz, a NaN or infinite sample, an option the library
 *   refuses (the message names it and its range), a signal too long for the settings, or memory
 *   running out (the message says how much was asked for); the signal's reason when it aborts.
 */
export function f0(samples: Samples, fs: number, options?: F0Options): Promise<Contour>;

/** The options of createF0Stream: those of f0 but onProgress and signal. */
export type F0StreamOptions = Omit<F0Options, "onProgress" | "signal">;

/**
 * A live F0 stream: the library's live stream through the C interface. Samples are pushed in chunks
 * of any size; each frame is handed out once, when final (at most 0.3 s of signal after its time),
 * and does not depend on how the signal was cut into chunks. Its contour is the whole signal's but
 * where the estimation reaches further than its 1.3 s window (docs/streaming.md); a signal shorter
 * than 1 s gives the whole signal's bit for bit. Its state (about 1.3 s of samples and the frames
 * not yet read) lives in the module's heap until dispose(); a stream that is collected without
 * dispose() is freed then, at the collector's leisure.
 */
export class F0Stream {
  private constructor();
  /** The sampling rate in Hz. */
  readonly fs: number;
  /** Samples pushed so far. */
  readonly samplesPushed: number;
  /**
   * Appends samples (converted as for f0); resolves to the frames that became final, possibly none.
   * @throws TypeError for samples of another type; RangeError for a NaN or infinite sample (nothing is
   *   appended); Error after finish() or dispose().
   */
  push(samples: Samples): Promise<Contour>;
  /** The end of the signal: resolves to the remaining frames; the frames then cover the signal as
   *  f0's do. A second call resolves to no frames. */
  finish(): Promise<Contour>;
  /** Frees the stream's memory; calls made before it complete, later ones reject. */
  dispose(): Promise<void>;
  [Symbol.asyncDispose](): Promise<void>;
}

/**
 * Starts a live F0 stream at `fs` Hz (44.1 or 48 kHz from a microphone, any rate f0 takes).
 * @throws TypeError for a rate that is not an integer, an unknown option or one of the wrong type;
 *   RangeError for a rate outside 1 .. 2^31 - 1 Hz or an option the library refuses (the message names
 *   it), and for a frame period that puts no frame on a whole sample within a second.
 */
export function createF0Stream(fs: number, options?: F0StreamOptions): Promise<F0Stream>;

export interface CheapTrickOptions {
  /** Strength of the recovery lifter; finite. Default -0.15. */
  q1?: number;
  /** Lowest F0 in Hz; chooses the transform length when fftSize is not given. Default 71. */
  f0Floor?: number;
  /** Transform length, a power of two in 4 .. 2^30; by default cheaptrickFftSize(fs, f0Floor). */
  fftSize?: number;
  /** Cancels the call, as for f0. */
  signal?: AbortSignal;
}

/**
 * The smoothed power spectral envelope of each frame (CheapTrick): one row of fftSize / 2 + 1 bins
 * per frame (bin k at k * fs / fftSize Hz), linear power. The rows share one buffer.
 * Every time and F0 must be finite (unvoiced frames are 0, not NaN), and every time within
 * 2^31 - 1 samples of the start; otherwise a RangeError names the frame's index.
 */
export function cheaptrick(x: Samples, fs: number, times: Numbers, f0: Numbers,
                           options?: CheapTrickOptions): Promise<Float64Array[]>;

export interface D4COptions {
  /** Output resolution: each row has fftSize / 2 + 1 bins; normally cheaptrick's fftSize. */
  fftSize: number;
  /** Voicing threshold, any value but NaN. Default 0.85. */
  threshold?: number;
  /** Cancels the call, as for f0. */
  signal?: AbortSignal;
}

/**
 * The band aperiodicity of each frame (D4C): one row of fftSize / 2 + 1 values in (0, 1] per frame
 * (1 = fully aperiodic); frames not analysed hold 0.999999999999. The frames must be finite, as
 * for cheaptrick.
 */
export function d4c(x: Samples, fs: number, times: Numbers, f0: Numbers, options: D4COptions): Promise<Float64Array[]>;

/** The transform length cheaptrick uses by default: 1024 at 16 kHz, 2048 at 44.1 and 48 kHz. */
export function cheaptrickFftSize(fs: number, f0Floor?: number): Promise<number>;

export interface Spectrogram {
  columns: number;
  /** Values per column; bin k at k * binHz Hz. */
  bins: number;
  binHz: number;
  /** dB below the loudest bin, column-major: levels[c * bins + k]. */
  levels: Float32Array;
}

/** The spectrogram `korvel plot` draws: 40 ms Hann windows at `columns` evenly spread times. */
export function spectrogram(samples: Samples, fs: number, columns: number): Promise<Spectrogram>;

export interface TelephoneBandCheck {
  /** Both band edges are there: little below about 300 Hz, little above about 3.4 kHz. */
  telephoneBand: boolean;
  /** 60-200 Hz against 350-700 Hz, in dB; NaN where nothing could be measured. */
  lowEdgeDb: number;
  /** Above the band (3.7-7 kHz; 3.55 kHz up below a 10 kHz rate) against 2.6-3.25 kHz, in dB. */
  highEdgeDb: number;
  /** 350-700 Hz against the whole band of 300-3400 Hz, in dB. */
  lowSideDb: number;
  /** 2.6-3.25 kHz against the whole band of 300-3400 Hz, in dB. */
  highSideDb: number;
  /** The speech-active windows of about 40 ms measured; 0 (and NaN levels) for a signal shorter than
   *  one window, a rate below 7.6 kHz or silence. */
  windows: number;
}

/**
 * Whether the recording came through a telephone-like channel, told by the channel's band edges (not
 * by the voice; high voices and singing at full band are not taken for it). Where it fires, the
 * default contour of a low voice reads a harmonic; use f0 with { robust: true }.
 * @throws TypeError for samples of another type or a rate that is not an integer; RangeError for a
 *   rate outside 1 .. 2^31 - 1 Hz or a NaN or infinite sample.
 */
export function checkTelephoneBand(samples: Samples, fs: number): Promise<TelephoneBandCheck>;

/** Mean of the nonzero (voiced) values; 0 if there are none, NaN if a value is NaN. */
export function mean(values: Numbers): number;

/**
 * Skewness (population moments) of the nonzero values about `mean` (by default their mean); 0 if
 * there are none, the third moment itself when the second is 0.
 */
export function skewness(values: Numbers, mean?: number): number;

/** The library's version string. */
export function version(): Promise<string>;

/** The library's own mean and skewness, computed in the module (the tests compare them). */
export function nativeStatistics(values: Numbers, mean?: number): Promise<{ mean: number; skewness: number }>;

/** Diagnostic: the module's heap size and the part malloc has taken, in bytes. */
export function heapUsage(): Promise<{ heapBytes: number; brkBytes: number }>;
