// The WebAssembly module's own entry points beside the C interface (include/korvel/korvel.h), which
// the JavaScript layer (lib/index.js) calls for every analysis: the estimators entered with the
// interruption callback that lets an AbortSignal stop a running call, and the picture's spectrogram.
#include <emscripten/emscripten.h>
#include <korvel/korvel.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <span>

#include "spectrogram.h"

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

namespace {

// Asks the JavaScript layer whether the call that `token` names should stop. Now and then (every few
// tens of milliseconds of work) it suspends the call and lets the event loop run first, so that an
// AbortSignal can fire at all while the module computes; otherwise it returns at once.
// clang-format off
EM_JS(int, korvel_js_should_stop, (int token), {
  const poll = Module["korvelPolls"].get(token);
  if (!poll) return 0;
  // A call that resumes after a pause re-enters here and must reach handleSleep again.
  if (Asyncify.state === Asyncify.State.Normal && !poll.due()) return poll.stopped() ? 1 : 0;
  return Asyncify.handleSleep(function (wakeUp) { poll.pause(function () { wakeUp(poll.stopped() ? 1 : 0); }); });
});
// clang-format on

int ShouldStop(void* token) { return korvel_js_should_stop(static_cast<int>(reinterpret_cast<std::intptr_t>(token))); }

// The callback and its user data for a poll token; 0 means no signal, so no callback at all.
korvel_interrupt_fn CallbackFor(int token) { return token != 0 ? &ShouldStop : nullptr; }
void* DataFor(int token) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(token)); }

}  // namespace

extern "C" {

// The estimators of the C interface, unchanged but for their 32-bit parameters: a suspended call is
// resumed by calling its export again without arguments, which a 64-bit parameter (a BigInt on the
// JavaScript side) does not accept.
EMSCRIPTEN_KEEPALIVE int korvel_js_f0(const double* x, int length, int frequency, const korvel_f0_settings* settings,
                                      double* temporal_positions, double* f0, int capacity, int token) {
  return korvel_f0(x, length, frequency, settings, temporal_positions, f0, capacity, CallbackFor(token),
                   DataFor(token));
}

EMSCRIPTEN_KEEPALIVE int korvel_js_cheaptrick(const double* x, int length, int frequency,
                                              const double* temporal_positions, const double* f0, int frames,
                                              const korvel_cheaptrick_settings* settings, double* envelope,
                                              double capacity, int token) {
  return korvel_cheaptrick(x, length, frequency, temporal_positions, f0, frames, settings, envelope,
                           static_cast<std::int64_t>(capacity), CallbackFor(token), DataFor(token));
}

EMSCRIPTEN_KEEPALIVE int korvel_js_d4c(const double* x, int length, int frequency, const double* temporal_positions,
                                       const double* f0, int frames, int fft_size, const korvel_d4c_settings* settings,
                                       double* aperiodicity, double capacity, int token) {
  return korvel_d4c(x, length, frequency, temporal_positions, f0, frames, fft_size, settings, aperiodicity,
                    static_cast<std::int64_t>(capacity), CallbackFor(token), DataFor(token));
}

// The index of the first sample of x that is NaN or infinite, or -1: the JavaScript layer's check of
// float samples, here rather than in a JavaScript loop. A block at a time, an OR of the exponent
// tests (a loop the compiler vectorises), and the sample looked for only in a block that has one.
EMSCRIPTEN_KEEPALIVE int korvel_js_first_nonfinite(const double* x, int length) {
  constexpr std::uint64_t kExponent = 0x7ff0000000000000u;
  constexpr int kBlock = 4096;
  for (int start = 0; start < length; start += kBlock) {
    const int end = std::min(length, start + kBlock);
    std::uint64_t any = 0;
    for (int i = start; i < end; ++i) {
      std::uint64_t bits;
      std::memcpy(&bits, x + i, sizeof bits);
      any |= static_cast<std::uint64_t>((bits & kExponent) == kExponent);
    }
    if (any == 0) continue;
    for (int i = start; i < end; ++i) {
      std::uint64_t bits;
      std::memcpy(&bits, x + i, sizeof bits);
      if ((bits & kExponent) == kExponent) return i;
    }
  }
  return -1;
}

// Widens `length` floats, stored in the upper half of the block of `length` doubles at x, into those
// doubles, in place: the JavaScript layer copies a Float32Array there as it is (a plain copy), and
// the conversion runs here instead of element by element in the engine. Going forward, double i
// overwrites only floats before 2i + 2 - length, none of which is still to be read.
EMSCRIPTEN_KEEPALIVE void korvel_js_widen_floats(double* x, int length) {
  const unsigned char* floats = reinterpret_cast<const unsigned char*>(x) + 4 * static_cast<std::size_t>(length);
  int i = 0;
#if defined(__wasm_simd128__)
  for (; i + 2 <= length; i += 2) {
    wasm_v128_store(x + i, wasm_f64x2_promote_low_f32x4(wasm_v128_load64_zero(floats + 4 * static_cast<std::size_t>(i))));
  }
#endif
  for (; i < length; ++i) {
    float f;
    std::memcpy(&f, floats + 4 * static_cast<std::size_t>(i), sizeof f);
    const double d = f;
    std::memcpy(x + i, &d, sizeof d);
  }
}

// The picture's spectrogram, as `korvel plot` computes it: `columns` 40 ms Hann spectra across the
// signal, in dB below the loudest bin, column-major (columns x bins floats). The caller frees the
// returned block with free(); *bins and *bin_hz describe it. The JavaScript layer has checked the
// arguments; the status is the C interface's (memory or an internal failure).
EMSCRIPTEN_KEEPALIVE int korvel_js_spectrogram(const double* x, int x_length, int fs, int columns, float** levels,
                                               int* bins, double* bin_hz) {
  try {
    const Korvel::Pictures::Spectrogram s = Korvel::Pictures::ComputeSpectrogram(
        std::span<const double>(x, static_cast<std::size_t>(x_length)), fs, static_cast<std::size_t>(columns), 0.040);
    auto* block = static_cast<float*>(std::malloc(s.level.size() * sizeof(float)));
    if (block == nullptr) return KORVEL_ERROR_OUT_OF_MEMORY;
    std::copy(s.level.begin(), s.level.end(), block);
    *levels = block;
    *bins = static_cast<int>(s.bins);
    *bin_hz = s.bin_hz;
    return KORVEL_OK;
  } catch (const std::bad_alloc&) {
    return KORVEL_ERROR_OUT_OF_MEMORY;
  } catch (...) {
    return KORVEL_ERROR_INTERNAL;
  }
}

}  // extern "C"
