#pragma once

#include <unistd.h>

#include <opencv2/core.hpp>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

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
