// Source of the fast engine's row kernels, compiled once per instruction set.
// The including file defines SGM_SIMD_NS (the namespace of this copy) and,
// for a wider instruction set than the build's baseline, the OpenCV CV_*
// feature macros that select OpenCV's universal intrinsics for it.
//
// Everything here lives in an unnamed namespace inside SGM_SIMD_NS, and no
// standard-library templates are instantiated, so that no out-of-line copy
// compiled for one instruction set can be picked up by code built for
// another. Only the table returned by kernels() is visible outside.

#ifndef SGM_SIMD_NS
#error "define SGM_SIMD_NS before including kernels_impl.hpp"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <opencv2/core/hal/intrin.hpp>

#include "kernels.hpp"

#if !CV_SIMD
#error "the fast engine needs OpenCV universal intrinsics (SSE2, NEON or wider)"
#endif

namespace sgm {
namespace simd {
namespace SGM_SIMD_NS {
namespace {

using namespace cv;

// The universal vectors are AVX2 registers: code written for those may use
// them directly.
#define SGM_VECTORS_256 (CV_AVX2 && !CV_SIMD512)
// ... or AVX-512 registers.
#define SGM_VECTORS_512 CV_SIMD512

constexpr std::uint16_t kInvalidMark = 0xFFFF;  // detail::INVALID_MARK
constexpr int kSubpixelScale = StereoSGM::SUBPIXEL_SCALE;

inline int imin(int a, int b) { return a < b ? a : b; }
inline int imax(int a, int b) { return a > b ? a : b; }

// Loops over planes, chunks and paths have small constant trip counts and
// must be unrolled for their vectors to stay in registers.
#define SGM_UNROLL _Pragma("GCC unroll 32")

// ---------------------------------------------------------------------------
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

// A compile-time flag passed as an argument.
template <bool B>
struct Flag {
  static constexpr bool value = B;
};

// Lanes lo .. lo + N - 1 of a vector; lo + i for each lane i.
template <typename T>
inline typename Lanes<T>::V lane_index(int lo) {
  alignas(64) T idx[Lanes<T>::N];
  for (int i = 0; i < Lanes<T>::N; ++i) idx[i] = static_cast<T>(lo + i);
  return vx_load_aligned(idx);
}

// ---------------------------------------------------------------------------
// Census transform.

constexpr int kRadiusX = 4;
constexpr int kRadiusY = 3;

// Masks (0xFF where true) of I(a) >= I(b) for v_uint8::nlanes pixels.
// NEON compares unsigned lanes in one instruction; x86 has no unsigned
// compare before AVX-512, and a saturating difference of zero says the same.
#if CV_NEON
inline v_uint8 not_less(const std::uint8_t* a, const std::uint8_t* b) { return vx_load(a) >= vx_load(b); }

inline v_uint8 not_less(const std::uint16_t* a, const std::uint16_t* b) {
  constexpr int n = v_uint16::nlanes;
  return v_pack_b(vx_load(a) >= vx_load(b), vx_load(a + n) >= vx_load(b + n));
}
#else
inline v_uint8 not_less(const std::uint8_t* a, const std::uint8_t* b) {
  return (vx_load(b) - vx_load(a)) == vx_setzero_u8();  // saturating
}

inline v_uint8 not_less(const std::uint16_t* a, const std::uint16_t* b) {
  constexpr int n = v_uint16::nlanes;
  const v_uint16 z = vx_setzero_u16();
  return v_pack_b((vx_load(b) - vx_load(a)) == z, (vx_load(b + n) - vx_load(a + n)) == z);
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
          const v_uint8 code = acc ^ vx_setall_u8(static_cast<uchar>((1 << used) - 1));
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

// ---------------------------------------------------------------------------
// Aggregation passes.

// Lanes lo, lo + step, lo + 2 step, ... of a uint16 vector.
inline v_uint16 lane_index16(int lo, int step) {
  alignas(64) std::uint16_t idx[v_uint16::nlanes];
  for (int i = 0; i < v_uint16::nlanes; ++i) idx[i] = static_cast<std::uint16_t>(lo + i * step);
  return vx_load_aligned(idx);
}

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

// One step of a path: L = C + min(L'(d), min(L'(d-1), L'(d+1)) + P1,
// m + P2) - m, with m = min L', computed as C + min(min(L'(d),
// min(L'(d-1), L'(d+1)) + P1) - m, P2). The addition of P1 saturates, so
// that the sentinels beyond d = 0 and d = D-1 (all ones) never win; where it
// saturates otherwise the true value exceeds m + P2 as well, because
// m + P2 <= census bits + P2 fits the lanes.
template <typename V>
inline V path_step(const V& cost, const V& prev, const V& prev_dm, const V& prev_dp, const V& p1, const V& p2,
                   const V& prev_min) {
  const V best = v_min(prev, v_min(prev_dm, prev_dp) + p1);
  return v_add_wrap(cost, v_min(v_sub_wrap(best, prev_min), p2));
}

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
  const v_uint8 l0 = vx_setall_u8(left[0]);
  SGM_UNROLL
  for (int i = 0; i < n; ++i) c[i] = v_popcount(l0 ^ vx_load(right + (k0 + i) * N8));
  SGM_UNROLL
  for (int b = 1; b < NB; ++b) {
    const v_uint8 l = vx_setall_u8(left[b * stride]);
    SGM_UNROLL
    for (int i = 0; i < n; ++i)
      c[i] = v_add_wrap(c[i], v_popcount(l ^ vx_load(right + b * stride + (k0 + i) * N8)));
  }
  if (term.weight > 0) {
    const v_uint8 li = vx_setall_u8(left[NB * stride]);
    SGM_UNROLL
    for (int i = 0; i < n; ++i) {
      const v_uint8 t = v_absdiff(li, vx_load(right + NB * stride + (k0 + i) * N8));
      v_uint8 wt = t;
      if (term.weight >= 2) wt = wt + wt;
      if (term.weight == 3) wt = wt + t;
      if (term.weight == 4) wt = wt + wt;
      c[i] = v_min(c[i] + wt, term.cap);
    }
  }
}

// The cost chunk as path lanes: itself for uint8, one half for uint16.
inline v_uint8 cost_lanes(const v_uint8& c, int /*sub*/, std::uint8_t) { return c; }
inline v_uint16 cost_lanes(const v_uint8& c, int sub, std::uint16_t) {
  return sub == 0 ? v_expand_low(c) : v_expand_high(c);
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
    b = v_add_wrap(b, w >> 8);
  }
  void add(const v_uint16& L, int sub) {
    if (sub == 0) {
      a = v_add_wrap(a, L);
    } else {
      b = v_add_wrap(b, L);
    }
  }
  void finish(std::uint8_t) { a = v_sub_wrap(a, b << 8); }
  void finish(std::uint16_t) {}
};

// The smallest of 16-bit pairs (value, index): value first, then index.
inline unsigned min_pair(const v_uint16& value, const v_uint16& index) {
#if SGM_VECTORS_256
  const __m256i lo = _mm256_unpacklo_epi16(index.val, value.val);
  const __m256i hi = _mm256_unpackhi_epi16(index.val, value.val);
  const __m256i k8 = _mm256_min_epu32(lo, hi);
  __m128i k = _mm_min_epu32(_mm256_castsi256_si128(k8), _mm256_extracti128_si256(k8, 1));
  k = _mm_min_epu32(k, _mm_shuffle_epi32(k, 0x4E));
  k = _mm_min_epu32(k, _mm_shuffle_epi32(k, 0xB1));
  return static_cast<unsigned>(_mm_cvtsi128_si32(k));
#elif SGM_VECTORS_512
  const __m512i lo = _mm512_unpacklo_epi16(index.val, value.val);
  const __m512i hi = _mm512_unpackhi_epi16(index.val, value.val);
  const __m512i k16 = _mm512_min_epu32(lo, hi);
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
  return v_reduce_min(v_min((v0 << 16) | i0, (v1 << 16) | i1));
#endif
}

// Left winner of one pixel from its sums S (A/B split per chunk) and the
// per-lane smallest sums and their disparities over d = 0 .. last.
template <bool NARROW, int D>
inline std::uint16_t left_winner(const std::uint16_t* S, const v_uint16& lane_min, const v_uint16& lane_arg,
                                 int last, const v_uint16& idxA, const v_uint16& idxB, float uniqueness,
                                 bool subpixel, int* best_out, unsigned* cost_out) {
  constexpr int N8 = v_uint8::nlanes;
  constexpr int K8 = D / N8;
  constexpr int N16 = v_uint16::nlanes;
  const unsigned key = min_pair(lane_min, lane_arg);
  const unsigned best_cost = key >> 16;
  const int best = static_cast<int>(key & 0xFFFF);
  *best_out = best;
  *cost_out = best_cost;

  // Uniqueness: the smallest sum with |d - best| > 1, if there is such a d.
  const v_uint16 zone = vx_setall_u16(static_cast<ushort>(best - 1));
  const v_uint16 two = vx_setall_u16(2);
  const v_int16 vlast = vx_setall_s16(static_cast<short>(last));
  const bool clipped = last < D - 1;
  v_uint16 vsecond = vx_setall_u16(0xFFFF);
  SGM_UNROLL
  for (int k8 = 0; k8 < K8; ++k8) {
    const v_uint16 base = vx_setall_u16(static_cast<ushort>(k8 * N8));
    SGM_UNROLL
    for (int half = 0; half < 2; ++half) {
      const v_uint16 d = v_add_wrap(half == 0 ? idxA : idxB, base);
      const v_uint16 off = v_sub_wrap(d, zone);  // d - (best - 1), wrapping
#if SGM_VECTORS_512
      // Lanes outside best - 1 .. best + 1 (and, clipped, d <= last) as a
      // mask, which the minimum takes directly.
      __mmask32 keep = _mm512_cmpgt_epu16_mask(off.val, two.val);
      if (clipped) keep &= _mm512_cmple_epi16_mask(d.val, vlast.val);
      vsecond = v_uint16(_mm512_mask_min_epu16(vsecond.val, keep, vsecond.val,
                                               _mm512_load_si512(S + k8 * N8 + half * N16)));
#elif CV_NEON
      v_uint16 s = vx_load_aligned(S + k8 * N8 + half * N16) | (off <= two);  // one unsigned compare
      if (clipped) s = s | v_reinterpret_as_u16(v_reinterpret_as_s16(d) > vlast);
      vsecond = v_min(vsecond, s);
#else
      v_uint16 s = vx_load_aligned(S + k8 * N8 + half * N16) | (v_min(off, two) == off);
      if (clipped) s = s | v_reinterpret_as_u16(v_reinterpret_as_s16(d) > vlast);
      vsecond = v_min(vsecond, s);
#endif
    }
  }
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

template <typename LT, int D, int NB, bool EIGHT, bool BACKWARD, bool SECOND>
void pass_block(const PassArgs& args, int t0, int t1) {
  constexpr bool NARROW = sizeof(LT) == 1;
  using Lane = Lanes<LT>;
  using LV = typename Lane::V;
  constexpr int NL = Lane::N;          // lanes of a path vector
  constexpr int KL = D / NL;           // path vectors per pixel
  constexpr int N8 = v_uint8::nlanes;  // disparities per chunk
  constexpr int K8 = D / N8;           // chunks per pixel
  constexpr int SUB = KL / K8;         // path vectors per chunk
  constexpr int N16 = v_uint16::nlanes;
  constexpr int NP = EIGHT ? 3 : 1;  // paths kept in row buffers
  constexpr bool COSTS = !SECOND || !NARROW;
  constexpr LT kLaneMax = static_cast<LT>(~LT(0));
  constexpr int kCostBits = 6;

  // Everything the loops need, in locals: stores through uint8_t pointers
  // may alias the argument struct, which would make the compiler reload it.
  const int W = args.width;
  const int path_x0 = args.path_x0;
  const std::ptrdiff_t PS = args.path_stride;
  const std::ptrdiff_t ps = args.plane_stride;
  const std::uint8_t* const left_planes = args.left_planes;
  const std::uint8_t* const right_planes = args.right_planes;
  const int left_x0 = args.left_x0;
  const int right_pos0 = args.right_pos0;
  std::uint16_t* const volume_row = args.volume_row;
  const std::uint16_t* const volume_next = args.volume_next;
  std::uint16_t* const scratch = args.scratch;
  // per pixel: lane minima, their disparities; no scratch (and no offset into it) in the first pass
  std::uint16_t* const lanes = args.scratch != nullptr ? args.scratch + kWinnerGroup * D : nullptr;
  std::uint16_t* const right_min = args.right_min;
  std::uint16_t* const right_arg = args.right_arg;
  const std::ptrdiff_t right_stride = args.right_stride;
  const std::ptrdiff_t right_offset = args.right_offset;
  std::uint16_t* const left_out = args.left_out;
  const bool store_sum = args.store_sum;
  const float uniqueness = args.uniqueness;
  const bool subpixel = args.subpixel;

  const LV vP1 = Lane::all(args.P1);
  const void* const image_row = args.image_row;
  const void* const image_prev = args.image_prev;
  const bool input16 = args.input16;
  const std::uint32_t* const p2_table = args.p2_table;
  const int p2_cap = args.p2_cap;
  const LV vmax = Lane::all(kLaneMax);
  // All ones in the first (last) lane only.
  const LV first_lane = v_extract<NL - 1>(vmax, Lane::all(0));
  const LV last_lane = v_extract<1>(Lane::all(0), vmax);
  const v_uint8 vcb = vx_setall_u8(static_cast<uchar>(args.census_bits));
  const IntensityTerm term{args.intensity_weight, vcb};
  const v_uint8 idx8 = lane_index<std::uint8_t>(0);
  // The disparity of each lane of A and B in chunk 0.
  const v_uint16 idxA = NARROW ? lane_index16(0, 2) : lane_index16(0, 1);
  const v_uint16 idxB = NARROW ? lane_index16(1, 2) : lane_index16(N16, 1);

  const LT* const prev = static_cast<const LT*>(args.prev);
  LT* const cur = static_cast<LT*>(args.cur);

  LT* const hstate = static_cast<LT*>(args.horizontal);
  LV h[KL];
  LV h_run = vmax;
  SGM_UNROLL
  for (int k = 0; k < KL; ++k) {
    h[k] = vx_load_aligned(hstate + k * NL);
    h_run = v_min(h_run, h[k]);
  }

  // The second pass over a row aggregates a group of pixels into the
  // scratch, then picks their left winners: the winners of different
  // pixels do not depend on each other, so their latency overlaps.
  for (int g0 = t0; g0 < t1; g0 += kWinnerGroup) {
    const int g1 = imin(t1, g0 + kWinnerGroup);
    // One pixel; `clipped` where x < D - 1: lanes d > x would match left of
    // the right image. The flag is a template argument, so that the pixels
    // of the rest of the row test nothing for it.
    auto pixel = [&](int t, auto clip) {
      constexpr bool clipped = decltype(clip)::value;
      const int x = BACKWARD ? W - 1 - t : t;

      // Costs first when few chunks: each left plane is broadcast once.
      constexpr int KC = K8 <= 4 ? K8 : 1;  // cost chunks computed ahead
      v_uint8 costs[KC];
      const std::uint8_t* rp = right_planes + (W - 1 - x - right_pos0);
      const std::uint8_t* lp = left_planes + (x - left_x0);
      if constexpr (COSTS && KC == K8) chunk_costs<NB, K8>(lp, rp, ps, 0, term, costs);

      // The minima of every path's previous vector.
      const LT* pv[NP];
      LV runs[1 + NP];
      runs[0] = h_run;
      SGM_UNROLL
      for (int p = 0; p < NP; ++p) {
        const int xp = p == 0 ? x : (p == 1 ? x - 1 : x + 1);
        pv[p] = prev + static_cast<std::ptrdiff_t>(xp + 1 - path_x0) * PS + path_slot(p, EIGHT) * D;
        LV run = vx_load_aligned(pv[p]);
        SGM_UNROLL
        for (int k = 1; k < KL; ++k) run = v_min(run, vx_load_aligned(pv[p] + k * NL));
        runs[1 + p] = run;
      }
      LV mins[1 + NP];
      lane_minima<1 + NP>(runs, mins);

      // Each path's P2, from the step to its previous pixel: the
      // horizontal one in this row, the others in the previous row at x,
      // x - 1 and x + 1. Outside the image the previous vector is zero and
      // P2 does not matter.
      LV p2s[1 + NP];
      {
        const int xl = imax(x - 1, 0), xr = imin(x + 1, W - 1);
        const int xh = BACKWARD ? xr : xl;
        const int xs[3] = {x, xl, xr};
        if (input16) {
          auto step = [&](int a, int b) {
            int g = a - b;
            g = g < 0 ? -g : g;
            return Lane::all32(p2_table[g < p2_cap ? g : p2_cap]);
          };
          const std::uint16_t* row = static_cast<const std::uint16_t*>(image_row);
          const std::uint16_t* up = static_cast<const std::uint16_t*>(image_prev);
          const int a = row[x];
          p2s[0] = step(a, row[xh]);
          SGM_UNROLL
          for (int p = 0; p < NP; ++p) p2s[1 + p] = step(a, up[xs[p]]);
        } else {
          // One load each: the table is indexed by b - a.
          const std::uint8_t* row = static_cast<const std::uint8_t*>(image_row);
          const std::uint8_t* up = static_cast<const std::uint8_t*>(image_prev);
          const std::uint32_t* from_a = p2_table - row[x];
          p2s[0] = Lane::all32(from_a[row[xh]]);
          SGM_UNROLL
          for (int p = 0; p < NP; ++p) p2s[1 + p] = Lane::all32(from_a[up[xs[p]]]);
        }
      }

      LT* const out = cur + static_cast<std::ptrdiff_t>(x + 1 - path_x0) * PS;
      std::uint16_t* vol = volume_row + static_cast<std::ptrdiff_t>(x) * D;
      if (SECOND && volume_next != nullptr) {
        const char* ahead = reinterpret_cast<const char*>(volume_next + static_cast<std::ptrdiff_t>(x) * D);
        SGM_UNROLL
        for (int b = 0; b < D * 2; b += 64) __builtin_prefetch(ahead + b, 0, 3);
      }
      std::uint16_t* sums = scratch != nullptr ? scratch + static_cast<std::ptrdiff_t>(t - g0) * D : nullptr;
      LV h_prev_chunk = vmax;                              // the old h[k-1]; all ones before d = 0
      LV new_run = vmax;
      v_uint16 lane_min = vx_setall_u16(0xFFFF), lane_arg = vx_setzero_u16();

      SGM_UNROLL

      for (int k8 = 0; k8 < K8; ++k8) {
        std::uint16_t* vd = vol + k8 * N8;
        v_uint8 c8;
        v_uint16 s1a, s1b;
        if constexpr (SECOND && NARROW) {
          const v_uint16 pa = vx_load_aligned(vd);
          const v_uint16 pb = vx_load_aligned(vd + N16);
          const v_uint16 mask = vx_setall_u16((1 << kCostBits) - 1);
          c8 = v_reinterpret_as_u8((pa & mask) | ((pb & mask) << 8));
          s1a = pa >> kCostBits;
          s1b = pb >> kCostBits;
        } else {
          if constexpr (KC == K8) {
            c8 = costs[k8];
          } else {
            chunk_costs<NB, 1>(lp, rp, ps, k8, term, &c8);
          }
          if (clipped && k8 * N8 + N8 - 1 > x) {
            const v_uint8 d = v_add_wrap(idx8, vx_setall_u8(static_cast<uchar>(k8 * N8)));
            c8 = v_select(d > vx_setall_u8(static_cast<uchar>(x)), vcb, c8);
          }
          if constexpr (SECOND) {
            s1a = vx_load_aligned(vd);
            s1b = vx_load_aligned(vd + N16);
          }
        }

        ChunkSum sum;
        SGM_UNROLL
        for (int sub = 0; sub < SUB; ++sub) {
          const int k = k8 * SUB + sub;
          const LV c = cost_lanes(c8, sub, LT());

          // Horizontal path, from the last pixel's vector held in registers.
          const LV h_old = h[k];
          const LV h_dm = v_extract<NL - 1>(h_prev_chunk, h_old);
          const LV h_dp = v_extract<1>(h_old, k == KL - 1 ? vmax : h[k + 1]);
          const LV hn = path_step(c, h_old, h_dm, h_dp, vP1, p2s[0], mins[0]);
          h_prev_chunk = h_old;
          h[k] = hn;
          new_run = v_min(new_run, hn);
          sum.add(hn, sub);

          // Paths from the previous row.
          SGM_UNROLL
          for (int p = 0; p < NP; ++p) {
            // d - 1 and d + 1 by unaligned loads. Beyond d = 0 and d = D-1
            // they read a lane of the vector beside (see PassArgs), and the
            // sentinel replaces it.
            const LT* src = pv[p] + k * NL;
            const LV here = vx_load_aligned(src);
            LV dm = vx_load(src - 1);
            LV dp = vx_load(src + 1);
            if (k == 0) dm = dm | first_lane;
            if (k == KL - 1) dp = dp | last_lane;
            const LV L = path_step(c, here, dm, dp, vP1, p2s[1 + p], mins[1 + p]);
            v_store_aligned(out + path_slot(p, EIGHT) * D + k * NL, L);
            sum.add(L, sub);
          }
        }
        sum.finish(LT());

        if constexpr (!SECOND) {
          if constexpr (NARROW) {
            const v_uint16 c16 = v_reinterpret_as_u16(c8);
            v_store_aligned_nocache(vd, (sum.a << kCostBits) | (c16 & vx_setall_u16(0xFF)));
            v_store_aligned_nocache(vd + N16, (sum.b << kCostBits) | (c16 >> 8));
          } else {
            v_store_aligned_nocache(vd, sum.a);
            v_store_aligned_nocache(vd + N16, sum.b);
          }
        } else {
          const v_uint16 sa = v_add_wrap(sum.a, s1a);
          const v_uint16 sb = v_add_wrap(sum.b, s1b);
          v_store_aligned(sums + k8 * N8, sa);
          v_store_aligned(sums + k8 * N8 + N16, sb);
          const v_uint16 base = vx_setall_u16(static_cast<ushort>(k8 * N8));
          const v_uint16 da = v_add_wrap(idxA, base);
          const v_uint16 db = v_add_wrap(idxB, base);

          // Per lane the smallest sum and its disparity; lanes see their
          // disparities in increasing order, so a strict < keeps the first.
          v_uint16 ta = sa, tb = sb;
          if (clipped && k8 * N8 + N8 - 1 > x) {
            const v_int16 vx = vx_setall_s16(static_cast<short>(x));
            ta = ta | v_reinterpret_as_u16(v_reinterpret_as_s16(da) > vx);
            tb = tb | v_reinterpret_as_u16(v_reinterpret_as_s16(db) > vx);
          }
          // A lane takes the new disparity where its minimum changes.
          const v_uint16 ma = v_min(lane_min, ta);
          lane_arg = v_select(ma == lane_min, lane_arg, da);
          const v_uint16 mb = v_min(ma, tb);
          lane_arg = v_select(mb == ma, lane_arg, db);
          lane_min = mb;
        }
      }
      h_run = new_run;
      if constexpr (SECOND) {
        v_store_aligned(lanes + static_cast<std::ptrdiff_t>(t - g0) * 2 * N16, lane_min);
        v_store_aligned(lanes + static_cast<std::ptrdiff_t>(t - g0) * 2 * N16 + N16, lane_arg);
      }
    };
    // In the pass's order: going right the clipped pixels come first, going
    // left last.
    const int edge = BACKWARD ? imax(g0, imin(g1, W - D + 1)) : imax(g0, imin(g1, D - 1));
    for (int t = g0; t < edge; ++t) pixel(t, Flag<!BACKWARD>());
    for (int t = edge; t < g1; ++t) pixel(t, Flag<BACKWARD>());
    if (SECOND && store_sum) {
      // The full sums back into the volume (for tests), from the scratch,
      // which holds them in the volume's layout.
      for (int t = g0; t < g1; ++t) {
        const int x = BACKWARD ? W - 1 - t : t;
        std::memcpy(volume_row + static_cast<std::ptrdiff_t>(x) * D, scratch + static_cast<std::ptrdiff_t>(t - g0) * D,
                    sizeof(std::uint16_t) * D);
      }
    }

    if constexpr (SECOND) {
      for (int t = g0; t < g1; ++t) {
        const int x = BACKWARD ? W - 1 - t : t;
        const std::uint16_t* l = lanes + static_cast<std::ptrdiff_t>(t - g0) * 2 * N16;
        int best = 0;
        unsigned cost = 0;
        const std::uint16_t value =
            left_winner<NARROW, D>(scratch + static_cast<std::ptrdiff_t>(t - g0) * D, vx_load_aligned(l),
                                   vx_load_aligned(l + N16), imin(D - 1, x), idxA, idxB, uniqueness, subpixel,
                                   &best, &cost);
        left_out[x] = value;
        if (value == kInvalidMark) continue;
        // The right pixel x - best: keep the smaller sum, and on ties the
        // smaller disparity, which for one right pixel falls with x: going
        // right a tie keeps the earlier candidate, going left the later.
        const std::ptrdiff_t j = W - 1 - x + best - right_offset;
        const std::ptrdiff_t e = right_winner_index(j, right_stride);
        const bool take = BACKWARD ? cost <= right_min[e] : (right_arg[e] == kInvalidMark || cost < right_min[e]);
        if (take) {
          right_min[e] = static_cast<std::uint16_t>(cost);
          right_arg[e] = static_cast<std::uint16_t>(best);
        }
      }
    }
  }

  SGM_UNROLL

  for (int k = 0; k < KL; ++k) v_store_aligned(hstate + k * NL, h[k]);
#if CV_SSE2
  if constexpr (!SECOND) _mm_sfence();  // the volume stores bypass the caches
#endif
}

template <typename LT, int D, int NB, bool EIGHT>
void pass_dispatch_paths(const PassArgs& a, int t0, int t1, bool second) {
  if (second) {
    if (a.backward) {
      pass_block<LT, D, NB, EIGHT, true, true>(a, t0, t1);
    } else {
      pass_block<LT, D, NB, EIGHT, false, true>(a, t0, t1);
    }
  } else {
    if (a.backward) {
      pass_block<LT, D, NB, EIGHT, true, false>(a, t0, t1);
    } else {
      pass_block<LT, D, NB, EIGHT, false, false>(a, t0, t1);
    }
  }
}

template <typename LT, int D, int NB>
void pass_dispatch_nb(const PassArgs& a, int t0, int t1, bool second) {
  if (a.eight_paths) {
    pass_dispatch_paths<LT, D, NB, true>(a, t0, t1, second);
  } else {
    pass_dispatch_paths<LT, D, NB, false>(a, t0, t1, second);
  }
}

template <typename LT, int D>
void pass_dispatch_d(const PassArgs& a, int t0, int t1, bool second) {
  if (a.nplanes == 8) {
    pass_dispatch_nb<LT, D, 8>(a, t0, t1, second);
  } else {
    pass_dispatch_nb<LT, D, 4>(a, t0, t1, second);
  }
}

template <typename LT>
void pass_dispatch(const PassArgs& a, int t0, int t1, bool second) {
  switch (a.disparity_size) {
    case 64:
      pass_dispatch_d<LT, 64>(a, t0, t1, second);
      break;
    case 128:
      pass_dispatch_d<LT, 128>(a, t0, t1, second);
      break;
    default:
      pass_dispatch_d<LT, 256>(a, t0, t1, second);
      break;
  }
}

void first_pass(const PassArgs& a, int t0, int t1) {
  if (a.wide_lanes) {
    pass_dispatch<std::uint16_t>(a, t0, t1, false);
  } else {
    pass_dispatch<std::uint8_t>(a, t0, t1, false);
  }
  vx_cleanup();
}

void second_pass(const PassArgs& a, int t0, int t1) {
  if (a.wide_lanes) {
    pass_dispatch<std::uint16_t>(a, t0, t1, true);
  } else {
    pass_dispatch<std::uint8_t>(a, t0, t1, true);
  }
  vx_cleanup();
}

// ---------------------------------------------------------------------------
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
  const v_uint16 invalid_centre = s[4] == zero;
  SGM_UNROLL
  for (const auto& c : kSortNine) sort2(s[c[0]], s[c[1]]);
  v_uint16 m = s[4];
  m = v_select(s[0] == zero, s[5], m);
  m = v_select(s[2] == zero, s[6], m);
  const v_uint16 few = s[4] == zero;
  m = v_select(few, s[7], m);
  m = v_select(s[6] == zero, s[8], m);
  return v_select(few & invalid_centre, zero, m);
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

// ---------------------------------------------------------------------------
// Left-right check.

inline std::uint16_t check_one(const CheckArgs& c, int x) {
  const int W = c.width;
  const int v = c.in[x];
  unsigned bad = v == kInvalidMark;
  if (c.max_diff >= 0) {
    // dl <= x for every valid pixel: the left winner only considers feasible
    // disparities. A marked pixel fails anyway; it looks up its own column
    // (dl = 0), which is final, rather than one another strip may still
    // be writing.
    const int dl = imin(v >> c.shift, x) & static_cast<int>(bad - 1);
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
    const __m256i stride = _mm256_set1_epi32(static_cast<int>(c.right_stride));
    const __m256i one = _mm256_set1_epi32(1);
    const int* base = reinterpret_cast<const int*>(c.right_arg);
    for (; x + 8 <= x1; x += 8) {
      const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c.in + x)));
      const __m256i px = _mm256_add_epi32(_mm256_set1_epi32(x), lanes);
      const __m256i marked = _mm256_cmpeq_epi32(v, inv);
      const __m256i dl = _mm256_andnot_si256(marked, _mm256_min_epi32(_mm256_srl_epi32(v, shift), px));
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

const Kernels& kernels() {
  static const Kernels table = {
#if CV_SIMD512
    "avx512",
#elif CV_SIMD256
    "avx2",
#else
    "portable",
#endif
    v_uint8::nlanes,
    census_rows,
    first_pass,
    second_pass,
    median_rows,
    check_row
  };
  return table;
}

}  // namespace SGM_SIMD_NS
}  // namespace simd
}  // namespace sgm
