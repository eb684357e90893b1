#pragma once

// The row kernels of the fast engine. Their source is in the kernel headers
// beside this one (census_kernel.hpp, pass_row.hpp, ...); it is compiled
// once per instruction set (kernels_portable.cpp, kernels_avx2.cpp,
// kernels_avx512.cpp and their pass files, see CMakeLists.txt), and the
// engine picks one table at run time. This header is plain C++: no vector
// types cross it.

#include <cstddef>
#include <cstdint>

#include "sgm/stereo_sgm.hpp"

namespace sgm {
namespace simd {

// The census window (9 x 7) reaches this far beside and above or below
// its pixel.
constexpr int kCensusRadiusX = 4;
constexpr int kCensusRadiusY = 3;

// Census codes are kept as byte planes: plane b of a row holds byte b of the
// code of every pixel of that row (bytes 0..7 for the 62-bit census, 0..3 for
// the 31-bit one). The right image's planes are stored mirrored
// (element W-1-x holds pixel x), so that the codes cr(x-d) for increasing d
// are consecutive bytes.
constexpr int census_planes(CensusType type) { return type == CensusType::CENSUS_9x7 ? 8 : 4; }
// A row's planes: the census planes, then one of the pixels in the 8-bit
// units of the intensity term (the high byte of 16-bit input).
constexpr int row_planes(CensusType type) { return census_planes(type) + 1; }

// Planes of the pixels x in [x0, x1) of rows [y0, y1): row y, plane b at
// planes + ((y - y0) * row_planes + b) * stride, pixel x at element
// pos(x) - pos0, where pos(x) = x, or W-1-x when mirrored.
struct CensusArgs {
  const void* image = nullptr;  // W x H pixels, rows packed
  int width = 0;
  int height = 0;
  int input_bits = 8;
  CensusType type = CensusType::CENSUS_9x7;
  bool mirrored = false;
  int x0 = 0;
  int x1 = 0;
  int pos0 = 0;
  std::uint8_t* planes = nullptr;
  std::ptrdiff_t stride = 0;
};

// One row of one aggregation pass. The pass that goes down the image walks
// each row left to right with the paths that come from the left and from
// the row above; the pass that goes up walks it right to left with the
// paths from the right and from the row below. Whichever of the two reaches
// a row first stores its sum in the volume; the other adds the stored sum
// to its own and selects the winners at once.
//
// Path buffers hold, for one image row, the aggregated costs of the paths
// from the previous row for the pixels a call works on and one more on each
// side: lane type uint8 (census bits + P2 <= 255, "narrow") or uint16
// ("wide"), pixel x's vectors side by side from element
// (x + 1 - path_x0) * path_stride: with eight paths the diagonal whose
// predecessor is at x + 1, the vertical, the diagonal whose predecessor is
// at x - 1 (path_slot). A pixel outside the image holds zeros (no
// predecessor). The kernels also read, and ignore, the lane before and the
// lane after each vector; in this order those lie in the vectors of the
// pixels x - 1, x, x + 1 that pixel x of the next row reads anyway.
//
// The volume holds for each pixel and each block of v_uint8::nlanes
// disparities (a "chunk") two uint16 vectors A and B:
//   narrow: A the even, B the odd disparities of the chunk, each value
//           (first sum << 6) | cost, so that the second pass over the row
//           needs no census;
//   wide:   A the first, B the second half of the chunk, the first sum.
// The scratch of the second pass uses the same A/B split. The right-winner
// arrays are indexed by j (see PassArgs); with narrow lanes each is split in
// two by the parity of j.
//
// Where disparity d of a pixel sits among its volume (or scratch) entries,
// chunk_lanes = v_uint8::nlanes: narrow, in chunk d / chunk_lanes, vector A
// or B by the parity of d, lane (d % chunk_lanes) / 2 of it; wide, element
// d (A and B hold the chunk's disparities in order).
constexpr int volume_position(int d, int chunk_lanes, bool narrow) {
  return narrow ? (d / chunk_lanes) * chunk_lanes + (d & 1) * (chunk_lanes / 2) + (d % chunk_lanes) / 2 : d;
}
// Where index j of a row's right-winner array sits: with stride > 0
// (narrow lanes) array j & 1, element j >> 1, the odd array starting
// stride elements after the even one; with stride 0 element j.
constexpr std::ptrdiff_t right_winner_index(std::ptrdiff_t j, std::ptrdiff_t stride) {
  return stride > 0 ? (j & 1) * stride + (j >> 1) : j;
}
// The elements [begin, end) of the indices j in [j0, j1) (j0 >= 0) of one
// parity, with stride > 0.
struct ElementRange {
  std::ptrdiff_t begin;
  std::ptrdiff_t end;
};
constexpr ElementRange right_winner_range(std::ptrdiff_t j0, std::ptrdiff_t j1, int parity, std::ptrdiff_t stride) {
  return {parity * stride + (j0 + 1 - parity) / 2, parity * stride + (j1 + 1 - parity) / 2};
}

struct PassArgs {
  int width = 0;
  int disparity_size = 0;
  int census_bits = 62;
  int nplanes = 8;  // census planes; the intensity plane follows them
  int intensity_weight = 0;
  int P1 = 0;
  bool eight_paths = true;
  bool wide_lanes = false;
  // Walks the row right to left (t = W-1-x) with the paths from the right
  // and from the row below, rather than left to right (t = x).
  bool backward = false;

  // Planes of this row (first over the row, or wide lanes): left
  // pixel x at element x - left_x0, right pixel x (mirrored) at element
  // W-1-x - right_pos0.
  const std::uint8_t* left_planes = nullptr;
  const std::uint8_t* right_planes = nullptr;
  std::ptrdiff_t plane_stride = 0;
  int left_x0 = 0;
  int right_pos0 = 0;

  // Path buffers of the previous row of this pass (the row above going
  // down, the row below going up) and of this row: path 0 vertical, 1 the
  // diagonal whose predecessor is at x - 1, 2 the one whose predecessor is at
  // x + 1; only path 0 with four paths.
  const void* prev = nullptr;
  void* cur = nullptr;
  int path_x0 = 0;
  int path_stride = 0;  // lanes from one pixel's vectors to the next's
  // The horizontal path's last pixel (D lanes), carried from one block of
  // the row to the next; zero at the start of a row.
  void* horizontal = nullptr;

  // Left image (uint8, or uint16 with input16) at this row and at the
  // previous row of this pass (this row again on the pass's first row).
  // A step from pixel value a to b has the penalty P2 (the lane value
  // repeated over 32 bits) p2_table[b - a] with uint8 input, and
  // p2_table[min(|a - b|, p2_cap)] with uint16 input.
  const void* image_row = nullptr;
  const void* image_prev = nullptr;
  bool input16 = false;
  const std::uint32_t* p2_table = nullptr;
  int p2_cap = 0;

  // Row y of the volume.
  std::uint16_t* volume_row = nullptr;
  // Second over a row: the volume row this pass reaches next, or null; the
  // kernel prefetches each pixel's entries a row ahead, as it reads them
  // only once and the first pass wrote them past the caches.
  const std::uint16_t* volume_next = nullptr;
  bool store_sum = false;  // second: write the full sum (A/B split) back (tests)

  // Second over a row only.
  float uniqueness = 1.0f;
  bool subpixel = false;
  std::uint16_t* left_out = nullptr;  // W: disparity in output units or INVALID_MARK
  // Right winners so far: for the right pixel x - d, the smallest sum of the
  // valid left winners landing on it and their disparity (the smallest on
  // ties; INVALID_MARK while none has), at index j = W-1-x+d, element
  // right_winner_index(j, right_stride).
  std::uint16_t* right_min = nullptr;
  std::uint16_t* right_arg = nullptr;
  std::ptrdiff_t right_stride = 0;
  std::uint16_t* scratch = nullptr;  // kWinnerGroup * D elements, aligned
};

// Pixels whose sums the second pass gathers before picking their winners.
constexpr int kWinnerGroup = 16;
// Where path p (as in PassArgs::prev) sits among a pixel's vectors.
constexpr int path_slot(int p, bool eight_paths) { return eight_paths ? (p + 1) % 3 : 0; }
// Scratch of the second pass: the sums of a group of pixels and two vectors
// per pixel.
constexpr int scratch_elements(int D) { return kWinnerGroup * (D + 2 * 64); }

// The left-right check of the pixels [x0, x1) of one row: from `in`
// (winners in output units, or INVALID_MARK) to `out` (may be `in`), where
// a pixel fails when it is marked or, with max_diff >= 0, when its whole
// disparity dl (the winner rounded to whole pixels, halves up) and the right
// winner at x - dl differ by more than
// max_diff; failing pixels get invalid_value. Right winners as in PassArgs
// (index j = W-1-xr; split by parity when stride > 0).
struct CheckArgs {
  const std::uint16_t* in = nullptr;
  std::uint16_t* out = nullptr;
  const std::uint16_t* right_arg = nullptr;
  std::ptrdiff_t right_stride = 0;
  int width = 0;
  int shift = 0;  // 4 with subpixel output
  int half = 0;   // half a pixel in output units, 8 with subpixel output
  int max_diff = 1;
  std::uint16_t invalid_value = 0;
};

// 3x3 median of a W x H uint16 image into uint8 or uint16 rows [y0, y1);
// the outermost rows and columns are copied.
struct MedianArgs {
  const std::uint16_t* src = nullptr;
  void* dst = nullptr;
  int width = 0;
  int height = 0;
  int output_bits = 8;
};

struct Kernels {
  const char* name;
  int chunk_lanes;  // v_uint8::nlanes: disparities per chunk
  // Census planes of rows [y0, y1).
  void (*census)(const CensusArgs& args, int y0, int y1);
  // Pixels [t0, t1) of a pass row in the pass's own order (t = x, or
  // W-1-x backward): the first pass over the row, and the second.
  void (*first)(const PassArgs& args, int t0, int t1);
  void (*second)(const PassArgs& args, int t0, int t1);
  void (*median)(const MedianArgs& args, int y0, int y1);
  void (*check)(const CheckArgs& args, int x0, int x1);
};

namespace portable {
const Kernels& kernels();
}
#if defined(VELKORA_SGM_HAVE_AVX2)
namespace avx2 {
const Kernels& kernels();
}
namespace avx512 {
const Kernels& kernels();
}
#endif

}  // namespace simd
}  // namespace sgm
