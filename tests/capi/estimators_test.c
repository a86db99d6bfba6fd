/* Tests of the C interface's estimators, settings records, interruption and versions, written in C as
 * its callers would; results are compared bit for bit with the C++ API's (capi_support.cpp). */
#include <korvel/korvel.h>
#include <korvel/version.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"

/* Compares the handle-free estimators, the settings records and the telephone band check with the
   C++ API, bit for bit, through the support_cpp functions. make_signal must run first: it writes
   one signal as int16 and as double, which the tests then share. The contour from korvel_f0 in
   turn feeds the envelope and aperiodicity calls. Refusals are checked by status, by message and,
   in several tests, by a marker that must survive in the output. g_band is separate and is
   rewritten by the band test, which finally puts a NaN into it. */
int32_t support_cpp_f0_int16(const int16_t* samples, int64_t length, int32_t frequency, double* f0, int32_t capacity);
int32_t support_cpp_f0_contour(const double* x, int64_t length, int32_t frequency, double frame_period, double f0_floor,
                               double f0_ceil, int speed, int refine, int robust, double* times, double* f0,
                               int32_t capacity);
int support_cpp_band_check(const double* x, int64_t length, int32_t frequency, double* levels, int64_t* windows);
void support_cpp_rows(int kind, const double* x, int32_t length, int32_t frequency, const double* times,
                      const double* f0, int32_t frames, double q1_or_threshold, int32_t fft_size, double* out);

/* Prints the actual message when the fragment is missing, since the wording is what these tests
   are about. It must follow the failing call before another call fails on this thread. */
#define CHECK_MESSAGE_HAS(fragment)                                                                            \
  do {                                                                                                         \
    if (strstr(korvel_last_error_message(), (fragment)) == NULL) {                                             \
      fprintf(stderr, "%s:%d: message \"%s\" lacks \"%s\"\n", __FILE__, __LINE__, korvel_last_error_message(), \
              (fragment));                                                                                     \
      ++failures;                                                                                              \
    }                                                                                                          \
  } while (0)

/* kMaxFrames is one second at the shortest frame period tested, 1000 / 1 + 1 = 1001. kBins is the
   number of bins from 0 to half the rate for a transform of 1024: 1024 / 2 + 1 = 513. */
enum { kRate = 16000, kLength = 16000, kFrames = 201, kMaxFrames = 1001, kBins = 513 };

static int16_t g_int16[kLength];
static double g_x[kLength];

/* A rising harmonic tone with a silent gap, as in capi_test.c, read as the estimators read it. */
static void make_signal(void) {
  const double pi = 3.141592653589793;
  double phase = 0.0;
  for (int n = 0; n < kLength; ++n) {
    const double t = (double)n / kRate;
    double x = 0.0;
    if (t < 0.3 || t >= 0.45) {
      for (int h = 1; h <= 8; ++h) x += 0.3 / h * sin(h * phase);
    }
    /* Adds the step for the current pitch, so the phase stays continuous while the pitch rises
       from 140 to 220 Hz; the gap does not halt it. */
    phase += 2.0 * pi * (140.0 + 80.0 * t) / kRate;
    g_int16[n] = (int16_t)lrint(x * 32767.0);
    /* The factor is exactly 1 / 32768, a power of two, so no rounding occurs. It is taken from the
       rounded int16 value, not from x: otherwise the double input would differ from the int16
       input and test_f0_settings could not expect equal bits. */
    g_x[n] = g_int16[n] * 3.0517578125e-05;
  }
}

/* A byte comparison, stricter than ==: it tells 0.0 from -0.0 and accepts NaN only with the same
   bits. */
static int bits_equal(const double* a, const double* b, size_t n) { return memcmp(a, b, sizeof(double) * n) == 0; }

static void test_versions_and_status_codes(void) {
  CHECK(strcmp(korvel_version(), KORVEL_VERSION_STRING) == 0);
  /* Not an equality: the library may be newer than the header this test was compiled with, but not
     older. */
  CHECK(korvel_c_api_version() >= KORVEL_C_API_VERSION);
  /* The codes are part of the interface: their values never change. */
  static const struct {
    int status;
    /* Written as a plain number on purpose, so that renumbering a constant in the header fails
       here, although code using the names would still compile. */
    int value;
    const char* text;
  } cases[] = {
      {KORVEL_OK, 0, "success"},
      {KORVEL_ERROR_INVALID_ARGUMENT, 1, "invalid argument"},
      {KORVEL_ERROR_LENGTH, 2, "length out of range"},
      {KORVEL_ERROR_DISPOSED, 3, "object already disposed"},
      {KORVEL_ERROR_OUT_OF_MEMORY, 4, "out of memory"},
      {KORVEL_ERROR_INTERNAL, 5, "internal error"},
      {KORVEL_ERROR_INTERRUPTED, 6, "interrupted"},
      {7, 7, "unknown status"},
      {-1, -1, "unknown status"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    CHECK(cases[i].status == cases[i].value);
    CHECK(strcmp(korvel_strerror(cases[i].status), cases[i].text) == 0);
  }
}

static void test_settings_records(void) {
  korvel_f0_settings f;
  /* Filled with ones first, so a field that init forgets is seen: as a double the pattern is a
     NaN, which equals no default. */
  memset(&f, 0xff, sizeof f);
  CHECK(korvel_f0_settings_init(&f, sizeof f) == KORVEL_OK);
  CHECK(f.struct_size == sizeof f && f.frame_period == 5.0 && f.f0_floor == 71.0 && f.f0_ceil == 800.0 &&
        f.channels_in_octave == 2.0 && f.speed == 1 && f.allowed_range == 0.1 && f.refine == 1 && f.robust == 0);
  korvel_cheaptrick_settings c;
  CHECK(korvel_cheaptrick_settings_init(&c, sizeof c) == KORVEL_OK);
  CHECK(c.struct_size == sizeof c && c.q1 == -0.15 && c.f0_floor == 71.0 && c.fft_size == 0);
  korvel_d4c_settings d;
  CHECK(korvel_d4c_settings_init(&d, sizeof d) == KORVEL_OK);
  CHECK(d.struct_size == sizeof d && d.threshold == 0.85);

  /* The layout is part of the interface (bindings hard-code the offsets): every field 8 bytes wide, so
   * that each field appended later changes the record's size. */
  static const struct {
    /* A field that is moved, or inserted before another one, shifts an offset and fails its row;
       appending at the end leaves these rows valid and changes only the size checked below. */
    size_t offset, expected;
  } layout[] = {
      {offsetof(korvel_f0_settings, struct_size), 0},
      {offsetof(korvel_f0_settings, frame_period), 8},
      {offsetof(korvel_f0_settings, f0_floor), 16},
      {offsetof(korvel_f0_settings, f0_ceil), 24},
      {offsetof(korvel_f0_settings, channels_in_octave), 32},
      {offsetof(korvel_f0_settings, speed), 40},
      {offsetof(korvel_f0_settings, allowed_range), 48},
      {offsetof(korvel_f0_settings, refine), 56},
      {offsetof(korvel_f0_settings, robust), 64},
      {offsetof(korvel_cheaptrick_settings, q1), 8},
      {offsetof(korvel_cheaptrick_settings, f0_floor), 16},
      {offsetof(korvel_cheaptrick_settings, fft_size), 24},
      {offsetof(korvel_d4c_settings, threshold), 8},
      {offsetof(korvel_telephone_band_result, telephone_band), 8},
      {offsetof(korvel_telephone_band_result, low_edge_db), 16},
      {offsetof(korvel_telephone_band_result, high_edge_db), 24},
      {offsetof(korvel_telephone_band_result, low_side_db), 32},
      {offsetof(korvel_telephone_band_result, high_side_db), 40},
      {offsetof(korvel_telephone_band_result, windows), 48},
  };
  for (size_t i = 0; i < sizeof layout / sizeof layout[0]; ++i) CHECK(layout[i].offset == layout[i].expected);
  CHECK(sizeof f % 8 == 0 && sizeof c % 8 == 0 && sizeof d % 8 == 0);
  /* Nine fields of 8 bytes make 72, and seven make 56. */
  CHECK(sizeof f == 72 && sizeof(korvel_telephone_band_result) == 56);

  /* Sizes the library does not know are refused, writing nothing: a record from a newer header, or none. */
  static const uint64_t bad_sizes[] = {
      0, 8, 56, sizeof(korvel_f0_settings) + 8, sizeof(korvel_f0_settings) + 1, 65, UINT64_MAX};
  for (size_t i = 0; i < sizeof bad_sizes / sizeof bad_sizes[0]; ++i) {
    korvel_f0_settings g;
    memset(&g, 0, sizeof g);
    CHECK(korvel_f0_settings_init(&g, bad_sizes[i]) == KORVEL_ERROR_INVALID_ARGUMENT);
    CHECK_MESSAGE_HAS("struct_size");
    /* Still the zero from memset: init refused the size before writing a default. */
    CHECK(g.frame_period == 0.0);
    /* Init is not the only guard: a caller may fill in the size by hand, so korvel_f0 has to
       refuse the same values itself. */
    g.struct_size = bad_sizes[i];
    double f0[kFrames];
    CHECK(korvel_f0(g_x, kLength, kRate, &g, NULL, f0, kFrames, NULL, NULL) == KORVEL_ERROR_INVALID_ARGUMENT);
    CHECK_MESSAGE_HAS("struct_size");
  }
  CHECK(korvel_f0_settings_init(NULL, sizeof f) == KORVEL_ERROR_INVALID_ARGUMENT);

  /* A record from a version-2 header (64 bytes, before `robust`) is still read: its init leaves the
   * bytes past its size alone, and the library gives the fields past it their defaults, whatever
   * those bytes hold, so an old caller keeps the plain contour. */
  {
    korvel_f0_settings old;
    memset(&old, 0x5a, sizeof old);
    /* robust starts at byte 64, just past the old record. Setting it to 1 gives the library a
       value that would change the contour if it were read. */
    old.robust = 1;
    CHECK(korvel_f0_settings_init(&old, 64) == KORVEL_OK);
    /* robust is still 1, so init stopped at byte 64, and the call below runs with that value in
       memory. */
    CHECK(old.struct_size == 64 && old.refine == 1 && old.robust == 1);
    double plain[kFrames], from_old[kFrames];
    CHECK(korvel_f0(g_x, kLength, kRate, NULL, NULL, plain, kFrames, NULL, NULL) == KORVEL_OK);
    CHECK(korvel_f0(g_x, kLength, kRate, &old, NULL, from_old, kFrames, NULL, NULL) == KORVEL_OK);
    /* Equal bits show that the value past struct_size was replaced by the default 0 for the
       estimation. */
    CHECK(bits_equal(plain, from_old, kFrames));
  }
  /* One field too many for this record, and on the next line only the size field itself: both are
     refused, so the rule holds for all three settings records. */
  CHECK(korvel_cheaptrick_settings_init(&c, sizeof c + 8) == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(korvel_d4c_settings_init(&d, 8) == KORVEL_ERROR_INVALID_ARGUMENT);
}

/* The defaults are the analysis object's contour; every other setting is F0Contour's, bit for bit. */
static void test_f0_settings(void) {
  /* f0 has one element more than the longest contour, which leaves room for the marker behind it
     even with 1001 frames. */
  double reference[kFrames], f0[kMaxFrames + 1], times[kMaxFrames + 1], cpp_f0[kMaxFrames], cpp_times[kMaxFrames];
  CHECK(support_cpp_f0_int16(g_int16, kLength, kRate, reference, kFrames) == kFrames);
  /* NULL settings mean the defaults, and NULL times mean that the positions are not wanted. */
  CHECK(korvel_f0(g_x, kLength, kRate, NULL, NULL, f0, kFrames, NULL, NULL) == KORVEL_OK);
  CHECK(bits_equal(f0, reference, kFrames));

  static const struct {
    double frame_period, f0_floor, f0_ceil;
    int speed, refine, robust;
    /* One second gives 1000 / frame_period + 1 frames: 1001 for 1 ms, 401 for 2.5 ms and 101 for
       10 ms. Neither speed, refine nor robust changes the count. */
    int32_t frames;
  } cases[] = {
      {5.0, 71.0, 800.0, 1, 1, 0, 201}, {1.0, 71.0, 800.0, 1, 1, 0, 1001}, {2.5, 100.0, 400.0, 1, 1, 0, 401},
      {5.0, 71.0, 800.0, 3, 1, 0, 201}, {5.0, 71.0, 800.0, 1, 0, 0, 201},  {10.0, 50.0, 1000.0, 12, 0, 0, 101},
      {5.0, 71.0, 800.0, 1, 1, 1, 201}, {2.5, 100.0, 400.0, 1, 1, 1, 401},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    korvel_f0_settings s;
    /* Init comes before the changes: it sets struct_size and the fields that the rows do not vary,
       channels_in_octave and allowed_range. */
    CHECK(korvel_f0_settings_init(&s, sizeof s) == KORVEL_OK);
    s.frame_period = cases[i].frame_period;
    s.f0_floor = cases[i].f0_floor;
    s.f0_ceil = cases[i].f0_ceil;
    s.speed = cases[i].speed;
    s.refine = cases[i].refine;
    s.robust = cases[i].robust;
    int32_t frames = -1;
    CHECK(korvel_f0_frame_count(kRate, kLength, s.frame_period, &frames) == KORVEL_OK);
    CHECK(frames == cases[i].frames);
    /* The C++ side must find the same number of frames, or the comparison below would cover the
       wrong range. */
    CHECK(support_cpp_f0_contour(g_x, kLength, kRate, s.frame_period, s.f0_floor, s.f0_ceil, (int)s.speed,
                                 (int)s.refine, (int)s.robust, cpp_times, cpp_f0, kMaxFrames) == frames);
    /* Marks the element just past the contour; the capacity passed below includes it, so only the
       frame count keeps the library from writing there. */
    f0[frames] = -1.0;
    CHECK(korvel_f0(g_x, kLength, kRate, &s, times, f0, kMaxFrames + 1, NULL, NULL) == KORVEL_OK);
    CHECK(bits_equal(f0, cpp_f0, (size_t)frames) && bits_equal(times, cpp_times, (size_t)frames));
    CHECK(f0[frames] == -1.0); /* writes exactly the frame count */
    if (cases[i].robust) {
      /* The robust contour is another one: it must not be the plain one passed through. */
      double plain[kMaxFrames];
      /* Only robust differs between the two runs, so a difference in the bits comes from that
         setting alone. */
      s.robust = 0;
      CHECK(korvel_f0(g_x, kLength, kRate, &s, NULL, plain, kMaxFrames, NULL, NULL) == KORVEL_OK);
      CHECK(!bits_equal(plain, f0, (size_t)frames));
    }
  }
}

/* Refusals name the C interface's parameters and fields, never the C++ routines' (fs, x_length,
 * option->...), and write nothing. */
static void test_f0_errors(void) {
  static const struct {
    /* The settings field to overwrite with value, or NULL where the fault lies in the rate, length
       or capacity and the settings keep their defaults. */
    const char* field;
    double value;
    int32_t rate;
    int64_t length;
    int32_t capacity;
    int status;
    const char* message;
  } cases[] = {
      {"frame_period", 0.0, kRate, kLength, kFrames, KORVEL_ERROR_INVALID_ARGUMENT, "frame_period"},
      {"frame_period", NAN, kRate, kLength, kFrames, KORVEL_ERROR_INVALID_ARGUMENT, "frame_period"},
      {"f0_floor", 1e9, kRate, kLength, kFrames, KORVEL_ERROR_INVALID_ARGUMENT, "f0_floor"},
      {"f0_ceil", INFINITY, kRate, kLength, kFrames, KORVEL_ERROR_INVALID_ARGUMENT, "f0_ceil"},
      {"channels_in_octave", 0.0, kRate, kLength, kFrames, KORVEL_ERROR_INVALID_ARGUMENT, "channels_in_octave"},
      {"allowed_range", 2.0, kRate, kLength, kFrames, KORVEL_ERROR_INVALID_ARGUMENT, "allowed_range"},
      {NULL, 0.0, 0, kLength, kFrames, KORVEL_ERROR_INVALID_ARGUMENT, "frequency must be positive"},
      {NULL, 0.0, kRate, -1, kFrames, KORVEL_ERROR_INVALID_ARGUMENT, "negative"},
      {NULL, 0.0, kRate, kLength, kFrames - 1, KORVEL_ERROR_LENGTH, "201 frames"},
      {NULL, 0.0, kRate, (int64_t)INT32_MAX + 1, kFrames, KORVEL_ERROR_LENGTH, "at most"},
      /* Too many frames for an int: named in the caller's terms. */
      {"frame_period", 1e-300, kRate, kLength, kFrames, KORVEL_ERROR_LENGTH, "length = 16000 at frequency = 16000"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    korvel_f0_settings s;
    korvel_f0_settings_init(&s, sizeof s);
    if (cases[i].field != NULL) {
      /* The two arrays run in parallel: names[k] belongs to fields[k], so a field added to one
         must be added to the other at the same place, and the loop bound raised. */
      double* fields[] = {&s.frame_period, &s.f0_floor, &s.f0_ceil, &s.channels_in_octave, &s.allowed_range};
      const char* names[] = {"frame_period", "f0_floor", "f0_ceil", "channels_in_octave", "allowed_range"};
      for (size_t k = 0; k < 5; ++k)
        if (strcmp(names[k], cases[i].field) == 0) *fields[k] = cases[i].value;
    }
    double f0[kFrames];
    f0[0] = -1.0;
    const double* x = cases[i].length > kLength ? NULL : g_x;
    /* The pointer is g_x in every row, also where the length claims INT32_MAX + 1 samples, so the
       refusal must come from the length alone, before samples past the array are read. */
    const int status =
        korvel_f0(x ? x : g_x, cases[i].length, cases[i].rate, &s, NULL, f0, cases[i].capacity, NULL, NULL);
    CHECK(status == cases[i].status);
    CHECK_MESSAGE_HAS(cases[i].message);
    /* The names of the C++ parameters would mean nothing to a C caller, so they must not leak into
       the message. */
    CHECK(strstr(korvel_last_error_message(), "fs ") == NULL &&
          strstr(korvel_last_error_message(), "x_length") == NULL);
    /* The first element keeps its marker: a refused call has not started on the output. */
    CHECK(f0[0] == -1.0);
  }
  double f0[kFrames];
  CHECK(korvel_f0(NULL, 5, kRate, NULL, NULL, f0, kFrames, NULL, NULL) == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(korvel_f0(g_x, kLength, kRate, NULL, NULL, NULL, kFrames, NULL, NULL) == KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(korvel_f0_frame_count(kRate, kLength, 5.0, NULL) == KORVEL_ERROR_INVALID_ARGUMENT);
}

/* State of one interruptible call, handed to poll_fn as user data. Each call uses a fresh one, so
   the count belongs to that call. */
struct poll {
  long calls;
  long stop_at; /* stop on this call; 0: never */
};

static int poll_fn(void* user_data) {
  struct poll* p = user_data;
  ++p->calls;
  /* Nonzero asks the estimator to stop. With stop_at = 2 the first poll returns 0 and the second
     1; the >= keeps asking if the estimator should poll again, and the counter would show that it
     did. */
  return p->stop_at != 0 && p->calls >= p->stop_at;
}

static void test_envelope_and_aperiodicity(void) {
  double times[kFrames], f0[kFrames];
  /* The times and f0 found here are the input of every envelope and aperiodicity call below, on
     both the C and the C++ side. */
  CHECK(korvel_f0(g_x, kLength, kRate, NULL, times, f0, kFrames, NULL, NULL) == KORVEL_OK);
  int32_t fft_size = 0;
  CHECK(korvel_cheaptrick_fft_size(kRate, 71.0, &fft_size) == KORVEL_OK && fft_size == 1024);
  /* Each array takes 201 * 513 * 8 bytes, about 0.8 MB, so they are static and not on the stack. */
  static double rows[kFrames * kBins], expected[kFrames * kBins];

  /* Default settings, and a chosen lifter and transform length, against the C++ routines. */
  static const struct {
    double q1;
    int64_t fft_size;
    /* The transform length that really applies: a requested 0 lets the library choose, which is
       1024 here, but the C++ wrapper needs the number itself. */
    int32_t used;
  } envelopes[] = {{-0.15, 0, 1024}, {-0.3, 1024, 1024}, {0.0, 512, 512}};
  for (size_t i = 0; i < sizeof envelopes / sizeof envelopes[0]; ++i) {
    korvel_cheaptrick_settings s;
    korvel_cheaptrick_settings_init(&s, sizeof s);
    s.q1 = envelopes[i].q1;
    s.fft_size = envelopes[i].fft_size;
    /* Rows lie one after another without padding, so a length of 512 needs 201 * 257 = 51657
       values. Exactly that is passed as the capacity, and the comparison covers no leftovers of an
       earlier, larger case. */
    const size_t n = (size_t)kFrames * (size_t)(envelopes[i].used / 2 + 1);
    CHECK(korvel_cheaptrick(g_x, kLength, kRate, times, f0, kFrames, &s, rows, (int64_t)n, NULL, NULL) == KORVEL_OK);
    support_cpp_rows(0, g_x, kLength, kRate, times, f0, kFrames, s.q1, envelopes[i].used, expected);
    CHECK(bits_equal(rows, expected, n));
  }
  static const double thresholds[] = {0.85, 0.5};
  for (size_t i = 0; i < 2; ++i) {
    korvel_d4c_settings s;
    korvel_d4c_settings_init(&s, sizeof s);
    s.threshold = thresholds[i];
    struct poll never = {0, 0};
    /* The first round passes NULL settings while the C++ side gets 0.85, which ties the library's
       default threshold to that value. The second passes the record with 0.5. */
    CHECK(korvel_d4c(g_x, kLength, kRate, times, f0, kFrames, 1024, i == 0 ? NULL : &s, rows, kFrames * kBins, poll_fn,
                     &never) == KORVEL_OK);
    support_cpp_rows(1, g_x, kLength, kRate, times, f0, kFrames, s.threshold, 1024, expected);
    CHECK(bits_equal(rows, expected, (size_t)kFrames * kBins));
    /* Proves that the callback was really polled, so the equal bits above hold for a call that
       could have been interrupted. */
    CHECK(never.calls > 0);
  }

  /* Refusals in the C interface's terms. */
  korvel_cheaptrick_settings bad;
  korvel_cheaptrick_settings_init(&bad, sizeof bad);
  bad.q1 = NAN;
  CHECK(korvel_cheaptrick(g_x, kLength, kRate, times, f0, kFrames, &bad, rows, kFrames * kBins, NULL, NULL) ==
        KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK_MESSAGE_HAS("CheapTrick: q1 must be finite");
  /* The valid q1 is put back, so that fft_size is the only fault left in the record. */
  bad.q1 = -0.15;
  bad.fft_size = 1000;
  CHECK(korvel_cheaptrick(g_x, kLength, kRate, times, f0, kFrames, &bad, rows, kFrames * kBins, NULL, NULL) ==
        KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK_MESSAGE_HAS("fft_size must be a power of two");
  /* One value less than 201 rows of 513 need; the size is refused as a whole, not filled up to the
     last complete row. */
  CHECK(korvel_cheaptrick(g_x, kLength, kRate, times, f0, kFrames, NULL, rows, kFrames * kBins - 1, NULL, NULL) ==
        KORVEL_ERROR_LENGTH);
  CHECK_MESSAGE_HAS("envelope holds");
  CHECK(korvel_cheaptrick(g_x, kLength, 1000, times, f0, kFrames, NULL, rows, kFrames * kBins, NULL, NULL) ==
        KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK_MESSAGE_HAS("frequency / 2");
  /* The envelope needs at least one sample, unlike the analysis object, which accepts an empty
     signal. */
  CHECK(korvel_cheaptrick(g_x, 0, kRate, times, f0, kFrames, NULL, rows, kFrames * kBins, NULL, NULL) ==
        KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK_MESSAGE_HAS("length must be >= 1");
  /* Unlike in the CheapTrick settings, 0 does not ask for an automatic length here: the caller
     must state the one that the rows are laid out for. */
  CHECK(korvel_d4c(g_x, kLength, kRate, times, f0, kFrames, 0, NULL, rows, kFrames * kBins, NULL, NULL) ==
        KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK_MESSAGE_HAS("fft_size must be >= 1");
  double bad_f0[kFrames];
  /* Works on a copy, because the last call below needs the good contour, so that its frame count
     is the only fault. */
  memcpy(bad_f0, f0, sizeof bad_f0);
  bad_f0[17] = NAN;
  CHECK(korvel_d4c(g_x, kLength, kRate, times, bad_f0, kFrames, 1024, NULL, rows, kFrames * kBins, NULL, NULL) ==
        KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK_MESSAGE_HAS("f0[17]");
  CHECK(korvel_d4c(g_x, kLength, kRate, times, f0, -1, 1024, NULL, rows, kFrames * kBins, NULL, NULL) ==
        KORVEL_ERROR_INVALID_ARGUMENT);
  CHECK_MESSAGE_HAS("frames must not be negative");
}

/* A callback that never stops the call leaves the results unchanged; one that stops it ends the call
 * with KORVEL_ERROR_INTERRUPTED, on its first poll. */
static void test_interruption(void) {
  double reference[kFrames], f0[kFrames], times[kFrames];
  CHECK(korvel_f0(g_x, kLength, kRate, NULL, times, reference, kFrames, NULL, NULL) == KORVEL_OK);
  struct poll never = {0, 0};
  CHECK(korvel_f0(g_x, kLength, kRate, NULL, NULL, f0, kFrames, poll_fn, &never) == KORVEL_OK);
  CHECK(bits_equal(f0, reference, kFrames));
  /* More than one poll shows that the callback is asked again during the work and not just on
     entry. */
  CHECK(never.calls > 1);

  struct poll first = {0, 1};
  CHECK(korvel_f0(g_x, kLength, kRate, NULL, NULL, f0, kFrames, poll_fn, &first) == KORVEL_ERROR_INTERRUPTED);
  /* After a stop the library must not call back again; a second poll would make this 2. */
  CHECK(first.calls == 1);
  CHECK_MESSAGE_HAS("interrupted");
  static double rows[kFrames * kBins];
  /* Lets the first poll pass and stops on the second, so the call is ended after it has begun and
     not only at its first poll. */
  struct poll later = {0, 2};
  CHECK(korvel_cheaptrick(g_x, kLength, kRate, times, reference, kFrames, NULL, rows, kFrames * kBins, poll_fn,
                          &later) == KORVEL_ERROR_INTERRUPTED);
  CHECK(later.calls == 2);
}

/* One second at the highest rate tested; make_voice writes as many samples as the rate, so a
   higher rate needs a larger array. */
enum { kBandLength = 44100 };
static double g_band[kBandLength];

/* One second of a voice at 110 Hz rising 15 %, harmonics of amplitude 1/h up to 0.95 of Nyquist, those
 * outside [low, high] Hz left out: a telephone channel without its filter's own shape. */
static int make_voice(int32_t rate, double low, double high) {
  const double pi = 3.141592653589793;
  double phase = 0.0;
  for (int n = 0; n < rate; ++n) {
    /* Rises from 110 to 126.5 Hz over the second, so the harmonics sweep across frequencies and do
       not stay on fixed lines. */
    const double f = 110.0 * (1.0 + 0.15 * n / rate);
    double x = 0.0;
    /* The limit is tested anew for each sample, since h * f grows. At 8000 Hz it is 3800 Hz: the
       voice starts with 34 harmonics (3740 Hz) and loses the upper ones as the pitch rises, so
       none passes half the rate and folds back. */
    for (int h = 1; h * f < 0.95 * rate / 2; ++h)
      if (h * f >= low && h * f <= high) x += 0.2 / h * sin(h * phase);
    phase += 2.0 * pi * f / rate;
    g_band[n] = x;
  }
  /* One second holds as many samples as the rate; g_band beyond that keeps older values, so
     callers must use this length. */
  return rate;
}

/* The check's verdict and levels are the C++ API's, bit for bit, and tell the band from full band at
 * every rate; refusals and unmeasurable input are reported in the C interface's terms. */
static void test_telephone_band(void) {
  static const struct {
    int32_t rate;
    /* The limits 0 and 1e9 leave out no harmonic, which makes the full-band counterpart of each
       telephone case at the same rate. */
    double low, high;
    int64_t telephone;
  } cases[] = {
      {8000, 300.0, 3400.0, 1}, {16000, 300.0, 3400.0, 1}, {44100, 300.0, 3400.0, 1},
      {8000, 0.0, 1e9, 0},      {16000, 0.0, 1e9, 0},      {44100, 0.0, 1e9, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const int length = make_voice(cases[i].rate, cases[i].low, cases[i].high);
    korvel_telephone_band_result r;
    memset(&r, 0, sizeof r);
    /* The caller states the size of the result record before the call; the refusals below show
       that another size is rejected. */
    r.struct_size = sizeof r;
    CHECK(korvel_check_telephone_band(g_band, length, cases[i].rate, &r) == KORVEL_OK);
    double levels[4];
    int64_t windows = -1;
    const int64_t expected = support_cpp_band_check(g_band, length, cases[i].rate, levels, &windows);
    /* Checked against both the C++ verdict and the table, so an error shared by the two interfaces
       is still found. */
    CHECK(r.telephone_band == expected && expected == cases[i].telephone);
    CHECK(r.struct_size == sizeof r && r.windows == windows && windows > 0);
    /* Reads the four level fields as one array from low_edge_db on. That needs them adjacent and
       in the order of levels, which the offsets 16 to 40 in test_settings_records pin down. */
    CHECK(bits_equal(&r.low_edge_db, levels, 4));
  }

  /* Too short to hold a window: no verdict, NaN levels. */
  korvel_telephone_band_result r;
  r.struct_size = sizeof r;
  /* 100 samples at 16000 Hz last only 6.25 ms. This is a success with zero windows, so a caller
     must look at windows before trusting a verdict of 0. */
  CHECK(korvel_check_telephone_band(g_band, 100, 16000, &r) == KORVEL_OK);
  CHECK(r.telephone_band == 0 && r.windows == 0 && isnan(r.low_edge_db) && isnan(r.high_side_db));
  /* NULL goes with length 0 only; with a length of 5 it is refused below. */
  CHECK(korvel_check_telephone_band(NULL, 0, 16000, &r) == KORVEL_OK && r.windows == 0);

  /* Spoils the voice for the first refusal, whose message must name this index. No later code
     needs g_band intact. */
  g_band[7] = NAN;
  static const struct {
    const double* x;
    int64_t length;
    int32_t rate;
    /* Put into struct_size as it stands: 0, one field too many and one too few are all refused,
       since this record has no older size to accept. */
    uint64_t size;
    int null_result, status;
    const char* message;
  } refusals[] = {
      {g_band, 16000, 16000, sizeof r, 0, KORVEL_ERROR_INVALID_ARGUMENT, "x[7] is not finite"},
      {g_x, kLength, 0, sizeof r, 0, KORVEL_ERROR_INVALID_ARGUMENT, "frequency must be positive"},
      {g_x, -1, kRate, sizeof r, 0, KORVEL_ERROR_INVALID_ARGUMENT, "negative"},
      {NULL, 5, kRate, sizeof r, 0, KORVEL_ERROR_INVALID_ARGUMENT, "x must not be null"},
      {g_x, kLength, kRate, sizeof r, 1, KORVEL_ERROR_INVALID_ARGUMENT, "result must not be null"},
      {g_x, kLength, kRate, 0, 0, KORVEL_ERROR_INVALID_ARGUMENT, "result->struct_size"},
      {g_x, kLength, kRate, sizeof r + 8, 0, KORVEL_ERROR_INVALID_ARGUMENT, "result->struct_size"},
      {g_x, kLength, kRate, sizeof r - 8, 0, KORVEL_ERROR_INVALID_ARGUMENT, "result->struct_size"},
      {g_x, (int64_t)INT32_MAX + 1, kRate, sizeof r, 0, KORVEL_ERROR_LENGTH, "at most"},
  };
  for (size_t i = 0; i < sizeof refusals / sizeof refusals[0]; ++i) {
    korvel_telephone_band_result out;
    memset(&out, 0, sizeof out);
    out.struct_size = refusals[i].size;
    /* A count that the check cannot produce, so it reveals a write by a refused call. With
       null_result set, out is not passed at all. */
    out.windows = -7;
    const int status = korvel_check_telephone_band(refusals[i].x, refusals[i].length, refusals[i].rate,
                                                   refusals[i].null_result ? NULL : &out);
    CHECK(status == refusals[i].status);
    CHECK_MESSAGE_HAS(refusals[i].message);
    CHECK(out.windows == -7); /* nothing written */
  }
}

int main(void) {
  /* Fills g_int16 and g_x before the tests that read them; test_settings_records already estimates
     a contour. */
  make_signal();
  test_versions_and_status_codes();
  test_settings_records();
  test_f0_settings();
  test_f0_errors();
  test_envelope_and_aperiodicity();
  test_interruption();
  test_telephone_band();
  /* The checks only count their failures, so all tests have run by now and the exit status sums
     them up. */
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return EXIT_FAILURE;
  }
  printf("all checks of the C interface's estimators passed\n");
  return EXIT_SUCCESS;
}
