// The row kernels for AVX2. Only this file is compiled with -mavx2 -mfma
// -mbmi2 -mpopcnt (see CMakeLists.txt); the engine calls it only when the
// processor has those extensions. The CV_* macros make OpenCV's universal
// intrinsics use 256-bit registers here, in their own namespace (hal_AVX2),
// apart from the baseline copy.
#include <immintrin.h>

#define CV_CPU_DISPATCH_MODE AVX2
#define CV_SSE3 1
#define CV_SSSE3 1
#define CV_SSE4_1 1
#define CV_SSE4_2 1
#define CV_POPCNT 1
#define CV_AVX 1
#define CV_FMA3 1
#define CV_AVX2 1

#define SGM_SIMD_NS avx2
#include "kernels_impl.hpp"

#if !CV_SIMD256
#error "kernels_avx2.cpp must be compiled with AVX2 enabled"
#endif
