// The GPU engine after a lost device, through the stand-in loader of
// vulkan_faults.cpp (ctest puts it first on the library path): the frame
// that loses the device throws, the frames after it set the device up again,
// a search that finds no device or another one throws and keeps nothing, the
// frame after the device is back gives the reference's result, and a device
// below the pipelines' limits is not taken.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>

#include "driver_kept_loaded.hpp"
#include "sgm/stereo_sgm.hpp"

namespace {

struct Faults {
  void (*lose_next_submit)() = nullptr;
  void (*no_devices)(int) = nullptr;
  void (*renamed)(int) = nullptr;
  void (*least_limits)(int) = nullptr;
  int (*instances)() = nullptr;
};

// The switches of the loader the matcher opened; empty when that is not the stand-in.
Faults faults() {
  Faults f;
  void* handle = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return f;
  f.lose_next_submit = reinterpret_cast<void (*)()>(dlsym(handle, "faults_lose_next_submit"));
  f.no_devices = reinterpret_cast<void (*)(int)>(dlsym(handle, "faults_no_devices"));
  f.renamed = reinterpret_cast<void (*)(int)>(dlsym(handle, "faults_renamed"));
  f.least_limits = reinterpret_cast<void (*)(int)>(dlsym(handle, "faults_least_limits"));
  f.instances = reinterpret_cast<int (*)()>(dlsym(handle, "faults_instances"));
  return f;
}

// The message of the exception that one frame throws, or "" when it throws none.
std::string failure_of(sgm::StereoSGM& m, const cv::Mat& left, const cv::Mat& right, cv::Mat& out) {
  void* dst = out.data;
  try {
    m.execute(left.data, right.data, &dst);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(GpuDeviceLoss, TheMatcherSetsItsDeviceUpAgainAndKeepsNothingMeanwhile) {
  const int w = 40, h = 12;
  cv::Mat left(h, w, CV_8U), right(h, w, CV_8U);
  cv::randu(left, 0, 256);
  cv::randu(right, 0, 256);
  sgm::Parameters p;
  p.backend = sgm::Backend::REFERENCE;
  sgm::StereoSGM reference(w, h, 64, 8, 8, sgm::EXECUTE_INOUT_HOST2HOST, p);
  cv::Mat expected(h, w, CV_8U), out(h, w, CV_8U);
  ASSERT_EQ(failure_of(reference, left, right, expected), "");

  p.backend = sgm::Backend::GPU;
  std::unique_ptr<sgm::StereoSGM> gpu;
  try {
    gpu = std::make_unique<sgm::StereoSGM>(w, h, 64, 8, 8, sgm::EXECUTE_INOUT_HOST2HOST, p);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no Vulkan device: " << e.what();
  }
  const Faults f = faults();
  ASSERT_TRUE(f.lose_next_submit && f.no_devices && f.renamed && f.least_limits && f.instances)
      << "the stand-in loader is not loaded";
  const int held = f.instances();  // the matcher's one, and any others of the process
  const std::string name = gpu->device_name();

  ASSERT_EQ(failure_of(*gpu, left, right, out), "");
  EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0);

  f.lose_next_submit();
  EXPECT_NE(failure_of(*gpu, left, right, out).find("VK_ERROR_DEVICE_LOST"), std::string::npos);
  EXPECT_EQ(f.instances(), held - 1) << "the lost device's instance is let go";

  f.no_devices(1);
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_NE(failure_of(*gpu, left, right, out).find("the device is gone: no"), std::string::npos);
    EXPECT_EQ(f.instances(), held - 1) << "frame " << frame << " kept the instance of its search";
  }
  f.no_devices(0);

  f.renamed(1);
  EXPECT_NE(failure_of(*gpu, left, right, out).find("the device is gone: " + name + " is not there any more"),
            std::string::npos);
  EXPECT_EQ(f.instances(), held - 1);
  EXPECT_EQ(gpu->device_name(), name);
  f.renamed(0);

  out.setTo(0xAB);
  ASSERT_EQ(failure_of(*gpu, left, right, out), "");
  EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0);
  EXPECT_EQ(f.instances(), held);
  gpu.reset();
  EXPECT_EQ(f.instances(), held - 1);

  // A device with only the compute limits Vulkan guarantees cannot run the
  // pipelines (workgroups of 256, 8 storage buffers): it is no candidate.
  f.least_limits(1);
  try {
    sgm::StereoSGM refused(w, h, 64, 8, 8, sgm::EXECUTE_INOUT_HOST2HOST, p);
    ADD_FAILURE() << "made on " << refused.device_name();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("compute limits the matcher needs"), std::string::npos) << e.what();
  }
  f.least_limits(0);
  EXPECT_EQ(f.instances(), held - 1);
}

}  // namespace
