#include <cstdint>
#include <cstdlib>

#include <opencv2/core.hpp>

#include "reference.hpp"

namespace sgm {
namespace reference {

void check_consistency(std::uint16_t* left, const std::uint16_t* right, const detail::Config& config) {
  const int width = config.width;
  const int max_diff = config.param.LR_max_diff;
  const int shift = config.param.subpixel ? StereoSGM::SUBPIXEL_SHIFT : 0;
  const int half = config.param.subpixel ? StereoSGM::SUBPIXEL_SCALE / 2 : 0;
  cv::parallel_for_(cv::Range(0, config.height), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * width;
      for (int x = 0; x < width; ++x) {
        if (left[row + x] == detail::INVALID_MARK) continue;
        // The winner rounded to whole pixels, halves up; dl <= x, as the subpixel step moves a
        // winner only between two feasible disparities.
        const int dl = (left[row + x] + half) >> shift;
        if (std::abs(dl - static_cast<int>(right[row + x - dl])) > max_diff) {
          left[row + x] = detail::INVALID_MARK;
        }
      }
    }
  });
}

}  // namespace reference
}  // namespace sgm
