/*
 * Gives each pixel a census code, whose bits record which of two pixels in the surrounding window
 * is darker. census_transform picks the pixel type from input_bits, census_image goes over the
 * rows in parallel, and census_at builds one code.
 */
#include <cstdint>

#include <opencv2/core.hpp>

#include "reference.hpp"

namespace sgm {
namespace reference {

namespace {

constexpr int kRadiusX = 4;
constexpr int kRadiusY = 3;

// Reads 4 columns and 3 rows to every side of (x, y) without a bounds check, so the whole window
// must lie in the image.
template <typename T>
std::uint64_t census_at(const T* img, int width, int x, int y, CensusType type) {
  auto at = [&](int xx, int yy) { return img[static_cast<std::size_t>(yy) * width + xx]; };
  std::uint64_t code = 0;
  if (type == CensusType::CENSUS_9x7) {
    const T centre = at(x, y);
    for (int dy = -kRadiusY; dy <= kRadiusY; ++dy) {
      for (int dx = -kRadiusX; dx <= kRadiusX; ++dx) {
        if (dx == 0 && dy == 0) continue;
        // The first neighbour ends in the highest of 9 * 7 - 1 = 62 bits; an equal neighbour gives
        // 0.
        code = (code << 1) | static_cast<std::uint64_t>(at(x + dx, y + dy) < centre);
      }
    }
  } else {
    // Pairs each pixel before the centre (raster order) with its mirror.
    for (int dy = -kRadiusY; dy <= 0; ++dy) {
      for (int dx = -kRadiusX; dx <= kRadiusX; ++dx) {
        // Three rows of 9 pairs and 4 from the centre row make 31 bits; going further would repeat
        // pairs.
        if (dy == 0 && dx >= 0) break;
        code = (code << 1) | static_cast<std::uint64_t>(at(x + dx, y + dy) < at(x - dx, y - dy));
      }
    }
  }
  return code;
}

template <typename T>
void census_image(const T* img, int width, int height, CensusType type, std::uint64_t* dst) {
  cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      std::uint64_t* out = dst + static_cast<std::size_t>(y) * width;
      // A height of 6 or less leaves no such row, and every code is then 0.
      const bool row_inside = y >= kRadiusY && y < height - kRadiusY;
      for (int x = 0; x < width; ++x) {
        const bool inside = row_inside && x >= kRadiusX && x < width - kRadiusX;
        out[x] = inside ? census_at(img, width, x, y, type) : 0;
      }
    }
  });
}

}  // namespace

void census_transform(const void* src, int width, int height, int input_bits, CensusType type,
                      std::uint64_t* dst) {
  if (input_bits == 16) {
    census_image(static_cast<const std::uint16_t*>(src), width, height, type, dst);
  } else {
    census_image(static_cast<const std::uint8_t*>(src), width, height, type, dst);
  }
}

}  // namespace reference
}  // namespace sgm
