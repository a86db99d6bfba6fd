#include "common/fft.h"

#include <fftw3.h>

#include <cassert>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

namespace Korvel {
namespace {

// The transform cores, one per (length, direction), planned once with FFTW_ESTIMATE (whose choice does
// not depend on timing) on buffers from fftw_malloc. Every execution uses the new-array interface on
// the plan's own fftw_malloc'd scratch, which has the same alignment, so one core may serve any number
// of threads at once. The planner itself is not thread-safe: planning is serialised by the mutex.
// A build with KORVEL_FFTW_NO_SIMD plans FFTW's scalar code instead of the instruction set it would
// pick for this processor, so that the suite can show which results depend on that choice.
#if defined(KORVEL_FFTW_NO_SIMD)
constexpr unsigned kPlannerFlags = FFTW_ESTIMATE | FFTW_NO_SIMD;
#else
constexpr unsigned kPlannerFlags = FFTW_ESTIMATE;
#endif

class CoreCache {
 public:
  ~CoreCache() {
    std::lock_guard lock(mutex_);
    for (auto& entry : cores_) fftw_destroy_plan(entry.second);
  }

  fftw_plan Get(int n, int sign) {
    std::lock_guard lock(mutex_);
    auto found = cores_.find({n, sign});
    if (found != cores_.end()) return found->second;
    fftw_plan core = Plan(n, sign);
    cores_.emplace(std::make_pair(n, sign), core);
    return core;
  }

 private:
  static fftw_plan Plan(int n, int sign) {
    double* real = fftw_alloc_real(static_cast<size_t>(n));
    fftw_complex* complex = fftw_alloc_complex(static_cast<size_t>(n) / 2 + 1);
    fftw_plan core = nullptr;
    if (real != nullptr && complex != nullptr) {
      core = sign == FFT_FORWARD ? fftw_plan_dft_r2c_1d(n, real, complex, kPlannerFlags)
                                 : fftw_plan_dft_c2r_1d(n, complex, real, kPlannerFlags);
    }
    fftw_free(complex);
    fftw_free(real);
    if (core == nullptr) throw std::bad_alloc();
    return core;
  }

  std::mutex mutex_;
  std::map<std::pair<int, int>, fftw_plan> cores_;
};

CoreCache& Cores() {
  static CoreCache cache;
  return cache;
}

fft_plan MakePlan(int n, int sign, unsigned flags) {
  assert(n >= 2 && (n & (n - 1)) == 0);
  fft_plan p{};
  p.n = n;
  p.sign = sign;
  p.flags = flags;
  p.core = Cores().Get(n, sign);
  p.input = fftw_alloc_real(static_cast<size_t>(n));
  p.work = reinterpret_cast<fft_pair*>(fftw_alloc_complex(static_cast<size_t>(n) / 2 + 1));
  if (p.input == nullptr || p.work == nullptr) {
    fftw_free(p.input);
    fftw_free(p.work);
    throw std::bad_alloc();
  }
  return p;
}

void ForwardFFT(const fft_plan& p) {
  const int half = p.n / 2;
  std::memcpy(p.input, p.in, sizeof(double) * static_cast<size_t>(p.n));
  fftw_execute_dft_r2c(static_cast<fftw_plan>(p.core), p.input, reinterpret_cast<fftw_complex*>(p.work));
  std::memcpy(p.complex_out, p.work, sizeof(fft_pair) * static_cast<size_t>(half + 1));
  p.complex_out[0][1] = 0.0;
  p.complex_out[half][1] = 0.0;
}

void BackwardFFT(const fft_plan& p) {
  const int half = p.n / 2;
  // The complex-to-real core destroys its input, so it runs on a copy; the imaginary parts of the
  // bins at 0 and N/2 carry no information in a real sequence and are ignored.
  std::memcpy(p.work, p.complex_in, sizeof(fft_pair) * static_cast<size_t>(half + 1));
  p.work[0][1] = 0.0;
  p.work[half][1] = 0.0;
  fftw_execute_dft_c2r(static_cast<fftw_plan>(p.core), reinterpret_cast<fftw_complex*>(p.work), p.input);
  std::memcpy(p.out, p.input, sizeof(double) * static_cast<size_t>(p.n));
}

template <typename Record>
void AllocateRecordBuffers(int fft_size, Record* record) {
  record->fft_size = fft_size;
  record->waveform = fftw_alloc_real(static_cast<size_t>(fft_size));
  record->spectrum = reinterpret_cast<fft_pair*>(fftw_alloc_complex(static_cast<size_t>(fft_size)));
  if (record->waveform == nullptr || record->spectrum == nullptr) {
    fftw_free(record->spectrum);
    fftw_free(record->waveform);
    record->spectrum = nullptr;
    record->waveform = nullptr;
    throw std::bad_alloc();
  }
}

template <typename Record>
void ReleaseRecord(Record* record) {
  fft_destroy_plan(record->plan);
  fftw_free(record->spectrum);
  fftw_free(record->waveform);
  record->plan = fft_plan{};
  record->spectrum = nullptr;
  record->waveform = nullptr;
}

}  // namespace

fft_plan fft_plan_dft_r2c_1d(int n, double* in, fft_pair* out, unsigned flags) {
  fft_plan p = MakePlan(n, FFT_FORWARD, flags);
  p.in = in;
  p.complex_out = out;
  return p;
}

fft_plan fft_plan_dft_c2r_1d(int n, fft_pair* in, double* out, unsigned flags) {
  fft_plan p = MakePlan(n, FFT_BACKWARD, flags);
  p.complex_in = in;
  p.out = out;
  return p;
}

void fft_execute(fft_plan p) {
  if (p.sign == FFT_FORWARD) {
    ForwardFFT(p);
  } else {
    BackwardFFT(p);
  }
}

void fft_destroy_plan(fft_plan p) {
  fftw_free(p.work);
  fftw_free(p.input);
}

void InitializeForwardRealFFT(int fft_size, ForwardRealFFT* forward_real_fft) {
  AllocateRecordBuffers(fft_size, forward_real_fft);
  try {
    forward_real_fft->plan = fft_plan_dft_r2c_1d(fft_size, forward_real_fft->waveform, forward_real_fft->spectrum, 3);
  } catch (...) {
    fftw_free(forward_real_fft->spectrum);
    fftw_free(forward_real_fft->waveform);
    *forward_real_fft = ForwardRealFFT{};
    throw;
  }
}

void DestroyForwardRealFFT(ForwardRealFFT* forward_real_fft) { ReleaseRecord(forward_real_fft); }

void InitializeInverseRealFFT(int fft_size, InverseRealFFT* inverse_real_fft) {
  AllocateRecordBuffers(fft_size, inverse_real_fft);
  try {
    inverse_real_fft->plan = fft_plan_dft_c2r_1d(fft_size, inverse_real_fft->spectrum, inverse_real_fft->waveform, 3);
  } catch (...) {
    fftw_free(inverse_real_fft->spectrum);
    fftw_free(inverse_real_fft->waveform);
    *inverse_real_fft = InverseRealFFT{};
    throw;
  }
}

void DestroyInverseRealFFT(InverseRealFFT* inverse_real_fft) { ReleaseRecord(inverse_real_fft); }

void ExecuteInRecord(ForwardRealFFT* forward_real_fft) {
  const fft_plan& p = forward_real_fft->plan;
  const int half = p.n / 2;
  fftw_execute_dft_r2c(static_cast<fftw_plan>(p.core), forward_real_fft->waveform,
                       reinterpret_cast<fftw_complex*>(forward_real_fft->spectrum));
  forward_real_fft->spectrum[0][1] = 0.0;
  forward_real_fft->spectrum[half][1] = 0.0;
}

void ExecuteInRecordDestroyingInput(InverseRealFFT* inverse_real_fft) {
  const fft_plan& p = inverse_real_fft->plan;
  const int half = p.n / 2;
  inverse_real_fft->spectrum[0][1] = 0.0;
  inverse_real_fft->spectrum[half][1] = 0.0;
  fftw_execute_dft_c2r(static_cast<fftw_plan>(p.core), reinterpret_cast<fftw_complex*>(inverse_real_fft->spectrum),
                       inverse_real_fft->waveform);
}

}  // namespace Korvel
