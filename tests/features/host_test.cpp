// Drives the built library as a host does: dlopen, the factory pair looked up
// by name, whole frames through a DepthMap* alone.
#include <dlfcn.h>
#include <unistd.h>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "rig/synthetic_rig.hpp"
#include "velkora/features.hpp"

namespace {

using CreateFn = velkora::DepthMap* (*)();
using DestroyFn = void (*)(velkora::DepthMap*);

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(VELKORA_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    create_ = reinterpret_cast<CreateFn>(dlsym(handle_, "depthmap_create"));
    destroy_ = reinterpret_cast<DestroyFn>(dlsym(handle_, "depthmap_destroy"));
    ASSERT_NE(create_, nullptr) << "depthmap_create not exported under its plain name";
    ASSERT_NE(destroy_, nullptr) << "depthmap_destroy not exported under its plain name";
  }
  void TearDown() override {
    if (handle_) dlclose(handle_);
  }

  void* handle_ = nullptr;
  CreateFn create_ = nullptr;
  DestroyFn destroy_ = nullptr;
};

TEST_F(HostTest, DrivesWholeFramesThroughTheInterface) {
  rig::RigConfig config;
  config.size = cv::Size(320, 240);
  config.focal_px = 260.0;
  config.principal_left = {161.0, 119.5};
  config.principal_right = {158.5, 121.0};
  const rig::SyntheticRig scene(config);
  const velkora::CalibrationParameters calib = scene.calibration();

  velkora::DepthMap* depth_map = create_();
  ASSERT_NE(depth_map, nullptr);
  depth_map->InitParams(calib, scene.size());

  cv::Mat left, right, disparity, normalized, cloud;
  for (int frame = 0; frame < 2; ++frame) {
    depth_map->RemapLeft(scene.raw_left(), left);
    depth_map->RemapRight(scene.raw_right(), right);
    ASSERT_EQ(left.size(), scene.size());
    ASSERT_EQ(right.type(), CV_8UC1);
    const uchar* buffer = disparity.data;
    depth_map->ComputeDisparity(left, right, disparity);
    ASSERT_EQ(disparity.type(), CV_8UC1);
    ASSERT_EQ(disparity.size(), scene.size());
    if (frame == 1) {
      EXPECT_EQ(disparity.data, buffer) << "a fitting output matrix keeps its buffer";
    }
    depth_map->DisparityNormalized(disparity, normalized);
    depth_map->Disparity2PointCloud(disparity, cloud);
    ASSERT_EQ(cloud.type(), CV_32FC3);
    ASSERT_EQ(cloud.size(), scene.size());
  }
  double max_disparity = 0;
  cv::minMaxLoc(disparity, nullptr, &max_disparity);
  EXPECT_LE(max_disparity, 63);
  EXPECT_GT(cv::countNonZero(disparity), disparity.total() * 9 / 10);
  destroy_(depth_map);
}

TEST_F(HostTest, DestroyIgnoresNull) { destroy_(nullptr); }

TEST_F(HostTest, DestroyThroughFeaturePointerRunsTheImplementationDestructor) {
  // The object's calibration shares the caller's buffer; the reference it holds
  // is dropped only by DepthMapImpl's own destructor.
  cv::Mat M = (cv::Mat_<double>(3, 3) << 100, 0, 32, 0, 100, 24, 0, 0, 1);
  const velkora::CalibrationParameters calib(M, cv::Mat::zeros(1, 5, CV_64F), M,
                                             cv::Mat::zeros(1, 5, CV_64F), cv::Mat::eye(3, 3, CV_64F),
                                             (cv::Mat_<double>(3, 1) << -60, 0, 0));
  const int before = M.u->refcount;
  velkora::DepthMap* depth_map = create_();
  depth_map->InitParams(calib, cv::Size(64, 48));
  EXPECT_GT(M.u->refcount, before);
  velkora::Feature* feature = depth_map;
  EXPECT_EQ(static_cast<void*>(feature), static_cast<void*>(depth_map));
  delete feature;
  EXPECT_EQ(M.u->refcount, before);
}

TEST_F(HostTest, ExportsTheInterfaceButNotTheMatcher) {
  // Members of the implementation class are exported; the matcher linked into
  // the library stays private to it.
  EXPECT_NE(dlsym(handle_, "_ZN7velkora12DepthMapImpl10InitParamsERKN2cv5Size_IiEE"), nullptr);
  EXPECT_NE(dlsym(handle_, "_ZN7velkora12DepthMapImpl16ComputeDisparityERKN2cv3MatES4_RS2_"), nullptr);
  EXPECT_EQ(dlsym(handle_, "_ZN3sgm9StereoSGM7executeEPKvS2_PPv"), nullptr);
}

// A host that already has one copy of the library loaded (this test program
// links it) and opens another, a newer build say, gets an object of the copy
// it opened: its constructor and its virtual functions, not the first copy's.
TEST(HostOfTwoCopies, TheObjectComesFromTheCopyItOpened) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("velkora-copy-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path copy = folder / fs::path(VELKORA_LIBRARY_FILE).filename();
  fs::copy_file(VELKORA_LIBRARY_FILE, copy, fs::copy_options::overwrite_existing);
  void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto create = reinterpret_cast<CreateFn>(dlsym(handle, "depthmap_create"));
  auto destroy = reinterpret_cast<DestroyFn>(dlsym(handle, "depthmap_destroy"));
  ASSERT_NE(create, nullptr);
  velkora::DepthMap* depth_map = create();
  Dl_info vtable{}, function{};
  ASSERT_NE(dladdr(*reinterpret_cast<void**>(depth_map), &vtable), 0);
  ASSERT_NE(dladdr(reinterpret_cast<void*>(create), &function), 0);
  EXPECT_TRUE(fs::equivalent(vtable.dli_fname, copy)) << "virtual functions of " << vtable.dli_fname;
  EXPECT_TRUE(fs::equivalent(function.dli_fname, copy)) << function.dli_fname;
  cv::Mat left(48, 96, CV_8UC1, cv::Scalar(9)), disparity;
  depth_map->ComputeDisparity(left, left, disparity);  // runs in the copy
  EXPECT_EQ(disparity.size(), left.size());
  destroy(depth_map);
  dlclose(handle);
  fs::remove_all(folder);
}

}  // namespace
