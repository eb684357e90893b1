#pragma once

// The instruction set of one compiled copy of the fast engine's kernels.
// The file that compiles a copy defines SGM_ISA as one of the values below
// before it includes a kernel header; this header then sets what follows
// from it:
// - for AVX2 and AVX-512, OpenCV's CV_* feature macros, so that its
//   universal intrinsics use 256- or 512-bit registers, in a namespace of
//   their own apart from the baseline copy (such a file alone is compiled
//   with the processor flags, see CMakeLists.txt; the engine calls it only
//   when the processor has them);
// - SGM_SIMD_NS, the namespace of the copy;
// - SGM_VECTORS_256 / SGM_VECTORS_512, for code written for those registers.
// The portable copy uses the build's baseline: SSE2 on x86-64, NEON on ARM64.

#define SGM_ISA_PORTABLE 1
#define SGM_ISA_AVX2 2
#define SGM_ISA_AVX512 3

#if !defined(SGM_ISA)
#error "define SGM_ISA before including the kernel headers"
#endif

#if SGM_ISA == SGM_ISA_AVX2 || SGM_ISA == SGM_ISA_AVX512
#include <immintrin.h>
#define CV_SSE3 1
#define CV_SSSE3 1
#define CV_SSE4_1 1
#define CV_SSE4_2 1
#define CV_POPCNT 1
#define CV_AVX 1
#define CV_FMA3 1
#define CV_AVX2 1
#endif

#if SGM_ISA == SGM_ISA_PORTABLE
#define SGM_SIMD_NS portable
#elif SGM_ISA == SGM_ISA_AVX2
// AVX2 with FMA, BMI2 and POPCNT.
#define CV_CPU_DISPATCH_MODE AVX2
#define SGM_SIMD_NS avx2
#elif SGM_ISA == SGM_ISA_AVX512
// AVX-512 at the level of Ice Lake and Zen 4 (F, CD, BW, DQ, VL, VBMI,
// BITALG, VPOPCNTDQ).
#define CV_CPU_DISPATCH_MODE AVX512_ICL
#define CV_AVX_512F 1
#define CV_AVX_512CD 1
#define CV_AVX512_SKX 1
#define CV_AVX_512VL 1
#define CV_AVX_512BW 1
#define CV_AVX_512DQ 1
#define CV_AVX_512VBMI 1
#define CV_AVX_512BITALG 1
#define CV_AVX_512VPOPCNTDQ 1
// GCC 12's AVX-512 headers start permutes from _mm512_undefined_epi32(),
// a self-initialised variable that -Wmaybe-uninitialized reports wherever
// they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define SGM_SIMD_NS avx512
#else
#error "SGM_ISA is not one of SGM_ISA_PORTABLE, SGM_ISA_AVX2, SGM_ISA_AVX512"
#endif

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/version.hpp>

#if !CV_SIMD
#error "the fast engine needs OpenCV universal intrinsics (SSE2, NEON or wider)"
#endif
#if SGM_ISA == SGM_ISA_AVX2 && !CV_SIMD256
#error "the AVX2 kernels must be compiled with AVX2 enabled"
#endif
#if SGM_ISA == SGM_ISA_AVX512 && !CV_SIMD512
#error "the AVX-512 kernels must be compiled with AVX-512 enabled"
#endif

// The universal vectors are AVX2 registers: code written for those may use
// them directly.
#define SGM_VECTORS_256 (CV_AVX2 && !CV_SIMD512)
// ... or AVX-512 registers.
#define SGM_VECTORS_512 CV_SIMD512

// The kernels use the function forms of the universal intrinsics'
// operators (v_add for +, v_eq for ==, ...) and, for shifts by a constant,
// v_shl<n> and v_shr<n>. OpenCV has the function forms from 4.7 on, and
// from 4.11 on no operators; for older releases they are defined here over
// the operators. v_add and v_sub saturate on 8- and 16-bit lanes, as + and -
// do.
#if CV_VERSION_MAJOR < 4 || (CV_VERSION_MAJOR == 4 && CV_VERSION_MINOR < 7)
namespace sgm {
namespace simd {
namespace SGM_SIMD_NS {
namespace {

template <typename V>
inline V v_add(const V& a, const V& b) {
  return a + b;
}
template <typename V>
inline V v_sub(const V& a, const V& b) {
  return a - b;
}
template <typename V>
inline V v_mul(const V& a, const V& b) {
  return a * b;
}
template <typename V>
inline V v_and(const V& a, const V& b) {
  return a & b;
}
template <typename V>
inline V v_or(const V& a, const V& b) {
  return a | b;
}
template <typename V>
inline V v_xor(const V& a, const V& b) {
  return a ^ b;
}
template <typename V>
inline V v_not(const V& a) {
  return ~a;
}
template <typename V>
inline V v_eq(const V& a, const V& b) {
  return a == b;
}
template <typename V>
inline V v_ne(const V& a, const V& b) {
  return a != b;
}
template <typename V>
inline V v_lt(const V& a, const V& b) {
  return a < b;
}
template <typename V>
inline V v_le(const V& a, const V& b) {
  return a <= b;
}
template <typename V>
inline V v_gt(const V& a, const V& b) {
  return a > b;
}
template <typename V>
inline V v_ge(const V& a, const V& b) {
  return a >= b;
}

}  // namespace
}  // namespace SGM_SIMD_NS
}  // namespace simd
}  // namespace sgm
#endif
