#pragma once

// The 3x3 median of the checked disparities.

#include "kernel_common.hpp"

namespace sgm {
namespace simd {
namespace SGM_SIMD_NS {
namespace {

// 3x3 median of the valid (non-zero) values: the nine values sorted by a
// 25-comparator network, so that the k invalid ones come first, and then
// s[k + (9 - k) / 2], the upper median of the rest. Which of s[4] .. s[8]
// that is follows from which of s[0], s[2], s[4], s[6] are zero. An
// invalid centre with at most four valid values around stays invalid.
constexpr int kSortNine[25][2] = {{0, 1}, {3, 4}, {6, 7}, {1, 2}, {4, 5}, {7, 8}, {0, 1}, {3, 4}, {6, 7},
                                  {0, 3}, {3, 6}, {0, 3}, {1, 4}, {4, 7}, {1, 4}, {2, 5}, {5, 8}, {2, 5},
                                  {1, 3}, {5, 7}, {2, 6}, {4, 6}, {2, 4}, {2, 3}, {5, 6}};

template <typename V>
inline void sort2(V& a, V& b) {
  const V t = v_min(a, b);
  b = v_max(a, b);
  a = t;
}

inline void sort2(int& a, int& b) {
  if (a > b) {
    const int t = a;
    a = b;
    b = t;
  }
}

inline v_uint16 valid_median(v_uint16 s[9]) {
  const v_uint16 zero = vx_setzero_u16();
  const v_uint16 invalid_centre = v_eq(s[4], zero);
  SGM_UNROLL
  for (const auto& c : kSortNine) sort2(s[c[0]], s[c[1]]);
  v_uint16 m = s[4];
  m = v_select(v_eq(s[0], zero), s[5], m);
  m = v_select(v_eq(s[2], zero), s[6], m);
  const v_uint16 few = v_eq(s[4], zero);
  m = v_select(few, s[7], m);
  m = v_select(v_eq(s[6], zero), s[8], m);
  return v_select(v_and(few, invalid_centre), zero, m);
}

inline int median9_at(const std::uint16_t* r0, const std::uint16_t* r1, const std::uint16_t* r2, int x) {
  int s[9];
  for (int i = 0; i < 3; ++i) {
    s[3 * i] = r0[x - 1 + i];
    s[3 * i + 1] = r1[x - 1 + i];
    s[3 * i + 2] = r2[x - 1 + i];
  }
  for (const auto& c : kSortNine) sort2(s[c[0]], s[c[1]]);
  // As valid_median, one pixel.
  int m = s[4];
  if (s[0] == 0) m = s[5];
  if (s[2] == 0) m = s[6];
  if (s[4] == 0) m = r1[x] == 0 ? 0 : s[7];
  if (s[6] == 0 && r1[x] != 0) m = s[8];
  return m;
}

inline void put(std::uint8_t* row, int x, int v) { row[x] = static_cast<std::uint8_t>(v); }
inline void put(std::uint16_t* row, int x, int v) { row[x] = static_cast<std::uint16_t>(v); }

template <typename OT>
void median_rows_t(const MedianArgs& m, int y0, int y1) {
  const int W = m.width;
  const int H = m.height;
  OT* dst = static_cast<OT*>(m.dst);
  constexpr int N16 = v_uint16::nlanes;
  for (int y = y0; y < y1; ++y) {
    const std::uint16_t* r1 = m.src + static_cast<std::ptrdiff_t>(y) * W;
    OT* out = dst + static_cast<std::ptrdiff_t>(y) * W;
    if (W < 3 || H < 3 || y == 0 || y == H - 1) {
      for (int x = 0; x < W; ++x) put(out, x, r1[x]);
      continue;
    }
    const std::uint16_t* r0 = r1 - W;
    const std::uint16_t* r2 = r1 + W;
    put(out, 0, r1[0]);
    put(out, W - 1, r1[W - 1]);
    int x = 1;
    for (;; x += N16) {
      // The last vector overlaps the one before it rather than leaving a tail.
      if (x + N16 > W - 1) {
        if (x == W - 1 || W - 2 < N16) break;
        x = W - 1 - N16;
      }
      v_uint16 w[9];
      for (int i = 0; i < 3; ++i) {
        w[3 * i] = vx_load(r0 + x - 1 + i);
        w[3 * i + 1] = vx_load(r1 + x - 1 + i);
        w[3 * i + 2] = vx_load(r2 + x - 1 + i);
      }
      const v_uint16 med = valid_median(w);
      if (sizeof(OT) == 1) {
        // Values fit 8 bits when the output is 8-bit.
        v_pack_store(reinterpret_cast<uchar*>(out + x), med);
      } else {
        v_store(reinterpret_cast<ushort*>(out + x), med);
      }
      if (x + N16 == W - 1) {
        x = W - 1;
        break;
      }
    }
    for (; x < W - 1; ++x) put(out, x, median9_at(r0, r1, r2, x));
  }
}

void median_rows(const MedianArgs& m, int y0, int y1) {
  if (m.output_bits == 16) {
    median_rows_t<std::uint16_t>(m, y0, y1);
  } else {
    median_rows_t<std::uint8_t>(m, y0, y1);
  }
  vx_cleanup();
}

}  // namespace
}  // namespace SGM_SIMD_NS
}  // namespace simd
}  // namespace sgm
