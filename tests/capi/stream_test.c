/* The stream functions of the C interface, driven from C: a signal read through a callback gives the
 * bits of the analysis object's contour, in chunks of any size; the reader's failure and bad
 * arguments come back as statuses. */
#include <korvel/f0_stream_c.h>
#include <korvel/korvel.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"

/* Builds one synthetic signal in g_signal and runs the pull stream and the live stream over it,
   holding their contours against those of the analysis object or of korvel_f0. The pull stream
   fetches samples through read_samples, whose reader_state counts the calls and can inject a
   failure; the live stream is fed by pushes and drained by reads. The pull stream must match bit
   for bit, while the live one is given a tolerance. Every test works on g_signal, so make_signal
   has to run before them. Failed checks add up in failures, which decides the exit code. */
enum { kRate = 16000, kLength = kRate * 3 };

/* Zero until make_signal fills it; afterwards the tests and read_samples only read it. */
static int16_t g_signal[kLength];

/* Passed to the stream as the user pointer, so it must outlive the stream that was given it. */
struct reader_state {
  int64_t reads;
  /* Compared with the end of the requested range, so a read that merely touches later samples
     fails too. A negative value turns the failure off. */
  int64_t fail_from; /* fail reads that reach this sample */
};

/* Fills out with count samples from first on and returns 0, or a nonzero code for failure. The
   codes -2 (outside the signal) and 7 (injected failure) differ so that a message quoting the code
   tells which one happened. */
static int read_samples(void* user, int64_t first, int64_t count, double* out) {
  struct reader_state* state = (struct reader_state*)user;
  ++state->reads;
  if (first < 0 || count < 0 || first + count > kLength) return -2;
  if (state->fail_from >= 0 && first + count > state->fail_from) return 7;
  /* The factor is exactly 2 to the power -15, so 16384 becomes 0.5 and no 16-bit sample is
     rounded. The bit comparisons with the analysis object, which gets the integers, depend on
     this. */
  for (int64_t i = 0; i < count; ++i) out[i] = g_signal[first + i] * 3.0517578125e-05;
  return 0;
}

/* A voice whose F0 rises, with a pause of digital silence. */
static void make_signal(void) {
  const double pi = 3.141592653589793;
  double phase = 0.0;
  for (int n = 0; n < kLength; ++n) {
    const double t = (double)n / kRate;
    double x = 0.0;
    /* The pause covers samples 19200 to 25599, where x stays exactly 0. */
    if (t < 1.2 || t >= 1.6) {
      for (int h = 1; h <= 8; ++h) x += 0.3 / h * sin(h * phase);
    }
    /* The phase is accumulated, also through the pause, because the frequency changes with each
       sample: sin(2 pi f t) with a changing f would give a wrong pitch. F0 runs from 120 Hz to
       almost 270 Hz at 3 s. */
    phase += 2.0 * pi * (120.0 + 50.0 * t) / kRate;
    /* The eight amplitudes 0.3 / h add up to about 0.815, so the peak stays below 16310 and fits
       16 bits. */
    g_signal[n] = (int16_t)lrint(x * 20000.0);
  }
}

/* Takes the contour of the analysis object as the reference and reads a new stream to its end for
   each chunk size, so any dependence on how the frames are split shows as a differing bit. */
static void test_same_bits_in_any_chunk(void) {
  korvel_analysis* analysis = korvel_analysis_new_int16(g_signal, kLength, kRate, NULL);
  int32_t frames = 0;
  CHECK(korvel_analysis_frame_count(analysis, &frames) == KORVEL_OK);
  double* expected = malloc(sizeof(double) * (size_t)frames);
  double* times = malloc(sizeof(double) * (size_t)frames);
  double* f0 = malloc(sizeof(double) * (size_t)frames);
  CHECK(korvel_analysis_f0(analysis, expected, frames) == KORVEL_OK);
  /* One frame at a time, an odd size that straddles internal boundaries, and a size far above the
     frame count, which room cuts down to a single full read. */
  const int32_t chunks[] = {1, 13, 100000};
  for (size_t c = 0; c < sizeof chunks / sizeof chunks[0]; ++c) {
    struct reader_state state = {0, -1};
    int status = -1;
    korvel_f0_stream* stream = korvel_f0_stream_new(read_samples, &state, kLength, kRate, &status);
    CHECK(stream != NULL && status == KORVEL_OK);
    int32_t count = 0;
    CHECK(korvel_f0_stream_frame_count(stream, &count) == KORVEL_OK && count == frames);
    int32_t done = 0, written = 0;
    do {
      /* Never asks for more than the arrays still hold, since the frames are written at offset
         done. */
      const int32_t room = frames - done < chunks[c] ? frames - done : chunks[c];
      CHECK(korvel_f0_stream_read(stream, times + done, f0 + done, room, &written) == KORVEL_OK);
      done += written;
    } while (written > 0 && done < frames);
    /* At the end a read succeeds with 0 frames; that, not an error, is how a caller notices the
       end. It aims at the start of f0, so a stray write there would spoil the comparison below. */
    CHECK(korvel_f0_stream_read(stream, times, f0, 4, &written) == KORVEL_OK && written == 0);
    CHECK(done == frames);
    CHECK(memcmp(f0, expected, sizeof(double) * (size_t)frames) == 0);
    /* Exact equality, so the order of operations counts: multiply by 5.0 first, then divide by
       1000.0. Multiplying by 0.005 can differ in the last bit. */
    CHECK(times[frames - 1] == (frames - 1) * 5.0 / 1000.0);
    CHECK(state.reads > 1);
    korvel_f0_stream_delete(stream);
  }
  /* Settings reach the estimation: without refinement, another contour. */
  int status = -1;
  struct reader_state state = {0, -1};
  /* Same values as the refused call in test_errors except for the 0.1 and the final 0, which
     switches the refinement off. */
  korvel_f0_stream* raw =
      korvel_f0_stream_new_with(read_samples, &state, kLength, kRate, 5.0, 71.0, 800.0, 2.0, 1, 0.1, 0, &status);
  CHECK(raw != NULL && status == KORVEL_OK);
  int32_t written = 0;
  CHECK(korvel_f0_stream_read(raw, times, f0, frames, &written) == KORVEL_OK && written == frames);
  /* Only a difference is asked for: had the flag been dropped on the way, the contour would equal
     the refined one. */
  CHECK(memcmp(f0, expected, sizeof(double) * (size_t)frames) != 0);
  korvel_f0_stream_delete(raw);
  free(expected);
  free(times);
  free(f0);
  korvel_analysis_delete(analysis);
}

static void test_errors(void) {
  int status = -1;
  struct reader_state state = {0, -1};
  CHECK(korvel_f0_stream_new(NULL, &state, kLength, kRate, &status) == NULL);
  CHECK(status == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(korvel_f0_stream_new(read_samples, &state, -1, kRate, &status) == NULL);
  CHECK(status == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(korvel_f0_stream_new(read_samples, &state, kLength, 0, &status) == NULL);
  CHECK(status == KORVEL_ERROR_INVALID_ARGUMENT);
  /* The cast comes before the shift because 1 << 40 does not fit an int. A length that is too
     large has its own status, apart from the negative one above. */
  CHECK(korvel_f0_stream_new(read_samples, &state, (int64_t)1 << 40, kRate, &status) == NULL);
  CHECK(status == KORVEL_ERROR_LENGTH);
  /* 1.5 stands where the accepted calls pass 0.1, and the message has to name that setting. */
  CHECK(korvel_f0_stream_new_with(read_samples, &state, kLength, kRate, 5.0, 71.0, 800.0, 2.0, 1, 1.5, 1, &status) ==
        NULL);
  CHECK(status == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(strstr(korvel_last_error_message(), "allowed_range") != NULL);

  /* A reader that fails: the call fails with its code in the message, and may be repeated. */
  state.fail_from = kLength / 2;
  /* Construction succeeds although the reader is set to fail from sample 24000 on; the failure
     surfaces at the first read, which therefore has to reach that far even for 8 frames. */
  korvel_f0_stream* stream = korvel_f0_stream_new(read_samples, &state, kLength, kRate, &status);
  CHECK(stream != NULL);
  double times[8], f0[8];
  int32_t written = -1;
  CHECK(korvel_f0_stream_read(stream, times, f0, 8, &written) == KORVEL_ERROR_INVALID_ARGUMENT);
  /* A failed read leaves the caller's count untouched, so the -1 set above is still there. */
  CHECK(written == -1);
  CHECK(strstr(korvel_last_error_message(), "failure 7") != NULL);
  /* Lifting the failure and reading the same stream again must deliver the first 8 frames: the
     error did not use up the stream. */
  state.fail_from = -1;
  CHECK(korvel_f0_stream_read(stream, times, f0, 8, &written) == KORVEL_OK && written == 8);
  CHECK(korvel_f0_stream_read(stream, NULL, f0, 8, &written) == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(korvel_f0_stream_read(stream, times, f0, -1, &written) == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(korvel_f0_stream_frame_count(NULL, &written) == KORVEL_ERROR_INVALID_ARGUMENT);
  korvel_f0_stream_delete(stream);
  korvel_f0_stream_delete(NULL);
}

/* The live stream: pushed in chunks of every type, read as frames become final, it covers the
 * analysis object's frames, agrees with its contour nearly everywhere, and refuses what it must. */
static void test_live(void) {
  korvel_analysis* analysis = korvel_analysis_new_int16(g_signal, kLength, kRate, NULL);
  int32_t frames = 0;
  CHECK(korvel_analysis_frame_count(analysis, &frames) == KORVEL_OK);
  double* expected = malloc(sizeof(double) * (size_t)frames);
  double* times = malloc(sizeof(double) * (size_t)frames);
  double* f0 = malloc(sizeof(double) * (size_t)frames);
  CHECK(korvel_analysis_f0(analysis, expected, frames) == KORVEL_OK);
  int status = -1;
  korvel_f0_live* live = korvel_f0_live_new(kRate, &status);
  CHECK(live != NULL && status == KORVEL_OK);
  /* Static because 48000 floats are a lot for a stack. The scaled 16-bit values fit a float
     exactly, so both push types carry the same signal. */
  static float floats[kLength];
  for (int i = 0; i < kLength; ++i) floats[i] = (float)(g_signal[i] * 3.0517578125e-05);
  int32_t done = 0, written = 0;
  /* Chunks of 4000 samples are 0.25 s each, which makes 12 pushes that alternate between 16-bit
     and float input within one stream. */
  for (int first = 0, part = 0; first < kLength; first += 4000, ++part) {
    const int n = kLength - first < 4000 ? kLength - first : 4000;
    if (part % 2 == 0) {
      CHECK(korvel_f0_live_push_int16(live, g_signal + first, n) == KORVEL_OK);
    } else {
      CHECK(korvel_f0_live_push_float(live, floats + first, n) == KORVEL_OK);
    }
    CHECK(korvel_f0_live_read(live, times + done, f0 + done, frames - done, &written) == KORVEL_OK);
    /* Final 0.3 s of signal after their time at most. */
    if (written > 0) CHECK((double)(first + n) / kRate - times[done + written - 1] < 0.3 + 0.25 + 1e-9);
    done += written;
  }
  /* Some frames must come out while the signal is still arriving, and the last ones must wait for
     finish. */
  CHECK(done > 0 && done < frames);
  CHECK(korvel_f0_live_finish(live) == KORVEL_OK);
  /* Finishing twice is allowed and reports success. */
  CHECK(korvel_f0_live_finish(live) == KORVEL_OK);
  do {
    CHECK(korvel_f0_live_read(live, times + done, f0 + done, 7, &written) == KORVEL_OK);
    done += written;
  } while (written > 0 && done < frames);
  CHECK(done == frames);
  int agree = 0;
  for (int i = 0; i < frames; ++i) {
    CHECK(times[i] == i * 5.0 / 1000.0);
    /* A frame agrees if both contours call it voiced or both unvoiced and the values lie within 1
       %, for example 1.5 Hz at 150 Hz. For an unvoiced frame the tolerance is 0, so the value must
       be 0 too. */
    agree += ((f0[i] > 0) == (expected[i] > 0)) && fabs(f0[i] - expected[i]) <= 0.01 * expected[i];
  }
  CHECK(agree >= 0.99 * frames);
  /* After finish the stream takes no more samples. */
  CHECK(korvel_f0_live_push(live, f0, 1) == KORVEL_ERROR_INVALID_ARGUMENT);
  korvel_f0_live_delete(live);

  live = korvel_f0_live_new_with(kRate, 5.0, 71.0, 800.0, 2.0, 1, 0.1, 1, &status);
  /* The good first sample makes the index in the message meaningful: it has to name sample 1, not
     merely the chunk. */
  const float bad[2] = {0.0f, NAN};
  CHECK(korvel_f0_live_push_float(live, bad, 2) == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(strstr(korvel_last_error_message(), "sample 1") != NULL);
  CHECK(korvel_f0_live_push(live, NULL, 1) == KORVEL_ERROR_INVALID_ARGUMENT);
  /* Null arrays are accepted when no frames are asked for. */
  CHECK(korvel_f0_live_read(live, NULL, NULL, 0, &written) == KORVEL_OK && written == 0);
  korvel_f0_live_delete(live);
  CHECK(korvel_f0_live_new(0, &status) == NULL && status == KORVEL_ERROR_INVALID_ARGUMENT);
  /* The 0.0 takes the place of the accepted 0.1, so the lower end of that setting is refused as
     well. */
  CHECK(korvel_f0_live_new_with(kRate, 5.0, 71.0, 800.0, 2.0, 1, 0.0, 1, &status) == NULL &&
        status == KORVEL_ERROR_INVALID_ARGUMENT);
  korvel_f0_live_delete(NULL);
  free(expected);
  free(times);
  free(f0);
  korvel_analysis_delete(analysis);
}

/* The settings-record constructors: the record's settings reach both streams, the robust mode
 * included, and a record this library does not know is refused. */
static void test_settings_records(void) {
  /* 12800 samples, or 0.8 s. */
  enum { kShort = kRate * 4 / 5 }; /* shorter than the live stream's context: one window holds it */
  korvel_f0_settings robust;
  CHECK(korvel_f0_settings_init(&robust, sizeof robust) == KORVEL_OK);
  robust.robust = 1;
  static double x[kLength];
  for (int i = 0; i < kLength; ++i) x[i] = g_signal[i] * 3.0517578125e-05;
  int32_t frames = 0;
  CHECK(korvel_f0_frame_count(kRate, kLength, 5.0, &frames) == KORVEL_OK);
  double* times = malloc(sizeof(double) * (size_t)frames);
  double* plain = malloc(sizeof(double) * (size_t)frames);
  double* expected = malloc(sizeof(double) * (size_t)frames);
  double* f0 = malloc(sizeof(double) * (size_t)frames);
  CHECK(korvel_f0(x, kLength, kRate, NULL, times, plain, frames, NULL, NULL) == KORVEL_OK);
  CHECK(korvel_f0(x, kLength, kRate, &robust, times, expected, frames, NULL, NULL) == KORVEL_OK);
  CHECK(memcmp(plain, expected, sizeof(double) * (size_t)frames) != 0); /* the mode matters here */

  /* records[r] belongs to results[r]: a null record means the defaults, so it must reproduce the
     contour computed without settings. */
  const korvel_f0_settings* records[] = {NULL, &robust};
  const double* results[] = {plain, expected};
  for (int r = 0; r < 2; ++r) {
    struct reader_state state = {0, -1};
    int status = -1;
    korvel_f0_stream* stream =
        korvel_f0_stream_new_with_settings(read_samples, &state, kLength, kRate, records[r], &status);
    CHECK(stream != NULL && status == KORVEL_OK);
    int32_t written = 0;
    CHECK(korvel_f0_stream_read(stream, times, f0, frames, &written) == KORVEL_OK && written == frames);
    CHECK(memcmp(f0, results[r], sizeof(double) * (size_t)frames) == 0);
    korvel_f0_stream_delete(stream);
  }

  /* The live stream over a short signal: the whole signal's contour in that mode (each window is
   * conditioned on its own, so a frame handed out before the end may differ in its last digits). */
  int32_t short_frames = 0;
  CHECK(korvel_f0_frame_count(kRate, kShort, 5.0, &short_frames) == KORVEL_OK);
  /* Overwrites the full-length results, which are no longer needed; the arrays are large enough
     because the short signal has fewer frames. */
  CHECK(korvel_f0(x, kShort, kRate, &robust, times, expected, short_frames, NULL, NULL) == KORVEL_OK);
  int status = -1;
  korvel_f0_live* live = korvel_f0_live_new_with_settings(kRate, &robust, &status);
  CHECK(live != NULL && status == KORVEL_OK);
  for (int first = 0; first < kShort; first += 1000) {
    /* Twelve pushes of 1000 samples and a last one of 800. */
    CHECK(korvel_f0_live_push(live, x + first, kShort - first < 1000 ? kShort - first : 1000) == KORVEL_OK);
  }
  CHECK(korvel_f0_live_finish(live) == KORVEL_OK);
  int32_t written = 0;
  CHECK(korvel_f0_live_read(live, times, f0, frames, &written) == KORVEL_OK && written == short_frames);
  /* The default contour of the same short signal, needed below to show that the live stream did
     not simply ignore the robust flag. */
  CHECK(korvel_f0(x, kShort, kRate, NULL, times, plain, short_frames, NULL, NULL) == KORVEL_OK);
  int close = 0, same_as_plain = 0;
  for (int i = 0; i < short_frames; ++i) {
    close += (f0[i] > 0) == (expected[i] > 0) && fabs(f0[i] - expected[i]) <= 1e-3 * expected[i];
    same_as_plain += f0[i] == plain[i];
  }
  CHECK(close == short_frames);
  /* Without this the check above could pass with the mode ignored, if both modes happened to lie
     within 0.1 % of each other. */
  CHECK(same_as_plain < short_frames / 2);
  korvel_f0_live_delete(live);

  /* Refusals: a record size the library does not know, a setting out of its range. */
  korvel_f0_settings bad = robust;
  bad.struct_size = 12;
  struct reader_state state = {0, -1};
  CHECK(korvel_f0_live_new_with_settings(kRate, &bad, &status) == NULL && status == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(strstr(korvel_last_error_message(), "struct_size") != NULL);
  CHECK(korvel_f0_stream_new_with_settings(read_samples, &state, kLength, kRate, &bad, &status) == NULL &&
        status == KORVEL_ERROR_INVALID_ARGUMENT);
  /* Starts again from the good record, so that the range of f0_floor is the only thing left to
     object to. */
  bad = robust;
  bad.f0_floor = -1.0;
  CHECK(korvel_f0_live_new_with_settings(kRate, &bad, &status) == NULL && status == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(strstr(korvel_last_error_message(), "f0_floor") != NULL);
  CHECK(korvel_f0_stream_new_with_settings(NULL, &state, kLength, kRate, NULL, &status) == NULL &&
        status == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(korvel_f0_live_new_with_settings(0, NULL, &status) == NULL && status == KORVEL_ERROR_INVALID_ARGUMENT);
  free(times);
  free(plain);
  free(expected);
  free(f0);
}

int main(void) {
  make_signal();
  test_same_bits_in_any_chunk();
  test_errors();
  test_live();
  test_settings_records();
  if (failures > 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("C stream interface: all checks passed\n");
  return 0;
}
