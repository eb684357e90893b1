#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>

#include "reference.hpp"

namespace sgm {
namespace reference {

namespace {

// Disparity in output units for a left pixel whose feasible disparities
// are 0 .. last, or INVALID_MARK when the winner is not unique enough;
// *best gets the whole-pixel winner.
std::uint16_t left_winner(const std::uint16_t* S, int last, const Parameters& param, int* best_out) {
  int best = 0;
  for (int d = 1; d <= last; ++d) {
    if (S[d] < S[best]) best = d;
  }
  *best_out = best;
  bool has_second = false;
  int second = 0;
  for (int d = 0; d <= last; ++d) {
    if (std::abs(d - best) <= 1) continue;
    if (!has_second || S[d] < second) second = S[d];
    has_second = true;
  }
  if (has_second && static_cast<float>(S[best]) > param.uniqueness * static_cast<float>(second)) {
    return detail::INVALID_MARK;
  }
  if (!param.subpixel) return static_cast<std::uint16_t>(best);

  int value = best * StereoSGM::SUBPIXEL_SCALE;
  if (best > 0 && best < last) {
    const int a = S[best - 1];
    const int b = S[best];
    const int c = S[best + 1];
    const int den = a - 2 * b + c;
    if (den > 0) {
      // Vertex of the parabola through the three costs, rounded half away
      // from zero.
      const int num = (a - c) * StereoSGM::SUBPIXEL_SCALE;
      const int frac = num >= 0 ? (num + den) / (2 * den) : -((-num + den) / (2 * den));
      value += frac;
    }
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

void select_winner(const std::uint16_t* volume, const detail::Config& config, std::uint16_t* left,
                   std::uint16_t* right) {
  const int width = config.width;
  const int D = config.disparity_size;
  cv::parallel_for_(cv::Range(0, config.height), [&](const cv::Range& rows) {
    std::vector<std::uint16_t> right_cost(static_cast<std::size_t>(width));
    for (int y = rows.start; y < rows.end; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * width;
      // A right pixel's disparity comes from the valid left pixels whose
      // winners land on it: the one with the smallest sum, the smallest
      // disparity on ties (x rises with d, so the first one seen).
      for (int xr = 0; xr < width; ++xr) right[row + xr] = detail::INVALID_MARK;
      for (int x = 0; x < width; ++x) {
        const std::uint16_t* S = volume + (row + x) * D;
        int best = 0;
        left[row + x] = left_winner(S, std::min(D - 1, x), config.param, &best);
        if (left[row + x] == detail::INVALID_MARK) continue;
        const int xr = x - best;
        if (right[row + xr] == detail::INVALID_MARK || S[best] < right_cost[xr]) {
          right_cost[xr] = S[best];
          right[row + xr] = static_cast<std::uint16_t>(best);
        }
      }
    }
  });
}

}  // namespace reference
}  // namespace sgm
