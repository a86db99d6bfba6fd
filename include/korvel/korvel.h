/* Korvel C interface: the F0 contour of a mono voice signal through an opaque handle, for callers in C
 * and for foreign-function interfaces (the .NET assembly is built on it).
 *
 * Conventions shared by every function:
 *  - Nothing throws. Each function that can fail returns a status (KORVEL_OK or a KORVEL_ERROR_* code);
 *    the constructors return the handle and store the status through `status` (which may be NULL).
 *    After a failure, korvel_last_error_message() describes it on the calling thread.
 *  - Sizes are int64_t or int32_t. Outputs other than *status are written only on KORVEL_OK.
 *  - The caller owns every buffer it passes; nothing is kept after the call returns.
 *
 * Thread safety: one handle serves one thread at a time (computing the contour rewrites the object).
 * Distinct handles share nothing and may be used on different threads at once. The statistics,
 * korvel_strerror, korvel_last_error_message and korvel_analysis_live_count may be called from any
 * thread at any time; the last-error message is kept per thread. */
#ifndef KORVEL_KORVEL_H
#define KORVEL_KORVEL_H

#include <korvel/export.h>
#include <stdint.h>

#ifdef __cplusplus
#define KORVEL_NOEXCEPT noexcept
extern "C" {
#else
#define KORVEL_NOEXCEPT
#endif

/** Status codes. Values are stable: bindings may hard-code them. */
enum korvel_status {
  KORVEL_OK = 0,
  KORVEL_ERROR_INVALID_ARGUMENT = 1, /**< an argument is outside its range (null pointer, rate, sample) */
  KORVEL_ERROR_LENGTH = 2,           /**< a signal too long to analyse, or an output buffer too small */
  KORVEL_ERROR_DISPOSED = 3,         /**< the handle was released by korvel_analysis_dispose */
  KORVEL_ERROR_OUT_OF_MEMORY = 4,    /**< memory ran out; nothing was leaked */
  KORVEL_ERROR_INTERNAL = 5          /**< an unexpected failure inside the library */
};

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

#ifdef __cplusplus
}
#endif

#endif
