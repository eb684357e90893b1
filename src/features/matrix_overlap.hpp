#pragma once

// Whether two matrices share memory, and an input kept apart from the output an operation writes.

#include <opencv2/core.hpp>

namespace velkora {
namespace detail {

inline bool shares_memory(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || b.empty()) return false;
  return a.datastart < b.dataend && b.datastart < a.dataend;
}

// The input itself, or a copy of it when the output's memory overlaps it elsewhere than as the same
// matrix: OpenCV's operations read an input that is their output, not one that a write shifts.
inline cv::Mat apart_from(const cv::Mat& input, const cv::Mat& output) {
  const bool same = input.data == output.data && input.type() == output.type() && input.size == output.size &&
                    input.step[0] == output.step[0];
  return shares_memory(input, output) && !same ? input.clone() : input;
}

}  // namespace detail
}  // namespace velkora
