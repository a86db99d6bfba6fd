// The object's spectral envelope and aperiodicity operations, run over the contour that F0 stored.
#include <korvel/analysis.h>
#include <korvel/cheaptrick.h>
#include <korvel/d4c.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "analysis/analysis_internal.h"

namespace Korvel {
namespace {

constexpr double kEnvelopeQ1 = -0.09;
constexpr double kEnvelopeF0Floor = 71.0;

// Owns a row table until it is handed to the record, so that a failing estimation leaves the
// record's previous table in place and leaks nothing.
class PendingRowTable {
 public:
  PendingRowTable(int rows, int columns) : table_(analysis_internal::AllocateRowTable(rows, columns)), rows_(rows) {}
  ~PendingRowTable() { analysis_internal::ReleaseRowTable(table_, rows_); }
  PendingRowTable(const PendingRowTable&) = delete;
  PendingRowTable& operator=(const PendingRowTable&) = delete;

  double** get() const { return table_; }
  // Releases the record's table `*slot` and puts this one in its place.
  void ReplaceIn(double**& slot) {
    analysis_internal::ReleaseRowTable(slot, rows_);
    slot = std::exchange(table_, nullptr);
  }

 private:
  double** table_;
  int rows_;
};

}  // namespace

void Analysis::SpectralEnvelopeEstimation(int* fft_size) {
  RequireNotReleased();
  if (fft_size == nullptr) throw std::invalid_argument("SpectralEnvelopeEstimation: fft_size must not be null");
  CheapTrickOption option{};
  InitializeCheapTrickOption(params->fs, &option);
  option.q1 = kEnvelopeQ1;
  option.f0_floor = kEnvelopeF0Floor;
  const int envelope_size = GetFFTSizeForCheapTrick(params->fs, &option);

  PendingRowTable spectrogram(params->f0_length, envelope_size / 2 + 1);
  CheapTrick(samples, samples_length, params->fs, params->temporal_positions, params->f0, params->f0_length, &option,
             spectrogram.get());
  spectrogram.ReplaceIn(params->spectrogram);
  *fft_size = envelope_size;
}

void Analysis::AperiodicityEstimation(int fft_size) {
  RequireNotReleased();
  if (fft_size < 1)
    throw std::invalid_argument("AperiodicityEstimation: fft_size must be >= 1, got " + std::to_string(fft_size));
  D4COption option{};
  InitializeD4COption(&option);

  PendingRowTable aperiodicity(params->f0_length, fft_size / 2 + 1);
  D4C(samples, samples_length, params->fs, params->temporal_positions, params->f0, params->f0_length, fft_size, &option,
      aperiodicity.get());
  aperiodicity.ReplaceIn(params->aperiodicity);
}

}  // namespace Korvel
