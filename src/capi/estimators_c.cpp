// The estimators of the C interface: F0 with every setting, CheapTrick and D4C, and the telephone-band
// check, over the C++ API.
#include <korvel/band_check.h>
#include <korvel/cheaptrick.h>
#include <korvel/d4c.h>
#include <korvel/dio.h>
#include <korvel/f0_contour.h>
#include <korvel/korvel.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "capi/capi_internal.h"

using Korvel::capi_internal::ArrayArgument;
using Korvel::capi_internal::Guarded;
using Korvel::capi_internal::Required;

namespace {

// The defaults of every record, for every field the library knows.
constexpr korvel_f0_settings kF0Defaults{
    sizeof(korvel_f0_settings),
    Korvel::kDefaultDioOption.frame_period,
    Korvel::kDefaultDioOption.f0_floor,
    Korvel::kDefaultDioOption.f0_ceil,
    Korvel::kDefaultDioOption.channels_in_octave,
    Korvel::kDefaultDioOption.speed,
    Korvel::kDefaultDioOption.allowed_range,
    1,
    0,
};
// The last field, fft_size, is 0 on purpose: korvel_cheaptrick takes 0 as the request to derive
// the size from the frequency and f0_floor.
constexpr korvel_cheaptrick_settings kCheapTrickDefaults{sizeof(korvel_cheaptrick_settings), -0.15, 71.0, 0};
constexpr korvel_d4c_settings kD4CDefaults{sizeof(korvel_d4c_settings), 0.85};

// The size of each record in its first version (version 2 of the interface): the library reads any
// size from there up to its own, in whole 8-byte fields (every field is 8 bytes wide, so each field
// appended later changes the size). Fixed by the last field of that version, not by sizeof, which
// grows with every field added.
template <typename Record>
constexpr std::uint64_t kFirstSize = 0;
// A record that ends at refine is the shortest one accepted. A field placed after refine is
// optional for the caller: Read keeps its default when the caller's size stops short of it.
template <>
constexpr std::uint64_t kFirstSize<korvel_f0_settings> = offsetof(korvel_f0_settings, refine) + 8;
// With struct_size and three settings of 8 bytes each, fft_size starts at byte 24 and this comes
// to 32.
template <>
constexpr std::uint64_t kFirstSize<korvel_cheaptrick_settings> = offsetof(korvel_cheaptrick_settings, fft_size) + 8;
// The record is struct_size and threshold, so 8 + 8 = 16 bytes.
template <>
constexpr std::uint64_t kFirstSize<korvel_d4c_settings> = offsetof(korvel_d4c_settings, threshold) + 8;
// The result of the telephone-band check, from version 3.
template <>
constexpr std::uint64_t kFirstSize<korvel_telephone_band_result> = offsetof(korvel_telephone_band_result, windows) + 8;

// Every record type passed here needs its own kFirstSize above. The general template gives 0,
// which would let a size through that does not even cover struct_size.
template <typename Record>
void CheckSize(std::uint64_t size, const char* name) {
  // Initialize, Read and WriteBandCheck copy a leading part of the record byte by byte, which
  // needs a trivially copyable type. The multiple of 8 makes the full record pass the size test
  // below.
  static_assert(sizeof(Record) % 8 == 0 && std::is_trivially_copyable_v<Record>);
  // For the 16-byte D4C record, 8 is refused as too short, 16 passes, and 24, as a newer header
  // with one more field would give, is refused: the library could not honour a field it does not
  // know.
  if (size < kFirstSize<Record> || size > sizeof(Record) || size % 8 != 0) {
    throw std::invalid_argument(std::string(name) + "->struct_size is " + std::to_string(size) +
                                ", not a size of the record this library knows (" + std::to_string(kFirstSize<Record>) +
                                " to " + std::to_string(sizeof(Record)) +
                                " bytes): fill it with its _init function, and use a library at least as "
                                "new as the header");
  }
}

// Here `size` is the record size the caller was compiled with, and no byte beyond it is written,
// so a caller with a shorter record does not have the memory behind it overwritten.
template <typename Record>
void Initialize(Record* settings, std::uint64_t size, const Record& defaults, const char* name) {
  // The null check comes first because the copy below writes through the pointer.
  Required(settings, name);
  CheckSize<Record>(size, name);
  std::memcpy(settings, &defaults, static_cast<std::size_t>(size));
  // The copy has just put the library's own sizeof into struct_size. The caller's size has to
  // replace it, or a later Read would take more bytes from the record than the caller has.
  settings->struct_size = size;
}

// The caller's record over the defaults: the fields its size covers are the caller's.
template <typename Record>
Record Read(const Record* settings, const Record& defaults, const char* name) {
  // Starting from the full defaults is what gives a value to the fields that a shorter record
  // lacks.
  Record record = defaults;
  if (settings == nullptr) return record;
  // The size comes from the caller's memory and sets the length of the copy below, so it has to be
  // checked first. Beyond sizeof(Record) the copy would run over the local record.
  CheckSize<Record>(settings->struct_size, name);
  std::memcpy(&record, settings, static_cast<std::size_t>(settings->struct_size));
  return record;
}

// Saturates instead of wrapping: 4294967297 becomes 2147483647, where a plain cast to a 32-bit int
// would turn it into 1.
int ClampedInt(std::int64_t value) { return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX)); }

// Settings of the C++ side that are not assigned here keep the values F0Settings gives them. A
// field added to the C record takes effect only once it is copied here too.
Korvel::F0Settings F0SettingsOf(const korvel_f0_settings& s) {
  Korvel::F0Settings settings;
  settings.dio.frame_period = s.frame_period;
  settings.dio.f0_floor = s.f0_floor;
  settings.dio.f0_ceil = s.f0_ceil;
  settings.dio.channels_in_octave = s.channels_in_octave;
  settings.dio.speed = ClampedInt(s.speed);  // Dio clamps it to 1 .. 12 in turn
  settings.dio.allowed_range = s.allowed_range;
  // The flags are wide integers in C, and any nonzero value switches them on.
  settings.refine = s.refine != 0;
  settings.robust = s.robust != 0;
  return settings;
}

// Narrows a sample count to the int that the C++ routines take. Only the upper limit is tested, so
// callers must have refused a negative length before, through ArrayArgument or a check of their
// own.
int SignalLength(std::int64_t length, const char* name) {
  if (length > INT_MAX) {
    throw std::length_error(std::string(name) + " holds at most " + std::to_string(INT_MAX) + " samples, got " +
                            std::to_string(length));
  }
  return static_cast<int>(length);
}

// A null callback gives an empty check. Otherwise the function and user_data are captured by
// value, and user_data is handed back untouched, so what it points to must outlive the estimator
// call.
Korvel::InterruptionCheck CheckOf(korvel_interrupt_fn interrupt, void* user_data) {
  if (interrupt == nullptr) return {};
  return [interrupt, user_data] { return interrupt(user_data) != 0; };
}

// Row pointers into one caller-owned block of `frames` rows of `bins` values, once the block is
// known to hold them.
std::vector<double*> Rows(double* block, std::int64_t capacity, int frames, int fft_size, const char* name) {
  // A row holds the bins from zero up to half the FFT size, both included: 1024 gives 513. The
  // 64-bit type keeps the product with `frames` below from overflowing an int.
  const std::int64_t bins = fft_size / 2 + 1;
  const std::int64_t needed = bins * frames;
  // A null block is refused even for zero frames, where nothing would be written.
  Required(block, name);
  // Capacity counts double values, not bytes or rows: 200 frames at FFT size 1024 need 200 * 513 =
  // 102600. A negative capacity fails here as well, since `needed` is at least 0.
  if (capacity < needed) {
    throw std::length_error(std::string(name) + " holds " + std::to_string(capacity) + " values but " +
                            std::to_string(frames) + " rows of " + std::to_string(bins) + " need " +
                            std::to_string(needed));
  }
  // The count must not be negative, because the cast would make it huge. CheckFrameInputs has seen
  // to that before either estimator gets here.
  std::vector<double*> rows(static_cast<std::size_t>(frames));
  // Rows lie back to back without padding: with 513 bins, row 2 starts at value 1026. The pointers
  // borrow the caller's block, and the vector owns only the pointers.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = block + static_cast<std::int64_t>(i) * bins;
  return rows;
}

// The inputs every per-frame estimator checks the same way.
struct FrameInputs {
  // The sample count, already known to fit an int.
  int length;
};

// Null arrays pass when their count is 0. The frame count is tested before the two per-frame
// arrays so that a negative one is reported as `frames` with its value, not as the length of an
// array.
FrameInputs CheckFrameInputs(const double* x, std::int64_t length, const double* temporal_positions, const double* f0,
                             std::int32_t frames) {
  ArrayArgument(x, length, "x");
  if (frames < 0) throw std::invalid_argument("frames must not be negative, got " + std::to_string(frames));
  ArrayArgument(temporal_positions, frames, "temporal_positions");
  ArrayArgument(f0, frames, "f0");
  return {SignalLength(length, "x")};
}

// Both korvel_cheaptrick_fft_size and korvel_cheaptrick with fft_size 0 come through here. That is
// what lets a caller ask for the size, allocate the envelope from it and then run with the
// default.
int CheapTrickFftSize(std::int32_t frequency, double f0_floor) {
  Korvel::CheapTrickOption option{};
  option.f0_floor = f0_floor;
  return Korvel::GetFFTSizeForCheapTrick(frequency, &option);
}

// The check's findings in the C record, the fields `size` covers (the record grows like the settings).
void WriteBandCheck(const Korvel::TelephoneBandCheck& check, korvel_telephone_band_result* result, std::uint64_t size) {
  // The record is built in full and then cut to `size` bytes. Its first field is the caller's own
  // size, so struct_size comes back unchanged.
  const korvel_telephone_band_result record{size,
                                            check.telephone_band ? 1 : 0,
                                            check.low_edge_db,
                                            check.high_edge_db,
                                            check.low_side_db,
                                            check.high_side_db,
                                            check.windows};
  std::memcpy(result, &record, static_cast<std::size_t>(size));
}

}  // namespace

// The stream entry points read their settings through this function, so they accept the same
// record sizes and defaults as korvel_f0. It can throw and has to be called inside Guarded.
Korvel::F0Settings Korvel::capi_internal::F0SettingsFromRecord(const korvel_f0_settings* settings) {
  return F0SettingsOf(Read(settings, kF0Defaults, "settings"));
}

extern "C" {

int korvel_f0_settings_init(korvel_f0_settings* settings, uint64_t struct_size) noexcept {
  return Guarded([&] { Initialize(settings, struct_size, kF0Defaults, "settings"); });
}

int korvel_cheaptrick_settings_init(korvel_cheaptrick_settings* settings, uint64_t struct_size) noexcept {
  return Guarded([&] { Initialize(settings, struct_size, kCheapTrickDefaults, "settings"); });
}

int korvel_d4c_settings_init(korvel_d4c_settings* settings, uint64_t struct_size) noexcept {
  return Guarded([&] { Initialize(settings, struct_size, kD4CDefaults, "settings"); });
}

// For the same frequency, length and frame period this is the count korvel_f0 compares its
// capacity with, so it serves to size the arrays. On failure *frames is left as it was.
int korvel_f0_frame_count(int32_t frequency, int64_t length, double frame_period, int32_t* frames) noexcept {
  return Guarded([&] {
    Required(frames, "frames");
    if (length < 0) throw std::invalid_argument("length must not be negative, got " + std::to_string(length));
    *frames = Korvel::GetSamplesForDIO(frequency, SignalLength(length, "length"), frame_period);
  });
}

// The arrays are filled only after the whole contour has been computed, so a refused or
// interrupted call leaves them untouched.
int korvel_f0(const double* x, int64_t length, int32_t frequency, const korvel_f0_settings* settings,
              double* temporal_positions, double* f0, int32_t capacity, korvel_interrupt_fn interrupt,
              void* user_data) noexcept {
  return Guarded([&] {
    const std::span<const double> signal = ArrayArgument(x, length, "x");
    const Korvel::F0Settings s = F0SettingsOf(Read(settings, kF0Defaults, "settings"));
    Required(f0, "f0");
    // Counting the frames needs no analysis, so an array that is too small is reported before the
    // long computation starts.
    const int frames = Korvel::GetSamplesForDIO(frequency, SignalLength(length, "x"), s.dio.frame_period);
    if (capacity < frames) {
      throw std::length_error("f0 holds " + std::to_string(capacity) + " values but the contour has " +
                              std::to_string(frames) + " frames");
    }
    const Korvel::F0Track track = Korvel::F0Contour(signal, frequency, s, CheckOf(interrupt, user_data));
    std::copy(track.f0.begin(), track.f0.end(), f0);
    // The positions are optional. When given, the array must hold as many values as f0, because
    // the one capacity stands for both.
    if (temporal_positions != nullptr) {
      std::copy(track.temporal_positions.begin(), track.temporal_positions.end(), temporal_positions);
    }
  });
}

int korvel_check_telephone_band(const double* x, int64_t length, int32_t frequency,
                                korvel_telephone_band_result* result) noexcept {
  return Guarded([&] {
    const std::span<const double> signal = ArrayArgument(x, length, "x");
    Required(result, "result");
    // The struct is input as well as output: the caller sets struct_size before the call, and it
    // decides how many bytes are written back.
    const std::uint64_t size = result->struct_size;
    CheckSize<korvel_telephone_band_result>(size, "result");
    if (frequency <= 0) throw std::invalid_argument("frequency must be positive, got " + std::to_string(frequency));
    // Called only for its exception on a length above INT_MAX; the narrowed value is not needed.
    SignalLength(length, "x");
    // Refused rather than measured: a NaN in the spectrum would decide the verdict by accident.
    const auto bad = std::find_if(signal.begin(), signal.end(), [](double v) { return !std::isfinite(v); });
    if (bad != signal.end()) {
      // The index is that of the first such sample, counted from 0.
      throw std::invalid_argument("x[" + std::to_string(bad - signal.begin()) + "] is not finite");
    }
    WriteBandCheck(Korvel::CheckTelephoneBand(signal, frequency), result, size);
  });
}

int korvel_cheaptrick_fft_size(int32_t frequency, double f0_floor, int32_t* fft_size) noexcept {
  return Guarded([&] {
    Required(fft_size, "fft_size");
    *fft_size = CheapTrickFftSize(frequency, f0_floor);
  });
}

int korvel_cheaptrick(const double* x, int64_t length, int32_t frequency, const double* temporal_positions,
                      const double* f0, int32_t frames, const korvel_cheaptrick_settings* settings, double* envelope,
                      int64_t capacity, korvel_interrupt_fn interrupt, void* user_data) noexcept {
  return Guarded([&] {
    // This must come before Rows, which relies on a frame count that is not negative.
    const FrameInputs in = CheckFrameInputs(x, length, temporal_positions, f0, frames);
    const korvel_cheaptrick_settings s = Read(settings, kCheapTrickDefaults, "settings");
    Korvel::CheapTrickOption option{};
    option.q1 = s.q1;
    option.f0_floor = s.f0_floor;
    // The bounds are tested on the 64-bit field, so the cast to int further down cannot change the
    // value.
    if (s.fft_size == 0) {
      option.fft_size = CheapTrickFftSize(frequency, s.f0_floor);
    } else if (s.fft_size < 4 || s.fft_size > (1 << 30)) {
      // 0 asks for the default; the message speaks of the values a caller means to set.
      throw std::invalid_argument("fft_size must be a power of two in 4 .. 2^30, got " + std::to_string(s.fft_size));
    } else {
      option.fft_size = static_cast<int>(s.fft_size);
    }
    // The row width follows from the size settled just above, so capacity is checked against the
    // default size too when the caller passed 0.
    std::vector<double*> rows = Rows(envelope, capacity, frames, option.fft_size, "envelope");
    // The rows point into the caller's envelope, so results go there directly and not through a
    // copy. After a failed or interrupted call its contents should not be relied on.
    Korvel::CheapTrick(x, in.length, frequency, temporal_positions, f0, frames, &option, rows.data(),
                       CheckOf(interrupt, user_data));
  });
}

int korvel_d4c(const double* x, int64_t length, int32_t frequency, const double* temporal_positions, const double* f0,
               int32_t frames, int32_t fft_size, const korvel_d4c_settings* settings, double* aperiodicity,
               int64_t capacity, korvel_interrupt_fn interrupt, void* user_data) noexcept {
  return Guarded([&] {
    const FrameInputs in = CheckFrameInputs(x, length, temporal_positions, f0, frames);
    const korvel_d4c_settings s = Read(settings, kD4CDefaults, "settings");
    // Unlike CheapTrick, there is no default here: 0 is refused. Passing the FFT size used for the
    // envelope gives aperiodicity rows of the same width.
    if (fft_size < 1) throw std::invalid_argument("fft_size must be >= 1, got " + std::to_string(fft_size));
    Korvel::D4COption option{};
    option.threshold = s.threshold;
    std::vector<double*> rows = Rows(aperiodicity, capacity, frames, fft_size, "aperiodicity");
    Korvel::D4C(x, in.length, frequency, temporal_positions, f0, frames, fft_size, &option, rows.data(),
                CheckOf(interrupt, user_data));
  });
}

}  // extern "C"
