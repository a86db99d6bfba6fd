/* Korvel C interface, streams: the F0 contour of a signal that the library reads in pieces through a
 * callback, handed out in chunks of frames, bit for bit the contour of the whole signal (see
 * korvel/f0_stream.h). The conventions of korvel/korvel.h hold: statuses, korvel_last_error_message,
 * nothing throws, outputs other than *status written only on KORVEL_OK.
 *
 * Thread safety: one stream serves one thread at a time; distinct streams share nothing. */
#ifndef KORVEL_F0_STREAM_C_H
#define KORVEL_F0_STREAM_C_H

#include <korvel/export.h>
#include <korvel/korvel.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Writes samples first .. first + count - 1 of the signal to out[0 .. count-1], as the estimators
 *  read them (16-bit samples times 2^-15), and returns 0; any other value reports a failure, which
 *  fails the stream call in progress with KORVEL_ERROR_INVALID_ARGUMENT (the message gives the value
 *  and the samples). The same sample must come out the same every time; samples may be asked for
 *  more than once and in any order. */
typedef int (*korvel_sample_reader)(void* user, int64_t first, int64_t count, double* out);

/** A stream: the estimation of one signal, its source and the frames not handed out yet. */
typedef struct korvel_f0_stream korvel_f0_stream;

/** Creates a stream over a signal of `length` samples at `frequency` Hz, read through `read` (which
 *  gets `user` back), with the settings of the analysis object (5 ms frames, 71 Hz floor, 800 Hz
 *  ceiling, refined). Reads nothing yet. Returns NULL on failure, with *status set to:
 *   KORVEL_ERROR_INVALID_ARGUMENT  read NULL, frequency <= 0 or length < 0;
 *   KORVEL_ERROR_LENGTH            more than INT32_MAX samples, or a signal too long to transform;
 *   KORVEL_ERROR_OUT_OF_MEMORY. */
KORVEL_API korvel_f0_stream* korvel_f0_stream_new(korvel_sample_reader read, void* user, int64_t length,
                                                  int32_t frequency, int* status) KORVEL_NOEXCEPT;

/** As korvel_f0_stream_new with every setting of the contour: frame_period (ms), f0_floor and f0_ceil
 *  (Hz), channels_in_octave, speed (decimation, clamped to 1..12), allowed_range (0, 1], and refine
 *  (nonzero: refine the contour). A setting outside its range fails with KORVEL_ERROR_INVALID_ARGUMENT
 *  naming it. */
KORVEL_API korvel_f0_stream* korvel_f0_stream_new_with(korvel_sample_reader read, void* user, int64_t length,
                                                       int32_t frequency, double frame_period, double f0_floor,
                                                       double f0_ceil, double channels_in_octave, int32_t speed,
                                                       double allowed_range, int refine, int* status) KORVEL_NOEXCEPT;

/** As korvel_f0_stream_new with the settings of a korvel_f0_settings record (korvel.h), the robust mode
 *  included; NULL: the defaults. Fails with KORVEL_ERROR_INVALID_ARGUMENT for a record whose
 *  struct_size this library does not know and for a setting outside its range, naming it. */
KORVEL_API korvel_f0_stream* korvel_f0_stream_new_with_settings(korvel_sample_reader read, void* user, int64_t length,
                                                                int32_t frequency, const korvel_f0_settings* settings,
                                                                int* status) KORVEL_NOEXCEPT;

/** Releases the stream. NULL is ignored. */
KORVEL_API void korvel_f0_stream_delete(korvel_f0_stream* stream) KORVEL_NOEXCEPT;

/** Stores in *frames the number of frames the stream hands out in all. */
KORVEL_API int korvel_f0_stream_frame_count(const korvel_f0_stream* stream, int32_t* frames) KORVEL_NOEXCEPT;

/** Writes the next frames, at most `capacity`, into times[0 ..] (s) and f0[0 ..] (Hz, 0 unvoiced) and
 *  their number into *written: 0 once every frame has been handed out. The first call reads the
 *  signal through and filters it; later calls refine frame by frame. Fails with
 *  KORVEL_ERROR_INVALID_ARGUMENT (a NULL pointer, capacity < 0, or the reader's failure),
 *  KORVEL_ERROR_OUT_OF_MEMORY; after a failure the same call may be repeated. */
KORVEL_API int korvel_f0_stream_read(korvel_f0_stream* stream, double* times, double* f0, int32_t capacity,
                                     int32_t* written) KORVEL_NOEXCEPT;

/** A live stream (see Korvel::F0LiveStream): samples pushed in chunks of any size, frames final 0.3 s of
 *  signal after their time, read out as they become final. Its contour is the whole signal's except
 *  where the estimation reaches further than its window (docs/streaming.md). */
typedef struct korvel_f0_live korvel_f0_live;

/** Creates a live stream at `frequency` Hz with the analysis object's settings. Returns NULL on
 *  failure, with *status set to KORVEL_ERROR_INVALID_ARGUMENT (frequency <= 0) or
 *  KORVEL_ERROR_OUT_OF_MEMORY. */
KORVEL_API korvel_f0_live* korvel_f0_live_new(int32_t frequency, int* status) KORVEL_NOEXCEPT;

/** As korvel_f0_live_new with every setting, as korvel_f0_stream_new_with takes them; also fails with
 *  KORVEL_ERROR_INVALID_ARGUMENT for a frame period that puts no frame on a whole sample within a
 *  second. */
KORVEL_API korvel_f0_live* korvel_f0_live_new_with(int32_t frequency, double frame_period, double f0_floor,
                                                   double f0_ceil, double channels_in_octave, int32_t speed,
                                                   double allowed_range, int refine, int* status) KORVEL_NOEXCEPT;

/** As korvel_f0_live_new with the settings of a korvel_f0_settings record (korvel.h), the robust mode
 *  included (each window is then analysed in that mode); NULL: the defaults. Fails as
 *  korvel_f0_live_new_with, and for a record whose struct_size this library does not know. */
KORVEL_API korvel_f0_live* korvel_f0_live_new_with_settings(int32_t frequency, const korvel_f0_settings* settings,
                                                            int* status) KORVEL_NOEXCEPT;

/** Releases the stream. NULL is ignored. */
KORVEL_API void korvel_f0_live_delete(korvel_f0_live* live) KORVEL_NOEXCEPT;

/** Appends samples[0 .. count-1]: doubles as the estimators read them, floats widened unchanged, or
 *  16-bit samples scaled by 2^-15. The frames that become final wait for korvel_f0_live_read.
 *  Fails with KORVEL_ERROR_INVALID_ARGUMENT (a NULL pointer with count > 0, count < 0, a non-finite
 *  sample, or a push after korvel_f0_live_finish; nothing is appended) or KORVEL_ERROR_OUT_OF_MEMORY. */
KORVEL_API int korvel_f0_live_push(korvel_f0_live* live, const double* samples, int64_t count) KORVEL_NOEXCEPT;
KORVEL_API int korvel_f0_live_push_float(korvel_f0_live* live, const float* samples, int64_t count) KORVEL_NOEXCEPT;
KORVEL_API int korvel_f0_live_push_int16(korvel_f0_live* live, const int16_t* samples, int64_t count) KORVEL_NOEXCEPT;

/** The end of the signal: the remaining frames wait for korvel_f0_live_read. A second call does nothing. */
KORVEL_API int korvel_f0_live_finish(korvel_f0_live* live) KORVEL_NOEXCEPT;

/** Moves up to `capacity` of the final frames not read yet into times[0 ..] (s) and f0[0 ..] (Hz, 0
 *  unvoiced), their number into *written (0: none waiting). Fails with KORVEL_ERROR_INVALID_ARGUMENT
 *  for a NULL pointer or capacity < 0. */
KORVEL_API int korvel_f0_live_read(korvel_f0_live* live, double* times, double* f0, int32_t capacity,
                                   int32_t* written) KORVEL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
