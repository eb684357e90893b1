#pragma once

// Shared by the reliability tests: a small synthetic scene with its
// calibration, the results of one plain single-threaded run over it, exact
// matrix comparison, the process's memory figures and a private folder.

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <opencv2/core.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "rig/synthetic_rig.hpp"
#include "velkora/features.hpp"

namespace reliability {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Same size, type and bytes.
inline bool identical(const cv::Mat& a, const cv::Mat& b) {
  if (a.size != b.size || a.type() != b.type()) return false;
  if (a.empty()) return true;
  const cv::Mat ca = a.isContinuous() ? a : a.clone();
  const cv::Mat cb = b.isContinuous() ? b : b.clone();
  return std::memcmp(ca.data, cb.data, ca.total() * ca.elemSize()) == 0;
}

// One frame's results.
struct Frame {
  cv::Mat rect_left, rect_right, disparity, normalized, cloud;
};

// Runs one frame through depth_map, reusing the matrices of out.
inline void run_frame(velkora::DepthMap& depth_map, const cv::Mat& raw_left, const cv::Mat& raw_right, Frame& out) {
  depth_map.RemapLeft(raw_left, out.rect_left);
  depth_map.RemapRight(raw_right, out.rect_right);
  depth_map.ComputeDisparity(out.rect_left, out.rect_right, out.disparity);
  depth_map.DisparityNormalized(out.disparity, out.normalized);
  depth_map.Disparity2PointCloud(out.disparity, out.cloud);
}

// A 320 x 240 rig (quick to render and to match) and its frame as computed by
// one object on one thread.
class Scene {
 public:
  static const Scene& get() {
    static const Scene scene;
    return scene;
  }
  const velkora::CalibrationParameters& calibration() const { return calibration_; }
  cv::Size size() const { return size_; }
  const cv::Mat& raw_left() const { return raw_left_; }
  const cv::Mat& raw_right() const { return raw_right_; }
  const Frame& expected() const { return expected_; }

 private:
  Scene() {
    rig::RigConfig config;
    config.size = cv::Size(320, 240);
    config.focal_px = 260.0;
    config.principal_left = {161.0, 119.5};
    config.principal_right = {158.5, 121.5};
    config.supersampling = 1;
    const rig::SyntheticRig rig(config);
    size_ = config.size;
    calibration_ = rig.calibration();
    raw_left_ = rig.raw_left().clone();
    raw_right_ = rig.raw_right().clone();
    velkora::DepthMap* depth_map = depthmap_create();
    depth_map->InitParams(calibration_, size_);
    run_frame(*depth_map, raw_left_, raw_right_, expected_);
    depthmap_destroy(depth_map);
  }
  velkora::CalibrationParameters calibration_;
  cv::Size size_;
  cv::Mat raw_left_, raw_right_;
  Frame expected_;
};

// Owns a depth-map object made by the factory pair.
struct DepthMapDeleter {
  void operator()(velkora::DepthMap* p) const { depthmap_destroy(p); }
};
using DepthMapPtr = std::unique_ptr<velkora::DepthMap, DepthMapDeleter>;
inline DepthMapPtr make_depth_map() { return DepthMapPtr(depthmap_create()); }

// Resident set size in bytes.
inline long resident_bytes() {
  long pages_total = 0, pages_resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  const int n = std::fscanf(f, "%ld %ld", &pages_total, &pages_resident);
  std::fclose(f);
  return n == 2 ? pages_resident * ::sysconf(_SC_PAGESIZE) : -1;
}

// Bytes that malloc has handed out and not got back, over all arenas.
inline long long heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<long long>(info.uordblks) + static_cast<long long>(info.hblkhd);
}

// A folder of its own per test, removed afterwards.
class TempFolder : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velkora-reliability-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  std::string file(const std::string& name) const { return folder_ + "/" + name; }
  std::string folder_;
};

}  // namespace reliability
