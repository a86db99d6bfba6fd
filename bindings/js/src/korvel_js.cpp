// The WebAssembly entry points under the JavaScript package (bindings/js/lib/index.js).
//
// Plain C functions over buffers that the JavaScript layer allocates in the module's heap and frees
// in `finally` blocks. Nothing here throws: every C++ exception becomes a status and a message that
// korvel_js_last_error() returns, which the JavaScript layer raises as an Error.
#include <emscripten/emscripten.h>
#include <korvel/analysis.h>
#include <korvel/cheaptrick.h>
#include <korvel/d4c.h>
#include <korvel/dio.h>
#include <korvel/stonemask.h>
#include <korvel/version.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "spectrogram.h"

namespace {

// Stable codes, mirrored in index.js.
enum Status : int { kOk = 0, kInvalidArgument = 1, kLength = 2, kOutOfMemory = 4, kInternal = 5 };

// One slot shared by all the entry points: a failure overwrites it and a success leaves it alone,
// so its text describes the latest failure and means something only right after a nonzero status.
std::string last_error;

// Copying the message can itself run out of memory, and an exception leaving a noexcept function
// would terminate the module. In that case the text is dropped, and the caller still gets the
// status with an empty message.
int Fail(int status, const char* message) noexcept {
  try {
    last_error = message;
  } catch (...) {
    last_error.clear();
  }
  return status;
}

// Runs the body and turns its outcome into a Status. The specific handlers must stay ahead of
// std::exception, their common base, which would otherwise catch them first and report every
// failure as kInternal.
template <typename Body>
int Guarded(Body&& body) noexcept {
  try {
    body();
    return kOk;
  } catch (const std::bad_alloc&) {
    return Fail(kOutOfMemory, "out of memory");
  } catch (const std::invalid_argument& e) {
    return Fail(kInvalidArgument, e.what());
  } catch (const std::length_error& e) {
    return Fail(kLength, e.what());
  } catch (const std::exception& e) {
    return Fail(kInternal, e.what());
  } catch (...) {
    return Fail(kInternal, "unknown exception");
  }
}

// Row pointers into one caller-owned block of frames x (fft_size / 2 + 1) values.
std::vector<double*> Rows(double* block, int frames, int fft_size) {
  // A negative frame count wraps to a huge size_t here, so the vector throws std::length_error and
  // Guarded reports kLength before any pointer is formed.
  std::vector<double*> rows(static_cast<std::size_t>(frames));
  const std::size_t bins = static_cast<std::size_t>(fft_size / 2 + 1);
  // With fft_size 1024 a row has 513 values, so rows 0, 1 and 2 start at offsets 0, 513 and 1026
  // of the block.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = block + i * bins;
  return rows;
}

}  // namespace

extern "C" {

// The pointer refers to last_error's own storage, which the next failure may rewrite or
// reallocate, so the text has to be copied out before another call.
EMSCRIPTEN_KEEPALIVE const char* korvel_js_last_error() { return last_error.c_str(); }

EMSCRIPTEN_KEEPALIVE const char* korvel_js_version() { return Korvel::Version(); }

// Gives the number of values korvel_js_dio produces for the same fs, x_length and frame_period.
// Call it first to size both of that function's output buffers.
EMSCRIPTEN_KEEPALIVE int korvel_js_frames(int fs, int x_length, double frame_period, int* frames) {
  return Guarded([&] { *frames = Korvel::GetSamplesForDIO(fs, x_length, frame_period); });
}

EMSCRIPTEN_KEEPALIVE int korvel_js_dio(const double* x, int x_length, int fs, double frame_period, double f0_floor,
                                       double f0_ceil, double channels_in_octave, int speed, double allowed_range,
                                       double* temporal_positions, double* f0) {
  return Guarded([&] {
    Korvel::DioOption option{};
    // Defaults go in first, so any option field not overwritten below keeps the library's value
    // instead of zero.
    Korvel::InitializeDioOption(&option);
    option.frame_period = frame_period;
    option.f0_floor = f0_floor;
    option.f0_ceil = f0_ceil;
    option.channels_in_octave = channels_in_octave;
    option.speed = speed;
    option.allowed_range = allowed_range;
    Korvel::Dio(x, x_length, fs, &option, temporal_positions, f0);
  });
}

// Takes the times and contour that korvel_js_dio wrote; the input f0 stays unchanged and the
// result goes to refined_f0, one value per frame.
EMSCRIPTEN_KEEPALIVE int korvel_js_stonemask(const double* x, int x_length, int fs, const double* temporal_positions,
                                             const double* f0, int f0_length, double* refined_f0) {
  return Guarded([&] { Korvel::StoneMask(x, x_length, fs, temporal_positions, f0, f0_length, refined_f0); });
}

EMSCRIPTEN_KEEPALIVE int korvel_js_cheaptrick_fft_size(int fs, double f0_floor, int* fft_size) {
  return Guarded([&] {
    Korvel::CheapTrickOption option{};
    option.f0_floor = f0_floor;
    *fft_size = Korvel::GetFFTSizeForCheapTrick(fs, &option);
  });
}

// The envelope block must hold f0_length * (fft_size / 2 + 1) doubles, for example 200 * 513 =
// 102600 for 200 frames at fft_size 1024. Nothing here can check its size.
EMSCRIPTEN_KEEPALIVE int korvel_js_cheaptrick(const double* x, int x_length, int fs, const double* temporal_positions,
                                              const double* f0, int f0_length, double q1, double f0_floor,
                                              int fft_size, double* envelope) {
  return Guarded([&] {
    Korvel::CheapTrickOption option{};
    option.q1 = q1;
    option.f0_floor = f0_floor;
    option.fft_size = fft_size;
    // The row table lives only for this call; the estimator writes through it straight into the
    // caller's block, so no copy back is needed.
    std::vector<double*> rows = Rows(envelope, f0_length, fft_size);
    Korvel::CheapTrick(x, x_length, fs, temporal_positions, f0, f0_length, &option, rows.data());
  });
}

EMSCRIPTEN_KEEPALIVE int korvel_js_d4c(const double* x, int x_length, int fs, const double* temporal_positions,
                                       const double* f0, int f0_length, int fft_size, double threshold,
                                       double* aperiodicity) {
  return Guarded([&] {
    Korvel::D4COption option{};
    Korvel::InitializeD4COption(&option);
    option.threshold = threshold;
    // The same fft_size shapes the rows and is passed to D4C as an argument of its own, not
    // through the option, so the two have to agree.
    std::vector<double*> rows = Rows(aperiodicity, f0_length, fft_size);
    Korvel::D4C(x, x_length, fs, temporal_positions, f0, f0_length, fft_size, &option, rows.data());
  });
}

EMSCRIPTEN_KEEPALIVE int korvel_js_mean(const double* data, int length, double* result) {
  return Guarded([&] { *result = Korvel::Analysis::Mean(std::span<const double>(data, static_cast<std::size_t>(length))); });
}

// The mean comes from the caller, who can pass on the result of korvel_js_mean for the same data.
EMSCRIPTEN_KEEPALIVE int korvel_js_skewness(const double* data, int length, double mean, double* result) {
  return Guarded([&] {
    *result = Korvel::Analysis::Skewness(std::span<const double>(data, static_cast<std::size_t>(length)), mean);
  });
}

// The picture's spectrogram, as `korvel plot` computes it: `columns` 40 ms Hann spectra across the
// signal, in dB below the loudest bin, column-major (columns x bins floats). The caller frees the
// returned block with free(); *bins and *bin_hz describe it.
EMSCRIPTEN_KEEPALIVE int korvel_js_spectrogram(const double* x, int x_length, int fs, int columns, float** levels,
                                               int* bins, double* bin_hz) {
  return Guarded([&] {
    // The signs are checked before the casts to std::size_t below, where -1 would become an
    // enormous length. A null x is accepted only together with a zero length.
    if (x_length < 0 || (x == nullptr && x_length > 0)) throw std::invalid_argument("x must hold x_length samples");
    if (fs <= 0) throw std::invalid_argument("fs must be positive, got " + std::to_string(fs));
    if (columns < 1) throw std::invalid_argument("columns must be positive, got " + std::to_string(columns));
    const Korvel::Cli::Spectrogram s = Korvel::Cli::ComputeSpectrogram(
        std::span<const double>(x, static_cast<std::size_t>(x_length)), fs, static_cast<std::size_t>(columns), 0.040);
    // Allocated with malloc because the caller releases it with free(), and because the
    // spectrogram's own storage goes away when this body returns.
    auto* block = static_cast<float*>(std::malloc(s.level.size() * sizeof(float)));
    if (block == nullptr) throw std::bad_alloc();
    // The outputs are assigned only after the last step that can throw, so a failed call leaves
    // them untouched and the caller has no block to free.
    std::copy(s.level.begin(), s.level.end(), block);
    *levels = block;
    *bins = static_cast<int>(s.bins);
    *bin_hz = s.bin_hz;
  });
}

}  // extern "C"
