#include <korvel/analysis.h>
#include <korvel/dio.h>
#include <korvel/stonemask.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "analysis/analysis_internal.h"
#include "common/memory.h"
#include "dio/dio_internal.h"

namespace Korvel {
namespace {

constexpr double kFramePeriod = 5.0;
constexpr double kInt16Scale = 3.0517578125e-05;  // 2^-15

DioOption AnalysisDioOption(double frame_period) {
  DioOption option{};
  InitializeDioOption(&option);
  option.frame_period = frame_period;
  option.speed = 1;
  option.f0_floor = 71.0;
  option.allowed_range = 0.1;
  return option;
}

int CheckedFrequency(std::span<const std::int16_t> samplesS, int frequency) {
  analysis_internal::CheckSignalShape(samplesS.size(), frequency);
  return frequency;
}

int CheckedFrequency(std::span<const float> samplesF, int frequency) {
  analysis_internal::CheckSignalShape(samplesF.size(), frequency);
  const auto bad = std::find_if(samplesF.begin(), samplesF.end(), [](float v) { return !std::isfinite(v); });
  if (bad != samplesF.end()) {
    throw std::invalid_argument("sample " + std::to_string(bad - samplesF.begin()) + " is not finite");
  }
  return frequency;
}

}  // namespace

namespace analysis_internal {

// Everything that could make the estimation fail on the signal is checked before the object
// allocates anything.
void CheckSignalShape(std::size_t length, int frequency) {
  if (frequency <= 0) {
    throw std::invalid_argument("frequency must be positive, got " + std::to_string(frequency));
  }
  if (length > static_cast<std::size_t>(INT_MAX)) {
    throw std::length_error("a signal holds at most " + std::to_string(INT_MAX) + " samples, got " +
                            std::to_string(length));
  }
  const DioOption option = AnalysisDioOption(kFramePeriod);
  dio_internal::DeriveDioSizes(static_cast<int>(length), frequency, option.frame_period, option.f0_floor,
                               option.f0_ceil, option.channels_in_octave, option.speed);
}

double** AllocateRowTable(int rows, int columns) {
  auto** table = new double*[static_cast<std::size_t>(rows)]();
  try {
    for (int i = 0; i < rows; ++i) table[i] = new double[static_cast<std::size_t>(columns)]();
  } catch (...) {
    ReleaseRowTable(table, rows);
    throw;
  }
  return table;
}

void ReleaseRowTable(double** table, int rows) noexcept {
  if (table == nullptr) return;
  for (int i = 0; i < rows; ++i) delete[] table[i];
  delete[] table;
}

}  // namespace analysis_internal

Analysis::Analysis(int frequency) {
  params = new Params{};
  params->fs = frequency;
}

// Once the delegated constructor has run, a throw from the body runs the destructor, which
// releases the record: nothing leaks when the sample buffer cannot be allocated.
Analysis::Analysis(std::span<const std::int16_t> samplesS, int frequency)
    : Analysis(CheckedFrequency(samplesS, frequency)) {
  samples_length = static_cast<int>(samplesS.size());
  samples = new double[static_cast<std::size_t>(samples_length)];
  AdviseHugePages(samples, sizeof(double) * static_cast<std::size_t>(samples_length));
  for (int i = 0; i < samples_length; ++i) samples[i] = samplesS[i] * kInt16Scale;
}

Analysis::Analysis(std::span<const float> samplesF, int frequency) : Analysis(CheckedFrequency(samplesF, frequency)) {
  samples_length = static_cast<int>(samplesF.size());
  samples = new double[static_cast<std::size_t>(samples_length)];
  AdviseHugePages(samples, sizeof(double) * static_cast<std::size_t>(samples_length));
  for (int i = 0; i < samples_length; ++i) samples[i] = samplesF[i];
}

Analysis::Analysis(Analysis&& other) noexcept
    : samples(std::exchange(other.samples, nullptr)),
      samples_length(std::exchange(other.samples_length, 0)),
      params(std::exchange(other.params, nullptr)) {}

Analysis& Analysis::operator=(Analysis&& other) noexcept {
  if (this != &other) {
    Release();
    samples = std::exchange(other.samples, nullptr);
    samples_length = std::exchange(other.samples_length, 0);
    params = std::exchange(other.params, nullptr);
  }
  return *this;
}

Analysis::~Analysis() { Release(); }

void Analysis::Dispose() noexcept { Release(); }

void Analysis::Release() noexcept {
  // A null record marks a released (or moved-from) object: release exactly once.
  if (params == nullptr) return;
  delete[] samples;
  samples = nullptr;
  samples_length = 0;
  delete[] params->f0;
  delete[] params->temporal_positions;
  analysis_internal::ReleaseRowTable(params->spectrogram, params->f0_length);
  analysis_internal::ReleaseRowTable(params->aperiodicity, params->f0_length);
  delete params;
  params = nullptr;
}

void Analysis::RequireNotReleased() const {
  if (params == nullptr) throw std::logic_error("Analysis object used after Dispose() or after being moved from");
}

std::vector<double> Analysis::F0() {
  RequireNotReleased();
  F0EstimationDIO(kFramePeriod);
  return std::vector<double>(params->f0, params->f0 + params->f0_length);
}

void Analysis::F0EstimationDIO(double frame_period) {
  const DioOption option = AnalysisDioOption(frame_period);
  const int f0_length = GetSamplesForDIO(params->fs, samples_length, frame_period);
  // The row tables are sized by the frame count; a different grid would leave them mis-sized.
  if (f0_length != params->f0_length) {
    analysis_internal::ReleaseRowTable(params->spectrogram, params->f0_length);
    analysis_internal::ReleaseRowTable(params->aperiodicity, params->f0_length);
    params->spectrogram = nullptr;
    params->aperiodicity = nullptr;
  }
  delete[] params->f0;
  params->f0 = nullptr;
  delete[] params->temporal_positions;
  params->temporal_positions = nullptr;
  params->f0_length = f0_length;
  // Zeroed: the frames that the estimation leaves unwritten read as unvoiced.
  params->f0 = new double[static_cast<std::size_t>(f0_length)]();
  params->temporal_positions = new double[static_cast<std::size_t>(f0_length)]();

  Dio(samples, samples_length, params->fs, &option, params->temporal_positions, params->f0);
  std::vector<double> refined_f0(static_cast<std::size_t>(f0_length));
  StoneMask(samples, samples_length, params->fs, params->temporal_positions, params->f0, f0_length, refined_f0.data());
  std::copy(refined_f0.begin(), refined_f0.end(), params->f0);
}

double Analysis::Mean(std::span<const double> data) {
  double sum = 0.0;
  std::int64_t count = 0;
  for (const double v : data) {
    if (v != 0.0) {
      ++count;
      sum += v;
    }
  }
  return count != 0 ? sum / static_cast<double>(count) : 0.0;
}

double Analysis::Skewness(std::span<const double> data, double mean) {
  double m2 = 0.0;
  double m3 = 0.0;
  std::int64_t count = 0;
  for (const double v : data) {
    if (v != 0.0) {
      ++count;
      const double d = v - mean;
      const double d2 = d * d;
      m2 += d2;
      m3 += d2 * d;
    }
  }
  if (count == 0) return 0.0;
  m2 /= static_cast<double>(count);
  m3 /= static_cast<double>(count);
  if (m2 == 0.0) return m3;
  const double s = std::sqrt(m2);
  return m3 / ((s * s) * s);
}

}  // namespace Korvel
