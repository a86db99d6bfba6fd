// The portable versions of the kernels, in standard C++, and the choice of version.
#include "common/kernels.h"

#include "common/kernel_bin_sums.h"

namespace Korvel::kernels {

#if defined(KORVEL_HAVE_AVX2_KERNELS)
// kernels_avx2.cpp (the AVX-512 event marks too). The event marks return the first pair left to the
// portable loop.
int MarkEventPairsAvx2(const double* v, int count, const EventMarks& marks);
int MarkEventPairsAvx512(const double* v, int count, const EventMarks& marks);
void EvaluateBinsAvx2(const WindowedPair* pairs, int length, int fft_size, const double* twiddles, const int* bins,
                      int count, BinSpectrum* out);
void EvaluateBinsAvx512(const WindowedPair* pairs, int length, int fft_size, const double* twiddles, const int* bins,
                        int count, BinSpectrum* out);
#endif
#if defined(__wasm_simd128__)
// kernels_wasm.cpp, likewise.
int MarkEventPairsWasm(const double* v, int count, const EventMarks& marks);
void MultiplySpectraWasm(const double* a, const double* b, int count, double* product);
void EvaluateBinsWasm(const WindowedPair* pairs, int length, int fft_size, const double* twiddles, const int* bins,
                      int count, BinSpectrum* out);
#endif

namespace {

// The event tests of pair j of a span v of band samples: the pair joins a = v[j - 1] and b = v[j],
// and the differences of the negated signal on either side of a (-x - -y is y - x, bit for bit:
// both are the rounded sum of y and -x). Events are sparse (about one pair in ten), so the exact
// events are worked out only at the marked pairs.
void MarkEventPairsPortable(const double* v, int first, int count, const EventMarks& marks) {
  for (int j = first; j < count; ++j) {
    const double before_a = v[j - 2], a = v[j - 1], b = v[j];
    const double pd = a - before_a, cd = b - a;
    const bool events[kEventSeries] = {a > 0.0 && b <= 0.0, a < 0.0 && b >= 0.0, pd > 0.0 && cd <= 0.0,
                                       pd < 0.0 && cd >= 0.0};
    for (int s = 0; s < kEventSeries; ++s) marks[s][(j - 2) >> 6] |= std::uint64_t{events[s]} << ((j - 2) & 63);
  }
}

// Four lanes as four doubles, in standard C++; the compiler vectorises what the target allows.
struct PortableOps {
  struct Lanes {
    double v[4];
  };
  static void Twice(Lanes& out, const double* p) { out = {{p[0], p[1], p[0], p[1]}}; }
  static void TwiceSwapped(Lanes& out, const WindowedPair* p) { out = {{p->main, p->diff, p->diff, p->main}}; }
  static void AddProduct(Lanes& sum, const Lanes& a, const Lanes& b) {
    for (int i = 0; i < 4; ++i) sum.v[i] = sum.v[i] + a.v[i] * b.v[i];
  }
  static void Add(Lanes& out, const Lanes& a, const Lanes& b) {
    for (int i = 0; i < 4; ++i) out.v[i] = a.v[i] + b.v[i];
  }
  static double Lane(const Lanes& a, int i) { return a.v[i]; }
};

}  // namespace

void MarkEventPairs(const double* v, int count, const EventMarks& marks, [[maybe_unused]] Isa isa) {
  int first = 2;
#if defined(KORVEL_HAVE_AVX2_KERNELS)
  if (isa == Isa::avx512) first = MarkEventPairsAvx512(v, count, marks);
  if (isa == Isa::avx2) first = MarkEventPairsAvx2(v, count, marks);
#endif
#if defined(__wasm_simd128__)
  if (isa == Isa::wasm_simd128) first = MarkEventPairsWasm(v, count, marks);
#endif
  MarkEventPairsPortable(v, first, count, marks);
}

void MultiplySpectra(const double* a, const double* b, int count, double* product, [[maybe_unused]] Isa isa) {
#if defined(__wasm_simd128__)
  if (isa == Isa::wasm_simd128) {
    MultiplySpectraWasm(a, b, count, product);
    return;
  }
#endif
  for (int k = 0; k < count; ++k) {
    const double ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
    product[2 * k] = ar * br - ai * bi;
    product[2 * k + 1] = ar * bi + ai * br;
  }
}

void EvaluateBins(const WindowedPair* pairs, int length, int fft_size, const double* twiddles, const int* bins,
                  int count, BinSpectrum* out, [[maybe_unused]] Isa isa) {
  if (count <= 0) return;
#if defined(KORVEL_HAVE_AVX2_KERNELS)
  if (isa == Isa::avx512) {
    EvaluateBinsAvx512(pairs, length, fft_size, twiddles, bins, count, out);
    return;
  }
  if (isa == Isa::avx2) {
    EvaluateBinsAvx2(pairs, length, fft_size, twiddles, bins, count, out);
    return;
  }
#endif
#if defined(__wasm_simd128__)
  if (isa == Isa::wasm_simd128) {
    EvaluateBinsWasm(pairs, length, fft_size, twiddles, bins, count, out);
    return;
  }
#endif
  bin_sums::EvaluateGroups<PortableOps>(pairs, length, fft_size, twiddles, bins, count, out);
}

}  // namespace Korvel::kernels
