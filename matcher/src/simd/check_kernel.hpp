#pragma once

// The left-right check of a row's winners.

#include "kernel_common.hpp"

namespace sgm {
namespace simd {
namespace SGM_SIMD_NS {
namespace {

inline std::uint16_t check_one(const CheckArgs& c, int x) {
  const int W = c.width;
  const int v = c.in[x];
  unsigned bad = v == kInvalidMark;
  if (c.max_diff >= 0) {
    // dl <= x for every valid pixel: the left winner only considers feasible
    // disparities. A marked pixel fails anyway; it looks up its own column
    // (dl = 0), which is final, rather than one another strip may still
    // be writing.
    const int dl = imin((v + c.half) >> c.shift, x) & static_cast<int>(bad - 1);
    const int j = W - 1 - (x - dl);
    const int r = c.right_arg[right_winner_index(j, c.right_stride)];
    const int diff = dl - r;
    bad |= static_cast<unsigned>((diff < 0 ? -diff : diff) > c.max_diff);
  }
  // Branch-free: which pixels fail is data.
  return static_cast<std::uint16_t>((static_cast<unsigned>(v) & (bad - 1)) | (c.invalid_value & (0u - bad)));
}

void check_pixels(const CheckArgs& c, int x0, int x1) {
  int x = x0;
#if CV_AVX2
  if (c.max_diff >= 0) {
    // Eight pixels at a time, the right winners gathered as 32-bit words
    // (the arrays have room for the two bytes beyond the last element, and
    // the engine checks a row only once those are final too). Marked pixels
    // look up their own column, as in check_one.
    const __m256i inv = _mm256_set1_epi32(kInvalidMark);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i max_diff = _mm256_set1_epi32(c.max_diff);
    const __m256i last = _mm256_set1_epi32(c.width - 1);
    const __m256i invalid = _mm256_set1_epi32(c.invalid_value);
    const __m128i shift = _mm_cvtsi32_si128(c.shift);
    const __m256i half = _mm256_set1_epi32(c.half);
    const __m256i stride = _mm256_set1_epi32(static_cast<int>(c.right_stride));
    const __m256i one = _mm256_set1_epi32(1);
    const int* base = reinterpret_cast<const int*>(c.right_arg);
    for (; x + 8 <= x1; x += 8) {
      const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c.in + x)));
      const __m256i px = _mm256_add_epi32(_mm256_set1_epi32(x), lanes);
      const __m256i marked = _mm256_cmpeq_epi32(v, inv);
      const __m256i dl =
          _mm256_andnot_si256(marked, _mm256_min_epi32(_mm256_srl_epi32(_mm256_add_epi32(v, half), shift), px));
      const __m256i j = _mm256_sub_epi32(last, _mm256_sub_epi32(px, dl));
      // right_winner_index(j, c.right_stride) in each lane.
      const __m256i idx =
          c.right_stride > 0
              ? _mm256_add_epi32(_mm256_mullo_epi32(_mm256_and_si256(j, one), stride), _mm256_srli_epi32(j, 1))
              : j;
      const __m256i r = _mm256_and_si256(_mm256_i32gather_epi32(base, idx, 2), _mm256_set1_epi32(0xFFFF));
      const __m256i diff = _mm256_abs_epi32(_mm256_sub_epi32(dl, r));
      const __m256i bad = _mm256_or_si256(marked, _mm256_cmpgt_epi32(diff, max_diff));
      const __m256i out = _mm256_blendv_epi8(v, invalid, bad);
      const __m256i packed = _mm256_packus_epi32(out, out);  // lanes 0-3, 0-3 | 4-7, 4-7
      const __m128i w = _mm_unpacklo_epi64(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(c.out + x), w);
    }
  }
#endif
  for (; x < x1; ++x) c.out[x] = check_one(c, x);
}

void check_row(const CheckArgs& c, int x0, int x1) {
  check_pixels(c, x0, x1);
  vx_cleanup();
}

}  // namespace
}  // namespace SGM_SIMD_NS
}  // namespace simd
}  // namespace sgm
