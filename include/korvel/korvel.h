/* Korvel C interface: the whole library for callers in C and for foreign-function interfaces (the .NET
 * assembly and the WebAssembly module are built on it). It offers
 *  - the analysis object: one signal and its F0 contour with the fixed settings, through an opaque handle;
 *  - the estimators on a signal of doubles: the F0 contour with every setting (korvel_f0), the spectral
 *    envelope (korvel_cheaptrick) and the band aperiodicity (korvel_d4c), each with a settings record
 *    and an optional interruption callback;
 *  - the telephone-band check (korvel_check_telephone_band);
 *  - the library's version and the version of this interface.
 * docs/c-api.md describes the conventions at length.
 *
 * Conventions shared by every function:
 *  - Nothing throws. Each function that can fail returns a status (KORVEL_OK or a KORVEL_ERROR_* code);
 *    the constructors return the handle and store the status through `status` (which may be NULL).
 *    After a failure, korvel_last_error_message() describes it on the calling thread.
 *  - Sizes are int64_t or int32_t (uint64_t for the size of a settings record). Outputs other than
 *    *status are written only on KORVEL_OK, except the rows of korvel_cheaptrick and korvel_d4c, which
 *    may hold partial results after a failure.
 *  - The caller owns every buffer it passes; nothing is kept after the call returns.
 *
 * Thread safety: one handle serves one thread at a time (computing the contour rewrites the object).
 * Distinct handles share nothing and may be used on different threads at once. The estimators, the
 * statistics, the versions, korvel_strerror, korvel_last_error_message and korvel_analysis_live_count
 * keep no state and may be called from any thread at any time; the last-error message is kept per
 * thread. */
#ifndef KORVEL_KORVEL_H
#define KORVEL_KORVEL_H

#include <korvel/export.h>
#include <stdint.h>

/** The version of this C interface. It grows by one with every release that adds to it (a function, a
 *  status code, a field at the end of a settings record); nothing is ever removed or moved, so a program
 *  built against version N runs with any library whose korvel_c_api_version() is N or more. */
#define KORVEL_C_API_VERSION 3

#ifdef __cplusplus
#define KORVEL_NOEXCEPT noexcept
extern "C" {
#else
#define KORVEL_NOEXCEPT
#endif

/** Status codes. Values are fixed for good: bindings may hard-code them, and new ones only get new
 *  numbers. */
enum korvel_status {
  KORVEL_OK = 0,
  KORVEL_ERROR_INVALID_ARGUMENT = 1, /**< an argument is outside its range (null pointer, rate, sample) */
  KORVEL_ERROR_LENGTH = 2,           /**< a signal too long to analyse, or an output buffer too small */
  KORVEL_ERROR_DISPOSED = 3,         /**< the handle was released by korvel_analysis_dispose */
  KORVEL_ERROR_OUT_OF_MEMORY = 4,    /**< memory ran out; nothing was leaked */
  KORVEL_ERROR_INTERNAL = 5,         /**< an unexpected failure inside the library */
  KORVEL_ERROR_INTERRUPTED = 6       /**< the interruption callback asked the call to stop (version 2) */
};

/** The library's version, "MAJOR.MINOR.PATCH" (static, never freed). */
KORVEL_API const char* korvel_version(void) KORVEL_NOEXCEPT;

/** The version of the C interface the library implements: KORVEL_C_API_VERSION of its own header. A
 *  program checks at start-up that it is at least the KORVEL_C_API_VERSION it was built with. */
KORVEL_API int32_t korvel_c_api_version(void) KORVEL_NOEXCEPT;

/** A short fixed English description of `status`; "unknown status" for a value not listed above.
 *  The string is static and must not be freed. */
KORVEL_API const char* korvel_strerror(int status) KORVEL_NOEXCEPT;

/** The message of the most recent failure on the calling thread (it names the offending argument or
 *  index), or "" if no call on this thread has failed yet. Successful calls leave it unchanged. The
 *  string belongs to the library and stays valid until the next failing call on the same thread. */
KORVEL_API const char* korvel_last_error_message(void) KORVEL_NOEXCEPT;

/** An analysis object: one mono signal, converted to double once, and its F0 estimation
 *  (5 ms frames, 71 Hz floor, 800 Hz ceiling). */
typedef struct korvel_analysis korvel_analysis;

/** Creates an analysis object from `length` 16-bit samples, each scaled by 2^-15, sampled at
 *  `frequency` Hz. `samples` may be NULL when `length` is 0.
 *  Returns NULL on failure, with *status set to:
 *   KORVEL_ERROR_INVALID_ARGUMENT  frequency <= 0, length < 0, or samples NULL with length > 0;
 *   KORVEL_ERROR_LENGTH            more than INT32_MAX samples, or a signal too long to transform;
 *   KORVEL_ERROR_OUT_OF_MEMORY. */
KORVEL_API korvel_analysis* korvel_analysis_new_int16(const int16_t* samples, int64_t length, int32_t frequency,
                                                      int* status) KORVEL_NOEXCEPT;

/** As korvel_analysis_new_int16, from float samples widened unchanged; also fails with
 *  KORVEL_ERROR_INVALID_ARGUMENT (the message names the index) if a sample is NaN or infinite. */
KORVEL_API korvel_analysis* korvel_analysis_new_float(const float* samples, int64_t length, int32_t frequency,
                                                      int* status) KORVEL_NOEXCEPT;

/** Releases the object's signal and results at once but keeps the handle: later calls on it fail with
 *  KORVEL_ERROR_DISPOSED, and it must still be passed to korvel_analysis_delete. A second call does
 *  nothing. NULL is ignored. */
KORVEL_API void korvel_analysis_dispose(korvel_analysis* analysis) KORVEL_NOEXCEPT;

/** Releases everything the handle holds, and the handle itself. NULL is ignored. */
KORVEL_API void korvel_analysis_delete(korvel_analysis* analysis) KORVEL_NOEXCEPT;

/** Stores in *frames the number of values korvel_analysis_f0 writes: 1 + trunc(length * 1000 / frequency / 5)
 *  (one per 5 ms; 1 for an empty signal). Cheap: runs no estimation.
 *  Fails with KORVEL_ERROR_INVALID_ARGUMENT (a NULL pointer) or KORVEL_ERROR_DISPOSED. */
KORVEL_API int korvel_analysis_frame_count(const korvel_analysis* analysis, int32_t* frames) KORVEL_NOEXCEPT;

/** Runs the whole estimation again and copies the refined F0 contour (Hz, 0 for unvoiced frames, frame i at
 *  i * 5 ms) into f0[0 .. frames-1], frames as korvel_analysis_frame_count reports. Repeated calls give
 *  bit-identical values. Fails, writing nothing, with KORVEL_ERROR_INVALID_ARGUMENT (a NULL pointer),
 *  KORVEL_ERROR_LENGTH (capacity < frames; checked before estimating), KORVEL_ERROR_DISPOSED or
 *  KORVEL_ERROR_OUT_OF_MEMORY (the object stays usable). */
KORVEL_API int korvel_analysis_f0(korvel_analysis* analysis, double* f0, int32_t capacity) KORVEL_NOEXCEPT;

/** Mean of the nonzero values of data[0 .. length-1] into *result; 0 when there are none, NaN if a value
 *  is NaN. `data` may be NULL when `length` is 0. Fails with KORVEL_ERROR_INVALID_ARGUMENT on length < 0
 *  or a NULL pointer. */
KORVEL_API int korvel_analysis_mean(const double* data, int64_t length, double* result) KORVEL_NOEXCEPT;

/** Skewness (population moments) of the nonzero values of data[0 .. length-1] about `mean`, used as given,
 *  into *result; 0 when there are no nonzero values, the third moment itself when the second is 0.
 *  Fails like korvel_analysis_mean. */
KORVEL_API int korvel_analysis_skewness(const double* data, int64_t length, double mean,
                                        double* result) KORVEL_NOEXCEPT;

/** Diagnostic: the number of handles created and not yet passed to korvel_analysis_delete, over the
 *  whole process. Bindings use it to check that every object they create is released exactly once. */
KORVEL_API int64_t korvel_analysis_live_count(void) KORVEL_NOEXCEPT;

/* ---- The estimators (version 2) ------------------------------------------------------------------
 *
 * Each takes the signal as doubles (16-bit samples are read as s * 2^-15, floats widened unchanged, as
 * the analysis object reads them), the sampling rate `frequency` in Hz and a settings record, and
 * writes into caller-owned buffers whose capacity (in values) it checks before estimating.
 *
 * Settings records grow at the end, one 8-byte field at a time. Fill one with its _init function,
 * passing sizeof the record as the caller compiled it; the size is stored in `struct_size`, and the
 * library reads only the fields that size covers (fields added later keep their defaults). A record
 * whose struct_size is not one the library knows (from a newer header, or never initialised) is
 * refused with KORVEL_ERROR_INVALID_ARGUMENT. A NULL settings pointer means the defaults.
 *
 * Interruption: `interrupt`, when not NULL, is called now and then on the calling thread while the
 * call works (about every 2^16 samples or transform points of work, a few tenths of a millisecond);
 * returning nonzero stops the call with KORVEL_ERROR_INTERRUPTED. `user_data` is passed through. A call
 * that is never stopped gives bit for bit the results of the same call without a callback. */

/** Called while an estimation runs; nonzero stops it. */
typedef int (*korvel_interrupt_fn)(void* user_data);

/** Settings of korvel_f0. The defaults are the analysis object's: its contour is korvel_f0's with them. */
typedef struct korvel_f0_settings {
  uint64_t struct_size;      /**< sizeof the record as the caller compiled it; set by korvel_f0_settings_init */
  double frame_period;       /**< ms, default 5; spacing of the frames. Finite, > 0. */
  double f0_floor;           /**< Hz, default 71; lowest F0 reported. In (0, f0_ceil]. */
  double f0_ceil;            /**< Hz, default 800; highest F0 reported. Finite. */
  double channels_in_octave; /**< bands per octave, default 2. Finite, > 0. */
  int64_t speed;             /**< decimation factor, default 1; values outside 1 .. 12 are clamped. */
  double allowed_range;      /**< default 0.1; largest relative F0 change between frames. In (0, 1]. */
  int64_t refine;            /**< nonzero (default 1): refine the raw contour (StoneMask) */
  int64_t robust;            /**< nonzero: Korvel's robust mode for telephone-band and noisy speech (default 0,
                                  the plain contour bit for bit; docs/robust.md). From version 3. */
} korvel_f0_settings;

/** Settings of korvel_cheaptrick. */
typedef struct korvel_cheaptrick_settings {
  uint64_t struct_size; /**< as in korvel_f0_settings */
  double q1;            /**< strength of the recovery lifter, default -0.15. Finite. */
  double f0_floor;      /**< Hz, default 71; chooses the transform length when fft_size is 0. */
  int64_t fft_size;     /**< transform length, a power of two in 4 .. 2^30; 0 (the default): from the rate
                             and f0_floor, as korvel_cheaptrick_fft_size gives it. */
} korvel_cheaptrick_settings;

/** Settings of korvel_d4c. */
typedef struct korvel_d4c_settings {
  uint64_t struct_size; /**< as in korvel_f0_settings */
  double threshold;     /**< voicing threshold, default 0.85: frames scoring at most this are not analysed.
                             Any value but NaN. */
} korvel_d4c_settings;

/** Set every field of the record that `struct_size` bytes hold to its default, and struct_size itself.
 *  Call as korvel_f0_settings_init(&s, sizeof s). Fail with KORVEL_ERROR_INVALID_ARGUMENT (nothing
 *  written) when `settings` is NULL or struct_size is not a size of the record this library knows. */
KORVEL_API int korvel_f0_settings_init(korvel_f0_settings* settings, uint64_t struct_size) KORVEL_NOEXCEPT;
KORVEL_API int korvel_cheaptrick_settings_init(korvel_cheaptrick_settings* settings,
                                               uint64_t struct_size) KORVEL_NOEXCEPT;
KORVEL_API int korvel_d4c_settings_init(korvel_d4c_settings* settings, uint64_t struct_size) KORVEL_NOEXCEPT;

/** Stores in *frames the number of frames korvel_f0 writes for `length` samples at `frequency` Hz and a
 *  frame period of `frame_period` ms: 1 + trunc(length * 1000 / frequency / frame_period). Fails with
 *  KORVEL_ERROR_INVALID_ARGUMENT (a NULL pointer, frequency <= 0, length < 0, frame_period not finite and
 *  positive) or KORVEL_ERROR_LENGTH (more than INT32_MAX samples or frames). */
KORVEL_API int korvel_f0_frame_count(int32_t frequency, int64_t length, double frame_period,
                                     int32_t* frames) KORVEL_NOEXCEPT;

/** The F0 contour of x[0 .. length-1] under `settings` (NULL: the defaults): frame i at
 *  i * frame_period / 1000 s into temporal_positions[i] (which may be NULL when the times are not
 *  wanted) and its F0 in Hz, 0 for unvoiced frames, into f0[i], for the frames korvel_f0_frame_count
 *  gives. `x` may be NULL when length is 0; non-finite samples make every frame unvoiced.
 *  Fails, writing nothing, with KORVEL_ERROR_INVALID_ARGUMENT (a NULL pointer, frequency <= 0,
 *  length < 0, a setting outside its range: the message names it), KORVEL_ERROR_LENGTH (capacity below
 *  the frame count, or a signal too long for the settings), KORVEL_ERROR_OUT_OF_MEMORY or
 *  KORVEL_ERROR_INTERRUPTED. */
KORVEL_API int korvel_f0(const double* x, int64_t length, int32_t frequency, const korvel_f0_settings* settings,
                         double* temporal_positions, double* f0, int32_t capacity, korvel_interrupt_fn interrupt,
                         void* user_data) KORVEL_NOEXCEPT;

/** Stores in *fft_size the transform length korvel_cheaptrick uses by default at `frequency` Hz: the
 *  smallest power of two above 3 * frequency / f0_floor + 1 (1024 at 16 kHz, 2048 at 44.1 and 48 kHz
 *  with the 71 Hz floor). Fails with KORVEL_ERROR_INVALID_ARGUMENT (NULL, frequency <= 0, f0_floor not
 *  finite and positive or too low for a transform below 2^30). */
KORVEL_API int korvel_cheaptrick_fft_size(int32_t frequency, double f0_floor, int32_t* fft_size) KORVEL_NOEXCEPT;

/** The spectral envelope of x[0 .. length-1] (length >= 1) at each of `frames` frames: frame i at
 *  temporal_positions[i] s with F0 f0[i] Hz (0 for an unvoiced frame; every value finite). Row i,
 *  fft_size / 2 + 1 values of linear power (bin k at k * frequency / fft_size Hz), goes to
 *  envelope[i * (fft_size / 2 + 1) ...]; `capacity` is the number of doubles envelope holds. Frames
 *  with an F0 at or below 3 * frequency / (fft_size - 3) Hz are analysed as if at 500 Hz.
 *  Fails with KORVEL_ERROR_INVALID_ARGUMENT (a NULL pointer, an argument or setting out of range, a
 *  frame that cannot be placed: the message names its index), KORVEL_ERROR_LENGTH (capacity too
 *  small, length above INT32_MAX), KORVEL_ERROR_OUT_OF_MEMORY or KORVEL_ERROR_INTERRUPTED; rows may
 *  then hold partial results. */
KORVEL_API int korvel_cheaptrick(const double* x, int64_t length, int32_t frequency, const double* temporal_positions,
                                 const double* f0, int32_t frames, const korvel_cheaptrick_settings* settings,
                                 double* envelope, int64_t capacity, korvel_interrupt_fn interrupt,
                                 void* user_data) KORVEL_NOEXCEPT;

/** The band aperiodicity of x[0 .. length-1] (length >= 1) at each of `frames` frames, placed as for
 *  korvel_cheaptrick: row i, fft_size / 2 + 1 values in (0, 1] (1: fully aperiodic), goes to
 *  aperiodicity[i * (fft_size / 2 + 1) ...]. fft_size (>= 1) is the rows' resolution, normally the
 *  envelope's. Unvoiced frames and frames the voicing test rejects hold 0.999999999999.
 *  Fails like korvel_cheaptrick. */
KORVEL_API int korvel_d4c(const double* x, int64_t length, int32_t frequency, const double* temporal_positions,
                          const double* f0, int32_t frames, int32_t fft_size, const korvel_d4c_settings* settings,
                          double* aperiodicity, int64_t capacity, korvel_interrupt_fn interrupt,
                          void* user_data) KORVEL_NOEXCEPT;

/* ---- The telephone-band check (version 3) -------------------------------------------------------- */

/** What korvel_check_telephone_band measured. Levels are mean power per hertz of one band against
 *  another, in dB, over the speech-active windows; NaN where there was nothing to measure (a signal
 *  shorter than one window of about 40 ms, a rate below 7.6 kHz, no active window). The record grows
 *  at the end like the settings records: the caller sets struct_size to sizeof the record as it
 *  compiled it, and the library writes the fields that size covers. */
typedef struct korvel_telephone_band_result {
  uint64_t struct_size;   /**< set by the caller: sizeof the record */
  int64_t telephone_band; /**< 1: both band edges are there (a telephone-like channel); 0 otherwise */
  double low_edge_db;     /**< 60-200 Hz against 350-700 Hz */
  double high_edge_db;    /**< above the band (3.7-7 kHz, or 3.55 kHz up at rates below 10 kHz) against
                               2.6-3.25 kHz */
  double low_side_db;     /**< 350-700 Hz against the whole band of 300-3400 Hz */
  double high_side_db;    /**< 2.6-3.25 kHz against the whole band of 300-3400 Hz */
  int64_t windows;        /**< how many speech-active windows were measured */
} korvel_telephone_band_result;

/** Whether x[0 .. length-1], sampled at `frequency` Hz, came through a telephone-like channel (little
 *  below about 300 Hz, little above about 3.4 kHz), told by the channel's band edges rather than the
 *  voice. Through such a channel the default contour of a low voice reads a harmonic instead of the
 *  F0; the robust mode (korvel_f0_settings.robust) is made for such input. Looks at a sample of at
 *  most 300 windows, so it costs a few per cent of an F0 estimate; only ratios of power matter, so
 *  the scale of the samples does not. `x` may be NULL when length is 0.
 *  Fails, writing nothing, with KORVEL_ERROR_INVALID_ARGUMENT (a NULL pointer, frequency <= 0,
 *  length < 0, a non-finite sample, a result->struct_size the library does not know),
 *  KORVEL_ERROR_LENGTH (more than INT32_MAX samples) or KORVEL_ERROR_OUT_OF_MEMORY. */
KORVEL_API int korvel_check_telephone_band(const double* x, int64_t length, int32_t frequency,
                                           korvel_telephone_band_result* result) KORVEL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
