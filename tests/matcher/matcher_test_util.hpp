#pragma once

// Small helpers shared by the matcher tests: synthetic pairs and a runner.

#include <cstdint>

#include <opencv2/core.hpp>

#include "sgm/stereo_sgm.hpp"

namespace matcher_test {

// Uniform random texture of the given depth (CV_8U or CV_16U), fixed seed.
inline cv::Mat random_texture(int width, int height, int depth, std::uint64_t seed = 7) {
  cv::Mat img(height, width, depth);
  cv::RNG rng(seed);
  rng.fill(img, cv::RNG::UNIFORM, 0, depth == CV_16U ? 65536 : 256);
  return img;
}

// A pair where every left pixel (x, y) is seen in the right image at
// (x - shift, y): the right image is the same texture moved left by shift.
struct Pair {
  cv::Mat left;
  cv::Mat right;
};

inline Pair shifted_pair(int width, int height, int shift, int depth, std::uint64_t seed = 7) {
  const cv::Mat wide = random_texture(width + shift, height, depth, seed);
  return {wide(cv::Rect(0, 0, width, height)).clone(), wide(cv::Rect(shift, 0, width, height)).clone()};
}

// Runs one matcher on a pair; the result has the output depth's type.
inline cv::Mat run(sgm::StereoSGM& matcher, const Pair& pair, int output_bits) {
  cv::Mat out(pair.left.size(), output_bits == 16 ? CV_16U : CV_8U, cv::Scalar(0xAB));
  void* dst = out.data;
  matcher.execute(pair.left.data, pair.right.data, &dst);
  return out;
}

inline cv::Mat run(const Pair& pair, int disparity_size, int output_bits, const sgm::Parameters& param) {
  const int input_bits = pair.left.depth() == CV_16U ? 16 : 8;
  sgm::StereoSGM matcher(pair.left.cols, pair.left.rows, disparity_size, input_bits, output_bits,
                         sgm::EXECUTE_INOUT_HOST2HOST, param);
  return run(matcher, pair, output_bits);
}

inline sgm::Parameters reference_parameters() {
  sgm::Parameters param;
  param.backend = sgm::Backend::REFERENCE;
  return param;
}

}  // namespace matcher_test
