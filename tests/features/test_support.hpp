#pragma once

#include <unistd.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "velkora/features.hpp"

namespace features_test {

// Same size, same type and the same bytes (NaNs included).
inline ::testing::AssertionResult BitEqual(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type())
    return ::testing::AssertionFailure() << "shape differs: " << a.size() << " type " << a.type() << " vs "
                                         << b.size() << " type " << b.type();
  const size_t row_bytes = a.cols * a.elemSize();
  for (int y = 0; y < a.rows; ++y)
    if (std::memcmp(a.ptr(y), b.ptr(y), row_bytes) != 0)
      return ::testing::AssertionFailure() << "bytes differ in row " << y;
  return ::testing::AssertionSuccess();
}

// The object's results for one calibration and size, computed the plain way.
struct Reference {
  cv::Mat R1, P1, R2, P2, Q, map11, map12, map21, map22;

  Reference(const velkora::CalibrationParameters& c, cv::Size size) {
    cv::stereoRectify(c.M1, c.D1, c.M2, c.D2, size, c.R, c.T, R1, R2, P1, P2, Q, cv::CALIB_ZERO_DISPARITY,
                      0.0, size);
    cv::initUndistortRectifyMap(c.M1, c.D1, R1, P1, size, CV_16SC2, map11, map12);
    cv::initUndistortRectifyMap(c.M2, c.D2, R2, P2, size, CV_16SC2, map21, map22);
  }

  void ExpectMatches(const velkora::DepthMapImpl& dm) const {
    EXPECT_TRUE(BitEqual(dm.R1, R1)) << "R1";
    EXPECT_TRUE(BitEqual(dm.P1, P1)) << "P1";
    EXPECT_TRUE(BitEqual(dm.R2, R2)) << "R2";
    EXPECT_TRUE(BitEqual(dm.P2, P2)) << "P2";
    EXPECT_TRUE(BitEqual(dm.Q, Q)) << "Q";
    EXPECT_TRUE(BitEqual(dm.map11, map11)) << "map11";
    EXPECT_TRUE(BitEqual(dm.map12, map12)) << "map12";
    EXPECT_TRUE(BitEqual(dm.map21, map21)) << "map21";
    EXPECT_TRUE(BitEqual(dm.map22, map22)) << "map22";
  }
};

// A fresh, empty directory for one test, removed with the object.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps runs from different build folders apart.
    std::string name = std::string("velkora_") + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" +
                       info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A random texture and its copy shifted left by `shift` pixels: a rectified
// pair whose true disparity is `shift` everywhere (but at the left border).
inline void ShiftedPair(cv::Size size, int shift, cv::Mat& left, cv::Mat& right, std::uint64_t seed = 7) {
  cv::RNG rng(seed);
  cv::Mat wide(size.height, size.width + shift, CV_8UC1);
  rng.fill(wide, cv::RNG::UNIFORM, 0, 256);
  left = wide(cv::Rect(0, 0, size.width, size.height)).clone();
  right = wide(cv::Rect(shift, 0, size.width, size.height)).clone();
}

}  // namespace features_test
