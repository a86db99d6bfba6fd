// The object's spectral envelope and aperiodicity operations, run over the contour that F0 stored.
#include <korvel/cheaptrick.h>
#include <korvel/d4c.h>

#include <string>
#include <utility>

#include "analysis/analysis_internal.h"
#include "common/text.h"

namespace Korvel {
namespace {

constexpr double kEnvelopeQ1 = -0.09;
constexpr double kEnvelopeF0Floor = 71.0;

}  // namespace

// Each new table replaces the record's only once it is complete, so a failing estimation leaves the
// previous table in place and leaks nothing.
void Analysis::Impl::SpectralEnvelopeEstimation(int* fft_size) {
  if (fft_size == nullptr) RefuseArgument("SpectralEnvelopeEstimation: fft_size must not be null");
  CheapTrickOption option{};
  InitializeCheapTrickOption(params.fs, &option);
  option.q1 = kEnvelopeQ1;
  option.f0_floor = kEnvelopeF0Floor;
  const int envelope_size = GetFFTSizeForCheapTrick(params.fs, &option);

  RowTable spectrogram(params.f0_length, envelope_size / 2 + 1);
  CheapTrick(samples.data(), static_cast<int>(samples.size()), params.fs, params.temporal_positions.data(),
             params.f0.data(), params.f0_length, &option, spectrogram.rows());
  params.spectrogram = std::move(spectrogram);
  *fft_size = envelope_size;
}

void Analysis::Impl::AperiodicityEstimation(int fft_size) {
  if (fft_size < 1) RefuseArgument("AperiodicityEstimation: fft_size must be >= 1, got " + std::to_string(fft_size));
  D4COption option{};
  InitializeD4COption(&option);

  RowTable aperiodicity(params.f0_length, fft_size / 2 + 1);
  D4C(samples.data(), static_cast<int>(samples.size()), params.fs, params.temporal_positions.data(), params.f0.data(),
      params.f0_length, fft_size, &option, aperiodicity.rows());
  params.aperiodicity = std::move(aperiodicity);
}

}  // namespace Korvel
