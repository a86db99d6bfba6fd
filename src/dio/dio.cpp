#include <korvel/dio.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/constants.h"
#include "common/interruption.h"
#include "common/primitives.h"
#include "common/text.h"
#include "dio/dio_blocked.h"
#include "dio/dio_driver.h"
#include "dio/dio_internal.h"
#include "dio/dio_silence.h"

namespace Korvel {
namespace dio_internal {
namespace {

// decimate reflects 9 samples at each end and so needs 10 input samples.
constexpr int kShortestDecimatedSignal = 10;

bool IsPositiveFinite(double value) { return std::isfinite(value) && value > 0.0; }

void ValidateDioOption(double f0_floor, double f0_ceil, double channels_in_octave, double allowed_range) {
  if (!std::isfinite(f0_ceil)) RefuseArgument("f0_ceil must be finite, got " + NumberText(f0_ceil));
  if (!(f0_floor > 0.0 && f0_floor <= f0_ceil))
    RefuseArgument("f0_floor must be in (0, f0_ceil], got f0_floor = " + NumberText(f0_floor) +
                   ", f0_ceil = " + NumberText(f0_ceil));
  if (!IsPositiveFinite(channels_in_octave))
    RefuseArgument("channels_in_octave must be finite and positive, got " + NumberText(channels_in_octave));
  // Outside it the contour has no meaning: 0, a negative value or NaN leave every frame unvoiced, and
  // above 1 the jump test accepts any candidate.
  if (!(allowed_range > 0.0 && allowed_range <= 1.0))
    RefuseArgument("allowed_range must be in (0, 1], got " + NumberText(allowed_range));
}

int DecimationRatio(int speed, int x_length) {
  if (x_length < kShortestDecimatedSignal) return 1;
  return std::clamp(speed, 1, 12);
}

// The analysed samples: the signal, or its decimated form (y_length values).
struct AnalysedSamples {
  std::vector<double> decimated;
  const double* source;
  int source_length;
};

AnalysedSamples DecimatedIfAsked(const double* x, int x_length, const DioSizes& sizes) {
  AnalysedSamples samples{{}, x, x_length};
  if (sizes.decimation_ratio != 1) {
    samples.decimated.resize(static_cast<std::size_t>(sizes.y_length));
    decimate(x, x_length, sizes.decimation_ratio, samples.decimated.data());
    samples.source = samples.decimated.data();
    samples.source_length = sizes.y_length;
  }
  return samples;
}

}  // namespace

// The shortest constant stretch that holds the whole support of a sample of some band.
int ShortestQuietStretch(double actual_fs, const std::vector<double>& boundary_f0_list) {
  int h = 1;
  if (!boundary_f0_list.empty()) h = std::max(1, HalfAverageLength(actual_fs, boundary_f0_list.back()));
  for (const double f : boundary_f0_list) h = std::min(h, std::max(1, HalfAverageLength(actual_fs, f)));
  const int s = LowCutHalfLength(actual_fs);
  return SupportBefore(s, h) + SupportAfter(s, h) + 1;
}

// The exactly constant stretches of the prepared signal, where the band signals are zero in exact
// arithmetic. None when the low-cut filter does not fit the transform (then a constant is not
// removed) or a sample is not finite (then every band is NaN).
std::vector<SampleRange> StretchesOfSilence(int source_length, const DioSizes& sizes, double mean, bool finite,
                                            const ConstantRunFinder& runs, int shortest) {
  if (!finite || sizes.fft_size <= 2 * LowCutHalfLength(sizes.actual_fs) + 1) return {};
  return ConstantStretches({nullptr, source_length, sizes.y_length, mean, sizes.fft_size}, runs, shortest);
}

int CheckedFrameCount(int fs, int x_length, double frame_period) {
  if (fs <= 0) RefuseArgument("fs must be positive, got " + std::to_string(fs));
  if (x_length < 0) RefuseArgument("x_length must not be negative, got " + std::to_string(x_length));
  if (!IsPositiveFinite(frame_period))
    RefuseArgument("frame_period must be finite and positive, got " + NumberText(frame_period));
  const double frames = x_length * 1000.0 / fs / frame_period;
  if (!(frames < INT_MAX - 1.0)) {
    throw std::length_error("x_length = " + std::to_string(x_length) + " at fs = " + std::to_string(fs) +
                            " and frame_period = " + NumberText(frame_period) + " gives more frames than an int holds");
  }
  return 1 + static_cast<int>(frames);
}

long long ContinuedTransformSize(double transform_input) {
  return static_cast<long long>(std::pow(2.0, std::trunc(std::log(transform_input) / kLn2) + 1.0));
}

DioSizes DeriveDioSizes(int x_length, int fs, double frame_period, double f0_floor, double f0_ceil,
                        double channels_in_octave, int speed, double allowed_range, bool beyond_transform_limit) {
  const int f0_length = CheckedFrameCount(fs, x_length, frame_period);
  ValidateDioOption(f0_floor, f0_ceil, channels_in_octave, allowed_range);

  DioSizes sizes{};
  sizes.f0_length = f0_length;
  const double octaves_times_channels = std::log(f0_ceil / f0_floor) / kLn2 * channels_in_octave;
  if (!(octaves_times_channels < INT_MAX - 1.0))
    RefuseArgument("channels_in_octave * log2(f0_ceil / f0_floor) must stay below 2^31 - 2, got " +
                   NumberText(octaves_times_channels));
  sizes.number_of_bands = 1 + static_cast<int>(octaves_times_channels);

  sizes.decimation_ratio = DecimationRatio(speed, x_length);
  sizes.actual_fs = static_cast<double>(fs) / sizes.decimation_ratio;

  // The band filters must fit the transform together with the signal (see GetFilteredSignal). The
  // sum is formed in double: y_length itself may not fit an int when x_length is near INT_MAX.
  const double filter_margin =
      4.0 * std::trunc(sizes.actual_fs / BoundaryF0(f0_floor, channels_in_octave, 0) * 0.5 + 1.0);
  const double transform_input = static_cast<double>(x_length / sizes.decimation_ratio) + 1.0 + filter_margin;
  const bool within_limit = transform_input <= kMaxSuitableFFTInput;
  if (!within_limit && !beyond_transform_limit) {
    throw std::length_error("x_length = " + std::to_string(x_length) + " at fs = " + std::to_string(fs) +
                            " with f0_floor = " + NumberText(f0_floor) + " needs a transform of 2^30 points or more");
  }
  // Beyond the limit, the analysed signal's length must still fit an int.
  if (x_length / sizes.decimation_ratio >= INT_MAX) {
    throw std::length_error("x_length = " + std::to_string(x_length) + " with speed " + std::to_string(speed) +
                            " leaves an analysed signal of more than " + std::to_string(INT_MAX) + " samples");
  }
  sizes.y_length = x_length / sizes.decimation_ratio + 1;
  sizes.fft_size = within_limit ? GetSuitableFFTSize(static_cast<int>(transform_input))
                                : ContinuedTransformSize(transform_input);
  return sizes;
}

double BoundaryF0(double f0_floor, double channels_in_octave, int band) {
  return f0_floor * std::pow(2.0, (band + 1) / channels_in_octave);
}

std::vector<double> BoundaryF0List(double f0_floor, double channels_in_octave, int number_of_bands) {
  std::vector<double> list(static_cast<std::size_t>(number_of_bands));
  for (int i = 0; i < number_of_bands; ++i) list[i] = BoundaryF0(f0_floor, channels_in_octave, i);
  return list;
}

void DioGeneralBody(const double* x, int x_length, int fs, double frame_period, double f0_floor, double f0_ceil,
                    double channels_in_octave, int speed, double allowed_range, double* temporal_positions, double* f0,
                    const InterruptionCheck& interruption) {
  const DioSizes sizes =
      DeriveDioSizes(x_length, fs, frame_period, f0_floor, f0_ceil, channels_in_octave, speed, allowed_range);
  for (int i = 0; i < sizes.f0_length; ++i) temporal_positions[i] = i * frame_period / 1000.0;
  // The repair leaves contours too short for its margins unwritten: they are reported unvoiced,
  // whatever the bands would offer. Such a contour is written at once: its signal can be far shorter
  // than the band filters (an empty signal at a high rate asks for transforms of millions of
  // points), and nothing the stages compute would reach the result.
  std::fill(f0, f0 + sizes.f0_length, 0.0);
  if (sizes.f0_length <= VoiceRangeMinimum(frame_period, f0_floor)) return;

  InterruptionPoll poll(interruption);
  const std::vector<double> boundary_f0_list = BoundaryF0List(f0_floor, channels_in_octave, sizes.number_of_bands);
  RowTable f0_candidates(sizes.number_of_bands, sizes.f0_length);
  RowTable f0_scores(sizes.number_of_bands, sizes.f0_length);

  // Both paths see the same exactly constant stretches.
  const AnalysedSamples samples = DecimatedIfAsked(x, x_length, sizes);
  const int shortest = ShortestQuietStretch(sizes.actual_fs, boundary_f0_list);
  ConstantRunFinder runs(shortest);
  const SignalSurvey survey = SurveySignal(samples.source, samples.source_length, &runs);
  // The mean over y_length values: the signal, then zeros, which add nothing (a sum formed from 0.0
  // is never -0.0).
  const double mean = survey.sum / sizes.y_length;
  const std::vector<SampleRange> stretches =
      StretchesOfSilence(samples.source_length, sizes, mean, survey.finite, runs, shortest);

  const int block_size =
      BlockSizeForBandFiltering(sizes.fft_size, sizes.actual_fs, boundary_f0_list.data(), sizes.number_of_bands);
  // Long signals are filtered block by block. Non-finite samples turn the whole-signal spectrum into
  // NaN; only the whole-signal path reproduces that (the decimation filter carries a non-finite
  // input sample into every decimated one). It also serves short signals.
  if (block_size > 0 && survey.finite) {
    const PreparedSignal signal{samples.source, samples.source_length, sizes.y_length, mean, sizes.fft_size};
    GetF0CandidatesAndScoresBlocked(signal, block_size, boundary_f0_list.data(), sizes.number_of_bands, sizes.actual_fs,
                                    temporal_positions, sizes.f0_length, f0_floor, f0_ceil, f0_candidates.rows(),
                                    f0_scores.rows(), stretches, &poll);
  } else {
    // Within the transform limit, so the size fits an int.
    const int fft_size = static_cast<int>(sizes.fft_size);
    DioWorkspace workspace(fft_size);
    auto y_spectrum = std::make_unique<fft_pair[]>(static_cast<std::size_t>(fft_size / 2 + 1));
    GetSpectrumForEstimation(x, x_length, sizes.y_length, sizes.actual_fs, sizes.decimation_ratio, y_spectrum.get(),
                             &workspace);
    poll.After(fft_size);
    GetF0CandidatesAndScores(boundary_f0_list.data(), sizes.number_of_bands, sizes.actual_fs, sizes.y_length,
                             temporal_positions, sizes.f0_length, y_spectrum.get(), f0_floor, f0_ceil,
                             f0_candidates.rows(), f0_scores.rows(), &workspace, stretches, &poll);
  }

  std::vector<double> best_f0_contour(static_cast<std::size_t>(sizes.f0_length));
  GetBestF0Contour(sizes.f0_length, f0_candidates.rows(), f0_scores.rows(), sizes.number_of_bands,
                   best_f0_contour.data());

  FixF0Contour(frame_period, sizes.number_of_bands, f0_candidates.rows(), best_f0_contour.data(), sizes.f0_length,
               f0_floor, allowed_range, f0);
}

}  // namespace dio_internal

void InitializeDioOption(DioOption* option) {
  if (option == nullptr) RefuseArgument("option must not be null");
  *option = kDefaultDioOption;
}

int GetSamplesForDIO(int fs, int x_length, double frame_period) {
  return dio_internal::CheckedFrameCount(fs, x_length, frame_period);
}

void Dio(const double* x, int x_length, int fs, const DioOption* option, double* temporal_positions, double* f0) {
  Dio(x, x_length, fs, option, temporal_positions, f0, InterruptionCheck());
}

void Dio(const double* x, int x_length, int fs, const DioOption* option, double* temporal_positions, double* f0,
         const InterruptionCheck& interruption) {
  if (option == nullptr) RefuseArgument("option must not be null");
  if (x == nullptr && x_length > 0) RefuseArgument("x must not be null when x_length > 0");
  if (temporal_positions == nullptr || f0 == nullptr) {
    RefuseArgument("temporal_positions and f0 must not be null");
  }
  dio_internal::DioGeneralBody(x, x_length, fs, option->frame_period, option->f0_floor, option->f0_ceil,
                               option->channels_in_octave, option->speed, option->allowed_range, temporal_positions, f0,
                               interruption);
}

}  // namespace Korvel
