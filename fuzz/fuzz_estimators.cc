// The estimator entry points on short random signals and contours, with options inside and outside
// their contracts. The first byte picks Dio, StoneMask, CheapTrick or D4C. Checked for every call:
// a refused call throws std::invalid_argument (or std::length_error) and writes nothing; an accepted
// one writes every value it promises and nothing beyond, and the values are those documented. Every
// rate and transform size is run: a run is bounded only by the work each estimator documents (Dio:
// the frames, and the samples times the bands of contours long enough to repair; the others: their
// frames' windows and transforms).
#include <fuzzer/FuzzedDataProvider.h>
#include <korvel/cheaptrick.h>
#include <korvel/d4c.h>
#include <korvel/dio.h>
#include <korvel/stonemask.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "dio/dio_driver.h"
#include "dio/dio_internal.h"
#include "fuzz_support.h"

namespace {

using Korvel::Fuzz::Require;

constexpr double kSentinel = -4242.4242;  // in every output slot before a call
constexpr std::size_t kMaxFrames = 48;

double RawDouble(FuzzedDataProvider& in) {
  const auto bits = in.ConsumeIntegral<std::uint64_t>();
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

double SpecialDouble(FuzzedDataProvider& in) {
  static constexpr double kSpecial[] = {0.0,
                                        -0.0,
                                        -1.0,
                                        1.0,
                                        std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::denorm_min(),
                                        std::numeric_limits<double>::min(),
                                        std::numeric_limits<double>::max(),
                                        -std::numeric_limits<double>::max(),
                                        1e-300,
                                        1e300};
  return in.PickValueInArray(kSpecial);
}

// Mostly a value inside [lo, hi]; sometimes a special value or any bit pattern at all.
double PickDouble(FuzzedDataProvider& in, double lo, double hi) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return SpecialDouble(in);
    case 1:
      return RawDouble(in);
    default:
      return in.ConsumeFloatingPointInRange(lo, hi);
  }
}

int PickRate(FuzzedDataProvider& in) {
  static constexpr int kCommon[] = {8000, 16000, 22050, 44100, 48000};
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return in.ConsumeIntegralInRange<int>(INT_MIN, 0);
    case 1:
      return in.ConsumeIntegralInRange<int>(1, INT_MAX);
    case 2:
      return in.ConsumeIntegralInRange<int>(1, 2000);
    case 3:
    case 4:
      return in.PickValueInArray(kCommon);
    default:
      return in.ConsumeIntegralInRange<int>(1000, 200000);
  }
}

struct Signal {
  std::vector<double> x;
  bool finite = true;
  bool tame = true;  // every sample finite and of a size whose powers cannot overflow
};

// The samples: either any bit patterns, or 16-bit values scaled as the analysis object scales them.
Signal PickSignal(FuzzedDataProvider& in) {
  Signal s;
  const bool raw = in.ConsumeIntegralInRange<int>(0, 3) == 0;
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 6000);
  const std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(n * (raw ? 8 : 2));
  if (raw) {
    s.x.resize(bytes.size() / 8);
    if (!s.x.empty()) std::memcpy(s.x.data(), bytes.data(), s.x.size() * 8);
  } else {
    s.x.resize(bytes.size() / 2);
    for (std::size_t i = 0; i < s.x.size(); ++i) {
      std::int16_t v;
      std::memcpy(&v, bytes.data() + 2 * i, 2);
      s.x[i] = v / 32768.0;
    }
  }
  for (const double v : s.x) {
    s.finite = s.finite && std::isfinite(v);
    s.tame = s.tame && std::isfinite(v) && std::fabs(v) < 1e6;
  }
  return s;
}

// Whether the spectral estimators and StoneMask accept the frame: a finite time whose sample
// position fits an int, and a finite F0.
bool PlaceableFrame(double time, double f0, int fs) {
  return std::isfinite(time) && std::fabs(time) * fs < 2147483647.0 && std::isfinite(f0);
}

bool PlaceableContour(const std::vector<double>& times, const std::vector<double>& f0, int fs) {
  for (std::size_t i = 0; i < f0.size(); ++i) {
    if (!PlaceableFrame(times[i], f0[i], fs)) return false;
  }
  return true;
}

// A frame grid and a contour: regular 5 ms frames with voice-like F0, or anything.
void PickContour(FuzzedDataProvider& in, std::vector<double>& times, std::vector<double>& f0) {
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, kMaxFrames);
  times.resize(n);
  f0.resize(n);
  const bool regular_times = in.ConsumeBool();
  for (std::size_t i = 0; i < n; ++i) {
    times[i] = regular_times ? static_cast<double>(i) * 5.0 / 1000.0 : PickDouble(in, -0.1, 1.0);
    f0[i] = in.ConsumeBool() ? 0.0 : PickDouble(in, 30.0, 1200.0);
  }
}

bool Untouched(const std::vector<double>& v) {
  for (const double x : v) {
    if (x != kSentinel) return false;
  }
  return true;
}

void FuzzDio(FuzzedDataProvider& in) {
  const int fs = PickRate(in);
  Korvel::DioOption option;
  Korvel::InitializeDioOption(&option);
  if (in.ConsumeBool()) option.f0_floor = PickDouble(in, 20.0, 400.0);
  if (in.ConsumeBool()) option.f0_ceil = PickDouble(in, 200.0, 2000.0);
  if (in.ConsumeBool()) option.channels_in_octave = PickDouble(in, 0.5, 8.0);
  // Periods far below the sample period too: thousands of frames per sample.
  if (in.ConsumeBool())
    option.frame_period = in.ConsumeBool() ? PickDouble(in, 0.5, 20.0) : in.ConsumeFloatingPointInRange(1e-4, 0.5);
  if (in.ConsumeBool()) option.speed = in.ConsumeBool() ? in.ConsumeIntegral<int>() : in.ConsumeIntegralInRange(1, 12);
  if (in.ConsumeBool()) option.allowed_range = PickDouble(in, 0.0, 1.0);
  const bool null_x = in.ConsumeIntegralInRange<int>(0, 31) == 0;
  const Signal s = PickSignal(in);
  const int x_length = static_cast<int>(s.x.size());
  const double* x = null_x ? nullptr : s.x.data();

  bool refused = null_x && x_length > 0;
  Korvel::dio_internal::DioSizes sizes{};
  try {
    sizes = Korvel::dio_internal::DeriveDioSizes(x_length, fs, option.frame_period, option.f0_floor, option.f0_ceil,
                                                 option.channels_in_octave, option.speed, option.allowed_range);
  } catch (const std::invalid_argument&) {
    refused = true;
  } catch (const std::length_error&) {
    refused = true;
  }
  // Keep one run cheap by bounding the work Dio documents, never the transform size: a contour too
  // short to repair costs its frames only, a longer one its frames and its samples times its bands.
  if (!refused) {
    const double frames = sizes.f0_length;
    const bool repaired =
        sizes.f0_length > Korvel::dio_internal::VoiceRangeMinimum(option.frame_period, option.f0_floor);
    if (frames > (1 << 22)) return;
    if (repaired && (frames * sizes.number_of_bands > (1 << 22) ||
                     static_cast<double>(sizes.y_length) * sizes.number_of_bands > (1 << 20)))
      return;
  }

  const std::size_t frames = refused ? 4 : static_cast<std::size_t>(sizes.f0_length);
  std::vector<double> times(frames + 1, kSentinel);
  std::vector<double> f0(frames + 1, kSentinel);
  try {
    Korvel::Dio(x, x_length, fs, &option, times.data(), f0.data());
  } catch (const std::invalid_argument&) {
    Require(refused, "Dio refused arguments its size rule accepts");
    Require(Untouched(times) && Untouched(f0), "Dio wrote before refusing");
    return;
  } catch (const std::length_error&) {
    Require(refused, "Dio refused a length its size rule accepts");
    Require(Untouched(times) && Untouched(f0), "Dio wrote before refusing");
    return;
  }
  Require(!refused, "Dio accepted arguments outside its contract");
  Require(times[frames] == kSentinel && f0[frames] == kSentinel, "Dio wrote past the frame count");
  for (std::size_t i = 0; i < frames; ++i) {
    Require(times[i] == static_cast<double>(i) * option.frame_period / 1000.0, "Dio frame time");
    Require(std::isfinite(f0[i]) && f0[i] >= 0.0, "Dio F0 not a frequency");
    Require(f0[i] == 0.0 || (f0[i] >= option.f0_floor && f0[i] <= option.f0_ceil), "Dio F0 outside floor and ceiling");
  }
  if (!s.finite) {
    for (std::size_t i = 0; i < frames; ++i) Require(f0[i] == 0.0, "Dio voiced a signal with non-finite samples");
  }
}

void FuzzStoneMask(FuzzedDataProvider& in) {
  const int fs = PickRate(in);
  std::vector<double> times;
  std::vector<double> f0;
  PickContour(in, times, f0);
  const Signal s = PickSignal(in);
  const int x_length = static_cast<int>(s.x.size());
  const int f0_length = static_cast<int>(f0.size());
  // Each refined frame costs its window, three periods long: keep that bounded.
  for (const double v : f0) {
    if (fs > 0 && v > 40.0 && v <= fs / 12.0 && 3.0 * fs / v > (1 << 17)) return;
  }
  const bool valid = fs > 0 && PlaceableContour(times, f0, fs);
  std::vector<double> refined(f0.size() + 1, kSentinel);
  try {
    Korvel::StoneMask(s.x.data(), x_length, fs, times.data(), f0.data(), f0_length, refined.data());
  } catch (const std::invalid_argument&) {
    Require(!valid, "StoneMask refused valid arguments");
    Require(Untouched(refined), "StoneMask wrote before refusing");
    return;
  }
  Require(valid, "StoneMask accepted a rate <= 0 or a frame it cannot place");
  Require(refined.back() == kSentinel, "StoneMask wrote past f0_length");
  for (int i = 0; i < f0_length; ++i) {
    const double in_f0 = f0[i];
    const double out = refined[i];
    if (!(in_f0 > 40.0 && in_f0 <= fs / 12.0) || x_length == 0) {
      Require(out == 0.0, "StoneMask voiced a frame outside its range");
      continue;
    }
    if (s.tame) {
      Require(std::isfinite(out), "StoneMask refined to a non-finite value");
      Require(std::fabs(out - in_f0) <= 0.2 * in_f0 * (1.0 + 1e-12), "StoneMask moved F0 by more than 20 %");
    }
  }
}

bool IsPowerOfTwo(long long n) { return n > 0 && (n & (n - 1)) == 0; }

void FuzzCheapTrick(FuzzedDataProvider& in) {
  const int fs = PickRate(in);
  Korvel::CheapTrickOption option{};
  option.q1 = -0.15;
  option.f0_floor = in.ConsumeBool() ? 71.0 : PickDouble(in, 40.0, 500.0);
  bool size_refused = false;
  try {
    option.fft_size = Korvel::GetFFTSizeForCheapTrick(fs, &option);
    Require(IsPowerOfTwo(option.fft_size), "CheapTrick size not a power of two");
  } catch (const std::invalid_argument&) {
    size_refused = true;
    option.fft_size = 1024;
  }
  Require(size_refused == !(fs > 0 && std::isfinite(option.f0_floor) && option.f0_floor > 0.0 &&
                            3.0 * fs / option.f0_floor + 1.0 < 1073741824.0),
          "CheapTrick size rule");
  if (in.ConsumeBool()) option.q1 = PickDouble(in, -1.0, 1.0);
  const int size_choice = in.ConsumeIntegralInRange<int>(0, 3);
  if (size_choice == 1) option.fft_size = 1 << in.ConsumeIntegralInRange<int>(0, 14);
  if (size_choice == 2) option.fft_size = in.ConsumeIntegral<int>();
  const bool valid_size = IsPowerOfTwo(option.fft_size) && option.fft_size >= 4 && option.fft_size <= (1 << 30);
  if (valid_size && option.fft_size > (1 << 14)) return;
  const std::size_t row_length = static_cast<std::size_t>(
      valid_size ? option.fft_size / 2 + 1 : std::clamp(option.fft_size / 2 + 1, 1, (1 << 13) + 1));

  std::vector<double> times;
  std::vector<double> f0;
  PickContour(in, times, f0);
  const Signal s = PickSignal(in);
  const bool null_x = in.ConsumeIntegralInRange<int>(0, 31) == 0;
  std::vector<std::vector<double>> rows(f0.size(), std::vector<double>(row_length + 1, kSentinel));
  std::vector<double*> table(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) table[i] = rows[i].data();

  const bool must_refuse =
      fs <= 0 || s.x.empty() || null_x || !valid_size || !std::isfinite(option.q1) || !PlaceableContour(times, f0, fs);
  try {
    Korvel::CheapTrick(null_x ? nullptr : s.x.data(), static_cast<int>(s.x.size()), fs, times.data(), f0.data(),
                       static_cast<int>(f0.size()), &option, table.data());
  } catch (const std::invalid_argument&) {
    for (const auto& row : rows) Require(Untouched(row), "CheapTrick wrote before refusing");
    return;
  }
  Require(!must_refuse, "CheapTrick accepted arguments outside its contract");
  for (const auto& row : rows) {
    Require(row[row_length] == kSentinel, "CheapTrick wrote past its row");
    for (std::size_t k = 0; k < row_length; ++k) {
      Require(row[k] != kSentinel, "CheapTrick left a bin unwritten");
      // A finite but absurd q1 (1e157, say) is accepted and overflows the lifter to inf: only a
      // lifter of plausible strength promises positive finite powers.
      if (s.tame && std::fabs(option.q1) <= 1.0) {
        Require(std::isfinite(row[k]) && row[k] > 0.0, "CheapTrick power not positive");
      }
    }
  }
}

void FuzzD4C(FuzzedDataProvider& in) {
  const int fs = PickRate(in);
  Korvel::D4COption option{};
  Korvel::InitializeD4COption(&option);
  if (in.ConsumeBool()) option.threshold = PickDouble(in, 0.0, 1.0);
  const int fft_size = in.ConsumeBool() ? 1 << in.ConsumeIntegralInRange<int>(0, 13)
                                        : in.ConsumeIntegralInRange<int>(INT_MIN / 2, 1 << 13);
  const std::size_t row_length = static_cast<std::size_t>(std::max(fft_size / 2 + 1, 1));
  std::vector<double> times;
  std::vector<double> f0;
  PickContour(in, times, f0);
  const Signal s = PickSignal(in);
  std::vector<std::vector<double>> rows(f0.size(), std::vector<double>(row_length + 1, kSentinel));
  std::vector<double*> table(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) table[i] = rows[i].data();

  // A voiced frame costs transforms of about fs / 10 points (the voicing test and the analysis);
  // unvoiced frames cost next to nothing at any rate.
  const bool placeable = PlaceableContour(times, f0, fs);
  for (const double v : f0) {
    if (placeable && v != 0.0 && fs > 400000) return;
  }
  const bool must_refuse = fs <= 0 || s.x.empty() || fft_size < 1 || std::isnan(option.threshold) || !placeable;
  try {
    Korvel::D4C(s.x.data(), static_cast<int>(s.x.size()), fs, times.data(), f0.data(), static_cast<int>(f0.size()),
                fft_size, &option, table.data());
  } catch (const std::invalid_argument&) {
    for (const auto& row : rows) Require(Untouched(row), "D4C wrote before refusing");
    return;
  }
  Require(!must_refuse, "D4C accepted arguments outside its contract");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    Require(row[row_length] == kSentinel, "D4C wrote past its row");
    for (std::size_t k = 0; k < row_length; ++k) {
      Require(row[k] != kSentinel, "D4C left a bin unwritten");
      if (s.tame) Require(row[k] > 0.0 && row[k] <= 1.0, "D4C ratio outside (0, 1]");
      if (f0[i] == 0.0) Require(row[k] == 0.999999999999, "D4C analysed an unvoiced frame");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      FuzzDio(in);
      break;
    case 1:
      FuzzStoneMask(in);
      break;
    case 2:
      FuzzCheapTrick(in);
      break;
    default:
      FuzzD4C(in);
      break;
  }
  return 0;
}
