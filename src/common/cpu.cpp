#include "common/cpu.h"

namespace Korvel {

Isa KernelIsa() noexcept {
#if defined(KORVEL_HAVE_AVX2_KERNELS)
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  static const bool has_avx512 = has_avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return has_avx512 ? Isa::avx512 : has_avx2 ? Isa::avx2 : Isa::portable;
#elif defined(__wasm_simd128__)
  // Chosen when the module is built, not probed: the loader runs this build only on engines with SIMD.
  return Isa::wasm_simd128;
#else
  return Isa::portable;
#endif
}

}  // namespace Korvel
