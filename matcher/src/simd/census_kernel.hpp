#pragma once

// The census transform of image rows into byte planes (layout in kernels.hpp).

#include <cstring>

#include "kernel_common.hpp"

namespace sgm {
namespace simd {
namespace SGM_SIMD_NS {
namespace {

constexpr int kRadiusX = kCensusRadiusX;
constexpr int kRadiusY = kCensusRadiusY;

// Masks (0xFF where true) of I(a) >= I(b) for v_uint8::nlanes pixels.
// NEON compares unsigned lanes in one instruction; x86 has no unsigned
// compare before AVX-512, and a saturating difference of zero says the same.
#if CV_NEON
inline v_uint8 not_less(const std::uint8_t* a, const std::uint8_t* b) { return v_ge(vx_load(a), vx_load(b)); }

inline v_uint8 not_less(const std::uint16_t* a, const std::uint16_t* b) {
  constexpr int n = v_uint16::nlanes;
  return v_pack_b(v_ge(vx_load(a), vx_load(b)), v_ge(vx_load(a + n), vx_load(b + n)));
}
#else
inline v_uint8 not_less(const std::uint8_t* a, const std::uint8_t* b) {
  return v_eq(v_sub(vx_load(b), vx_load(a)), vx_setzero_u8());  // saturating
}

inline v_uint8 not_less(const std::uint16_t* a, const std::uint16_t* b) {
  constexpr int n = v_uint16::nlanes;
  const v_uint16 z = vx_setzero_u16();
  return v_pack_b(v_eq(v_sub(vx_load(b), vx_load(a)), z), v_eq(v_sub(vx_load(b + n), vx_load(a + n)), z));
}
#endif

// Census codes of the pixels [xs, xe) of row y (all inside the window
// range), pixel x at element pos(x) - pos0. The window is walked in raster
// order with compile-time offsets; each code bit is I(q) < I(p) (or < I(q')
// for the symmetric census), most significant bit first, eight bits per
// plane. The loop collects the complements (I(q) >= ...) and flips them per
// plane.
template <typename T, bool SYMMETRIC>
void census_row(const T* img, int W, int y, int xs, int xe, std::uint8_t* out, std::ptrdiff_t stride,
                bool mirrored, int pos0) {
  constexpr int N = v_uint8::nlanes;
  constexpr int NBITS = SYMMETRIC ? 31 : 62;
  const T* rows[2 * kRadiusY + 1];
  for (int dy = -kRadiusY; dy <= kRadiusY; ++dy)
    rows[dy + kRadiusY] = img + static_cast<std::ptrdiff_t>(y + dy) * W;
  int x = xs;
  for (;; x += N) {
    // The last vector overlaps the one before it rather than leaving a tail.
    if (x + N > xe) {
      if (x == xe || xe - xs < N) break;
      x = xe - N;
    }
    v_uint8 acc = vx_setzero_u8();
    int k = 0;
    SGM_UNROLL
    for (int dy = -kRadiusY; dy <= kRadiusY; ++dy) {
      SGM_UNROLL
      for (int dx = -kRadiusX; dx <= kRadiusX; ++dx) {
        if (SYMMETRIC ? (dy > 0 || (dy == 0 && dx >= 0)) : (dx == 0 && dy == 0)) continue;
        const T* q = rows[dy + kRadiusY] + x + dx;
        const T* r = SYMMETRIC ? rows[kRadiusY - dy] + x - dx : rows[kRadiusY] + x;
        acc = v_sub_wrap(v_add_wrap(acc, acc), not_less(q, r));  // (acc << 1) | (q >= r)
        const int bit = NBITS - 1 - k;
        ++k;
        if ((bit & 7) == 0) {
          const int plane = bit >> 3;
          const int used = plane == (NBITS - 1) >> 3 ? NBITS - 8 * plane : 8;
          const v_uint8 code = v_xor(acc, vx_setall_u8(static_cast<uchar>((1 << used) - 1)));
          std::uint8_t* dst = out + plane * stride;
          if (mirrored) {
            v_store(dst + (W - x - N - pos0), v_reverse(code));
          } else {
            v_store(dst + (x - pos0), code);
          }
          acc = vx_setzero_u8();
        }
      }
    }
    if (x + N == xe) {
      x = xe;
      break;
    }
  }
  for (; x < xe; ++x) {
    std::uint64_t code = 0;
    for (int dy = -kRadiusY; dy <= kRadiusY; ++dy) {
      for (int dx = -kRadiusX; dx <= kRadiusX; ++dx) {
        if (SYMMETRIC ? (dy > 0 || (dy == 0 && dx >= 0)) : (dx == 0 && dy == 0)) continue;
        const T q = rows[dy + kRadiusY][x + dx];
        const T r = SYMMETRIC ? rows[kRadiusY - dy][x - dx] : rows[kRadiusY][x];
        code = (code << 1) | static_cast<std::uint64_t>(q < r);
      }
    }
    const int pos = (mirrored ? W - 1 - x : x) - pos0;
    for (int b = 0; b < (NBITS + 7) / 8; ++b) out[b * stride + pos] = static_cast<std::uint8_t>(code >> (8 * b));
  }
}

// The intensity plane of the pixels [x0, x1) of one row (layout as the
// census planes).
inline void intensity_row(const std::uint8_t* row, int W, int x0, int x1, std::uint8_t* out, bool mirrored,
                          int pos0) {
  if (!mirrored) {
    if (x1 > x0) std::memcpy(out + (x0 - pos0), row + x0, static_cast<std::size_t>(x1 - x0));
    return;
  }
  constexpr int N = v_uint8::nlanes;
  int x = x0;
  for (; x + N <= x1; x += N) v_store(out + (W - x - N - pos0), v_reverse(vx_load(row + x)));
  for (; x < x1; ++x) out[W - 1 - x - pos0] = row[x];
}

inline void intensity_row(const std::uint16_t* row, int W, int x0, int x1, std::uint8_t* out, bool mirrored,
                          int pos0) {
  for (int x = x0; x < x1; ++x) out[(mirrored ? W - 1 - x : x) - pos0] = static_cast<std::uint8_t>(row[x] >> 8);
}

template <typename T>
void census_rows_t(const CensusArgs& args, int y0, int y1) {
  const T* img = static_cast<const T*>(args.image);
  const int W = args.width;
  const int H = args.height;
  const int nplanes = census_planes(args.type);
  for (int y = y0; y < y1; ++y) {
    std::uint8_t* out = args.planes + static_cast<std::ptrdiff_t>(y - y0) * row_planes(args.type) * args.stride;
    intensity_row(img + static_cast<std::ptrdiff_t>(y) * W, W, args.x0, args.x1, out + nplanes * args.stride,
                  args.mirrored, args.pos0);
    // Pixels whose window leaves the image get code 0.
    const bool row_inside = y >= kRadiusY && y < H - kRadiusY;
    const int xs = row_inside ? imax(args.x0, kRadiusX) : args.x1;
    const int xe = row_inside ? imin(args.x1, W - kRadiusX) : args.x1;
    for (int x = args.x0; x < args.x1; ++x) {
      if (x >= xs && x < xe) {
        x = xe - 1;
        continue;
      }
      const int pos = (args.mirrored ? W - 1 - x : x) - args.pos0;
      for (int b = 0; b < nplanes; ++b) out[b * args.stride + pos] = 0;
    }
    if (xs >= xe) continue;
    if (args.type == CensusType::CENSUS_9x7) {
      census_row<T, false>(img, W, y, xs, xe, out, args.stride, args.mirrored, args.pos0);
    } else {
      census_row<T, true>(img, W, y, xs, xe, out, args.stride, args.mirrored, args.pos0);
    }
  }
}

void census_rows(const CensusArgs& args, int y0, int y1) {
  if (args.input_bits == 16) {
    census_rows_t<std::uint16_t>(args, y0, y1);
  } else {
    census_rows_t<std::uint8_t>(args, y0, y1);
  }
  vx_cleanup();
}

}  // namespace
}  // namespace SGM_SIMD_NS
}  // namespace simd
}  // namespace sgm
