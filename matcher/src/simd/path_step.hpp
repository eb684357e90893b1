#pragma once

// One step of the aggregation paths and what it needs: the minima of the
// previous vectors, and the sums over the paths of one chunk.

#include "kernel_common.hpp"

namespace sgm {
namespace simd {
namespace SGM_SIMD_NS {
namespace {

// The minimum over the lanes of each of n vectors, broadcast to all lanes.
template <int n>
inline void lane_minima(const v_uint8* in, v_uint8* out) {
#if SGM_VECTORS_256
  // Pairs of vectors share one register of half-minima; interleaving then
  // brings the partial minima of all inputs into one register, which is
  // finished there: bytes 0, 1 of the low half are the minima of in[0],
  // in[2], bytes 0, 1 of the high half those of in[1], in[3].
  const __m256i a = in[0].val;
  const __m256i b = in[n > 1 ? 1 : 0].val;
  const __m256i c = in[n > 2 ? 2 : 0].val;
  const __m256i d = in[n > 3 ? 3 : 0].val;
  const __m256i ab = _mm256_min_epu8(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31));
  const __m256i cd = _mm256_min_epu8(_mm256_permute2x128_si256(c, d, 0x20), _mm256_permute2x128_si256(c, d, 0x31));
  __m256i m = _mm256_min_epu8(_mm256_unpacklo_epi8(ab, cd), _mm256_unpackhi_epi8(ab, cd));
  m = _mm256_min_epu8(m, _mm256_srli_si256(m, 8));
  m = _mm256_min_epu8(m, _mm256_srli_si256(m, 4));
  m = _mm256_min_epu8(m, _mm256_srli_si256(m, 2));
  const __m128i lo = _mm256_castsi256_si128(m);
  const __m128i hi = _mm256_extracti128_si256(m, 1);
  out[0] = v_uint8(_mm256_broadcastb_epi8(lo));
  if (n > 1) out[1] = v_uint8(_mm256_broadcastb_epi8(hi));
  if (n > 2) out[2] = v_uint8(_mm256_broadcastb_epi8(_mm_srli_epi16(lo, 8)));
  if (n > 3) out[3] = v_uint8(_mm256_broadcastb_epi8(_mm_srli_epi16(hi, 8)));
#elif SGM_VECTORS_512
  // The four vectors' 128-bit quarters folded into one register, quarter i
  // the partial minima of in[i]; each quarter is then finished in place.
  const __m512i a = in[0].val;
  const __m512i b = in[n > 1 ? 1 : 0].val;
  const __m512i c = in[n > 2 ? 2 : 0].val;
  const __m512i d = in[n > 3 ? 3 : 0].val;
  const __m512i ab = _mm512_min_epu8(_mm512_shuffle_i64x2(a, b, 0x44), _mm512_shuffle_i64x2(a, b, 0xEE));
  const __m512i cd = _mm512_min_epu8(_mm512_shuffle_i64x2(c, d, 0x44), _mm512_shuffle_i64x2(c, d, 0xEE));
  __m512i m = _mm512_min_epu8(_mm512_shuffle_i64x2(ab, cd, 0x88), _mm512_shuffle_i64x2(ab, cd, 0xDD));
  m = _mm512_min_epu8(m, _mm512_bsrli_epi128(m, 8));
  m = _mm512_min_epu8(m, _mm512_bsrli_epi128(m, 4));
  m = _mm512_min_epu8(m, _mm512_bsrli_epi128(m, 2));
  m = _mm512_min_epu8(m, _mm512_bsrli_epi128(m, 1));
  for (int i = 0; i < n; ++i) out[i] = v_uint8(_mm512_permutexvar_epi8(_mm512_set1_epi8(static_cast<char>(16 * i)), m));
#else
  for (int i = 0; i < n; ++i) out[i] = vx_setall_u8(v_reduce_min(in[i]));
#endif
}

template <int n>
inline void lane_minima(const v_uint16* in, v_uint16* out) {
  for (int i = 0; i < n; ++i) out[i] = vx_setall_u16(v_reduce_min(in[i]));
}

// The minimum over the lanes of one vector, broadcast to all lanes.
inline v_uint8 lane_minimum(const v_uint8& in) {
#if SGM_VECTORS_512
  const __m256i h = _mm256_min_epu8(_mm512_castsi512_si256(in.val), _mm512_extracti64x4_epi64(in.val, 1));
  __m128i q = _mm_min_epu8(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  // Each uint16 the smaller of its two bytes; minpos finds the least.
  q = _mm_minpos_epu16(_mm_min_epu8(q, _mm_srli_epi16(q, 8)));
  return v_uint8(_mm512_broadcastb_epi8(q));
#else
  return vx_setall_u8(v_reduce_min(in));
#endif
}

// The part of a path's step that needs only the previous vector:
// min(L'(d), min(L'(d-1), L'(d+1)) + P1). The addition of P1 saturates, so
// that the sentinels beyond d = 0 and d = D-1 (all ones) never win.
template <typename V>
inline V path_best(const V& prev, const V& prev_dm, const V& prev_dp, const V& p1) {
  return v_min(prev, v_add(v_min(prev_dm, prev_dp), p1));
}

// One step of a path: L = C + min(L'(d), min(L'(d-1), L'(d+1)) + P1,
// m + P2) - m, with m = min L', computed as C + min(best - m, P2) from
// best = path_best(). Where the addition of P1 saturates otherwise, the
// true value exceeds m + P2 as well, because m + P2 <= census bits + P2
// fits the lanes.
template <typename V>
inline V path_finish(const V& cost, const V& best, const V& p2, const V& prev_min) {
  return v_add_wrap(cost, v_min(v_sub_wrap(best, prev_min), p2));
}

template <typename V>
inline V path_step(const V& cost, const V& prev, const V& prev_dm, const V& prev_dp, const V& p1, const V& p2,
                   const V& prev_min) {
  return path_finish(cost, path_best(prev, prev_dm, prev_dp, p1), p2, prev_min);
}

// The minimum of a new path vector L from the step's parts, without L:
// min L = min(min_d(C + best) - m, min_d C + P2), since best >= m. So the
// reduction needs only L' and not m. The sums C + best may saturate, which
// cannot reach their minimum: where L' is smallest best = m, and C + m <= 2
// census bits (m <= census bits: where the vector before L' is smallest,
// L' = C').
template <typename V>
inline V path_minimum(const V& min_sums, const V& min_cost_p2, const V& prev_min) {
  return v_min(v_sub_wrap(min_sums, prev_min), min_cost_p2);
}

// Sums over the paths of one chunk, kept as the volume's A and B vectors.
// uint8 paths: `a` collects the paths' byte pairs as uint16 (even + 256 odd,
// wrapping) and `b` the odd bytes, so that even = a - (b << 8).
struct ChunkSum {
  v_uint16 a = vx_setzero_u16();
  v_uint16 b = vx_setzero_u16();

  void add(const v_uint8& L, int /*sub*/) {
    const v_uint16 w = v_reinterpret_as_u16(L);
    a = v_add_wrap(a, w);
    b = v_add_wrap(b, v_shr<8>(w));
  }
  void add(const v_uint16& L, int sub) {
    if (sub == 0) {
      a = v_add_wrap(a, L);
    } else {
      b = v_add_wrap(b, L);
    }
  }
  void finish(std::uint8_t) { a = v_sub_wrap(a, v_shl<8>(b)); }
  void finish(std::uint16_t) {}
};

}  // namespace
}  // namespace SGM_SIMD_NS
}  // namespace simd
}  // namespace sgm
