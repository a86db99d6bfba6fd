// The C interface with whatever a caller might pass: the constructor and the rate chosen by the input,
// the rest of the input as samples (any bit pattern: NaN, infinities, denormals, extremes), then a
// random sequence of calls on the handle. Every documented outcome is checked; anything else traps.
#include <fuzzer/FuzzedDataProvider.h>
#include <korvel/korvel.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"

namespace {

using Korvel::Fuzz::Require;

std::int32_t PickRate(FuzzedDataProvider& in) {
  static constexpr std::int32_t kCommon[] = {8000, 11025, 16000, 22050, 44100, 48000};
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
      return 0;
    case 1:
      return in.ConsumeIntegralInRange<std::int32_t>(INT32_MIN, -1);
    case 2:
      return INT32_MAX;
    case 3:
      return in.ConsumeIntegralInRange<std::int32_t>(1, INT32_MAX);
    case 4:
      return in.ConsumeIntegralInRange<std::int32_t>(1, 999);
    case 5:
    case 6:
      return in.PickValueInArray(kCommon);
    default:
      return in.ConsumeIntegralInRange<std::int32_t>(1000, 200000);
  }
}

// The contour is estimated at every rate: its cost follows the frames and the samples (a contour too
// short to repair, as every one of these short signals gives at a high rate, costs its frames only).
// Only the frame count, which grows with the duration, is bounded; the constructor and every other
// call see any frame count.
bool CheapToEstimate(std::int32_t frames) { return frames <= (1 << 18); }

struct Handle {
  korvel_analysis* analysis = nullptr;
  bool disposed = false;
  std::int32_t frames = 0;
  std::vector<double> first_contour;
};

void CheckStatus(int status, std::initializer_list<int> allowed) {
  for (const int s : allowed) {
    if (status == s) return;
  }
  Require(false, "unexpected status");
}

void CallF0(FuzzedDataProvider& in, Handle& h) {
  const int variant = in.ConsumeIntegralInRange<int>(0, 3);
  if (variant == 0) {
    CheckStatus(korvel_analysis_f0(h.analysis, nullptr, h.frames),
                {h.disposed ? KORVEL_ERROR_DISPOSED : KORVEL_ERROR_INVALID_ARGUMENT});
    return;
  }
  if (variant == 1 && !h.disposed) {
    // One value short: refused before any estimation, and nothing written.
    std::vector<double> small(static_cast<std::size_t>(h.frames), -1.0);
    Require(korvel_analysis_f0(h.analysis, small.data(), h.frames - 1) == KORVEL_ERROR_LENGTH, "short buffer");
    for (const double v : small) Require(v == -1.0, "short buffer written");
    return;
  }
  if (!h.disposed && !CheapToEstimate(h.frames)) return;
  std::vector<double> f0(static_cast<std::size_t>(h.frames) + 1, -1.0);
  const int status = korvel_analysis_f0(h.analysis, f0.data(), h.frames + 1);
  if (h.disposed) {
    Require(status == KORVEL_ERROR_DISPOSED, "f0 after dispose");
    return;
  }
  Require(status == KORVEL_OK, "f0 failed");
  Require(f0.back() == -1.0, "wrote past the frame count");
  f0.pop_back();
  for (const double v : f0) Require(std::isfinite(v) && v >= 0.0, "contour value not a frequency");
  if (h.first_contour.empty()) {
    h.first_contour = f0;
  } else {
    Require(std::memcmp(f0.data(), h.first_contour.data(), f0.size() * sizeof(double)) == 0, "not repeatable");
  }
}

void CallStatistics(FuzzedDataProvider& in, const Handle& h, const std::vector<double>& extra) {
  const std::vector<double>& data = (in.ConsumeBool() && !h.first_contour.empty()) ? h.first_contour : extra;
  const auto length = static_cast<std::int64_t>(data.size());
  double mean = 0.0;
  double skewness = 0.0;
  CheckStatus(korvel_analysis_mean(data.data(), length, &mean), {KORVEL_OK});
  CheckStatus(korvel_analysis_skewness(data.data(), length, mean, &skewness), {KORVEL_OK});
  CheckStatus(korvel_analysis_mean(nullptr, 0, &mean), {KORVEL_OK});
  Require(mean == 0.0, "mean of nothing");
  CheckStatus(korvel_analysis_mean(data.data(), -1, &mean), {KORVEL_ERROR_INVALID_ARGUMENT});
  CheckStatus(korvel_analysis_skewness(data.data(), length, 0.0, nullptr), {KORVEL_ERROR_INVALID_ARGUMENT});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool use_float = in.ConsumeBool();
  const std::int32_t rate = PickRate(in);
  const int length_lie = in.ConsumeIntegralInRange<int>(0, 15);  // 0: negative, 1: null samples
  std::vector<std::uint8_t> ops = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 12));
  // The statistics also get a few raw doubles of their own.
  std::vector<double> extra(in.ConsumeIntegralInRange<std::size_t>(0, 8));
  for (double& v : extra) {
    const auto bits = in.ConsumeIntegral<std::uint64_t>();
    std::memcpy(&v, &bits, sizeof v);
  }
  const std::vector<std::uint8_t> rest = in.ConsumeRemainingBytes<std::uint8_t>();
  FuzzedDataProvider op_input(ops.data(), ops.size());

  const std::int64_t live_before = korvel_analysis_live_count();
  Handle h;
  int status = -1;
  bool any_non_finite = false;
  std::int64_t length = 0;
  if (use_float) {
    std::vector<float> samples(rest.size() / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), rest.data(), samples.size() * sizeof(float));
    for (const float v : samples) any_non_finite = any_non_finite || !std::isfinite(v);
    length = static_cast<std::int64_t>(samples.size());
    const float* pointer = samples.data();
    if (length_lie == 0) length = -1 - length;
    if (length_lie == 1) pointer = nullptr;
    h.analysis = korvel_analysis_new_float(pointer, length, rate, &status);
  } else {
    std::vector<std::int16_t> samples(rest.size() / sizeof(std::int16_t));
    if (!samples.empty()) std::memcpy(samples.data(), rest.data(), samples.size() * sizeof(std::int16_t));
    length = static_cast<std::int64_t>(samples.size());
    const std::int16_t* pointer = samples.data();
    if (length_lie == 0) length = -1 - length;
    if (length_lie == 1) pointer = nullptr;
    h.analysis = korvel_analysis_new_int16(pointer, length, rate, &status);
  }

  // The constructor's outcome is fully determined by its arguments.
  const bool bad_arguments =
      rate <= 0 || length < 0 || (length_lie == 1 && length > 0) || (use_float && any_non_finite && length > 0);
  if (bad_arguments) {
    Require(h.analysis == nullptr && status == KORVEL_ERROR_INVALID_ARGUMENT, "bad arguments accepted");
    Require(korvel_last_error_message()[0] != '\0', "no message");
    Require(korvel_analysis_live_count() == live_before, "live count after a failed constructor");
    CallStatistics(op_input, h, extra);
    return 0;
  }
  if (h.analysis == nullptr) {
    // Only a signal too long for the transform at this rate may be refused.
    Require(status == KORVEL_ERROR_LENGTH, "good arguments refused");
    return 0;
  }
  Require(status == KORVEL_OK, "handle without OK");
  Require(korvel_analysis_frame_count(h.analysis, &h.frames) == KORVEL_OK, "frame count");
  const std::int64_t expected_frames = 1 + static_cast<std::int64_t>(static_cast<double>(length) * 1000.0 / rate / 5.0);
  Require(h.frames == expected_frames, "frame count rule");

  bool deleted = false;
  while (op_input.remaining_bytes() > 0 && !deleted) {
    switch (op_input.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {
        std::int32_t frames = -1;
        const int s = korvel_analysis_frame_count(h.analysis, &frames);
        Require(h.disposed ? s == KORVEL_ERROR_DISPOSED : (s == KORVEL_OK && frames == h.frames), "frame count");
        CheckStatus(korvel_analysis_frame_count(h.analysis, nullptr),
                    {h.disposed ? KORVEL_ERROR_DISPOSED : KORVEL_ERROR_INVALID_ARGUMENT});
        break;
      }
      case 1:
      case 2:
        CallF0(op_input, h);
        break;
      case 3:
        CallStatistics(op_input, h, extra);
        break;
      case 4:
        korvel_analysis_dispose(h.analysis);  // a second dispose does nothing
        h.disposed = true;
        break;
      default:
        korvel_analysis_delete(h.analysis);
        deleted = true;
        break;
    }
  }
  if (!deleted) korvel_analysis_delete(h.analysis);
  Require(korvel_analysis_live_count() == live_before, "live count after delete");
  korvel_analysis_dispose(nullptr);
  korvel_analysis_delete(nullptr);
  return 0;
}
