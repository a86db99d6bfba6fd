// The AVX2 versions of the kernels, and the AVX-512 event marks (built for x86-64 unless
// KORVEL_SIMD=off; run only where the processor has the instructions, see common/cpu.h). Only the
// functions marked target("avx2") or target("avx512f") use the wider instructions, so nothing here
// runs on a processor without them unless chosen.
#include <immintrin.h>

#include <cstdint>

#include "common/kernel_bin_sums.h"
#include "common/kernels.h"

namespace Korvel::kernels {

int MarkEventPairsAvx2(const double* v, int count, const EventMarks& marks);
int MarkEventPairsAvx512(const double* v, int count, const EventMarks& marks);
void EvaluateBinsAvx2(const WindowedPair* pairs, int length, int fft_size, const double* twiddles, const int* bins,
                      int count, BinSpectrum* out);
void EvaluateBinsAvx512(const WindowedPair* pairs, int length, int fft_size, const double* twiddles, const int* bins,
                        int count, BinSpectrum* out);

namespace {

// The four pairs j .. j + 3, four bits per series.
struct FourPairs {
  int series[kEventSeries];
};
[[gnu::always_inline]] __attribute__((target("avx2"))) inline FourPairs MarkFourPairs(const double* v, int j) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d before_a = _mm256_loadu_pd(v + j - 2);
  const __m256d a = _mm256_loadu_pd(v + j - 1);
  const __m256d b = _mm256_loadu_pd(v + j);
  const __m256d pd = _mm256_sub_pd(a, before_a);
  const __m256d cd = _mm256_sub_pd(b, a);
  const __m256d negative = _mm256_and_pd(_mm256_cmp_pd(a, zero, _CMP_GT_OQ), _mm256_cmp_pd(b, zero, _CMP_LE_OQ));
  const __m256d positive = _mm256_and_pd(_mm256_cmp_pd(a, zero, _CMP_LT_OQ), _mm256_cmp_pd(b, zero, _CMP_GE_OQ));
  const __m256d peak = _mm256_and_pd(_mm256_cmp_pd(pd, zero, _CMP_GT_OQ), _mm256_cmp_pd(cd, zero, _CMP_LE_OQ));
  const __m256d dip = _mm256_and_pd(_mm256_cmp_pd(pd, zero, _CMP_LT_OQ), _mm256_cmp_pd(cd, zero, _CMP_GE_OQ));
  return {
      {_mm256_movemask_pd(negative), _mm256_movemask_pd(positive), _mm256_movemask_pd(peak), _mm256_movemask_pd(dip)}};
}

// The lanes as a compiler vector type (this file is built by GCC and Clang only), so that the
// arithmetic needs no target of its own: it becomes AVX2 code once flattened into EvaluateBinsAvx2.
// The loads are broadcasts, which a compiler does not form from the portable code: there every
// kernel value costs a cross-lane shuffle, on the ports the products need.
struct Avx2Ops {
  typedef double Lanes __attribute__((vector_size(32)));
  __attribute__((target("avx2"))) static inline void Twice(Lanes& out, const double* p) {
    const __m256d pair = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(p));
    out = reinterpret_cast<const Lanes&>(pair);
  }
  __attribute__((target("avx2"))) static inline void TwiceSwapped(Lanes& out, const WindowedPair* p) {
    const __m256d pair = _mm256_permute_pd(_mm256_broadcast_pd(reinterpret_cast<const __m128d*>(p)), 0b0110);
    out = reinterpret_cast<const Lanes&>(pair);
  }
  static inline void AddProduct(Lanes& sum, const Lanes& a, const Lanes& b) { sum += a * b; }
  static inline void Add(Lanes& out, const Lanes& a, const Lanes& b) { out = a + b; }
  static inline double Lane(const Lanes& a, int i) { return a[i]; }
};
static_assert(sizeof(WindowedPair) == 2 * sizeof(double));

}  // namespace

// Four pairs per step, whole mark words at a time while 64 pairs remain (so the words stay in
// registers), then single groups; the groups start at multiples of four in the mark numbering, so
// none straddles two words.
__attribute__((target("avx2"))) int MarkEventPairsAvx2(const double* v, int count, const EventMarks& marks) {
  int j = 2;
  for (; j + 63 < count; j += 64) {
    std::uint64_t words[kEventSeries] = {};
    for (int g = 0; g < 64; g += 4) {
      const FourPairs four = MarkFourPairs(v, j + g);
      for (int s = 0; s < kEventSeries; ++s) words[s] |= static_cast<std::uint64_t>(four.series[s]) << g;
    }
    for (int s = 0; s < kEventSeries; ++s) marks[s][(j - 2) >> 6] |= words[s];
  }
  for (; j + 3 < count; j += 4) {
    const FourPairs four = MarkFourPairs(v, j);
    for (int s = 0; s < kEventSeries; ++s)
      marks[s][(j - 2) >> 6] |= static_cast<std::uint64_t>(four.series[s]) << ((j - 2) & 63);
  }
  return j;
}

// The same tests eight pairs at a time, each comparison straight into a mask register (the second
// test of an event masked by the first), eight bits per series and step.
struct EightPairs {
  unsigned series[kEventSeries];
};
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline EightPairs MarkEightPairs(const double* v, int j) {
  const __m512d zero = _mm512_setzero_pd();
  const __m512d before_a = _mm512_loadu_pd(v + j - 2);
  const __m512d a = _mm512_loadu_pd(v + j - 1);
  const __m512d b = _mm512_loadu_pd(v + j);
  const __m512d pd = _mm512_sub_pd(a, before_a);
  const __m512d cd = _mm512_sub_pd(b, a);
  const __mmask8 negative = _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(a, zero, _CMP_GT_OQ), b, zero, _CMP_LE_OQ);
  const __mmask8 positive = _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(a, zero, _CMP_LT_OQ), b, zero, _CMP_GE_OQ);
  const __mmask8 peak = _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(pd, zero, _CMP_GT_OQ), cd, zero, _CMP_LE_OQ);
  const __mmask8 dip = _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(pd, zero, _CMP_LT_OQ), cd, zero, _CMP_GE_OQ);
  return {{negative, positive, peak, dip}};
}

__attribute__((target("avx512f"))) int MarkEventPairsAvx512(const double* v, int count, const EventMarks& marks) {
  int j = 2;
  for (; j + 63 < count; j += 64) {
    std::uint64_t words[kEventSeries] = {};
    for (int g = 0; g < 64; g += 8) {
      const EightPairs eight = MarkEightPairs(v, j + g);
      for (int s = 0; s < kEventSeries; ++s) words[s] |= static_cast<std::uint64_t>(eight.series[s]) << g;
    }
    for (int s = 0; s < kEventSeries; ++s) marks[s][(j - 2) >> 6] |= words[s];
  }
  for (; j + 7 < count; j += 8) {
    const EightPairs eight = MarkEightPairs(v, j);
    for (int s = 0; s < kEventSeries; ++s)
      marks[s][(j - 2) >> 6] |= static_cast<std::uint64_t>(eight.series[s]) << ((j - 2) & 63);
  }
  return j;
}

// Flattened, so that every group size is compiled inside this version.
__attribute__((target("avx2"), flatten)) void EvaluateBinsAvx2(const WindowedPair* pairs, int length, int fft_size,
                                                               const double* twiddles, const int* bins, int count,
                                                               BinSpectrum* out) {
  bin_sums::EvaluateGroups<Avx2Ops>(pairs, length, fft_size, twiddles, bins, count, out);
}

// The bin sums of kernel_bin_sums.h with both chains of a bin in one register: the even samples'
// four lanes in the lower half, the odd samples' in the upper half, so a pair of samples costs one
// product and one sum per bin. Each lane is the same operations in the same order as there, and the
// halves are added at the end as the two chains are there, so the bits are the same.
// GCC 12's headers build some of these intrinsics on a deliberately undefined vector, which its
// uninitialised-value warning takes for a fault.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace {

template <int B>
[[gnu::always_inline]] __attribute__((target("avx512f,avx512dq"))) inline void EvaluateGroupAvx512(
    const WindowedPair* pairs, int length, std::size_t mask, const double* twiddles, const int* bins,
    BinSpectrum* out) {
  __m512d sums[B];
  std::size_t offset[B];
  const double* odd_twiddles[B];
  std::size_t double_step[B];
#pragma GCC unroll 8
  for (int g = 0; g < B; ++g) {
    sums[g] = _mm512_setzero_pd();
    offset[g] = 0;
    const std::size_t step = 2 * (static_cast<std::size_t>(static_cast<unsigned>(bins[g])) & (mask >> 1));
    odd_twiddles[g] = twiddles + step;
    double_step[g] = (2 * step) & mask;
  }
  // Samples k and k + 1 as (main, diff, diff, main) each.
  const __m512i order = _mm512_set_epi64(2, 3, 3, 2, 0, 1, 1, 0);
  int k = 0;
  for (; k + 1 < length; k += 2) {
    const __m512d samples = _mm512_permutexvar_pd(order, _mm512_castpd256_pd512(_mm256_loadu_pd(&pairs[k].main)));
#pragma GCC unroll 8
    for (int g = 0; g < B; ++g) {
      const __m512d even_kernel = _mm512_broadcast_f64x2(_mm_loadu_pd(twiddles + offset[g]));
      const __m512d kernel = _mm512_mask_broadcast_f64x2(even_kernel, 0xF0, _mm_loadu_pd(odd_twiddles[g] + offset[g]));
      sums[g] = _mm512_add_pd(sums[g], _mm512_mul_pd(samples, kernel));
      offset[g] = (offset[g] + double_step[g]) & mask;
    }
  }
  __m256d even[B];
#pragma GCC unroll 8
  for (int g = 0; g < B; ++g) even[g] = _mm512_castpd512_pd256(sums[g]);
  if (k < length) {
    const __m256d sample = _mm256_permute_pd(_mm256_broadcast_pd(reinterpret_cast<const __m128d*>(&pairs[k])), 0b0110);
#pragma GCC unroll 8
    for (int g = 0; g < B; ++g) {
      const __m256d kernel = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(twiddles + offset[g]));
      even[g] = _mm256_add_pd(even[g], _mm256_mul_pd(sample, kernel));
    }
  }
#pragma GCC unroll 8
  for (int g = 0; g < B; ++g) {
    const __m256d sum = _mm256_add_pd(even[g], _mm512_extractf64x4_pd(sums[g], 1));
    double lanes[4];
    _mm256_storeu_pd(lanes, sum);
    out[g] = BinSpectrum{lanes[0], lanes[3], lanes[2], lanes[1]};
  }
}

}  // namespace

__attribute__((target("avx512f,avx512dq"))) void EvaluateBinsAvx512(const WindowedPair* pairs, int length, int fft_size,
                                                                    const double* twiddles, const int* bins, int count,
                                                                    BinSpectrum* out) {
  const std::size_t mask = 2 * static_cast<std::size_t>(fft_size) - 1;
  while (count > 0) {
    const int group = count < kMaxBinGroup ? count : kMaxBinGroup;
    switch (group) {
      case 1:
        EvaluateGroupAvx512<1>(pairs, length, mask, twiddles, bins, out);
        break;
      case 2:
        EvaluateGroupAvx512<2>(pairs, length, mask, twiddles, bins, out);
        break;
      case 3:
        EvaluateGroupAvx512<3>(pairs, length, mask, twiddles, bins, out);
        break;
      case 4:
        EvaluateGroupAvx512<4>(pairs, length, mask, twiddles, bins, out);
        break;
      case 5:
        EvaluateGroupAvx512<5>(pairs, length, mask, twiddles, bins, out);
        break;
      default:
        EvaluateGroupAvx512<kMaxBinGroup>(pairs, length, mask, twiddles, bins, out);
        break;
    }
    bins += group;
    out += group;
    count -= group;
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace Korvel::kernels
