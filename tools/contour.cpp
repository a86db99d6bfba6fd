#include "contour.h"

#include <korvel/analysis.h>
#include <korvel/dio.h>
#include <korvel/stonemask.h>

#include <algorithm>
#include <span>
#include <stdexcept>
#include <utility>

#include "errors.h"

namespace Korvel::Cli {
namespace {

constexpr double kInt16Scale = 1.0 / 32768.0;

std::vector<double> FrameTimes(std::size_t frames, double frame_period) {
  std::vector<double> times(frames);
  // The estimator's own formula, product first, so the times match its grid bit for bit.
  for (std::size_t i = 0; i < frames; ++i) times[i] = static_cast<double>(i) * frame_period / 1000.0;
  return times;
}

// `release` runs once the analysis holds its own copy of the samples.
template <class Release>
std::vector<double> LibraryContour(const AudioSignal& signal, const Release& release) {
  return std::visit(
      [&](const auto& samples) {
        Analysis analysis{std::span(samples), signal.sample_rate};
        release();
        return analysis.F0();
      },
      signal.samples);
}

std::vector<double> AsDouble(const AudioSignal& signal) {
  if (const auto* shorts = std::get_if<std::vector<std::int16_t>>(&signal.samples)) {
    std::vector<double> x(shorts->size());
    std::transform(shorts->begin(), shorts->end(), x.begin(), [](std::int16_t v) { return v * kInt16Scale; });
    return x;
  }
  const auto& floats = std::get<std::vector<float>>(signal.samples);
  return {floats.begin(), floats.end()};
}

template <class Release>
Contour DirectContour(const AudioSignal& signal, const AnalysisSettings& settings, const Release& release) {
  DioOption option{};
  InitializeDioOption(&option);
  option.frame_period = settings.frame_period;
  option.f0_floor = settings.f0_floor;
  option.f0_ceil = settings.f0_ceil;
  option.speed = settings.speed;
  option.allowed_range = settings.allowed_range;

  const std::vector<double> x = AsDouble(signal);
  const int sample_rate = signal.sample_rate;
  release();
  const int x_length = static_cast<int>(x.size());
  const int frames = GetSamplesForDIO(sample_rate, x_length, settings.frame_period);
  Contour contour;
  contour.times.assign(static_cast<std::size_t>(frames), 0.0);
  contour.f0.assign(static_cast<std::size_t>(frames), 0.0);
  Dio(x.data(), x_length, sample_rate, &option, contour.times.data(), contour.f0.data());
  if (settings.refine) {
    std::vector<double> refined(contour.f0.size());
    StoneMask(x.data(), x_length, sample_rate, contour.times.data(), contour.f0.data(), frames, refined.data());
    contour.f0 = std::move(refined);
  }
  return contour;
}

template <class Release>
Contour Estimate(const AudioSignal& signal, const AnalysisSettings& settings, const Release& release) {
  Contour contour;
  contour.sample_rate = signal.sample_rate;
  contour.samples = signal.size();
  contour.frame_period = settings.frame_period;
  try {
    if (settings.IsDefault()) {
      contour.f0 = LibraryContour(signal, release);
      contour.times = FrameTimes(contour.f0.size(), settings.frame_period);
    } else {
      Contour direct = DirectContour(signal, settings, release);
      contour.times = std::move(direct.times);
      contour.f0 = std::move(direct.f0);
    }
  } catch (const std::invalid_argument& e) {
    throw FileError(std::string("cannot analyse: ") + e.what());
  } catch (const std::length_error& e) {
    throw FileError(std::string("too long to analyse: ") + e.what());
  }
  return contour;
}

}  // namespace

Contour EstimateContour(const AudioSignal& signal, const AnalysisSettings& settings) {
  return Estimate(signal, settings, [] {});
}

Contour EstimateContour(AudioSignal&& signal, const AnalysisSettings& settings) {
  // The samples are freed as soon as the estimator holds its own copy, so that its tables can reuse
  // their memory instead of fresh pages.
  return Estimate(signal, settings,
                  [&signal] { std::visit([](auto& samples) { std::exchange(samples, {}); }, signal.samples); });
}

ContourStats Summarise(const Contour& contour) {
  ContourStats stats;
  stats.mean = Analysis::Mean(contour.f0);
  stats.skewness = Analysis::Skewness(contour.f0, stats.mean);
  stats.voiced =
      static_cast<std::size_t>(std::count_if(contour.f0.begin(), contour.f0.end(), [](double v) { return v != 0.0; }));
  return stats;
}

}  // namespace Korvel::Cli
