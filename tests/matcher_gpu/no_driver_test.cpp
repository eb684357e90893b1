// Where the Vulkan loader finds no driver (ctest points VK_ICD_FILENAMES
// nowhere for this program): AUTO runs on the CPU, GPU raises and says why.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sgm/stereo_sgm.hpp"

namespace {

TEST(NoDriver, AutoRunsOnTheCpu) {
  sgm::StereoSGM matcher(24, 10, 64, 8, 8, sgm::EXECUTE_INOUT_HOST2HOST);
  EXPECT_NE(matcher.backend(), sgm::Backend::GPU);
  std::vector<std::uint8_t> left(240, 10), right(240, 10), out(240, 1);
  void* dst = out.data();
  matcher.execute(left.data(), right.data(), &dst);
}

TEST(NoDriver, GpuRaisesAndSaysWhy) {
  sgm::Parameters p;
  p.backend = sgm::Backend::GPU;
  try {
    sgm::StereoSGM matcher(24, 10, 64, 8, 8, sgm::EXECUTE_INOUT_HOST2HOST, p);
    FAIL() << "constructed on " << matcher.device_name();
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("GPU"), std::string::npos) << what;
    EXPECT_TRUE(what.find("VK_ERROR_INCOMPATIBLE_DRIVER") != std::string::npos ||
                what.find("libvulkan") != std::string::npos)
        << what;
  }
}

}  // namespace
