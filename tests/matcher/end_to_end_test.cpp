#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "matcher_test_util.hpp"

namespace {

using matcher_test::Pair;
using sgm::CensusType;
using sgm::PathType;

// Share of pixels in rect whose value lies within tolerance of expected.
double share_near(const cv::Mat& disparity, cv::Rect rect, int expected, int tolerance = 0) {
  cv::Mat region;
  disparity(rect).convertTo(region, CV_32S);
  const cv::Mat near = cv::abs(region - expected) <= tolerance;
  return static_cast<double>(cv::countNonZero(near)) / rect.area();
}

// With subpixel output a whole-pixel shift still leaves the parabola's
// vertex a little off centre (the two neighbouring costs differ by noise):
// within 1/8 pixel.
constexpr int kSubpixelTolerance = 2;

struct ShiftCase {
  const char* name;
  int input_bits;
  int output_bits;
  bool subpixel;
  int disparity_size;
  PathType paths;
  CensusType census;
  int shift;
  int width;
};

class ShiftedTexture : public ::testing::TestWithParam<ShiftCase> {};

// The right image is the left one moved by a known disparity: every pixel
// away from the borders must find it.
TEST_P(ShiftedTexture, FindsTheShift) {
  const ShiftCase& c = GetParam();
  const int height = 40;
  const Pair pair = matcher_test::shifted_pair(c.width, height, c.shift, c.input_bits == 16 ? CV_16U : CV_8U);
  sgm::Parameters param = matcher_test::reference_parameters();
  param.subpixel = c.subpixel;
  param.path_type = c.paths;
  param.census_type = c.census;
  const cv::Mat disparity = matcher_test::run(pair, c.disparity_size, c.output_bits, param);
  ASSERT_EQ(disparity.depth(), c.output_bits == 16 ? CV_16U : CV_8U);
  // Away from the borders: columns whose match falls on the right image's
  // first 4 columns (census code 0) or outside it cannot find the shift,
  // and their neighbours are pulled along by the aggregation.
  const cv::Rect interior(c.shift + 8, 4, c.width - c.shift - 13, height - 8);
  const int expected = c.subpixel ? c.shift * sgm::StereoSGM::SUBPIXEL_SCALE : c.shift;
  EXPECT_GE(share_near(disparity, interior, expected, c.subpixel ? kSubpixelTolerance : 0), 0.99);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShiftedTexture,
    ::testing::Values(
        ShiftCase{"in8_out8", 8, 8, false, 64, PathType::SCAN_8PATH, CensusType::CENSUS_9x7, 17, 160},
        ShiftCase{"in16_out16", 16, 16, false, 64, PathType::SCAN_8PATH, CensusType::CENSUS_9x7, 17, 160},
        ShiftCase{"in8_out16", 8, 16, false, 64, PathType::SCAN_8PATH, CensusType::CENSUS_9x7, 30, 160},
        ShiftCase{"in16_out8", 16, 8, false, 64, PathType::SCAN_8PATH, CensusType::CENSUS_9x7, 63, 160},
        ShiftCase{"subpixel", 8, 16, true, 64, PathType::SCAN_8PATH, CensusType::CENSUS_9x7, 23, 160},
        ShiftCase{"subpixel_in16", 16, 16, true, 128, PathType::SCAN_8PATH, CensusType::CENSUS_9x7, 41, 200},
        ShiftCase{"path4", 8, 8, false, 64, PathType::SCAN_4PATH, CensusType::CENSUS_9x7, 17, 160},
        ShiftCase{"symmetric", 8, 8, false, 64, PathType::SCAN_8PATH, CensusType::SYMMETRIC_CENSUS_9x7, 17, 160},
        ShiftCase{"symmetric_path4", 16, 16, false, 64, PathType::SCAN_4PATH, CensusType::SYMMETRIC_CENSUS_9x7,
                  9, 160},
        ShiftCase{"d128", 8, 8, false, 128, PathType::SCAN_8PATH, CensusType::CENSUS_9x7, 100, 240},
        ShiftCase{"d256", 8, 16, false, 256, PathType::SCAN_8PATH, CensusType::CENSUS_9x7, 200, 360},
        ShiftCase{"d256_out8", 8, 8, false, 256, PathType::SCAN_4PATH, CensusType::CENSUS_9x7, 250, 360}),
    [](const ::testing::TestParamInfo<ShiftCase>& info) { return info.param.name; });

// Columns x < D can only take disparities up to x; those right of the true
// disparity still find it instead of being discarded wholesale.
TEST(LeftBorder, ColumnsBelowDisparityCountFindTheShift) {
  const int shift = 6, width = 128, height = 40;
  const Pair pair = matcher_test::shifted_pair(width, height, shift, CV_8U);
  const cv::Mat disparity = matcher_test::run(pair, 64, 8, matcher_test::reference_parameters());
  const cv::Rect left_columns(shift + 8, 4, 64 - (shift + 8), height - 8);
  EXPECT_GE(share_near(disparity, left_columns, shift), 0.99);
}

// A scene with two depths: the right half of the left image lies further
// away than the left half, with an occlusion at the step. Not trivial for any
// stage, so a difference between runs shows.
Pair two_plane_pair(int width, int height) {
  const cv::Mat right = matcher_test::random_texture(width, height, CV_8U, 11);
  cv::Mat left = matcher_test::random_texture(width, height, CV_8U, 12);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int shift = x < width / 2 ? 8 : 20;
      if (x - shift >= 0) left.at<uchar>(y, x) = right.at<uchar>(y, x - shift);
    }
  }
  return {left, right};
}

TEST(Threads, ResultDoesNotDependOnThreadCount) {
  const Pair pair = two_plane_pair(150, 70);
  sgm::Parameters param = matcher_test::reference_parameters();
  param.subpixel = true;
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  const cv::Mat single = matcher_test::run(pair, 64, 16, param);
  cv::setNumThreads(threads);
  const cv::Mat parallel = matcher_test::run(pair, 64, 16, param);
  EXPECT_EQ(cv::countNonZero(single != parallel), 0);
  // Both planes are found, away from the step.
  EXPECT_GE(share_near(single, cv::Rect(20, 4, 40, 62), 8 * 16, kSubpixelTolerance), 0.99);
  EXPECT_GE(share_near(single, cv::Rect(100, 4, 45, 62), 20 * 16, kSubpixelTolerance), 0.99);
}

// The matcher keeps its buffers between frames; nothing of an earlier frame
// may leak into a later one.
TEST(Frames, LaterFrameIsIndependentOfEarlierOne) {
  const Pair first = two_plane_pair(150, 50);
  const Pair second = matcher_test::shifted_pair(150, 50, 13, CV_8U, 3);
  const sgm::Parameters param = matcher_test::reference_parameters();
  sgm::StereoSGM matcher(150, 50, 64, 8, 8, sgm::EXECUTE_INOUT_HOST2HOST, param);
  matcher_test::run(matcher, first, 8);
  const cv::Mat again = matcher_test::run(matcher, second, 8);
  const cv::Mat fresh = matcher_test::run(second, 64, 8, param);
  EXPECT_EQ(cv::countNonZero(again != fresh), 0);
}

// Images smaller than the census window have no texture to match: every
// code is 0, so with the census cost alone every pixel gets disparity 0;
// with the intensity term every value stays in range. Exact-size buffers
// let the sanitizers see any access outside them.
TEST(TinyImages, CensusAloneGivesZeroEverywhere) {
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(1, 9), cv::Size(9, 1), cv::Size(3, 3), cv::Size(8, 6)}) {
    for (int bits : {8, 16}) {
      for (int weight : {0, 2}) {
        const std::size_t n = static_cast<std::size_t>(size.area());
        std::vector<std::uint16_t> left(n), right(n), out(n, 0xABCD);
        for (std::size_t i = 0; i < n; ++i) {
          left[i] = static_cast<std::uint16_t>(i * 37 % 251 * (bits == 16 ? 257 : 1));
          right[i] = static_cast<std::uint16_t>(i * 53 % 241 * (bits == 16 ? 257 : 1));
        }
        std::vector<std::uint8_t> left8(n), right8(n), out8(n, 0xAB);
        for (std::size_t i = 0; i < n; ++i) {
          left8[i] = static_cast<std::uint8_t>(i * 37 % 251);
          right8[i] = static_cast<std::uint8_t>(i * 53 % 241);
        }
        sgm::Parameters param = matcher_test::reference_parameters();
        param.subpixel = bits == 16;
        param.intensity_weight = weight;
        sgm::StereoSGM matcher(size.width, size.height, 64, bits, bits, sgm::EXECUTE_INOUT_HOST2HOST, param);
        void* dst = bits == 16 ? static_cast<void*>(out.data()) : out8.data();
        if (bits == 16) {
          matcher.execute(left.data(), right.data(), &dst);
          if (weight == 0) {
            EXPECT_EQ(out, std::vector<std::uint16_t>(n, 0)) << size;
          }
          for (std::uint16_t v : out) EXPECT_LT(v, 64 * 16) << size;
        } else {
          matcher.execute(left8.data(), right8.data(), &dst);
          if (weight == 0) {
            EXPECT_EQ(out8, std::vector<std::uint8_t>(n, 0)) << size;
          }
          for (std::uint8_t v : out8) EXPECT_LT(v, 64) << size;
        }
      }
    }
  }
}

// Bad-2 on a real pair: invalid pixels count as bad; unknown ground truth
// (0) and the columns x < 64 are left out.
double bad2(const cv::Mat& disparity, const cv::Mat& gt, double scale) {
  int known = 0, bad = 0;
  for (int y = 0; y < gt.rows; ++y) {
    for (int x = 64; x < gt.cols; ++x) {
      const int g = gt.at<uchar>(y, x);
      if (g == 0) continue;
      ++known;
      const int d = disparity.at<uchar>(y, x);
      if (d == sgm::StereoSGM::INVALID_DISPARITY || std::abs(d - g / scale) > 2.0) ++bad;
    }
  }
  return static_cast<double>(bad) / known;
}

struct RealPair {
  const char* name;
  double scale;
  double bound;  // measured 0.081 (teddy) and 0.070 (cones), plus margin
};

class RealPairs : public ::testing::TestWithParam<RealPair> {};

TEST_P(RealPairs, Bad2StaysBelowBound) {
  const RealPair& c = GetParam();
  const std::string folder = std::string(VELKORA_SHARED_DATA) + "/" + c.name + "/";
  Pair pair{cv::imread(folder + "left.png", cv::IMREAD_GRAYSCALE),
            cv::imread(folder + "right.png", cv::IMREAD_GRAYSCALE)};
  const cv::Mat gt = cv::imread(folder + "gt.png", cv::IMREAD_GRAYSCALE);
  if (pair.left.empty() || pair.right.empty() || gt.empty()) GTEST_SKIP() << "no data in " << folder;
  ASSERT_EQ(pair.right.size(), pair.left.size());
  ASSERT_EQ(gt.size(), pair.left.size());
  const cv::Mat disparity = matcher_test::run(pair, 64, 8, matcher_test::reference_parameters());
  EXPECT_LT(bad2(disparity, gt, c.scale), c.bound);
}

INSTANTIATE_TEST_SUITE_P(Table, RealPairs,
                         ::testing::Values(RealPair{"teddy", 4.0, 0.095}, RealPair{"cones", 4.0, 0.085}),
                         [](const ::testing::TestParamInfo<RealPair>& info) { return info.param.name; });

}  // namespace
