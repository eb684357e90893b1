#pragma once

// For a GPU test program, included by its one test file. Under
// LeakSanitizer the Vulkan drivers' and layers' own allocations are theirs;
// the probe of real_gpu_available keeps an instance, and so the driver,
// loaded until the process ends, so that their frames have a name to be
// suppressed by.

#include <gtest/gtest.h>

#include "gpu/gpu_engine.hpp"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvulkan_\nleak:libVkLayer_\nleak:libLLVM\n";
}

namespace gpu_test {

class KeepDriverLoaded : public ::testing::Environment {
 public:
  void SetUp() override { sgm::detail::real_gpu_available(); }
};

inline const ::testing::Environment* const g_keep_driver =
    ::testing::AddGlobalTestEnvironment(new KeepDriverLoaded);

}  // namespace gpu_test
