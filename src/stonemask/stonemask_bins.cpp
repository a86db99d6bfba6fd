// Spectra of a windowed frame at single bins. The refiner reads the main-window and the
// derivative-window spectra at no more than eight harmonic bins per frame; evaluating those bins
// directly costs less than two full transforms of the zero-padded frame, whose size is four times
// the window's.
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "stonemask/stonemask_internal.h"

namespace Korvel::stonemask_internal {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// cos(2 pi m / N) and -sin(2 pi m / N) for m = 0 .. N - 1, pair by pair: the kernel of the forward
// transform, exp(-2 pi i m / N).
std::vector<double> MakeTwiddles(int fft_size) {
  std::vector<double> table(2 * static_cast<std::size_t>(fft_size));
  for (int m = 0; m < fft_size; ++m) {
    const double angle = (kTwoPi * m) / fft_size;
    table[2 * m] = std::cos(angle);
    table[2 * m + 1] = -std::sin(angle);
  }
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

// Four lanes: main-window real and imaginary part, derivative-window real and imaginary part.
typedef double Lanes __attribute__((vector_size(32)));

// sum += sample * the kernel value (cos, -sin) at table index m, in both halves of the lanes
// (written element by element, the pair is loaded into both halves at once).
[[gnu::always_inline]] inline void AddTerm(Lanes& sum, const Lanes& sample, const double* twiddles, unsigned m) {
  const double* kernel = twiddles + 2 * m;
  const Lanes value = {kernel[0], kernel[1], kernel[0], kernel[1]};
  sum += sample * value;
}

// B bins at once, each summed over even and odd samples separately (two independent chains per bin
// keep the adder busy), in a fixed order so every run gives the same bits.
template <int B>
[[gnu::always_inline]] inline void EvaluateGroup(const WindowedPair* pairs, int length, unsigned mask,
                                                 const double* twiddles, const int* bins, BinSpectrum* out) {
  Lanes even[B] = {};
  Lanes odd[B] = {};
  unsigned index[B] = {};
  unsigned step[B];
  for (int g = 0; g < B; ++g) step[g] = static_cast<unsigned>(bins[g]) & mask;
  int k = 0;
  for (; k + 1 < length; k += 2) {
    Lanes a, b;
    std::memcpy(&a, &pairs[k], sizeof a);
    std::memcpy(&b, &pairs[k + 1], sizeof b);
    for (int g = 0; g < B; ++g) {
      const unsigned next = (index[g] + step[g]) & mask;
      AddTerm(even[g], a, twiddles, index[g]);
      AddTerm(odd[g], b, twiddles, next);
      index[g] = (next + step[g]) & mask;
    }
  }
  if (k < length) {
    Lanes a;
    std::memcpy(&a, &pairs[k], sizeof a);
    for (int g = 0; g < B; ++g) AddTerm(even[g], a, twiddles, index[g]);
  }
  for (int g = 0; g < B; ++g) {
    const Lanes sum = even[g] + odd[g];
    out[g] = BinSpectrum{sum[0], sum[1], sum[2], sum[3]};
  }
}

__attribute__((target_clones("avx2", "default"))) void EvaluateWithTable(const WindowedPair* pairs, int length,
                                                                         int fft_size, const double* twiddles,
                                                                         const int* bins, int count, BinSpectrum* out) {
  const unsigned mask = static_cast<unsigned>(fft_size) - 1;
  while (count > 0) {
    const int group = count < kMaxHarmonics ? count : kMaxHarmonics;
    // A switch rather than a table of functions: every group size is then compiled inside each
    // instruction-set version of this function.
    switch (group) {
      case 1:
        EvaluateGroup<1>(pairs, length, mask, twiddles, bins, out);
        break;
      case 2:
        EvaluateGroup<2>(pairs, length, mask, twiddles, bins, out);
        break;
      case 3:
        EvaluateGroup<3>(pairs, length, mask, twiddles, bins, out);
        break;
      case 4:
        EvaluateGroup<4>(pairs, length, mask, twiddles, bins, out);
        break;
      case 5:
        EvaluateGroup<5>(pairs, length, mask, twiddles, bins, out);
        break;
      default:
        EvaluateGroup<kMaxHarmonics>(pairs, length, mask, twiddles, bins, out);
        break;
    }
    bins += group;
    out += group;
    count -= group;
  }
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
  EvaluateWithTable(pairs, length, fft_size, workspace->Twiddles(fft_size), bins, count, out);
}

}  // namespace Korvel::stonemask_internal
