#include "velkora/utility.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "pipe_reader.hpp"

namespace velkora {

namespace {

// One font setting for measuring and drawing: plain Hershey, scale 1, thickness 1.
constexpr int kFontFace = cv::FONT_HERSHEY_PLAIN;
constexpr double kFontScale = 1.0;
constexpr int kThickness = 1;

// Positions are computed wide and saturated, so that extreme margins or offsets cannot overflow.
int SaturateToInt(std::int64_t value) {
  if (value > std::numeric_limits<int>::max()) {
    return std::numeric_limits<int>::max();
  }
  if (value < std::numeric_limits<int>::min()) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(value);
}

struct PipeCloser {
  void operator()(std::FILE* pipe) const { ::pclose(pipe); }
};

}  // namespace

cv::Rect DrawInfo(const cv::Mat& image, const std::string& text, const Gravity& gravity, const int& margin,
                  const int& offset_x, const int& offset_y) {
  int baseline = 0;
  const cv::Size size = cv::getTextSize(text, kFontFace, kFontScale, kThickness, &baseline);
  const std::int64_t cols = image.cols;
  const std::int64_t rows = image.rows;
  const std::int64_t m = margin;
  std::int64_t x = m;
  std::int64_t y = m + size.height;
  switch (gravity) {
    case TOP_RIGHT:
      x = cols - m - size.width;
      break;
    case BOTTOM_LEFT:
      y = rows - m;
      break;
    case BOTTOM_RIGHT:
      x = cols - m - size.width;
      y = rows - m;
      break;
    default:  // TOP_LEFT, and any value outside the table
      break;
  }
  const cv::Point origin(SaturateToInt(x + offset_x), SaturateToInt(y + offset_y));
  cv::Mat canvas = image;  // a header over the caller's pixels: the text shows in the caller's image
  cv::putText(canvas, text, origin, kFontFace, kFontScale, cv::Scalar(255, 255, 255, 0), kThickness, cv::LINE_8,
              false);
  return cv::Rect(origin.x, origin.y, size.width, size.height);
}

std::string Exec(const char* cmd) {
  if (cmd == nullptr) {
    throw std::runtime_error("Exec: no command given (null pointer)");
  }
  // The owner closes the pipe on every way out, an exception included; a null pipe is never closed.
  std::unique_ptr<std::FILE, PipeCloser> pipe(::popen(cmd, "r"));
  if (!pipe) {
    throw std::runtime_error("popen() failed!");
  }
  return detail::ReadPieces(pipe.get());
}

}  // namespace velkora
