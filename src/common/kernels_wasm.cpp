// The WebAssembly SIMD versions of the kernels, in a build with -msimd128 (the npm package's SIMD
// module, which its loader takes only where the engine has SIMD). Two lanes of doubles: the same
// comparisons and the same IEEE products and sums as the portable versions, so the same bits.
#if defined(__wasm_simd128__)
#include <wasm_simd128.h>

#include <cstdint>
#include <cstring>

#include "common/kernel_bin_sums.h"
#include "common/kernels.h"

namespace Korvel::kernels {

int MarkEventPairsWasm(const double* v, int count, const EventMarks& marks);
void MultiplySpectraWasm(const double* a, const double* b, int count, double* product);
void EvaluateBinsWasm(const WindowedPair* pairs, int length, int fft_size, const double* twiddles, const int* bins,
                      int count, BinSpectrum* out);

namespace {

// The pairs j and j + 1, two bits per series.
struct TwoPairs {
  std::uint32_t series[kEventSeries];
};
inline TwoPairs MarkTwoPairs(const double* v, int j) {
  const v128_t zero = wasm_f64x2_splat(0.0);
  const v128_t before_a = wasm_v128_load(v + j - 2);
  const v128_t a = wasm_v128_load(v + j - 1);
  const v128_t b = wasm_v128_load(v + j);
  const v128_t pd = wasm_f64x2_sub(a, before_a);
  const v128_t cd = wasm_f64x2_sub(b, a);
  const v128_t negative = wasm_v128_and(wasm_f64x2_gt(a, zero), wasm_f64x2_le(b, zero));
  const v128_t positive = wasm_v128_and(wasm_f64x2_lt(a, zero), wasm_f64x2_ge(b, zero));
  const v128_t peak = wasm_v128_and(wasm_f64x2_gt(pd, zero), wasm_f64x2_le(cd, zero));
  const v128_t dip = wasm_v128_and(wasm_f64x2_lt(pd, zero), wasm_f64x2_ge(cd, zero));
  return {
      {wasm_i64x2_bitmask(negative), wasm_i64x2_bitmask(positive), wasm_i64x2_bitmask(peak), wasm_i64x2_bitmask(dip)}};
}

// Four lanes as the compiler's vector type, which it lowers to two 128-bit halves; the loads are
// one 128-bit load and a shuffle.
struct WasmOps {
  typedef double Lanes __attribute__((vector_size(32)));
  typedef double Pair __attribute__((vector_size(16)));
  static inline Pair Load(const void* p) {
    Pair q;
    std::memcpy(&q, p, sizeof q);
    return q;
  }
  static inline void Twice(Lanes& out, const double* p) {
    const Pair q = Load(p);
    out = __builtin_shufflevector(q, q, 0, 1, 0, 1);
  }
  static inline void TwiceSwapped(Lanes& out, const WindowedPair* p) {
    const Pair q = Load(p);
    out = __builtin_shufflevector(q, q, 0, 1, 1, 0);
  }
  static inline void AddProduct(Lanes& sum, const Lanes& a, const Lanes& b) { sum += a * b; }
  static inline void Add(Lanes& out, const Lanes& a, const Lanes& b) { out = a + b; }
  static inline double Lane(const Lanes& a, int i) { return a[i]; }
};
static_assert(sizeof(WindowedPair) == 2 * sizeof(double));

// Three bins at a time: a group's sums are two 128-bit halves per bin for the even and the odd
// samples, and six bins (24 registers of sums) are more than the engines keep in x86-64's sixteen
// vector registers; three are measurably faster there.
constexpr int kWasmBinGroup = 3;

}  // namespace

// Two pairs per step, whole mark words at a time while 64 pairs remain, then single steps; the steps
// start at even mark numbers, so none straddles two words.
int MarkEventPairsWasm(const double* v, int count, const EventMarks& marks) {
  int j = 2;
  for (; j + 63 < count; j += 64) {
    std::uint64_t words[kEventSeries] = {};
    for (int g = 0; g < 64; g += 2) {
      const TwoPairs two = MarkTwoPairs(v, j + g);
      for (int s = 0; s < kEventSeries; ++s) words[s] |= static_cast<std::uint64_t>(two.series[s]) << g;
    }
    for (int s = 0; s < kEventSeries; ++s) marks[s][(j - 2) >> 6] |= words[s];
  }
  for (; j + 1 < count; j += 2) {
    const TwoPairs two = MarkTwoPairs(v, j);
    for (int s = 0; s < kEventSeries; ++s)
      marks[s][(j - 2) >> 6] |= static_cast<std::uint64_t>(two.series[s]) << ((j - 2) & 63);
  }
  return j;
}

// One bin per vector: (ar * br, ar * bi) + (ai * -bi, ai * br). The product with -bi is that with bi
// negated, and x + -y is x - y, so these are the portable version's roundings. The compiler keeps
// the portable loop scalar here (its interleaved pairs do not pay off in its cost model).
void MultiplySpectraWasm(const double* a, const double* b, int count, double* product) {
  const v128_t negate_real = wasm_f64x2_make(-0.0, 0.0);
  for (int k = 0; k < count; ++k) {
    const v128_t x = wasm_v128_load(a + 2 * k);
    const v128_t y = wasm_v128_load(b + 2 * k);
    const v128_t real_parts = wasm_i64x2_shuffle(x, x, 0, 0);
    const v128_t imaginary_parts = wasm_i64x2_shuffle(x, x, 1, 1);
    const v128_t swapped = wasm_v128_xor(wasm_i64x2_shuffle(y, y, 1, 0), negate_real);
    wasm_v128_store(product + 2 * k,
                    wasm_f64x2_add(wasm_f64x2_mul(real_parts, y), wasm_f64x2_mul(imaginary_parts, swapped)));
  }
}

void EvaluateBinsWasm(const WindowedPair* pairs, int length, int fft_size, const double* twiddles, const int* bins,
                      int count, BinSpectrum* out) {
  bin_sums::EvaluateGroups<WasmOps, kWasmBinGroup>(pairs, length, fft_size, twiddles, bins, count, out);
}

}  // namespace Korvel::kernels
#endif
