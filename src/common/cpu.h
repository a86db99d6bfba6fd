// The processor probe: which instruction set the hand-written kernels (common/kernels.h) may use.
// Every run-time choice between code for different processors goes through here; a build with
// KORVEL_SIMD=off has no kernel but the portable one, and KernelIsa() is then always Isa::portable.
#ifndef KORVEL_COMMON_CPU_H
#define KORVEL_COMMON_CPU_H

namespace Korvel {

// Instruction sets the kernels have a version for. avx512 is AVX2 with AVX-512F as well: the AVX2
// kernels, and a wider version where one pays (the event marks).
enum class Isa { portable, avx2, avx512, wasm_simd128 };

// The widest one both built in and supported by the processor, probed once per process.
Isa KernelIsa() noexcept;

}  // namespace Korvel

#endif
