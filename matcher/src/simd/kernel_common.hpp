#pragma once

// What every kernel header of the fast engine shares: the lane types, a few
// helpers and macros. The kernels are compiled once per instruction set:
// the compiling file defines SGM_ISA, from which instruction_set.hpp sets
// up the copy.
//
// Everything in the kernel headers lives in an unnamed namespace inside
// SGM_SIMD_NS, and no standard-library templates are instantiated, so that
// no out-of-line copy compiled for one instruction set can be picked up by
// code built for another. Only the table returned by kernels() and the pass
// entries of pass_kernels.hpp are visible outside their files.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "instruction_set.hpp"
#include "kernels.hpp"

namespace sgm {
namespace simd {
namespace SGM_SIMD_NS {
namespace {

using namespace cv;

constexpr std::uint16_t kInvalidMark = 0xFFFF;  // detail::INVALID_MARK
constexpr int kSubpixelScale = StereoSGM::SUBPIXEL_SCALE;

inline int imin(int a, int b) { return a < b ? a : b; }
inline int imax(int a, int b) { return a > b ? a : b; }

// Loops over planes, chunks and paths have small constant trip counts and
// must be unrolled for their vectors to stay in registers.
#define SGM_UNROLL _Pragma("GCC unroll 32")
// The pieces of a kernel are written as functions of their own but must be
// compiled as one body, as before the split, for the vectors they share to
// stay in registers.
#define SGM_INLINE inline __attribute__((always_inline))
// Makes a value opaque to the optimiser at this point, so that what follows
// is computed from it at run time (no instruction is emitted).
#define SGM_OPAQUE(x) __asm__("" : "+r"(x))

// Lane types of the path buffers.

template <typename T>
struct Lanes;

template <>
struct Lanes<std::uint8_t> {
  using V = v_uint8;
  static constexpr int N = v_uint8::nlanes;
  static V all(int v) { return vx_setall_u8(static_cast<uchar>(v)); }
  static V all32(unsigned v) { return v_reinterpret_as_u8(vx_setall_u32(v)); }
};

template <>
struct Lanes<std::uint16_t> {
  using V = v_uint16;
  static constexpr int N = v_uint16::nlanes;
  static V all(int v) { return vx_setall_u16(static_cast<ushort>(v)); }
  static V all32(unsigned v) { return v_reinterpret_as_u16(vx_setall_u32(v)); }
};

// Lanes lo .. lo + N - 1 of a vector; lo + i for each lane i.
template <typename T>
inline typename Lanes<T>::V lane_index(int lo) {
  alignas(64) T idx[Lanes<T>::N];
  for (int i = 0; i < Lanes<T>::N; ++i) idx[i] = static_cast<T>(lo + i);
  return vx_load_aligned(idx);
}

// Lanes lo, lo + step, lo + 2 step, ... of a uint16 vector.
inline v_uint16 lane_index16(int lo, int step) {
  alignas(64) std::uint16_t idx[v_uint16::nlanes];
  for (int i = 0; i < v_uint16::nlanes; ++i) idx[i] = static_cast<std::uint16_t>(lo + i * step);
  return vx_load_aligned(idx);
}

}  // namespace
}  // namespace SGM_SIMD_NS
}  // namespace simd
}  // namespace sgm
