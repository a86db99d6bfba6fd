// Functions compiled twice, for AVX2 and for the baseline instruction set (or three times, with
// AVX-512), the version chosen once when the program is loaded. Such loops hold only comparisons,
// additions and multiplications, so every version gives the same bits.
#ifndef KORVEL_COMMON_SIMD_H
#define KORVEL_COMMON_SIMD_H

// The chooser runs while the program is being relocated. Under ThreadSanitizer its runtime does not
// exist yet at that point and the instrumented chooser crashes every program at load, so those
// builds keep the baseline version only; targets other than x86-64 have no AVX2 to choose, and the
// chooser needs the ELF loader's indirect functions, which Windows (PE) does not have. A build with
// KORVEL_SIMD=off defines KORVEL_NO_CLONES itself.
#if defined(__SANITIZE_THREAD__)
#define KORVEL_NO_CLONES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVEL_NO_CLONES 1
#endif
#endif

// KORVEL_WIDE_CLONES adds an AVX-512 version. AVX-512 brings fused multiply-adds, which GCC's
// vectoriser forms from a complex product's pattern whatever -ffp-contract says: loops with such a
// product (ar * br - ai * bi, ar * bi + ai * br) keep KORVEL_AVX2_CLONES.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__ELF__) && !defined(KORVEL_NO_CLONES)
#define KORVEL_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#define KORVEL_WIDE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define KORVEL_AVX2_CLONES
#define KORVEL_WIDE_CLONES
#endif

// Every call inside such a function inlined, whatever the optimisation level (at -O2 small helpers
// and lambdas in a hot loop may stay calls, which keeps the loop from vectorising). GCC's; Clang
// refuses it beside target_clones and inlines such helpers at -O2 anyway.
#if defined(__GNUC__) && !defined(__clang__)
#define KORVEL_FLATTEN __attribute__((flatten))
#else
#define KORVEL_FLATTEN
#endif

#endif
