// The library opens libvulkan.so.1 at run time only: its dynamic section
// names no Vulkan library, so it loads where Vulkan is not installed.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(NoVulkanLink, LibraryNeedsNoVulkan) {
  const std::string command = std::string("'") + VELKORA_READELF + "' -d '" + VELKORA_LIBRARY_FILE + "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << command;
  ASSERT_NE(output.find("(NEEDED)"), std::string::npos) << output;
  EXPECT_EQ(output.find("vulkan"), std::string::npos) << output;
}

}  // namespace
