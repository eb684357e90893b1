#pragma once

// Winner-takes-all of the second pass over a row: the left winner of a
// pixel from its sums, with the uniqueness test and subpixel refinement,
// and the right winners it is offered to.

#include "kernel_common.hpp"

namespace sgm {
namespace simd {
namespace SGM_SIMD_NS {
namespace {

// The smallest lane of a vector.
inline unsigned reduce_min16(const v_uint16& v) {
#if SGM_VECTORS_256
  const __m128i m = _mm_min_epu16(_mm256_castsi256_si128(v.val), _mm256_extracti128_si256(v.val, 1));
  return static_cast<unsigned>(_mm_cvtsi128_si32(_mm_minpos_epu16(m))) & 0xFFFFu;
#elif SGM_VECTORS_512
  const __m256i h = _mm256_min_epu16(_mm512_castsi512_si256(v.val), _mm512_extracti64x4_epi64(v.val, 1));
  const __m128i m = _mm_min_epu16(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  return static_cast<unsigned>(_mm_cvtsi128_si32(_mm_minpos_epu16(m))) & 0xFFFFu;
#else
  return v_reduce_min(v);
#endif
}



#if SGM_VECTORS_256 || SGM_VECTORS_512
// The 16-bit pairs (value, index) as 32-bit keys value << 16 | index, each
// lane the smaller key of two pairs.
inline v_uint32 pair_keys(const v_uint16& value, const v_uint16& index) {
#if SGM_VECTORS_256
  return v_uint32(_mm256_min_epu32(_mm256_unpacklo_epi16(index.val, value.val),
                                   _mm256_unpackhi_epi16(index.val, value.val)));
#else
  return v_uint32(_mm512_min_epu32(_mm512_unpacklo_epi16(index.val, value.val),
                                   _mm512_unpackhi_epi16(index.val, value.val)));
#endif
}
#endif

// The smallest of 16-bit pairs (value, index): value first, then index.
inline unsigned min_pair(const v_uint16& value, const v_uint16& index) {
#if SGM_VECTORS_256
  const __m256i k8 = pair_keys(value, index).val;
  __m128i k = _mm_min_epu32(_mm256_castsi256_si128(k8), _mm256_extracti128_si256(k8, 1));
  k = _mm_min_epu32(k, _mm_shuffle_epi32(k, 0x4E));
  k = _mm_min_epu32(k, _mm_shuffle_epi32(k, 0xB1));
  return static_cast<unsigned>(_mm_cvtsi128_si32(k));
#elif SGM_VECTORS_512
  const __m512i k16 = pair_keys(value, index).val;
  const __m256i k8 = _mm256_min_epu32(_mm512_castsi512_si256(k16), _mm512_extracti64x4_epi64(k16, 1));
  __m128i k = _mm_min_epu32(_mm256_castsi256_si128(k8), _mm256_extracti128_si256(k8, 1));
  k = _mm_min_epu32(k, _mm_shuffle_epi32(k, 0x4E));
  k = _mm_min_epu32(k, _mm_shuffle_epi32(k, 0xB1));
  return static_cast<unsigned>(_mm_cvtsi128_si32(k));
#elif CV_NEON && defined(__aarch64__)
  // Interleaving index and value lanes makes the 32-bit keys at once
  // (index low, value high); one minimum across the vector finishes.
  const uint32x4_t lo = vreinterpretq_u32_u16(vzip1q_u16(index.val, value.val));
  const uint32x4_t hi = vreinterpretq_u32_u16(vzip2q_u16(index.val, value.val));
  return vminvq_u32(vminq_u32(lo, hi));
#else
  v_uint32 v0, v1, i0, i1;
  v_expand(value, v0, v1);
  v_expand(index, i0, i1);
  return v_reduce_min(v_min(v_or(v_shl<16>(v0), i0), v_or(v_shl<16>(v1), i1)));
#endif
}

#if SGM_VECTORS_512
// For the uniqueness test: per lane the smallest of a pixel's sums S over the
// disparities d outside best - 1 .. best + 1 (zone: best - 1 in every 16-bit
// lane, wrapping) and, when clipped, d <= last (vlast: last in every lane);
// all ones where there is none. The lanes kept are a mask, which the
// minimum takes directly.
template <int D>
inline __m512i second_sums(const std::uint16_t* S, __m512i zone, bool clipped, __m512i vlast, const v_uint16& idxA,
                           const v_uint16& idxB) {
  constexpr int N8 = v_uint8::nlanes;
  constexpr int N16 = v_uint16::nlanes;
  const __m512i two = _mm512_set1_epi16(2);
  __m512i second = _mm512_set1_epi32(-1);
  SGM_UNROLL
  for (int k8 = 0; k8 < D / N8; ++k8) {
    const __m512i base = _mm512_set1_epi16(static_cast<short>(k8 * N8));
    SGM_UNROLL
    for (int half = 0; half < 2; ++half) {
      const __m512i d = _mm512_add_epi16(half == 0 ? idxA.val : idxB.val, base);
      __mmask32 keep = _mm512_cmpgt_epu16_mask(_mm512_sub_epi16(d, zone), two);  // d - (best - 1) > 2
      if (clipped) keep &= _mm512_cmple_epi16_mask(d, vlast);
      second = _mm512_mask_min_epu16(second, keep, second, _mm512_load_si512(S + k8 * N8 + half * N16));
    }
  }
  return second;
}
#else
// For the uniqueness test, as above: per lane the smallest of a pixel's sums
// outside best - 1 .. best + 1 and, when clipped, at d <= last (vlast); all
// ones where there is none.
template <int D>
inline v_uint16 second_sums(const std::uint16_t* S, const v_uint16& zone, bool clipped, const v_int16& vlast,
                            const v_uint16& idxA, const v_uint16& idxB) {
  constexpr int N8 = v_uint8::nlanes;
  constexpr int N16 = v_uint16::nlanes;
  const v_uint16 two = vx_setall_u16(2);
  v_uint16 second = vx_setall_u16(0xFFFF);
  SGM_UNROLL
  for (int k8 = 0; k8 < D / N8; ++k8) {
    const v_uint16 base = vx_setall_u16(static_cast<ushort>(k8 * N8));
    SGM_UNROLL
    for (int half = 0; half < 2; ++half) {
      const v_uint16 d = v_add_wrap(half == 0 ? idxA : idxB, base);
      const v_uint16 off = v_sub_wrap(d, zone);  // d - (best - 1), wrapping
#if CV_NEON
      v_uint16 s = v_or(vx_load_aligned(S + k8 * N8 + half * N16), v_le(off, two));  // one unsigned compare
#else
      v_uint16 s = v_or(vx_load_aligned(S + k8 * N8 + half * N16), v_eq(v_min(off, two), off));
#endif
      if (clipped) s = v_or(s, v_reinterpret_as_u16(v_gt(v_reinterpret_as_s16(d), vlast)));
      second = v_min(second, s);
    }
  }
  return second;
}
#endif

// Left winner of one pixel from its sums S (A/B split per chunk) and the
// per-lane smallest sums and their disparities over d = 0 .. last.
template <bool NARROW, int D>
inline std::uint16_t left_winner(const std::uint16_t* S, const v_uint16& lane_min, const v_uint16& lane_arg,
                                 int last, const v_uint16& idxA, const v_uint16& idxB, float uniqueness,
                                 bool subpixel, int* best_out, unsigned* cost_out) {
  constexpr int N8 = v_uint8::nlanes;
  const unsigned key = min_pair(lane_min, lane_arg);
  const unsigned best_cost = key >> 16;
  const int best = static_cast<int>(key & 0xFFFF);
  *best_out = best;
  *cost_out = best_cost;

  // Uniqueness: the smallest sum with |d - best| > 1, if there is such a d.
  const v_uint16 zone = vx_setall_u16(static_cast<ushort>(best - 1));
  const v_int16 vlast = vx_setall_s16(static_cast<short>(last));
  const bool clipped = last < D - 1;
#if SGM_VECTORS_512
  const v_uint16 vsecond(second_sums<D>(S, zone.val, clipped, vlast.val, idxA, idxB));
#else
  const v_uint16 vsecond = second_sums<D>(S, zone, clipped, vlast, idxA, idxB);
#endif
  const unsigned second = reduce_min16(vsecond);
  const bool has_second = best >= 2 || best + 2 <= last;
  const unsigned fails =
      static_cast<unsigned>(has_second) &
      static_cast<unsigned>(static_cast<float>(best_cost) > uniqueness * static_cast<float>(second));

  int value = best;
  if (subpixel) {
    value = best * kSubpixelScale;
    if (best > 0 && best < last) {
      auto at = [&](int d) { return S[volume_position(d, N8, NARROW)]; };
      const int sa = at(best - 1);
      const int sb = static_cast<int>(best_cost);
      const int sc = at(best + 1);
      const int den = sa - 2 * sb + sc;
      if (den > 0) {
        const int num = (sa - sc) * kSubpixelScale;
        value += num >= 0 ? (num + den) / (2 * den) : -((-num + den) / (2 * den));
      }
    }
  }
  // Marked as invalid without a branch: which pixels fail is data.
  return static_cast<std::uint16_t>(static_cast<unsigned>(value) | (0u - fails));
}

#if SGM_VECTORS_512
// The lanes minima_across_16 merges at each step.
struct alignas(64) MergeLanes {
  // Step s: each register holds n = 2^s vectors of m = 16 / n lanes; lane j
  // of the merged pair takes lanes lo[s][j] and hi[s][j] of the two (16 and
  // up: the second), which hold 2n vectors of m / 2 lanes.
  std::int32_t lo[4][16];
  std::int32_t hi[4][16];
  constexpr MergeLanes() : lo(), hi() {
    for (int st = 0; st < 4; ++st) {
      const int n = 1 << st, m = 16 / n;
      for (int j = 0; j < 16; ++j) {
        const int q = j / (m / 2), w = j % (m / 2);
        lo[st][j] = (q < n ? 0 : 16) + (q % n) * m + w;
        hi[st][j] = lo[st][j] + m / 2;
      }
    }
  }
};
constexpr MergeLanes kMergeLanes{};

// The minimum of each of 16 vectors at once (v is overwritten): lane i of
// the result holds that of v[i]. Each step merges pairs of registers,
// halving the lanes each vector keeps and doubling the vectors a register
// holds, so that the pixels' reductions share their instructions. Lanes are
// 32-bit (U16: two 16-bit lanes each, whose smaller is left in the low half).
template <bool U16>
inline __m512i minima_across_16(__m512i* v) {
  SGM_UNROLL
  for (int st = 0; st < 4; ++st) {
    const int n = 1 << st;
    const __m512i il = _mm512_load_si512(kMergeLanes.lo[st]), ih = _mm512_load_si512(kMergeLanes.hi[st]);
    SGM_UNROLL
    for (int r = 0; r < 16 / n; r += 2) {
      const __m512i a = _mm512_permutex2var_epi32(v[r], il, v[r + 1]);
      const __m512i b = _mm512_permutex2var_epi32(v[r], ih, v[r + 1]);
      v[r / 2] = U16 ? _mm512_min_epu16(a, b) : _mm512_min_epu32(a, b);
    }
  }
  return U16 ? _mm512_min_epu16(v[0], _mm512_srli_epi32(v[0], 16)) : v[0];
}

// left_winner() for kWinnerGroup pixels at once, whole pixels only: pixel i
// has its sums at S + i * D, its lane minima and disparities at
// lanes + 2 i N16, and lies at x0 + i * step (step 1 or -1). Gives per pixel
// the value left_winner() returns, the winner and its sum.
template <int D>
inline void left_winners_16(const std::uint16_t* S, const std::uint16_t* lanes, int x0, int step,
                            const v_uint16& idxA, const v_uint16& idxB, float uniqueness, std::uint32_t* value_out,
                            std::uint32_t* best_out, std::uint32_t* cost_out) {
  static_assert(kWinnerGroup == 16, "one pixel a 32-bit lane");
  constexpr int N16 = v_uint16::nlanes;
  // Keys (sum << 16 | disparity): the smallest is the winner, the smallest
  // disparity on ties.
  __m512i v[16];
  SGM_UNROLL
  for (int i = 0; i < 16; ++i) {
    v[i] = pair_keys(vx_load_aligned(lanes + i * 2 * N16), vx_load_aligned(lanes + i * 2 * N16 + N16)).val;
  }
  const __m512i key = minima_across_16<false>(v);
  const __m512i best = _mm512_and_si512(key, _mm512_set1_epi32(0xFFFF));
  const __m512i cost = _mm512_srli_epi32(key, 16);
  const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i x = step > 0 ? _mm512_add_epi32(_mm512_set1_epi32(x0), lane)
                             : _mm512_sub_epi32(_mm512_set1_epi32(x0), lane);
  const __m512i last = _mm512_min_epi32(x, _mm512_set1_epi32(D - 1));

  // Uniqueness: per pixel the smallest sum with |d - best| > 1 and d <= last.
  const __m512i zone = _mm512_sub_epi16(key, _mm512_set1_epi16(1));  // best - 1 in each low half
  SGM_UNROLL
  for (int i = 0; i < 16; ++i) {
    const int xi = x0 + i * step;
    v[i] = second_sums<D>(S + i * D, _mm512_permutexvar_epi16(_mm512_set1_epi16(static_cast<short>(2 * i)), zone),
                          xi < D - 1, _mm512_set1_epi16(static_cast<short>(xi)), idxA, idxB);
  }
  const __m512i second = _mm512_and_si512(minima_across_16<true>(v), _mm512_set1_epi32(0xFFFF));
  const __mmask16 has_second = _mm512_cmpge_epi32_mask(best, _mm512_set1_epi32(2)) |
                               _mm512_cmple_epi32_mask(_mm512_add_epi32(best, _mm512_set1_epi32(2)), last);
  const __mmask16 fails =
      has_second & _mm512_cmp_ps_mask(_mm512_cvtepi32_ps(cost),
                                      _mm512_mul_ps(_mm512_set1_ps(uniqueness), _mm512_cvtepi32_ps(second)),
                                      _CMP_GT_OQ);
  _mm512_storeu_si512(value_out, _mm512_mask_mov_epi32(best, fails, _mm512_set1_epi32(0xFFFF)));
  _mm512_storeu_si512(best_out, best);
  _mm512_storeu_si512(cost_out, cost);
}
#endif

#if SGM_VECTORS_256
// The minimum of the eight 32-bit lanes of each of 16 vectors at once (v is
// overwritten): lane i of out[i / 8] holds that of v[i]. Each step merges
// pairs of registers, halving the lanes each vector keeps, so that the
// pixels' reductions share their instructions.
inline void minima_across_16(__m256i* v, __m256i* out) {
  // Halves: register j holds v[2j] in its low 128 bits and v[2j + 1] in its
  // high ones, four lanes each.
  SGM_UNROLL
  for (int j = 0; j < 8; ++j) {
    v[j] = _mm256_min_epu32(_mm256_permute2x128_si256(v[2 * j], v[2 * j + 1], 0x20),
                            _mm256_permute2x128_si256(v[2 * j], v[2 * j + 1], 0x31));
  }
  // Then two lanes each: per 128 bits those of v[4k + h] and v[4k + 2 + h]
  // (h: low or high half).
  SGM_UNROLL
  for (int k = 0; k < 4; ++k) {
    const __m256 a = _mm256_castsi256_ps(v[2 * k]), b = _mm256_castsi256_ps(v[2 * k + 1]);
    v[k] = _mm256_min_epu32(_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 1, 0))),
                            _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 3, 2))));
  }
  // Then one: lanes of v[8m + 0, 2, 4, 6] low, of v[8m + 1, 3, 5, 7] high,
  // put in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  SGM_UNROLL
  for (int m = 0; m < 2; ++m) {
    const __m256 a = _mm256_castsi256_ps(v[2 * m]), b = _mm256_castsi256_ps(v[2 * m + 1]);
    const __m256i r = _mm256_min_epu32(_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                       _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
    out[m] = _mm256_permutevar8x32_epi32(r, order);
  }
}

// left_winner() for kWinnerGroup pixels at once, whole pixels only, as the
// AVX-512 left_winners_16 above: the winners' keys of all pixels by
// one reduction, then each pixel's smallest sum outside the winner's zone,
// which do not depend on each other, then the uniqueness test of all.
template <int D>
inline void left_winners_16(const std::uint16_t* S, const std::uint16_t* lanes, int x0, int step,
                            const v_uint16& idxA, const v_uint16& idxB, float uniqueness, std::uint32_t* value_out,
                            std::uint32_t* best_out, std::uint32_t* cost_out) {
  static_assert(kWinnerGroup == 16, "two registers of pixels");
  constexpr int N16 = v_uint16::nlanes;
  // Keys (sum << 16 | disparity): the smallest is the winner, the smallest
  // disparity on ties.
  __m256i v[16];
  SGM_UNROLL
  for (int i = 0; i < 16; ++i) {
    v[i] = pair_keys(vx_load_aligned(lanes + i * 2 * N16), vx_load_aligned(lanes + i * 2 * N16 + N16)).val;
  }
  __m256i key[2];
  minima_across_16(v, key);
  alignas(32) std::uint32_t keys[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(keys), key[0]);
  _mm256_store_si256(reinterpret_cast<__m256i*>(keys + 8), key[1]);

  // Uniqueness: per pixel the smallest sum with |d - best| > 1 and d <= last.
  alignas(32) std::uint32_t seconds[16];
  for (int i = 0; i < 16; ++i) {
    const int xi = x0 + i * step;
    const v_uint16 zone = vx_setall_u16(static_cast<ushort>((keys[i] & 0xFFFF) - 1));
    seconds[i] = reduce_min16(
        second_sums<D>(S + i * D, zone, xi < D - 1, vx_setall_s16(static_cast<short>(xi)), idxA, idxB));
  }

  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  SGM_UNROLL
  for (int h = 0; h < 2; ++h) {
    const __m256i best = _mm256_and_si256(key[h], _mm256_set1_epi32(0xFFFF));
    const __m256i cost = _mm256_srli_epi32(key[h], 16);
    const __m256i xs = _mm256_set1_epi32(x0 + 8 * h * step);
    const __m256i x = step > 0 ? _mm256_add_epi32(xs, lane) : _mm256_sub_epi32(xs, lane);
    const __m256i last = _mm256_min_epi32(x, _mm256_set1_epi32(D - 1));
    // best >= 2 or best + 2 <= last
    const __m256i has_second = _mm256_or_si256(_mm256_cmpgt_epi32(best, _mm256_set1_epi32(1)),
                                               _mm256_cmpgt_epi32(last, _mm256_add_epi32(best, _mm256_set1_epi32(1))));
    const __m256 second =
        _mm256_cvtepi32_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(seconds + 8 * h)));
    const __m256i worse = _mm256_castps_si256(
        _mm256_cmp_ps(_mm256_cvtepi32_ps(cost), _mm256_mul_ps(_mm256_set1_ps(uniqueness), second), _CMP_GT_OQ));
    const __m256i fails = _mm256_and_si256(has_second, worse);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(value_out + 8 * h),
                        _mm256_or_si256(best, _mm256_and_si256(fails, _mm256_set1_epi32(0xFFFF))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(best_out + 8 * h), best);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cost_out + 8 * h), cost);
  }
}
#endif

// Per lane the smallest sum and its disparity, from the sums sa, sb of one
// chunk (disparities da, db; with `clip` those beyond x do not count); FIRST
// for the pixel's first chunk, which sets them, the others fold into them.
// Lanes see their disparities in increasing order (da before db, chunk by
// chunk), so a strict < keeps the first.
template <bool FIRST>
inline void track_lane_minima(const v_uint16& sa, const v_uint16& sb, const v_uint16& da, const v_uint16& db,
                              bool clip, int x, v_uint16& lane_min, v_uint16& lane_arg) {
  v_uint16 ta = sa, tb = sb;
  if (clip) {
    const v_int16 vx = vx_setall_s16(static_cast<short>(x));
    ta = v_or(ta, v_reinterpret_as_u16(v_gt(v_reinterpret_as_s16(da), vx)));
    tb = v_or(tb, v_reinterpret_as_u16(v_gt(v_reinterpret_as_s16(db), vx)));
  }
  if constexpr (FIRST) {
#if SGM_VECTORS_512
    lane_arg = v_uint16(_mm512_mask_mov_epi16(da.val, _mm512_cmplt_epu16_mask(tb.val, ta.val), db.val));
#else
    lane_arg = v_select(v_lt(tb, ta), db, da);
#endif
    lane_min = v_min(ta, tb);
  } else {
    // A lane takes the new disparity where its minimum changes.
#if SGM_VECTORS_512
    // As a mask, which the move takes directly.
    const __mmask32 ka = _mm512_cmplt_epu16_mask(ta.val, lane_min.val);
    const v_uint16 ma = v_min(lane_min, ta);
    const __mmask32 kb = _mm512_cmplt_epu16_mask(tb.val, ma.val);
    lane_arg = v_uint16(_mm512_mask_mov_epi16(_mm512_mask_mov_epi16(lane_arg.val, ka, da.val), kb, db.val));
    lane_min = v_min(ma, tb);
#else
    const v_uint16 ma = v_min(lane_min, ta);
    lane_arg = v_select(v_eq(ma, lane_min), lane_arg, da);
    const v_uint16 mb = v_min(ma, tb);
    lane_arg = v_select(v_eq(mb, ma), lane_arg, db);
    lane_min = mb;
#endif
  }
}

// The left winner `best` (sum `cost`) of pixel x offered to the right pixel
// x - best, whose entry is element e: it keeps the smaller sum, and on ties
// the smaller disparity, which for one right pixel falls with x: going
// right a tie keeps the earlier candidate, going left the later.
template <bool BACKWARD>
inline void offer_right_winner(std::uint16_t* right_min, std::uint16_t* right_arg, std::ptrdiff_t e, unsigned cost,
                               int best) {
  const bool take = BACKWARD ? cost <= right_min[e] : (right_arg[e] == kInvalidMark || cost < right_min[e]);
  if (take) {
    right_min[e] = static_cast<std::uint16_t>(cost);
    right_arg[e] = static_cast<std::uint16_t>(best);
  }
}

}  // namespace
}  // namespace SGM_SIMD_NS
}  // namespace simd
}  // namespace sgm
