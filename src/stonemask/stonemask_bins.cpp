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

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Four lanes. A windowed sample (main, diff) is taken as (main, diff, diff, main) and a kernel value
// (cos, -sin) as (cos, -sin, cos, -sin), so one product gives the main window's real term in lane 0,
// the derivative window's imaginary term in lane 1, its real term in lane 2 and the main window's
// imaginary term in lane 3.
typedef double Lanes __attribute__((vector_size(32)));
typedef double Pair __attribute__((vector_size(16)));
static_assert(sizeof(WindowedPair) == sizeof(Pair));

struct PortableLoad {
  // The two doubles at `p`, repeated into both halves of the lanes.
  [[gnu::always_inline]] static inline void Twice(Lanes& out, const void* p) {
    Pair pair;
    std::memcpy(&pair, p, sizeof pair);
    out = __builtin_shufflevector(pair, pair, 0, 1, 0, 1);
  }
  // The two doubles at `p`, then the same two swapped.
  [[gnu::always_inline]] static inline void TwiceSwapped(Lanes& out, const void* p) {
    Pair pair;
    std::memcpy(&pair, p, sizeof pair);
    out = __builtin_shufflevector(pair, pair, 0, 1, 1, 0);
  }
};

#if defined(__x86_64__) && defined(__GNUC__)
#define KORVEL_HAVE_AVX2_BINS 1
// The same by broadcast loads, which the compiler does not form from the portable code: there every
// kernel value costs a cross-lane shuffle, on the ports the products need.
struct BroadcastLoad {
  __attribute__((target("avx2"))) static inline void Twice(Lanes& out, const void* p) {
    const __m256d pair = _mm256_broadcast_pd(static_cast<const __m128d*>(p));
    out = reinterpret_cast<const Lanes&>(pair);
  }
  __attribute__((target("avx2"))) static inline void TwiceSwapped(Lanes& out, const void* p) {
    const __m256d pair = _mm256_permute_pd(_mm256_broadcast_pd(static_cast<const __m128d*>(p)), 0b0110);
    out = reinterpret_cast<const Lanes&>(pair);
  }
};
#endif

// sum += sample * the kernel value at `offset` doubles into the table.
template <class Load>
[[gnu::always_inline]] inline void AddTerm(Lanes& sum, const Lanes& sample, const double* twiddles,
                                           std::size_t offset) {
  Lanes kernel;
  Load::Twice(kernel, twiddles + offset);
  sum += sample * kernel;
}

// B bins at once, each summed over even and odd samples separately (two independent chains per bin
// keep the adder busy), in a fixed order so every run and every instruction set gives the same bits.
// Table positions are kept in doubles (twice the kernel index, masked by 2N - 1), so a term costs an
// add, a mask and an addressing mode, and one iteration hands the next only one add and one mask.
template <class Load, int B>
inline void EvaluateGroup(const WindowedPair* pairs, int length, std::size_t mask, const double* twiddles,
                          const int* bins, BinSpectrum* out) {
  Lanes even[B] = {};
  Lanes odd[B] = {};
  std::size_t offset[B] = {};
  std::size_t step[B];
  std::size_t double_step[B];
  for (int g = 0; g < B; ++g) {
    step[g] = 2 * (static_cast<std::size_t>(static_cast<unsigned>(bins[g])) & (mask >> 1));
    double_step[g] = (2 * step[g]) & mask;
  }
  int k = 0;
  for (; k + 1 < length; k += 2) {
    Lanes a, b;
    Load::TwiceSwapped(a, &pairs[k]);
    Load::TwiceSwapped(b, &pairs[k + 1]);
    for (int g = 0; g < B; ++g) {
      AddTerm<Load>(even[g], a, twiddles, offset[g]);
      AddTerm<Load>(odd[g], b, twiddles, (offset[g] + step[g]) & mask);
      offset[g] = (offset[g] + double_step[g]) & mask;
    }
  }
  if (k < length) {
    Lanes a;
    Load::TwiceSwapped(a, &pairs[k]);
    for (int g = 0; g < B; ++g) AddTerm<Load>(even[g], a, twiddles, offset[g]);
  }
  for (int g = 0; g < B; ++g) {
    const Lanes sum = even[g] + odd[g];
    out[g] = BinSpectrum{sum[0], sum[3], sum[2], sum[1]};
  }
}

template <class Load>
inline void EvaluateGroups(const WindowedPair* pairs, int length, int fft_size, const double* twiddles, const int* bins,
                           int count, BinSpectrum* out) {
  // Offsets into the table of pairs: 2N doubles, N a power of two.
  const std::size_t mask = 2 * static_cast<std::size_t>(fft_size) - 1;
  while (count > 0) {
    const int group = count < kMaxHarmonics ? count : kMaxHarmonics;
    switch (group) {
      case 1:
        EvaluateGroup<Load, 1>(pairs, length, mask, twiddles, bins, out);
        break;
      case 2:
        EvaluateGroup<Load, 2>(pairs, length, mask, twiddles, bins, out);
        break;
      case 3:
        EvaluateGroup<Load, 3>(pairs, length, mask, twiddles, bins, out);
        break;
      case 4:
        EvaluateGroup<Load, 4>(pairs, length, mask, twiddles, bins, out);
        break;
      case 5:
        EvaluateGroup<Load, 5>(pairs, length, mask, twiddles, bins, out);
        break;
      default:
        EvaluateGroup<Load, kMaxHarmonics>(pairs, length, mask, twiddles, bins, out);
        break;
    }
    bins += group;
    out += group;
    count -= group;
  }
}

void EvaluateWithTablePortable(const WindowedPair* pairs, int length, int fft_size, const double* twiddles,
                               const int* bins, int count, BinSpectrum* out) {
  EvaluateGroups<PortableLoad>(pairs, length, fft_size, twiddles, bins, count, out);
}

#if defined(KORVEL_HAVE_AVX2_BINS)
// Flattened, so that every group size and the broadcast load are compiled inside this version.
__attribute__((target("avx2"), flatten)) void EvaluateWithTableAvx2(const WindowedPair* pairs, int length, int fft_size,
                                                                    const double* twiddles, const int* bins, int count,
                                                                    BinSpectrum* out) {
  EvaluateGroups<BroadcastLoad>(pairs, length, fft_size, twiddles, bins, count, out);
}
#endif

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
#if defined(KORVEL_HAVE_AVX2_BINS)
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  if (has_avx2 && !workspace->portable_only) {
    EvaluateWithTableAvx2(pairs, length, fft_size, twiddles, bins, count, out);
    return;
  }
#endif
  EvaluateWithTablePortable(pairs, length, fft_size, twiddles, bins, count, out);
}

}  // namespace Korvel::stonemask_internal
