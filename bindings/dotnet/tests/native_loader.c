/* Loads korvel.dll the way the .NET runtime resolves DllImport("korvel"): LoadLibrary of the bare name,
 * found beside this program, then GetProcAddress for each entry point that Korvel.Analysis.dll declares
 * (the list PInvokeList.exe wrote), and calls every one of them through a cdecl function pointer with
 * the argument types the runtime marshals. The contours must have the bits of the C++ API's (the
 * reference files of korvel_dotnet_reference).
 *
 * Usage: native_loader PINVOKE_LIST REFERENCE_DIR */
#include <korvel/korvel.h>
#include <korvel/version.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* The C interface as the assembly sees it. Each entry: the name, the declaration in the runtime's type
 * names as PInvokeList.exe prints it, and a function pointer type, which must be the header's own type
 * of the function (checked below at compile time). Out parameters are pointers, arrays are pointers to
 * their first element, IntPtr is a pointer. */
typedef const char*(__cdecl* strerror_fn)(int);
/* The explicit void matters to the SAME_TYPE check. Before C23, empty parentheses leave the
   parameters unspecified, and such a type could still match a header function that had gained a
   parameter. */
typedef const char*(__cdecl* last_error_message_fn)(void);
/* Both constructors return the handle and write the status through the last pointer. On failure
   the handle is NULL, as main checks with a rate of 0. */
typedef korvel_analysis*(__cdecl* new_int16_fn)(const int16_t*, int64_t, int32_t, int*);
typedef korvel_analysis*(__cdecl* new_float_fn)(const float*, int64_t, int32_t, int*);
typedef void(__cdecl* dispose_fn)(korvel_analysis*);
typedef void(__cdecl* delete_fn)(korvel_analysis*);
typedef int(__cdecl* frame_count_fn)(const korvel_analysis*, int32_t*);
typedef int(__cdecl* f0_fn)(korvel_analysis*, double*, int32_t);
typedef int(__cdecl* mean_fn)(const double*, int64_t, double*);
typedef int(__cdecl* skewness_fn)(const double*, int64_t, double, double*);
typedef int64_t(__cdecl* live_count_fn)(void);
typedef const char*(__cdecl* version_fn)(void);
typedef int32_t(__cdecl* c_api_version_fn)(void);
/* The second argument of the three init functions is the size of the caller's record, passed as a
   fixed 64-bit integer so that its width does not depend on the platform's size_t. */
typedef int(__cdecl* f0_settings_init_fn)(korvel_f0_settings*, uint64_t);
typedef int(__cdecl* cheaptrick_settings_init_fn)(korvel_cheaptrick_settings*, uint64_t);
typedef int(__cdecl* d4c_settings_init_fn)(korvel_d4c_settings*, uint64_t);
typedef int(__cdecl* f0_frame_count_fn)(int32_t, int64_t, double, int32_t*);
/* The two double pointers after the settings receive the frame times and the F0 values, and the
   int32_t after them is the number of frames both can hold. Settings and callback may be NULL, as
   check_estimators passes them. */
typedef int(__cdecl* estimate_f0_fn)(const double*, int64_t, int32_t, const korvel_f0_settings*, double*, double*,
                                     int32_t, korvel_interrupt_fn, void*);
typedef int(__cdecl* fft_size_fn)(int32_t, double, int32_t*);
/* The output is one flat array of frames times bins doubles, with its total element count in the
   int64_t that follows it, not an array of row pointers. */
typedef int(__cdecl* cheaptrick_fn)(const double*, int64_t, int32_t, const double*, const double*, int32_t,
                                    const korvel_cheaptrick_settings*, double*, int64_t, korvel_interrupt_fn, void*);
typedef int(__cdecl* d4c_fn)(const double*, int64_t, int32_t, const double*, const double*, int32_t, int32_t,
                             const korvel_d4c_settings*, double*, int64_t, korvel_interrupt_fn, void*);

/* No size argument here: the caller writes the record's size into its struct_size field before the
   call. */
typedef int(__cdecl* band_check_fn)(const double*, int64_t, int32_t, korvel_telephone_band_result*);

/* _Generic compares the type of &fn with the typedef and yields 1 on a match, otherwise 0, which
   makes the assertion fail while compiling. A changed prototype in the header therefore stops the
   build here and cannot turn into a call with wrong arguments at run time. */
#define SAME_TYPE(fn, type) _Static_assert(_Generic(&fn, type : 1, default : 0), #fn " changed in korvel.h")
SAME_TYPE(korvel_strerror, strerror_fn);
SAME_TYPE(korvel_last_error_message, last_error_message_fn);
SAME_TYPE(korvel_analysis_new_int16, new_int16_fn);
SAME_TYPE(korvel_analysis_new_float, new_float_fn);
SAME_TYPE(korvel_analysis_dispose, dispose_fn);
SAME_TYPE(korvel_analysis_delete, delete_fn);
SAME_TYPE(korvel_analysis_frame_count, frame_count_fn);
SAME_TYPE(korvel_analysis_f0, f0_fn);
SAME_TYPE(korvel_analysis_mean, mean_fn);
SAME_TYPE(korvel_analysis_skewness, skewness_fn);
SAME_TYPE(korvel_analysis_live_count, live_count_fn);
SAME_TYPE(korvel_version, version_fn);
SAME_TYPE(korvel_c_api_version, c_api_version_fn);
SAME_TYPE(korvel_f0_settings_init, f0_settings_init_fn);
SAME_TYPE(korvel_cheaptrick_settings_init, cheaptrick_settings_init_fn);
SAME_TYPE(korvel_d4c_settings_init, d4c_settings_init_fn);
SAME_TYPE(korvel_f0_frame_count, f0_frame_count_fn);
SAME_TYPE(korvel_f0, estimate_f0_fn);
SAME_TYPE(korvel_cheaptrick_fft_size, fft_size_fn);
SAME_TYPE(korvel_cheaptrick, cheaptrick_fn);
SAME_TYPE(korvel_d4c, d4c_fn);
SAME_TYPE(korvel_check_telephone_band, band_check_fn);

/* Ties one C function to its declaration in the assembly. The two strings are fixed in the table
   below, while read_list sets the flag and main fills in the address, so neither is meaningful
   before those steps have run. */
struct entry {
  const char* name;
  const char* managed; /* return type and parameter types, as PInvokeList.exe prints them */
  /* Untyped until used: CALLABLE casts it through void (*)(void) to the function's own pointer
     type, so the type named there must be the one that SAME_TYPE checked for this function. */
  FARPROC address;
  int declared; /* found in the assembly's list */
};

/* read_list compares the second string byte for byte with what follows the first space of a line,
   so spacing and order count. For korvel_strerror the line has to be "korvel_strerror IntPtr
   Int32". A function without parameters has its return type alone. */
static struct entry entries[] = {
    {"korvel_strerror", "IntPtr Int32", NULL, 0},
    {"korvel_last_error_message", "IntPtr", NULL, 0},
    {"korvel_analysis_new_int16", "IntPtr Int16[] Int64 Int32 Int32&", NULL, 0},
    {"korvel_analysis_new_float", "IntPtr Single[] Int64 Int32 Int32&", NULL, 0},
    {"korvel_analysis_dispose", "Void IntPtr", NULL, 0},
    {"korvel_analysis_delete", "Void IntPtr", NULL, 0},
    {"korvel_analysis_frame_count", "Int32 IntPtr Int32&", NULL, 0},
    {"korvel_analysis_f0", "Int32 IntPtr Double[] Int32", NULL, 0},
    {"korvel_analysis_mean", "Int32 Double[] Int64 Double&", NULL, 0},
    {"korvel_analysis_skewness", "Int32 Double[] Int64 Double Double&", NULL, 0},
    {"korvel_analysis_live_count", "Int64", NULL, 0},
    {"korvel_version", "IntPtr", NULL, 0},
    {"korvel_c_api_version", "Int32", NULL, 0},
    {"korvel_f0_settings_init", "Int32 F0SettingsRecord& UInt64", NULL, 0},
    {"korvel_cheaptrick_settings_init", "Int32 CheapTrickSettingsRecord& UInt64", NULL, 0},
    {"korvel_d4c_settings_init", "Int32 D4CSettingsRecord& UInt64", NULL, 0},
    {"korvel_f0_frame_count", "Int32 Int32 Int64 Double Int32&", NULL, 0},
    {"korvel_f0", "Int32 Double[] Int64 Int32 F0SettingsRecord& Double[] Double[] Int32 InterruptCallback IntPtr", NULL,
     0},
    {"korvel_cheaptrick_fft_size", "Int32 Int32 Double Int32&", NULL, 0},
    {"korvel_cheaptrick",
     "Int32 Double[] Int64 Int32 Double[] Double[] Int32 CheapTrickSettingsRecord& Double[] Int64 InterruptCallback "
     "IntPtr",
     NULL, 0},
    {"korvel_d4c",
     "Int32 Double[] Int64 Int32 Double[] Double[] Int32 Int32 D4CSettingsRecord& Double[] Int64 InterruptCallback "
     "IntPtr",
     NULL, 0},
    {"korvel_check_telephone_band", "Int32 Double[] Int64 Int32 TelephoneBandRecord&", NULL, 0},
};
/* Computed from the table, so a new row is picked up by the loops without any other change. */
enum { kEntries = sizeof entries / sizeof entries[0] };

/* Raised by CHECK, by read_list and by the export lookup in main. main tests it twice: before the
   first call into the library, and at the end for the exit code. */
static int failures = 0;

/* A failed check is printed and counted, but execution goes on, so code that depends on the result
   needs its own guard, such as the early return in check_contour. The condition is evaluated
   exactly once and may do real work: some checks contain the fread that fills a buffer, so the
   macro must not be compiled out. The do/while (0) makes it a single statement, usable after an
   if. */
#define CHECK(cond)                                                                          \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      fprintf(stderr, "%s:%d: %s: check failed: %s\n", __FILE__, __LINE__, __func__, #cond); \
      ++failures;                                                                            \
    }                                                                                        \
  } while (0)

/* Linear search by exact name, NULL when there is none. read_list handles the NULL, but CALLABLE
   dereferences the result directly, so a name given to CALLABLE must be spelled as in the table. */
static struct entry* find(const char* name) {
  for (int i = 0; i < kEntries; ++i) {
    if (strcmp(entries[i].name, name) == 0) return &entries[i];
  }
  return NULL;
}

/* The address of a declared entry point, as a function pointer of its type. */
#define CALLABLE(type, name) ((type)(void (*)(void))find(name)->address)

/* Reads the assembly's list; every line must name a known entry point with the expected declaration. */
static int read_list(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) {
    fprintf(stderr, "cannot open %s\n", path);
    /* Does not count as a failure by itself. The caller's check that at least one line was read
       reports this case, and an empty list as well. */
    return 0;
  }
  /* A declaration and its line end must fit in 511 characters. fgets would deliver a longer one in
     pieces, and the remainder would be parsed as a line of its own. */
  char line[512];
  int count = 0;
  while (fgets(line, sizeof line, f)) {
    /* strcspn gives the index of the first CR or LF, or of the terminator if there is neither, so
       a last line without a line end is left intact. */
    line[strcspn(line, "\r\n")] = '\0';
    if (line[0] == '\0') continue;
    /* Only the first space separates. It is overwritten with a terminator below, which leaves the
       name in line and the whole declaration, with its own spaces, at space + 1. */
    char* space = strchr(line, ' ');
    if (!space) {
      fprintf(stderr, "malformed line in %s: %s\n", path, line);
      ++failures;
      continue;
    }
    *space = '\0';
    struct entry* e = find(line);
    if (!e) {
      fprintf(stderr, "the assembly declares %s, which the C interface does not have\n", line);
      ++failures;
      continue;
    }
    if (strcmp(space + 1, e->managed) != 0) {
      fprintf(stderr, "%s is declared as (%s) in the assembly, the C interface needs (%s)\n", line, space + 1,
              e->managed);
      ++failures;
    }
    /* Reached after a mismatch too: the name was declared, only wrongly. The raised failure count
       is what keeps main from calling anything in that case. */
    e->declared = 1;
    ++count;
  }
  fclose(f);
  return count;
}

/* One reference file in memory. load_reference allocates both blocks, and main frees them at its
   end. */
struct reference {
  int32_t rate, length, frames;
  /* int16_t or float elements, depending on the file. The struct does not record which, so the
     caller has to pass the block to the constructor of the same type. */
  void* samples;
  double* f0;
};

/* The file holds the rate and the length as 32-bit integers, the samples, a 32-bit frame count and
   then the contour as doubles, with no padding and in the machine's byte order. Each step runs
   only if the previous ones succeeded, so a count is not used as a size unless it was really read. */
static int load_reference(const char* dir, const char* name, size_t sample_size, struct reference* r) {
  char path[1024];
  snprintf(path, sizeof path, "%s/%s.bin", dir, name);
  FILE* f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "cannot open %s\n", path);
    return 0;
  }
  int ok = fread(&r->rate, 4, 1, f) == 1 && fread(&r->length, 4, 1, f) == 1;
  /* The extra byte keeps the request above zero for an empty signal. malloc(0) may return NULL,
     which the next line would take for a failure. */
  r->samples = ok ? malloc(sample_size * (size_t)r->length + 1) : NULL;
  ok = ok && r->samples && fread(r->samples, sample_size, (size_t)r->length, f) == (size_t)r->length &&
       fread(&r->frames, 4, 1, f) == 1;
  r->f0 = ok ? malloc(sizeof(double) * (size_t)r->frames + 1) : NULL;
  ok = ok && r->f0 && fread(r->f0, sizeof(double), (size_t)r->frames, f) == (size_t)r->frames;
  fclose(f);
  if (!ok) fprintf(stderr, "cannot read %s\n", path);
  return ok;
}

/* The contour of one handle against the reference, as Analysis.F0 fetches it: frame count, then f0. */
static void check_contour(korvel_analysis* a, const struct reference* r) {
  /* Starts at an impossible count, so that a call which reports success without writing the result
     is caught by the comparison. */
  int32_t frames = -1;
  CHECK(CALLABLE(frame_count_fn, "korvel_analysis_frame_count")(a, &frames) == KORVEL_OK);
  CHECK(frames == r->frames);
  /* The comparison below spans frames values of both arrays, so a larger count than the
     reference's would read beyond its end. */
  if (frames != r->frames) return;
  double* f0 = malloc(sizeof(double) * (size_t)frames);
  CHECK(CALLABLE(f0_fn, "korvel_analysis_f0")(a, f0, frames) == KORVEL_OK);
  /* Compares bits, not values: 0.0 and -0.0 differ here although == calls them equal, and no
     rounding tolerance is allowed. */
  CHECK(memcmp(f0, r->f0, sizeof(double) * (size_t)frames) == 0);
  /* A buffer one frame short is refused before any estimation. */
  CHECK(CALLABLE(f0_fn, "korvel_analysis_f0")(a, f0, frames - 1) == KORVEL_ERROR_LENGTH);
  free(f0);
}

/* Interrupt callback that asks to stop at its first poll by returning nonzero. user_data points to
   an int that counts the polls, so the caller can see that the estimator did not poll again after
   being told to stop. */
static int stop_at_once(void* user_data) {
  ++*(int*)user_data;
  return 1;
}

/* The estimators with their settings records, as Estimation calls them: the 16-bit reference's signal
 * gives the analysis object's contour with the default settings, and the envelope and aperiodicity of
 * estimators.bin (CheapTrick with q1 = -0.3, D4C with threshold 0.5, 1024 points). */
static void check_estimators(const struct reference* r, const char* dir) {
  CHECK(strcmp(CALLABLE(version_fn, "korvel_version")(), KORVEL_VERSION_STRING) == 0);
  /* The library may offer a newer C interface than the header used here, but not an older one. The
     version string above has to match exactly. */
  CHECK(CALLABLE(c_api_version_fn, "korvel_c_api_version")() >= KORVEL_C_API_VERSION);
  const int16_t* s = r->samples;
  double* x = malloc(sizeof(double) * (size_t)r->length + 1);
  /* The factor is 2^-15, which a double holds exactly, so the scaling adds no rounding: 16384
     becomes 0.5 and -32768 becomes -1.0. A rounded factor could alter the contour's last bits and
     fail the memcmp below. */
  for (int32_t i = 0; i < r->length; ++i) x[i] = s[i] * 3.0517578125e-05;
  korvel_f0_settings f0_settings;
  CHECK(CALLABLE(f0_settings_init_fn, "korvel_f0_settings_init")(&f0_settings, sizeof f0_settings) == KORVEL_OK);
  int32_t frames = -1;
  CHECK(CALLABLE(f0_frame_count_fn, "korvel_f0_frame_count")(r->rate, r->length, 5.0, &frames) == KORVEL_OK);
  /* The time and F0 buffers below are sized by r->frames, so the library's own count has to agree
     with it. */
  CHECK(frames == r->frames);
  double* times = malloc(sizeof(double) * (size_t)r->frames);
  double* f0 = malloc(sizeof(double) * (size_t)r->frames);
  CHECK(CALLABLE(estimate_f0_fn, "korvel_f0")(x, r->length, r->rate, &f0_settings, times, f0, r->frames, NULL, NULL) ==
        KORVEL_OK);
  CHECK(memcmp(f0, r->f0, sizeof(double) * (size_t)r->frames) == 0);
  int polls = 0;
  CHECK(CALLABLE(estimate_f0_fn, "korvel_f0")(x, r->length, r->rate, NULL, times, f0, r->frames, stop_at_once,
                                              &polls) == KORVEL_ERROR_INTERRUPTED);
  CHECK(polls == 1);
  /* Fills times and f0 again after the interrupted run, whose output is not relied on. The
     CheapTrick and D4C calls below read both arrays. */
  CHECK(CALLABLE(estimate_f0_fn, "korvel_f0")(x, r->length, r->rate, NULL, times, f0, r->frames, NULL, NULL) ==
        KORVEL_OK);

  int32_t fft_size = 0;
  CHECK(CALLABLE(fft_size_fn, "korvel_cheaptrick_fft_size")(r->rate, 71.0, &fft_size) == KORVEL_OK);
  CHECK(fft_size == 1024);
  char path[1024];
  snprintf(path, sizeof path, "%s/estimators.bin", dir);
  FILE* file = fopen(path, "rb");
  int32_t chosen = 0, rows = 0, bins = 0;
  /* The file opens with a count and that many 8-byte values, which are skipped here: a count of 3
     moves 24 bytes ahead. Then come the rows and bins of the first table. 513 bins are the 1024 /
     2 + 1 of the transform size checked above. A file that did not open ends the chain at its
     first term. */
  int ok = file && fread(&chosen, 4, 1, file) == 1 && fseek(file, 8L * chosen, SEEK_CUR) == 0 &&
           fread(&rows, 4, 1, file) == 1 && fread(&bins, 4, 1, file) == 1 && rows == r->frames && bins == 513;
  CHECK(ok);
  if (ok) {
    /* Widened before multiplying, so the product is not formed in 32 bits. 201 rows of 513 bins
       give 103113 doubles. */
    const size_t n = (size_t)rows * (size_t)bins;
    double* expected = malloc(sizeof(double) * n);
    double* got = malloc(sizeof(double) * n);
    korvel_cheaptrick_settings envelope_settings;
    CHECK(CALLABLE(cheaptrick_settings_init_fn, "korvel_cheaptrick_settings_init")(
              &envelope_settings, sizeof envelope_settings) == KORVEL_OK);
    /* Changed after the init call, which fills the record with defaults and would overwrite an
       earlier value. */
    envelope_settings.q1 = -0.3;
    CHECK(fread(expected, sizeof(double), n, file) == n);
    CHECK(CALLABLE(cheaptrick_fn, "korvel_cheaptrick")(x, r->length, r->rate, times, f0, rows, &envelope_settings, got,
                                                       (int64_t)n, NULL, NULL) == KORVEL_OK);
    CHECK(memcmp(expected, got, sizeof(double) * n) == 0);
    korvel_d4c_settings aperiodicity_settings;
    CHECK(CALLABLE(d4c_settings_init_fn, "korvel_d4c_settings_init")(&aperiodicity_settings,
                                                                     sizeof aperiodicity_settings) == KORVEL_OK);
    aperiodicity_settings.threshold = 0.5;
    /* The second table has its own row and bin counts in front of it. n and both buffers keep the
       size of the first table, so the two tables must be stored with equal dimensions. */
    CHECK(fread(&rows, 4, 1, file) == 1 && fread(&bins, 4, 1, file) == 1 &&
          fread(expected, sizeof(double), n, file) == n);
    CHECK(CALLABLE(d4c_fn, "korvel_d4c")(x, r->length, r->rate, times, f0, rows, 1024, &aperiodicity_settings, got,
                                         (int64_t)n, NULL, NULL) == KORVEL_OK);
    CHECK(memcmp(expected, got, sizeof(double) * n) == 0);
    free(expected);
    free(got);
  }
  /* The test is needed because fclose, unlike free, does not accept NULL. */
  if (file) fclose(file);
  free(x);
  free(times);
  free(f0);
}

/* The telephone-band check as Estimation.CheckTelephoneBand calls it, against band.bin's findings. */
static void check_band(const char* dir) {
  char path[1024];
  snprintf(path, sizeof path, "%s/band.bin", dir);
  FILE* file = fopen(path, "rb");
  int32_t rate = 0, n = 0, verdict = -1, windows = -1;
  double levels[4];
  /* band.bin holds the rate, the sample count, the samples as doubles, the verdict, the window
     count and four levels. The count must be positive before it is used as an allocation size. */
  int ok = file && fread(&rate, 4, 1, file) == 1 && fread(&n, 4, 1, file) == 1 && n > 0;
  double* x = ok ? malloc(sizeof(double) * (size_t)n) : NULL;
  ok = ok && x && fread(x, sizeof(double), (size_t)n, file) == (size_t)n && fread(&verdict, 4, 1, file) == 1 &&
       fread(&windows, 4, 1, file) == 1 && fread(levels, sizeof(double), 4, file) == 4;
  CHECK(ok);
  if (ok) {
    korvel_telephone_band_result result;
    memset(&result, 0, sizeof result);
    /* Has to follow the memset, which would clear it, and precede the call, which receives the
       record's size by this field alone. */
    result.struct_size = sizeof result;
    CHECK(CALLABLE(band_check_fn, "korvel_check_telephone_band")(x, n, rate, &result) == KORVEL_OK);
    /* The reference verdict itself must be 1. The record was zeroed, so with a reference of 0 a
       call that wrote nothing would still agree on this field. */
    CHECK(result.telephone_band == verdict && verdict == 1 && result.windows == windows);
    /* Compares four doubles in one go, starting at low_edge_db. This relies on the record keeping
       its four levels next to each other, in the order in which the file stores them. */
    CHECK(memcmp(&result.low_edge_db, levels, sizeof levels) == 0);
  }
  free(x);
  if (file) fclose(file);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PINVOKE_LIST REFERENCE_DIR\n", argv[0]);
    return 2;
  }
  /* The name without folder or extension, as in DllImport("korvel"): the application's folder is
   * searched first, and ".dll" is appended. */
  HMODULE library = LoadLibraryA("korvel");
  if (!library) {
    fprintf(stderr, "LoadLibrary(\"korvel\") failed: error %lu\n", (unsigned long)GetLastError());
    return 1;
  }
  char loaded[MAX_PATH];
  /* The full path of the library that was really loaded, printed in the messages because the bare
     name does not tell which copy the search found. */
  GetModuleFileNameA(library, loaded, sizeof loaded);

  const int declared = read_list(argv[1]);
  CHECK(declared > 0);
  /* Looks up every entry before giving up, so that one run lists each missing export. */
  for (int i = 0; i < kEntries; ++i) {
    entries[i].address = GetProcAddress(library, entries[i].name);
    if (!entries[i].address) {
      fprintf(stderr, "%s is not exported by %s\n", entries[i].name, loaded);
      ++failures;
    }
  }
  /* Nothing has been called up to here. A missing address or a differing declaration ends the run
     now, since calling through it could crash instead of reporting. */
  if (failures != 0) return EXIT_FAILURE;

  struct reference shorts, floats;
  if (!load_reference(argv[2], "int16", sizeof(int16_t), &shorts) ||
      !load_reference(argv[2], "float", sizeof(float), &floats)) {
    return EXIT_FAILURE;
  }

  /* Taken before any handle exists. The later counts are compared with this one: two more while a
     and b are alive, and the same again once both are deleted. */
  const int64_t live = CALLABLE(live_count_fn, "korvel_analysis_live_count")();
  CHECK(live == 0);
  int status = -1;
  korvel_analysis* a =
      CALLABLE(new_int16_fn, "korvel_analysis_new_int16")(shorts.samples, shorts.length, shorts.rate, &status);
  CHECK(a != NULL && status == KORVEL_OK);
  korvel_analysis* b =
      CALLABLE(new_float_fn, "korvel_analysis_new_float")(floats.samples, floats.length, floats.rate, &status);
  CHECK(b != NULL && status == KORVEL_OK);
  CHECK(CALLABLE(live_count_fn, "korvel_analysis_live_count")() == live + 2);
  if (a) check_contour(a, &shorts);
  if (b) check_contour(b, &floats);

  /* The statistics through the entry points, against the same sums done here in the documented order. */
  double sum = 0.0, count = 0.0;
  /* Frames with F0 0.0 are unvoiced and stay out of both sum and count: 0, 100 and 120 give 220 /
     2 = 110. The additions run in index order because floating-point sums depend on the order, and
     the result is compared with == below. */
  for (int i = 0; i < shorts.frames; ++i) {
    if (shorts.f0[i] != 0.0) sum += shorts.f0[i], count += 1.0;
  }
  double mean = -1.0, skewness = -1.0;
  CHECK(CALLABLE(mean_fn, "korvel_analysis_mean")(shorts.f0, shorts.frames, &mean) == KORVEL_OK);
  CHECK(count > 0.0 && mean == sum / count);
  const double skew_data[3] = {1.0, 2.0, 6.0};
  CHECK(CALLABLE(skewness_fn, "korvel_analysis_skewness")(skew_data, 3, 3.0, &skewness) == KORVEL_OK);
  /* The deviations from the mean 3 are -2, -1 and 3, so the mean square is 14 / 3 and the mean
     cube 18 / 3 = 6. 6 / (14 / 3)^1.5 is about 0.59517. The variant corrected for sample size
     would give about 1.458 and fall outside the range. */
  CHECK(skewness > 0.59517 && skewness < 0.59518);

  /* Failures: status codes, the fixed descriptions and the calling thread's message. */
  korvel_analysis* none = CALLABLE(new_int16_fn, "korvel_analysis_new_int16")(shorts.samples, 4, 0, &status);
  CHECK(none == NULL && status == KORVEL_ERROR_INVALID_ARGUMENT);
  /* Read straight after the failing constructor, before another failure can replace the message. */
  CHECK(strstr(CALLABLE(last_error_message_fn, "korvel_last_error_message")(), "frequency") != NULL);
  CHECK(strcmp(CALLABLE(strerror_fn, "korvel_strerror")(KORVEL_OK), "") != 0);
  /* A code outside the known set still yields a printable text, not NULL. */
  CHECK(strcmp(CALLABLE(strerror_fn, "korvel_strerror")(12345), "unknown status") == 0);
  CHECK(CALLABLE(mean_fn, "korvel_analysis_mean")(NULL, 1, &mean) == KORVEL_ERROR_INVALID_ARGUMENT);

  /* Disposal keeps the handle, which then reports its state; deletion releases it. */
  if (a) {
    CALLABLE(dispose_fn, "korvel_analysis_dispose")(a);
    int32_t frames = 0;
    CHECK(CALLABLE(frame_count_fn, "korvel_analysis_frame_count")(a, &frames) == KORVEL_ERROR_DISPOSED);
  }
  /* Deletion is tried on a disposed handle, on one never disposed and on NULL. Since NULL is
     accepted, a failed constructor above needs no guard here. */
  CALLABLE(delete_fn, "korvel_analysis_delete")(a);
  CALLABLE(delete_fn, "korvel_analysis_delete")(b);
  CALLABLE(delete_fn, "korvel_analysis_delete")(NULL);
  CHECK(CALLABLE(live_count_fn, "korvel_analysis_live_count")() == live);
  /* Uses the samples and contour of shorts, so it has to run before they are freed below. */
  check_estimators(&shorts, argv[2]);
  check_band(argv[2]);

  /* Only a note, not a failure: the assembly need not declare every function of the table, whereas
     a declared name missing from the table is an error in read_list. */
  for (int i = 0; i < kEntries; ++i) {
    if (!entries[i].declared) printf("not declared by the assembly (called here only): %s\n", entries[i].name);
  }
  free(shorts.samples);
  free(shorts.f0);
  free(floats.samples);
  free(floats.f0);
  /* Comes after the last call through the table, because the stored addresses are no longer valid
     once the library is unloaded. */
  FreeLibrary(library);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return EXIT_FAILURE;
  }
  printf("%s: %d declared entry points found and called, contours bit-identical to the C++ API\n", loaded, declared);
  return EXIT_SUCCESS;
}
