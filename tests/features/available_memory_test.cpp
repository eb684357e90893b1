// The memory the matcher may take by default: MemAvailable, and under a
// memory cgroup the room below its limit, read from fake cgroup trees.
#include "available_memory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "test_support.hpp"

namespace {

using velkora::available_memory;
using velkora::cgroup_headroom;
using velkora::meminfo_available;

// A limit file with this text must count as no limit: the case "v1 unset limits" has it at both
// levels and expects no value.
constexpr const char* kUnsetV1 = "9223372036854771712";

// In room, an empty optional means that no limit was found, while 0 means that a limit is used up.
struct Case {
  const char* name;
  std::string self_cgroup;
  std::map<std::string, std::string> files;  // path under the mount root -> text
  std::optional<std::uint64_t> room;
};

// The expected room is the limit less the usage that is not inactive file memory: 1000000 -
// (600000 - 100000) = 500000 in the first case. Along the path the smallest room wins: a leaves
// 100000 and a/b 700000, so 100000 is expected. Usage above the limit gives 0, not a wrapped
// difference.
TEST(AvailableMemoryTest, CgroupHeadroomFromTheTightestLimit) {
  const Case cases[] = {
      {"v2 limit, inactive files count as free",
       "0::/app\n",
       {{"app/memory.max", "1000000\n"},
        {"app/memory.current", "600000\n"},
        {"app/memory.stat", "anon 400000\nfile 200000\ninactive_file 100000\n"}},
       500000},
      {"v2 in a cgroup namespace: the mounted root is the container's",
       "0::/\n",
       {{"memory.max", "2000000\n"}, {"memory.current", "500000\n"}},
       1500000},
      {"v2 without a limit", "0::/app\n", {{"app/memory.max", "max\n"}, {"app/memory.current", "600000\n"}}, {}},
      {"v2 parent tighter than the child",
       "0::/a/b\n",
       {{"a/memory.max", "500000\n"},
        {"a/memory.current", "400000\n"},
        {"a/b/memory.max", "1000000\n"},
        {"a/b/memory.current", "300000\n"}},
       100000},
      {"v2 usage beyond the limit", "0::/app\n", {{"app/memory.max", "1000\n"}, {"app/memory.current", "5000\n"}}, 0},
      {"v1 limit, its subtree's inactive files",
       "5:cpu:/\n4:memory:/docker/x\n0::/\n",
       {{"memory/docker/x/memory.limit_in_bytes", "2000000\n"},
        {"memory/docker/x/memory.usage_in_bytes", "1500000\n"},
        {"memory/docker/x/memory.stat", "inactive_file 1\ntotal_inactive_file 500000\n"},
        {"memory/docker/memory.limit_in_bytes", kUnsetV1}},
       1000000},
      {"v1 unset limits", "4:memory:/x\n",
       {{"memory/x/memory.limit_in_bytes", kUnsetV1}, {"memory/memory.limit_in_bytes", kUnsetV1}}, {}},
      {"v1 host path not mounted: the mounted cgroup is the process's",
       "4:memory:/docker/abc\n",
       {{"memory/memory.limit_in_bytes", "3000000\n"}, {"memory/memory.usage_in_bytes", "1000000\n"}},
       2000000},
      {"v1 memory among several controllers, beside a v2 line",
       "0::/user.slice\n7:cpuset,memory:/m\n",
       {{"memory/m/memory.limit_in_bytes", "800\n"}, {"user.slice/memory.max", "100\n"}},
       800},
      {"no cgroup text", "", {{"memory.max", "100\n"}}, {}},
      {"no cgroup file system", "0::/app\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    features_test::TempDir dir;
    const std::string root = dir.file("cgroup");
    // The root is made even when a case lists no files, so "no cgroup file system" reads an empty
    // directory.
    std::filesystem::create_directories(root);
    for (const auto& [path, text] : c.files) {
      const std::filesystem::path file = std::filesystem::path(root) / path;
      std::filesystem::create_directories(file.parent_path());
      // The temporary stream closes at the end of this statement, so the text is in the file
      // before cgroup_headroom reads it.
      std::ofstream(file) << text;
    }
    EXPECT_EQ(cgroup_headroom(c.self_cgroup, root), c.room);
  }
}

TEST(AvailableMemoryTest, MeminfoAndThisProcess) {
  // The field is found by name among the others and converted from kB to bytes: 2048 * 1024 =
  // 2097152.
  EXPECT_EQ(meminfo_available("MemTotal:       16000 kB\nMemFree:  3 kB\nMemAvailable:    2048 kB\n"), 2048u * 1024);
  // Without a MemAvailable line there is no value; MemTotal does not stand in for it.
  EXPECT_EQ(meminfo_available("MemTotal: 16000 kB\n"), std::nullopt);

  // This process: never more than the machine has available, and something.
  std::ifstream in("/proc/meminfo");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string meminfo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::optional<std::uint64_t> machine = meminfo_available(meminfo);
  ASSERT_TRUE(machine);
  const std::uint64_t available = available_memory();
  // A cgroup limit may put the result far below the machine's figure, so the lower bound is just
  // above zero.
  EXPECT_GT(available, 0u);
  // MemAvailable moves between the two reads; a tenth of it is slack enough.
  EXPECT_LE(available, *machine + *machine / 10);
}

}  // namespace
