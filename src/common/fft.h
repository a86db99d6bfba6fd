// Real discrete Fourier transforms of power-of-two length: bare plans and work records.
//
// Conventions every spectrum of the library follows:
//  - a real sequence of length N has a spectrum of N/2 + 1 meaningful bins; bin k is k * fs / N Hz;
//  - forward: X[k] = sum_j x[j] e^(-2 pi i jk/N), unnormalised; Im X[0] and Im X[N/2] are exactly 0.0;
//  - backward: y[j] = sum_k X~[k] e^(+2 pi i jk/N) over the Hermitian extension of bins 0..N/2,
//    unnormalised (backward of forward gives N * x); Im of bins 0 and N/2 is ignored;
//  - bins above N/2 are never written by a forward nor read by a backward transform;
//  - no execution modifies its bound input.
//
// Determinism: transforms run on scratch arrays that the plan owns (allocated with fftw_malloc), so the
// result depends only on the input values, never on the addresses of the caller's buffers.
//
// Thread safety: creating and destroying plans may happen on any number of threads at once (the
// underlying planner is serialised and plans are cached per size and direction). One plan, and so one
// work record, must not be executed by two threads at once; distinct plans may.
#ifndef KORVEL_COMMON_FFT_H
#define KORVEL_COMMON_FFT_H

#include <type_traits>
#include <utility>

namespace Korvel {

static_assert(sizeof(int) == 4, "Korvel assumes a 32-bit int");

// A complex value: real part first, then the imaginary part (layout of fftw_complex).
using fft_pair = double[2];

// Direction codes of fft_plan::sign.
inline constexpr int FFT_FORWARD = 1;
inline constexpr int FFT_BACKWARD = 2;

// A transform plan bound to a caller's input and output buffers. The caller owns the bound buffers;
// the plan owns its scratch arrays (`input`, `work`) and shares the transform core (`core`) with every
// plan of the same size and direction.
struct fft_plan {
  int n;                  // transform length N, a power of two >= 2
  int sign;               // FFT_FORWARD (real to complex) or FFT_BACKWARD (complex to real)
  unsigned flags;         // planner flags as passed by the creator; stored, never consulted
  fft_pair* complex_in;   // bound input of a backward plan; null in a forward plan
  double* in;             // bound input of a forward plan; null in a backward plan
  fft_pair* complex_out;  // bound output of a forward plan; null in a backward plan
  double* out;            // bound output of a backward plan; null in a forward plan
  double* input;          // real scratch of N doubles, owned by the plan
  fft_pair* work;         // complex scratch of N/2 + 1 values, owned by the plan
  void* core;             // the shared transform core for (N, direction); owned by the plan cache
};

// Builds a forward plan in -> out of length n. Reads and writes neither buffer.
fft_plan fft_plan_dft_r2c_1d(int n, double* in, fft_pair* out, unsigned flags);
// Builds a backward plan in -> out of length n. Reads and writes neither buffer.
fft_plan fft_plan_dft_c2r_1d(int n, fft_pair* in, double* out, unsigned flags);
// Runs the plan on the current contents of its bound input, overwriting its bound output.
// Allocates nothing.
void fft_execute(fft_plan p);
// Releases the plan's scratch arrays (not the bound buffers). The plan must not be executed afterwards.
void fft_destroy_plan(fft_plan p);

// Work record of a forward transform: fill `waveform`, execute `plan`, read bins 0..N/2 of `spectrum`.
struct ForwardRealFFT {
  int fft_size;
  double* waveform;    // N doubles, the input
  fft_pair* spectrum;  // N pairs; bins 0..N/2 are written
  fft_plan plan;       // forward plan waveform -> spectrum
};

// Work record of a backward transform: fill bins 0..N/2 of `spectrum`, execute `plan`, read `waveform`.
struct InverseRealFFT {
  int fft_size;
  double* waveform;    // N doubles, the output
  fft_pair* spectrum;  // N pairs; bins 0..N/2 are read
  fft_plan plan;       // backward plan spectrum -> waveform
};

// The buffers are not cleared: their contents are indeterminate until filled.
// The buffers come from fftw_malloc, so the record can also be run by ExecuteInRecord below.
void InitializeForwardRealFFT(int fft_size, ForwardRealFFT* forward_real_fft);
void DestroyForwardRealFFT(ForwardRealFFT* forward_real_fft);
void InitializeInverseRealFFT(int fft_size, InverseRealFFT* inverse_real_fft);
void DestroyInverseRealFFT(InverseRealFFT* inverse_real_fft);

// Fast paths for hot loops: run the record's transform directly on its own buffers, without the
// copies that keep a bound input intact. The forward one leaves `waveform` unchanged, exactly like
// fft_execute; the backward one destroys bins 0..N/2 of `spectrum` (refill them before the next run).
// Results are bit-identical to fft_execute on the same values.
void ExecuteInRecord(ForwardRealFFT* forward_real_fft);
void ExecuteInRecordDestroyingInput(InverseRealFFT* inverse_real_fft);

// The one owner of a work record for the code above the transform layer: initialised on construction,
// destroyed on destruction. Movable: the record's buffers live on the heap, so its plan stays bound to
// them when the record moves. An owner made empty (default-constructed, or moved from) holds nothing;
// one that a transform needs only sometimes starts empty and is assigned when it is first needed.
template <typename Record>
class RealFFTOwner {
 public:
  RealFFTOwner() = default;
  explicit RealFFTOwner(int fft_size) {
    if constexpr (std::is_same_v<Record, ForwardRealFFT>) {
      InitializeForwardRealFFT(fft_size, &record_);
    } else {
      InitializeInverseRealFFT(fft_size, &record_);
    }
    engaged_ = true;
  }
  ~RealFFTOwner() { Release(); }
  RealFFTOwner(RealFFTOwner&& other) noexcept
      : record_(other.record_), engaged_(std::exchange(other.engaged_, false)) {}
  RealFFTOwner& operator=(RealFFTOwner&& other) noexcept {
    if (this != &other) {
      Release();
      record_ = other.record_;
      engaged_ = std::exchange(other.engaged_, false);
    }
    return *this;
  }
  RealFFTOwner(const RealFFTOwner&) = delete;
  RealFFTOwner& operator=(const RealFFTOwner&) = delete;

  bool empty() const { return !engaged_; }
  Record* get() { return &record_; }
  Record* operator->() { return &record_; }

 private:
  void Release() {
    if (!engaged_) return;
    if constexpr (std::is_same_v<Record, ForwardRealFFT>) {
      DestroyForwardRealFFT(&record_);
    } else {
      DestroyInverseRealFFT(&record_);
    }
    engaged_ = false;
  }

  Record record_{};
  bool engaged_ = false;
};

using ForwardRealFFTOwner = RealFFTOwner<ForwardRealFFT>;
using InverseRealFFTOwner = RealFFTOwner<InverseRealFFT>;

}  // namespace Korvel

#endif
