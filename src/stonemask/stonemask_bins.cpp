// Spectra of a windowed frame at single bins. The refiner reads the main-window and the
// derivative-window spectra at no more than eight harmonic bins per frame; evaluating those bins
// directly costs less than two full transforms of the zero-padded frame, whose size is four times
// the window's.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/constants.h"
#include "common/cpu.h"
#include "common/kernels.h"
#include "stonemask/stonemask_internal.h"

namespace Korvel::stonemask_internal {
namespace {

// cos(2 pi m / N) and -sin(2 pi m / N) for m = 0 .. N - 1, pair by pair: the kernel of the forward
// transform, exp(-2 pi i m / N); then the same N pairs again, which the bin sums read past the end
// of the first N instead of wrapping.
std::vector<double> MakeTwiddles(int fft_size) {
  const std::size_t half = 2 * static_cast<std::size_t>(fft_size);
  std::vector<double> table(2 * half);
  for (int m = 0; m < fft_size; ++m) {
    const double angle = (kTwoPi * m) / fft_size;
    table[2 * m] = std::cos(angle);
    table[2 * m + 1] = -std::sin(angle);
  }
  std::copy(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(half),
            table.begin() + static_cast<std::ptrdiff_t>(half));
  return table;
}

// Tables are immutable once made and live until the process ends, one per transform size.
const double* SharedTwiddles(int fft_size) {
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<const std::vector<double>>> tables;
  std::lock_guard lock(mutex);
  auto& table = tables[fft_size];
  if (!table) table = std::make_unique<const std::vector<double>>(MakeTwiddles(fft_size));
  return table->data();
}

}  // namespace

const double* StoneMaskWorkspace::Twiddles(int fft_size) {
  // Frames switch between a few sizes; each is looked up in the shared cache once per call.
  for (const auto& [size, table] : twiddles_)
    if (size == fft_size) return table;
  twiddles_.emplace_back(fft_size, SharedTwiddles(fft_size));
  return twiddles_.back().second;
}

void EvaluateBins(const WindowedPair* pairs, int length, int fft_size, const int* bins, int count, BinSpectrum* out,
                  StoneMaskWorkspace* workspace) {
  if (count <= 0) return;
  const double* twiddles = workspace->Twiddles(fft_size);
  kernels::EvaluateBins(pairs, length, fft_size, twiddles, bins, count, out,
                        workspace->portable_only ? Isa::portable : KernelIsa());
}

}  // namespace Korvel::stonemask_internal
