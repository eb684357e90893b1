#pragma once

// The matching cost of a pixel against a chunk of disparities: Hamming
// distance of the census codes plus the intensity term.

#include "kernel_common.hpp"

namespace sgm {
namespace simd {
namespace SGM_SIMD_NS {
namespace {

// The intensity term of the matching cost, weight * |l - r| (weight 0 .. 4)
// by saturating additions; the cost is then capped at the census bits, so
// that a saturated term gives the capped cost too.
struct IntensityTerm {
  int weight;
  v_uint8 cap;  // census bits
};

// Matching costs of the chunks [k0, k0 + n) of one pixel: NB census byte
// planes of XOR, counted, one plane at a time, then the intensity term
// from the plane after them.
template <int NB, int n>
inline void chunk_costs(const std::uint8_t* left, const std::uint8_t* right, std::ptrdiff_t stride, int k0,
                        const IntensityTerm& term, v_uint8* c) {
  constexpr int N8 = v_uint8::nlanes;
  // The planes are walked by pointers that step one stride at a time, kept
  // opaque to the compiler: otherwise it holds an address per plane, more
  // than there are registers, and reloads them from the stack per pixel.
  const std::uint8_t* lp = left;
  const std::uint8_t* rp = right + k0 * N8;
  const v_uint8 l0 = vx_setall_u8(lp[0]);
  SGM_UNROLL
  for (int i = 0; i < n; ++i) c[i] = v_popcount(v_xor(l0, vx_load(rp + i * N8)));
  SGM_UNROLL
  for (int b = 1; b < NB; ++b) {
    lp += stride;
    rp += stride;
    SGM_OPAQUE(lp);
    SGM_OPAQUE(rp);
    const v_uint8 l = vx_setall_u8(lp[0]);
    SGM_UNROLL
    for (int i = 0; i < n; ++i) c[i] = v_add_wrap(c[i], v_popcount(v_xor(l, vx_load(rp + i * N8))));
  }
  if (term.weight > 0) {
    lp += stride;
    rp += stride;
    const v_uint8 li = vx_setall_u8(lp[0]);
    SGM_UNROLL
    for (int i = 0; i < n; ++i) {
      const v_uint8 t = v_absdiff(li, vx_load(rp + i * N8));
      v_uint8 wt = t;
      if (term.weight >= 2) wt = v_add(wt, wt);
      if (term.weight == 3) wt = v_add(wt, t);
      if (term.weight == 4) wt = v_add(wt, wt);
      c[i] = v_min(v_add(c[i], wt), term.cap);
    }
  }
}

// The cost chunk as path lanes: itself for uint8, one half for uint16.
inline v_uint8 cost_lanes(const v_uint8& c, int /*sub*/, std::uint8_t) { return c; }
inline v_uint16 cost_lanes(const v_uint8& c, int sub, std::uint16_t) {
  return sub == 0 ? v_expand_low(c) : v_expand_high(c);
}

}  // namespace
}  // namespace SGM_SIMD_NS
}  // namespace simd
}  // namespace sgm
