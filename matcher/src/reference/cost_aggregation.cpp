/*
 * Smooths the matching costs along 4 or 8 straight paths and sums them into one 16-bit value per
 * pixel and disparity. aggregate_costs clears the volume, then runs aggregate_path for one
 * direction after another, because all directions add to the same cells. Within a direction, the
 * scanlines found by scanline_starts run in parallel. Each scanline is walked in order, as a
 * pixel's costs build on those of the pixel before it.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "reference.hpp"

namespace sgm {
namespace reference {

namespace {

struct Direction {
  int dx;
  int dy;
};

// The direction of travel of each path; the first four are the 4-path set.
constexpr Direction kDirections[8] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1},
                                      {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};

bool inside(int x, int y, int width, int height) {
  return x >= 0 && x < width && y >= 0 && y < height;
}

// The pixels where a scanline of this direction begins: those whose
// predecessor lies outside the image. Only border pixels qualify.
std::vector<cv::Point> scanline_starts(int width, int height, Direction r) {
  std::vector<cv::Point> border;
  for (int x = 0; x < width; ++x) {
    border.emplace_back(x, 0);
    // In an image of one row the top and bottom borders coincide; a start listed twice would have
    // its scanline added twice, by two threads at once perhaps.
    if (height > 1) border.emplace_back(x, height - 1);
  }
  // The corners are already in the list from the loop above, so the side columns leave out the
  // first and last row.
  for (int y = 1; y < height - 1; ++y) {
    border.emplace_back(0, y);
    if (width > 1) border.emplace_back(width - 1, y);
  }
  std::vector<cv::Point> starts;
  for (const cv::Point& p : border) {
    // For direction (1, 1) in a 4 x 3 image this keeps the top row and the left column, 4 + 2 = 6
    // starts.
    if (!inside(p.x - r.dx, p.y - r.dy, width, height)) starts.push_back(p);
  }
  return starts;
}

// Adds the costs aggregated along one path to the volume. Scanlines of one
// path cover disjoint pixels, so they run in parallel without conflicts.
template <typename T>
void aggregate_path(const T* left_image, const T* right_image, const std::uint64_t* census_left,
                    const std::uint64_t* census_right, const detail::Config& config, Direction r,
                    std::uint16_t* volume) {
  const int width = config.width;
  const int height = config.height;
  const int D = config.disparity_size;
  const int P1 = config.param.P1;
  const int max_cost = detail::census_bits(config.param.census_type);
  const std::vector<cv::Point> starts = scanline_starts(width, height, r);

  cv::parallel_for_(cv::Range(0, static_cast<int>(starts.size())), [&](const cv::Range& range) {
    // Scratch rows of D costs, separate for each parallel range. What an earlier scanline left in
    // them is not read, since first is true again at each start.
    std::vector<int> previous(D), current(D);
    for (int s = range.start; s < range.end; ++s) {
      bool first = true;
      int previous_min = 0;
      for (int x = starts[s].x, y = starts[s].y; inside(x, y, width, height); x += r.dx, y += r.dy) {
        const std::size_t pixel = static_cast<std::size_t>(y) * width + x;
        const std::uint64_t cl = census_left[pixel];
        int P2 = 0;
        if (!first) {
          const std::size_t before = static_cast<std::size_t>(y - r.dy) * width + (x - r.dx);
          // The step is measured on the full input values, not on the 8-bit units that the
          // matching cost uses.
          P2 = detail::step_P2(config.param, std::abs(static_cast<int>(left_image[pixel]) -
                                                      static_cast<int>(left_image[before])));
        }
        int current_min = 0;
        for (int d = 0; d < D; ++d) {
          // A match left of the right image's first column is impossible:
          // it gets the largest cost.
          int cost = max_cost;
          // At x = 2 only d = 0, 1 and 2 have a match; the bound also keeps pixel - d on the same
          // row.
          if (d <= x) {
            const std::size_t match = pixel - static_cast<std::size_t>(d);
            const int difference = std::abs(detail::intensity8(left_image[pixel], config.input_bits) -
                                            detail::intensity8(right_image[match], config.input_bits));
            cost = detail::match_cost(__builtin_popcountll(cl ^ census_right[match]), difference, config.param,
                                      max_cost);
          }
          int value = cost;
          if (!first) {
            int best = previous[d];
            if (d > 0) best = std::min(best, previous[d - 1] + P1);
            if (d < D - 1) best = std::min(best, previous[d + 1] + P1);
            best = std::min(best, previous_min + P2);
            // Taking off previous_min keeps the value between cost and cost + P2, however long the
            // path, and leaves the ranking of the disparities unchanged. With cost 5, previous_min
            // 20 at d - 1, previous[d] 40, P1 10 and P2 120, best is 30 and the value 15.
            value = cost + best - previous_min;
          }
          current[d] = value;
          current_min = d == 0 ? value : std::min(current_min, value);
          // The sum over all paths must fit 16 bits, so the number of paths times (max_cost + P2)
          // may not exceed 65535.
          volume[pixel * D + d] = static_cast<std::uint16_t>(volume[pixel * D + d] + value);
        }
        std::swap(previous, current);
        previous_min = current_min;
        first = false;
      }
    }
  });
}

}  // namespace

void aggregate_costs(const void* left_image, const void* right_image, const std::uint64_t* census_left,
                     const std::uint64_t* census_right, const detail::Config& config, std::uint16_t* volume) {
  const std::size_t volume_size =
      static_cast<std::size_t>(config.width) * config.height * config.disparity_size;
  // The passes only add, so costs from an earlier call would otherwise stay in the sums.
  std::memset(volume, 0, volume_size * sizeof(std::uint16_t));
  const int paths = config.param.path_type == PathType::SCAN_8PATH ? 8 : 4;
  for (int i = 0; i < paths; ++i) {
    if (config.input_bits == 16) {
      aggregate_path(static_cast<const std::uint16_t*>(left_image), static_cast<const std::uint16_t*>(right_image),
                     census_left, census_right, config, kDirections[i], volume);
    } else {
      aggregate_path(static_cast<const std::uint8_t*>(left_image), static_cast<const std::uint8_t*>(right_image),
                     census_left, census_right, config, kDirections[i], volume);
    }
  }
}

}  // namespace reference
}  // namespace sgm
