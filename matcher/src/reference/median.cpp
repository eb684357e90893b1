/*
 * Smooths a disparity image with a 3x3 median over valid pixels only, which also fills an invalid
 * pixel when at least 5 of the 9 are valid. src and dst must not overlap, because rows are
 * filtered in parallel and each needs its unfiltered neighbours.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>

#include <opencv2/core.hpp>

#include "reference.hpp"

namespace sgm {
namespace reference {

void median_filter(const std::uint16_t* src, int width, int height, std::uint16_t* dst) {
  const std::size_t total = static_cast<std::size_t>(width) * height;
  // With a side shorter than 3 every pixel lies on the border, so the image is just copied.
  if (width < 3 || height < 3) {
    std::memcpy(dst, src, total * sizeof(std::uint16_t));
    return;
  }
  cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * width;
      if (y == 0 || y == height - 1) {
        std::memcpy(dst + row, src + row, width * sizeof(std::uint16_t));
        continue;
      }
      dst[row] = src[row];
      dst[row + width - 1] = src[row + width - 1];
      for (int x = 1; x < width - 1; ++x) {
        // The valid (non-zero) values of the window.
        std::uint16_t window[9];
        int n = 0;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const std::uint16_t v = src[static_cast<std::size_t>(y + dy) * width + (x + dx)];
            if (v != StereoSGM::INVALID_DISPARITY) window[n++] = v;
          }
        }
        // n == 0 only with an invalid centre.
        if (src[row + x] == StereoSGM::INVALID_DISPARITY && n < 5) {
          dst[row + x] = StereoSGM::INVALID_DISPARITY;
          continue;
        }
        // Only the first n entries are set, and n is at least 1 here. For 10, 12, 14, 20 the index
        // 4 / 2 = 2 picks 14.
        std::nth_element(window, window + n / 2, window + n);
        dst[row + x] = window[n / 2];
      }
    }
  });
}

}  // namespace reference
}  // namespace sgm
