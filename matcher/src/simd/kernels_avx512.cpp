// The row kernels for AVX-512 at the level of Ice Lake and Zen 4 (F, CD,
// BW, DQ, VL, VBMI, BITALG, VPOPCNTDQ). Only this file is compiled with
// those flags (see CMakeLists.txt); the engine calls it only when the
// processor has all of them. The CV_* macros make OpenCV's universal
// intrinsics use 512-bit registers here, in their own namespace.
#include <immintrin.h>

// GCC 12's AVX-512 headers start permutes from _mm512_undefined_epi32(),
// a self-initialised variable that -Wmaybe-uninitialized reports wherever
// they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define CV_CPU_DISPATCH_MODE AVX512_ICL
#define CV_SSE3 1
#define CV_SSSE3 1
#define CV_SSE4_1 1
#define CV_SSE4_2 1
#define CV_POPCNT 1
#define CV_AVX 1
#define CV_FMA3 1
#define CV_AVX2 1
#define CV_AVX_512F 1
#define CV_AVX_512CD 1
#define CV_AVX512_SKX 1
#define CV_AVX_512VL 1
#define CV_AVX_512BW 1
#define CV_AVX_512DQ 1
#define CV_AVX_512VBMI 1
#define CV_AVX_512BITALG 1
#define CV_AVX_512VPOPCNTDQ 1

#define SGM_SIMD_NS avx512
#include "kernels_impl.hpp"

#if !CV_SIMD512
#error "kernels_avx512.cpp must be compiled with AVX-512 enabled"
#endif
