/* Tests of the C interface, written in C as its callers would. */
#define _POSIX_C_SOURCE 200809L

#include <korvel/korvel.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"

/* Runs the analysis handle of the C interface through construction, estimation, refusal, disposal,
   allocation failure and use from two threads. main first fills g_signal and has the C++ API
   compute g_reference from it; the contour tests compare the C results with those bits, so both
   must be filled before the tests run. Refusals are checked by status and mostly also by a
   fragment of the last error message. The tests delete the handles they make, because main
   requires a live count of zero at the end as at the start. */
int header_c99_ok_status(void);
void support_fail_allocation_after(long successes);
int support_allocation_failure_pending(void);
int32_t support_cpp_f0_int16(const int16_t* samples, int64_t length, int32_t frequency, double* f0, int32_t capacity);

/* Reads the message of the last failing call on this thread, so it must follow the call it is
   about before another one fails. Successful calls in between do not clear the message, as
   test_two_threads also requires. */
#define CHECK_MESSAGE_HAS(fragment) CHECK(strstr(korvel_last_error_message(), (fragment)) != NULL)

/* kFrames follows from one second at a frame every 5 ms with both ends counted: 1000 / 5 + 1 =
   201. kSentinel is a whole number, so it converts to double exactly and can be compared with ==. */
enum { kRate = 16000, kSeconds = 1, kLength = kRate * kSeconds, kFrames = 201, kSentinel = -12345 };

/* Rising harmonic tone, silent for 0.3 .. 0.45 s, so the contour has voiced and unvoiced frames. */
static void make_signal(int16_t* out, int length, int rate) {
  const double pi = 3.141592653589793;
  /* The phase is summed sample by sample because the pitch changes: sin(2 * pi * f0 * t) with f0 =
     140 + 80 t would really sweep at 140 + 160 t Hz, and the expected values in test_contour_shape
     would be wrong. */
  double phase = 0.0;
  for (int n = 0; n < length; ++n) {
    const double t = (double)n / rate;
    const double f0 = 140.0 + 80.0 * t;
    double x = 0.0;
    if (t < 0.3 || t >= 0.45) {
      /* The amplitudes 0.3 / h add up to about 0.815 for eight harmonics, so the scaled sample
         stays below 26800 and the cast to int16_t cannot overflow. */
      for (int h = 1; h <= 8; ++h) x += 0.3 / h * sin(h * phase);
    }
    /* Advances during the silent gap too, so the tone resumes at the phase it would have had
       without the gap. */
    phase += 2.0 * pi * f0 / rate;
    out[n] = (int16_t)lrint(x * 32767.0);
  }
}

/* Compares bytes, not values: 0.0 and -0.0 count as different, and a NaN equals a NaN with the
   same bits. */
static int bits_equal(const double* a, const double* b, int n) { return memcmp(a, b, sizeof(double) * (size_t)n) == 0; }

static void fill_sentinel(double* a, int n) {
  for (int i = 0; i < n; ++i) a[i] = kSentinel;
}

static int16_t g_signal[kLength];
/* Written once by main through support_cpp_f0_int16; the tests only read it. */
static double g_reference[kFrames];

static void test_header_and_strerror(void) {
  CHECK(header_c99_ok_status() == KORVEL_OK);
  /* The last rows lie outside the known codes: -1, 7 and INT32_MAX must yield a text too, not a
     null pointer or a read past a table. */
  static const struct {
    int status;
    const char* text;
  } cases[] = {
      {KORVEL_OK, "success"},
      {KORVEL_ERROR_INVALID_ARGUMENT, "invalid argument"},
      {KORVEL_ERROR_LENGTH, "length out of range"},
      {KORVEL_ERROR_DISPOSED, "object already disposed"},
      {KORVEL_ERROR_OUT_OF_MEMORY, "out of memory"},
      {KORVEL_ERROR_INTERNAL, "internal error"},
      {-1, "unknown status"},
      {KORVEL_ERROR_INTERRUPTED, "interrupted"},
      {7, "unknown status"},
      {INT32_MAX, "unknown status"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    CHECK(strcmp(korvel_strerror(cases[i].status), cases[i].text) == 0);
}

static void test_construction_errors(void) {
  static const int16_t shorts[4] = {0, 1, 2, 3};
  static const float floats[4] = {0.0f, 0.25f, -0.25f, 0.5f};
  /* Each row has one cause of refusal, and the other arguments are valid, so the status and
     message can only come from that cause. */
  static const struct {
    int64_t length;
    int32_t rate;
    int null_samples;
    int status;
    const char* message;
  } cases[] = {
      {4, 0, 0, KORVEL_ERROR_INVALID_ARGUMENT, "frequency"},
      {4, -16000, 0, KORVEL_ERROR_INVALID_ARGUMENT, "frequency"},
      {4, INT32_MIN, 0, KORVEL_ERROR_INVALID_ARGUMENT, "frequency"},
      {-1, 16000, 0, KORVEL_ERROR_INVALID_ARGUMENT, "negative"},
      {INT64_MIN, 16000, 0, KORVEL_ERROR_INVALID_ARGUMENT, "negative"},
      {4, 16000, 1, KORVEL_ERROR_INVALID_ARGUMENT, "null"},
      /* Too long: rejected from the length alone, before any sample is read. */
      {(int64_t)INT32_MAX + 1, 16000, 0, KORVEL_ERROR_LENGTH, "samples"},
      {INT64_MAX, 16000, 0, KORVEL_ERROR_LENGTH, ""},
      {(int64_t)1 << 30, 16000, 0, KORVEL_ERROR_LENGTH, ""},
  };
  /* Taken before the refusals, so the comparison at the end shows that a refused construction
     leaves no counted handle behind. */
  const int64_t live = korvel_analysis_live_count();
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* Both constructors get the same row, so the checks on rate, length and null samples must
       agree between int16 and float. */
    for (int as_float = 0; as_float <= 1; ++as_float) {
      int status = KORVEL_OK;
      korvel_analysis* a = as_float ? korvel_analysis_new_float(cases[i].null_samples ? NULL : floats, cases[i].length,
                                                                cases[i].rate, &status)
                                    : korvel_analysis_new_int16(cases[i].null_samples ? NULL : shorts, cases[i].length,
                                                                cases[i].rate, &status);
      CHECK(a == NULL);
      CHECK(status == cases[i].status);
      CHECK_MESSAGE_HAS(cases[i].message);
      /* Normally deletes NULL, which is allowed; if a construction wrongly succeeded, this still
         releases the handle and keeps the live count right for later tests. */
      korvel_analysis_delete(a);
    }
  }
  /* A NULL status pointer is allowed. */
  CHECK(korvel_analysis_new_int16(shorts, 4, 0, NULL) == NULL);
  CHECK(korvel_analysis_live_count() == live);
}

static void test_non_finite_floats_name_the_index(void) {
  static const struct {
    /* The first, a middle and the last of eight samples, so a scan that skips either end would be
       noticed. The space ending each fragment also ends the number, so \"sample 7 \" does not
       match sample 70. */
    int index;
    const char* message;
  } cases[] = {{0, "sample 0 "}, {3, "sample 3 "}, {7, "sample 7 "}};
  const float bad[] = {NAN, INFINITY, -INFINITY};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    for (size_t b = 0; b < sizeof bad / sizeof bad[0]; ++b) {
      /* The other seven samples are zero, which leaves the bad one as the only reason to refuse. */
      float samples[8] = {0};
      samples[cases[i].index] = bad[b];
      int status = KORVEL_OK;
      CHECK(korvel_analysis_new_float(samples, 8, 16000, &status) == NULL);
      CHECK(status == KORVEL_ERROR_INVALID_ARGUMENT);
      CHECK_MESSAGE_HAS(cases[i].message);
    }
  }
}

static korvel_analysis* new_int16(const int16_t* samples, int64_t length) {
  /* Starts at a value that is no success code, so the check below proves that the constructor
     wrote the status. A failed check does not stop the test, and the handle is returned either
     way; the caller owns it. */
  int status = -1;
  korvel_analysis* a = korvel_analysis_new_int16(samples, length, kRate, &status);
  CHECK(status == KORVEL_OK);
  CHECK(a != NULL);
  return a;
}

static void test_contour_matches_cpp_api(void) {
  /* One element more than the contour needs: the spare one shows a write past the frame count. */
  double f0[kFrames + 1];
  korvel_analysis* a = new_int16(g_signal, kLength);
  int32_t frames = 0;
  CHECK(korvel_analysis_frame_count(a, &frames) == KORVEL_OK);
  CHECK(frames == kFrames);

  fill_sentinel(f0, kFrames + 1);
  CHECK(korvel_analysis_f0(a, f0, kFrames + 1) == KORVEL_OK);
  CHECK(bits_equal(f0, g_reference, kFrames));
  CHECK(f0[kFrames] == kSentinel); /* writes exactly the frame count */

  /* Repeated estimation on one handle gives the same bits. */
  fill_sentinel(f0, kFrames);
  /* Here the capacity equals the frame count, the smallest that is accepted; test_call_errors
     tries one less. */
  CHECK(korvel_analysis_f0(a, f0, kFrames) == KORVEL_OK);
  CHECK(bits_equal(f0, g_reference, kFrames));
  korvel_analysis_delete(a);

  /* Floats are not scaled: k / 32768 as float is exact, so it must give the int16 path's contour. */
  static float floats[kLength];
  /* An int16 value fits in a float's 24-bit significand and dividing by a power of two only
     changes the exponent, for example 16384 / 32768 = 0.5. */
  for (int i = 0; i < kLength; ++i) floats[i] = (float)g_signal[i] / 32768.0f;
  int status = -1;
  a = korvel_analysis_new_float(floats, kLength, kRate, &status);
  CHECK(status == KORVEL_OK);
  fill_sentinel(f0, kFrames);
  CHECK(korvel_analysis_f0(a, f0, kFrames) == KORVEL_OK);
  CHECK(bits_equal(f0, g_reference, kFrames));
  korvel_analysis_delete(a);
}

static void test_contour_shape(void) {
  /* The reference is a real contour: voiced where the tone sounds, unvoiced in its gap. */
  CHECK(fabs(g_reference[40] - (140.0 + 80.0 * 0.2)) < 3.0);
  /* Frame k lies at k * 5 ms: frame 40 is at 0.2 s, where the tone is at 156 Hz, and frame 160 at
     0.8 s, at 204 Hz. */
  CHECK(fabs(g_reference[160] - (140.0 + 80.0 * 0.8)) < 3.0);
  /* Frame 75 lies at 0.375 s, the middle of the gap from 0.3 to 0.45 s; unvoiced frames are
     exactly 0. */
  CHECK(g_reference[75] == 0.0);

  /* The count is the whole number of 5 ms steps in the signal plus one. 79 samples at 16000 Hz
     last 4.94 ms and give 1 frame, 80 last 5 ms and give 2; 16000 at 44100 Hz last 362.8 ms and
     give 72 + 1 = 73. */
  static const struct {
    int64_t length;
    int32_t rate;
    int32_t frames;
  } cases[] = {{0, 16000, 1}, {79, 16000, 1}, {80, 16000, 2}, {16000, 16000, 201}, {16000, 44100, 73}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    int status = -1;
    korvel_analysis* a =
        korvel_analysis_new_int16(cases[i].length ? g_signal : NULL, cases[i].length, cases[i].rate, &status);
    /* The row of length 0 passes NULL samples, which is accepted because there is nothing to read;
       the frame at time 0 still exists. */
    CHECK(status == KORVEL_OK);
    int32_t frames = -1;
    CHECK(korvel_analysis_frame_count(a, &frames) == KORVEL_OK);
    CHECK(frames == cases[i].frames);
    korvel_analysis_delete(a);
  }

  /* Shorter than 35 ms (at most 7 frames): the repair stage writes nothing, the contour is unvoiced. */
  korvel_analysis* a = new_int16(g_signal, 400);
  /* 400 samples last 25 ms, hence 25 / 5 + 1 = 6 frames. */
  double f0[6];
  fill_sentinel(f0, 6);
  CHECK(korvel_analysis_f0(a, f0, 6) == KORVEL_OK);
  for (int k = 0; k < 6; ++k) CHECK(f0[k] == 0.0);
  korvel_analysis_delete(a);
}

static void test_call_errors(void) {
  double f0[kFrames];
  int32_t frames = 0;
  korvel_analysis* a = new_int16(g_signal, kLength);

  /* Filled once for the whole test: the later checks of f0[0] cover the refused calls made up to
     that point. */
  fill_sentinel(f0, kFrames);
  /* One element short is refused outright, not answered with a shortened contour, and the message
     states the size needed. */
  CHECK(korvel_analysis_f0(a, f0, kFrames - 1) == KORVEL_ERROR_LENGTH);
  CHECK_MESSAGE_HAS("201 frames");
  CHECK(korvel_analysis_f0(a, f0, -1) == KORVEL_ERROR_LENGTH);
  CHECK(f0[0] == kSentinel);
  CHECK(korvel_analysis_f0(a, NULL, kFrames) == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK_MESSAGE_HAS("f0");
  CHECK(korvel_analysis_f0(NULL, f0, kFrames) == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK_MESSAGE_HAS("analysis");
  CHECK(korvel_analysis_frame_count(a, NULL) == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(korvel_analysis_frame_count(NULL, &frames) == KORVEL_ERROR_INVALID_ARGUMENT);

  /* Disposed: every call reports it, a second dispose does nothing, delete still works. */
  korvel_analysis_dispose(a);
  /* Dispose ends the use of the handle but not its life: the pointer stays valid to pass in until
     delete, so the calls can still report the state. */
  CHECK(korvel_analysis_f0(a, f0, kFrames) == KORVEL_ERROR_DISPOSED);
  CHECK_MESSAGE_HAS("dispose");
  CHECK(korvel_analysis_frame_count(a, &frames) == KORVEL_ERROR_DISPOSED);
  korvel_analysis_dispose(a);
  CHECK(korvel_analysis_f0(a, f0, kFrames) == KORVEL_ERROR_DISPOSED);
  CHECK(f0[0] == kSentinel);
  korvel_analysis_delete(a);
  korvel_analysis_dispose(NULL);
  korvel_analysis_delete(NULL);
}

static void test_statistics(void) {
  /* Zeros stand for unvoiced frames and are left out of both statistics: the mean of e1 is (100 +
     200) / 2 = 150, not 75. Data with no value left, or with no spread, as in e2 and e4, give 0
     and not NaN. */
  static const double e1[] = {0, 100, 0, 200}, e2[] = {0, 0}, e3[] = {0, 100, 200, 300}, e4[] = {100, 100, 0},
                      e5[] = {1, 2, 6}, e6[] = {-0.0, 4.0}, e7[] = {1e-300, 0};
  static const struct {
    const double* data;
    int64_t length;
    double mean;     /* expected Mean */
    /* For e5 about its mean 3 the deviations are -2, -1 and 3: the mean cube is 18 / 3 = 6 and the
       mean square 14 / 3. */
    double centre;   /* Skewness about this */
    double skewness; /* expected Skewness */
  } cases[] = {
      {e1, 4, 150.0, 150.0, 0.0},     {e2, 2, 0.0, 0.0, 0.0},     {NULL, 0, 0.0, 0.0, 0.0},
      {e3, 4, 200.0, 200.0, 0.0},     {e4, 3, 100.0, 100.0, 0.0}, {e5, 3, 3.0, 3.0, 0.595170064}, /* 6 / (14/3)^1.5 */
      {e5, 3, 3.0, 0.0, 1.484456106}, /* about a centre that is not the mean: 75 / (41/3)^1.5 */
      {e6, 2, 4.0, 4.0, 0.0},         /* negative zero is excluded like zero */
      {e7, 2, 1e-300, 1e-300, 0.0},   /* tiny values are included */
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    double mean = -1.0, skewness = -1.0;
    CHECK(korvel_analysis_mean(cases[i].data, cases[i].length, &mean) == KORVEL_OK);
    CHECK(mean == cases[i].mean);
    CHECK(korvel_analysis_skewness(cases[i].data, cases[i].length, cases[i].centre, &skewness) == KORVEL_OK);
    /* The expected skewness is written to nine decimals, so it is compared with a tolerance, while
       the means above must match exactly. */
    CHECK(fabs(skewness - cases[i].skewness) < 1e-6);
  }
  /* NaN is not zero, so it is not left out: the call succeeds and the result is NaN. */
  const double with_nan[] = {1.0, NAN};
  double r = 0.0;
  CHECK(korvel_analysis_mean(with_nan, 2, &r) == KORVEL_OK && isnan(r));
  CHECK(korvel_analysis_skewness(with_nan, 2, 1.0, &r) == KORVEL_OK && isnan(r));

  /* A marker that the refused calls must leave in place; it is checked once after the last of
     them. */
  r = 7.0;
  CHECK(korvel_analysis_mean(NULL, 1, &r) == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(korvel_analysis_mean(e1, -1, &r) == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(korvel_analysis_mean(e1, 4, NULL) == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(korvel_analysis_skewness(NULL, 1, 0.0, &r) == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(korvel_analysis_skewness(e1, -1, 0.0, &r) == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(korvel_analysis_skewness(e1, 4, 0.0, NULL) == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(r == 7.0);
}

/* Every allocation of construction and of the estimation, failed one at a time: each failure is reported
 * as out of memory, leaves no handle and no leak (the sanitizer build checks leaks), and the handle stays
 * usable after a failed estimation. */
static void test_out_of_memory(void) {
  enum { kShort = 1600 }; /* 0.1 s: enough frames to run every stage */
  const int64_t live = korvel_analysis_live_count();
  int status = KORVEL_OK;
  long n = 0;
  for (;; ++n) {
    /* Arms the failure of allocation n + 1 through operator new: n = 0 fails the first one, n = 1
       the second, until a run needs no more than n and completes. */
    support_fail_allocation_after(n);
    korvel_analysis* a = korvel_analysis_new_int16(g_signal, kShort, kRate, &status);
    /* The counter drops to -1 when the failure is thrown, so a count still pending means the call
       finished before reaching it. It must be read before the next line resets it. */
    const int injected = !support_allocation_failure_pending();
    /* Disarmed before anything else runs, or a later allocation in the checks or the next call
       would fail instead. */
    support_fail_allocation_after(-1);
    if (!injected) {
      CHECK(status == KORVEL_OK);
      korvel_analysis_delete(a);
      break;
    }
    CHECK(status == KORVEL_ERROR_OUT_OF_MEMORY);
    CHECK(a == NULL);
    CHECK_MESSAGE_HAS("out of memory");
    CHECK(korvel_analysis_live_count() == live);
  }
  /* Fails if construction never met an injected failure, in which case the loop would have tested
     nothing. */
  CHECK(n > 0);

  /* 1600 samples last 100 ms, hence 100 / 5 + 1 = 21 frames. */
  double expected[21], f0[21];
  CHECK(support_cpp_f0_int16(g_signal, kShort, kRate, expected, 21) == 21);
  /* One handle serves all the rounds below, so each failure is followed by another estimation on
     the same object. */
  korvel_analysis* a = new_int16(g_signal, kShort);
  for (n = 0;; ++n) {
    fill_sentinel(f0, 21);
    support_fail_allocation_after(n);
    status = korvel_analysis_f0(a, f0, 21);
    const int injected = !support_allocation_failure_pending();
    support_fail_allocation_after(-1);
    if (!injected) {
      CHECK(status == KORVEL_OK);
      CHECK(bits_equal(f0, expected, 21));
      break;
    }
    CHECK(status == KORVEL_ERROR_OUT_OF_MEMORY);
    /* A failed estimation must not have begun to fill the caller's array. */
    CHECK(f0[0] == kSentinel);
  }
  CHECK(n > 10);
  fill_sentinel(f0, 21);
  CHECK(korvel_analysis_f0(a, f0, 21) == KORVEL_OK);
  CHECK(bits_equal(f0, expected, 21));
  korvel_analysis_delete(a);
  CHECK(korvel_analysis_live_count() == live);
}

struct worker {
  korvel_analysis* analysis;
  double f0[kFrames];
  int status;
  /* A copy made on the worker's own thread, since the main thread cannot read another thread's
     last message. */
  char message[64];
};

static void* run_worker(void* arg) {
  struct worker* w = arg;
  w->status = korvel_analysis_f0(w->analysis, w->f0, kFrames);
  /* A failure on this thread sets this thread's message only. */
  CHECK(korvel_analysis_mean(NULL, 1, NULL) == KORVEL_ERROR_INVALID_ARGUMENT);
  snprintf(w->message, sizeof w->message, "%s", korvel_last_error_message());
  return NULL;
}

static void test_two_threads(void) {
  static int16_t second[kLength];
  /* Half the amplitude gives the second handle different data, so a mix-up between the two is more
     likely to show in the bits. */
  for (int i = 0; i < kLength; ++i) second[i] = (int16_t)(g_signal[i] / 2);
  double second_reference[kFrames];
  CHECK(support_cpp_f0_int16(second, kLength, kRate, second_reference, kFrames) == kFrames);

  int status = KORVEL_OK;
  /* Leaves a known message on the main thread before the workers start; it must still be there
     after they fail calls of their own. */
  CHECK(korvel_analysis_new_int16(g_signal, 4, 0, &status) == NULL);
  char main_message[128];
  snprintf(main_message, sizeof main_message, "%s", korvel_last_error_message());

  static struct worker workers[2];
  workers[0].analysis = new_int16(g_signal, kLength);
  workers[1].analysis = new_int16(second, kLength);
  pthread_t threads[2];
  for (int i = 0; i < 2; ++i) CHECK(pthread_create(&threads[i], NULL, run_worker, &workers[i]) == 0);
  /* The workers' results may be read only after the join, which also orders their writes before
     the reads below. */
  for (int i = 0; i < 2; ++i) CHECK(pthread_join(threads[i], NULL) == 0);
  for (int i = 0; i < 2; ++i) {
    CHECK(workers[i].status == KORVEL_OK);
    CHECK(strstr(workers[i].message, "data") != NULL);
    korvel_analysis_delete(workers[i].analysis);
  }
  CHECK(bits_equal(workers[0].f0, g_reference, kFrames));
  CHECK(bits_equal(workers[1].f0, second_reference, kFrames));
  CHECK(strcmp(korvel_last_error_message(), main_message) == 0);
  CHECK(strstr(main_message, "frequency") != NULL);
}

int main(void) {
  make_signal(g_signal, kLength, kRate);
  /* Must come after make_signal and before the tests, which take this array as the truth. */
  CHECK(support_cpp_f0_int16(g_signal, kLength, kRate, g_reference, kFrames) == kFrames);
  const int64_t live = korvel_analysis_live_count();
  CHECK(live == 0);

  test_header_and_strerror();
  test_construction_errors();
  test_non_finite_floats_name_the_index();
  test_contour_matches_cpp_api();
  test_contour_shape();
  test_call_errors();
  test_statistics();
  test_out_of_memory();
  test_two_threads();

  /* Catches a handle that some test did not delete, or a count that delete did not lower. */
  CHECK(korvel_analysis_live_count() == 0);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return EXIT_FAILURE;
  }
  printf("all C interface checks passed\n");
  return EXIT_SUCCESS;
}
