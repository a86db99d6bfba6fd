// The bin sums of EvaluateBins, written once over a set of four-lane operations `Ops` that each
// kernel file provides for its instruction set. Included only by the kernel files.
//
// A windowed sample (main, diff) is taken as (main, diff, diff, main) and a kernel value (cos, -sin)
// as (cos, -sin, cos, -sin), so one product gives the main window's real term in lane 0, the
// derivative window's imaginary term in lane 1, its real term in lane 2 and the main window's
// imaginary term in lane 3. Ops provides Lanes (zeroed by `= {}`) and, all through references (so
// that no wide value crosses a call of the baseline instruction set): Twice(out, p) (the two doubles
// at p, in both halves), TwiceSwapped(out, p) (the two doubles at p, then the same two swapped),
// AddProduct(sum, a, b) (sum + a * b, lane by lane: a rounded product, then a rounded sum),
// Add(out, a, b) and Lane(v, i). Each lane is the same IEEE operations in the same order, so every
// Ops gives the same bits.
#ifndef KORVEL_COMMON_KERNEL_BIN_SUMS_H
#define KORVEL_COMMON_KERNEL_BIN_SUMS_H

#include <cstddef>

#include "common/kernels.h"

// Every loop over a group's bins is unrolled, so that the sums stay in registers: a loop over the
// bins keeps them in memory, and each term then waits for the store of the one before.
#if defined(__GNUC__)
#define KORVEL_UNROLL_BINS _Pragma("GCC unroll 8")
#else
#define KORVEL_UNROLL_BINS
#endif

namespace Korvel::kernels::bin_sums {

// B bins at once, each summed over even and odd samples separately (two independent chains per bin
// keep the adder busy). Table positions are kept in doubles (twice the kernel index, masked by
// 2N - 1). The table holds the kernel twice over (2N values), so the odd sample's value, one step
// past the even one's, is read from a second base without a mask: a pair of terms costs an add, a
// mask and two addressing modes.
template <class Ops, int B>
inline void EvaluateGroup(const WindowedPair* pairs, int length, std::size_t mask, const double* twiddles,
                          const int* bins, BinSpectrum* out) {
  using Lanes = typename Ops::Lanes;
  Lanes even[B] = {};
  Lanes odd[B] = {};
  std::size_t offset[B] = {};
  const double* odd_twiddles[B];
  std::size_t double_step[B];
  KORVEL_UNROLL_BINS
  for (int g = 0; g < B; ++g) {
    const std::size_t step = 2 * (static_cast<std::size_t>(static_cast<unsigned>(bins[g])) & (mask >> 1));
    odd_twiddles[g] = twiddles + step;
    double_step[g] = (2 * step) & mask;
  }
  Lanes kernel;
  int k = 0;
  for (; k + 1 < length; k += 2) {
    Lanes a, b;
    Ops::TwiceSwapped(a, &pairs[k]);
    Ops::TwiceSwapped(b, &pairs[k + 1]);
    KORVEL_UNROLL_BINS
    for (int g = 0; g < B; ++g) {
      Ops::Twice(kernel, twiddles + offset[g]);
      Ops::AddProduct(even[g], a, kernel);
      Ops::Twice(kernel, odd_twiddles[g] + offset[g]);
      Ops::AddProduct(odd[g], b, kernel);
      offset[g] = (offset[g] + double_step[g]) & mask;
    }
  }
  if (k < length) {
    Lanes a;
    Ops::TwiceSwapped(a, &pairs[k]);
    KORVEL_UNROLL_BINS
    for (int g = 0; g < B; ++g) {
      Ops::Twice(kernel, twiddles + offset[g]);
      Ops::AddProduct(even[g], a, kernel);
    }
  }
  KORVEL_UNROLL_BINS
  for (int g = 0; g < B; ++g) {
    Lanes sum;
    Ops::Add(sum, even[g], odd[g]);
    out[g] = BinSpectrum{Ops::Lane(sum, 0), Ops::Lane(sum, 3), Ops::Lane(sum, 2), Ops::Lane(sum, 1)};
  }
}

// Groups of at most MaxGroup bins (at most kMaxBinGroup): which bins go together changes no bin's
// sum, so an instruction set with fewer registers takes smaller groups and gives the same bits.
template <class Ops, int MaxGroup = kMaxBinGroup>
inline void EvaluateGroups(const WindowedPair* pairs, int length, int fft_size, const double* twiddles, const int* bins,
                           int count, BinSpectrum* out) {
  static_assert(MaxGroup >= 1 && MaxGroup <= kMaxBinGroup);
  // Offsets into the table of pairs: 2N doubles, N a power of two.
  const std::size_t mask = 2 * static_cast<std::size_t>(fft_size) - 1;
  while (count > 0) {
    const int group = count < MaxGroup ? count : MaxGroup;
    switch (group) {
      case 1:
        EvaluateGroup<Ops, 1>(pairs, length, mask, twiddles, bins, out);
        break;
      case 2:
        EvaluateGroup<Ops, 2>(pairs, length, mask, twiddles, bins, out);
        break;
      case 3:
        EvaluateGroup<Ops, 3>(pairs, length, mask, twiddles, bins, out);
        break;
      case 4:
        EvaluateGroup<Ops, 4>(pairs, length, mask, twiddles, bins, out);
        break;
      case 5:
        EvaluateGroup<Ops, 5>(pairs, length, mask, twiddles, bins, out);
        break;
      default:
        EvaluateGroup<Ops, kMaxBinGroup>(pairs, length, mask, twiddles, bins, out);
        break;
    }
    bins += group;
    out += group;
    count -= group;
  }
}

}  // namespace Korvel::kernels::bin_sums

#endif
