#pragma once

// The plain scalar implementation of every stage. It is the oracle that the
// fast implementation must match bit for bit; keep it readable.
// Buffer layouts (all row-major, rows packed):
//   census:  uint64 per pixel, W * H
//   volume:  uint16, volume[(y * W + x) * D + d]
//   disparity buffers: uint16 per pixel, W * H

#include <cstdint>

#include "internal.hpp"

namespace sgm {
namespace reference {

void census_transform(const void* src, int width, int height, int input_bits, CensusType type,
                      std::uint64_t* dst);

// Sum over all paths of the aggregated matching costs (census Hamming
// distance plus the intensity term); overwrites the whole volume (W * H * D).
// The left image (input_bits) also sets each step's P2.
void aggregate_costs(const void* left_image, const void* right_image, const std::uint64_t* census_left,
                     const std::uint64_t* census_right, const detail::Config& config, std::uint16_t* volume);

// left: disparity in output units (d, or d * 16 + fraction with subpixel),
// INVALID_MARK where the uniqueness test fails. right: whole-pixel disparity
// of the right image, from the valid left pixels that match it (INVALID_MARK
// where none does).
void select_winner(const std::uint16_t* volume, const detail::Config& config, std::uint16_t* left,
                   std::uint16_t* right);

// Sets INVALID_MARK on left pixels whose match disagrees with the right
// disparity by more than LR_max_diff.
void check_consistency(std::uint16_t* left, const std::uint16_t* right, const detail::Config& config);

// 3x3 median of the valid (non-zero) values, the upper one of an even
// count; an invalid pixel stays invalid unless most of its window is valid.
// The outermost rows and columns are copied unchanged.
void median_filter(const std::uint16_t* src, int width, int height, std::uint16_t* dst);

}  // namespace reference
}  // namespace sgm
