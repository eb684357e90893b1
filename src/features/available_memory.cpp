#include "available_memory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace velkora {
namespace {

// Larger limits mean "no limit": cgroup v1 writes an unset limit as the
// largest page-aligned signed 64-bit value.
constexpr std::uint64_t kNoLimit = 1ull << 62;

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first line of a file as a byte count; empty for "max" or anything else.
std::optional<std::uint64_t> read_bytes(const std::string& path) {
  const std::optional<std::string> text = read_text(path);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::uint64_t value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

// The value of `key` in a "key value" per line text (memory.stat).
std::uint64_t stat_value(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string name;
  std::uint64_t value = 0;
  while (in >> name >> value) {
    if (name == key) return value;
  }
  return 0;
}

struct ControllerFiles {
  const char* limit;
  const char* usage;
  const char* inactive_file;  // in memory.stat, counted over the subtree like the usage
};

constexpr ControllerFiles kVersion1{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"};
constexpr ControllerFiles kVersion2{"memory.max", "memory.current", "inactive_file"};

// The room below the limit of one cgroup folder, if it sets one.
std::optional<std::uint64_t> folder_headroom(const std::string& folder, const ControllerFiles& files) {
  const std::optional<std::uint64_t> limit = read_bytes(folder + "/" + files.limit);
  if (!limit || *limit >= kNoLimit) return std::nullopt;
  const std::uint64_t usage = read_bytes(folder + "/" + files.usage).value_or(0);
  const std::uint64_t inactive =
      stat_value(read_text(folder + "/memory.stat").value_or(std::string()), files.inactive_file);
  const std::uint64_t used = usage - std::min(usage, inactive);
  return *limit - std::min(*limit, used);
}

// The tightest headroom of `path` and its ancestors under `base`. Without a
// cgroup namespace a container sees the host's path for its cgroup, while its
// own cgroup is what is mounted at `base`: then `base` alone counts.
std::optional<std::uint64_t> tree_headroom(const std::string& base, std::string path,
                                           const ControllerFiles& files) {
  if (!is_directory(base + path)) path = "/";
  std::optional<std::uint64_t> tightest;
  for (;;) {
    const std::optional<std::uint64_t> room = folder_headroom(base + (path == "/" ? "" : path), files);
    if (room) tightest = tightest ? std::min(*tightest, *room) : *room;
    if (path == "/") break;
    const std::size_t slash = path.find_last_of('/');  // paths start with '/'
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return tightest;
}

}  // namespace

std::optional<std::uint64_t> meminfo_available(const std::string& meminfo) {
  std::istringstream lines(meminfo);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kilobytes = 0;
    if (fields >> key >> kilobytes && key == "MemAvailable:") return kilobytes * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> cgroup_headroom(const std::string& self_cgroup, const std::string& mount_root) {
  // Lines "id:controllers:path". The memory controller is either in a
  // version 1 hierarchy of its own (its name among the controllers) or in
  // the unified version 2 tree (id 0, no controllers).
  std::istringstream lines(self_cgroup);
  std::string line;
  std::optional<std::string> unified_path;
  while (std::getline(lines, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (path.empty() || path[0] != '/') continue;
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ',')) {
      if (name == "memory") return tree_headroom(mount_root + "/memory", path, kVersion1);
    }
    if (id == "0" && controllers.empty()) unified_path = path;
  }
  if (unified_path) return tree_headroom(mount_root, *unified_path, kVersion2);
  return std::nullopt;
}

std::uint64_t available_memory() {
  std::optional<std::uint64_t> available = meminfo_available(read_text("/proc/meminfo").value_or(std::string()));
  if (!available) {
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    available = pages > 0 && page_size > 0
                    ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size)
                    : 0;
  }
  const std::optional<std::uint64_t> room =
      cgroup_headroom(read_text("/proc/self/cgroup").value_or(std::string()), "/sys/fs/cgroup");
  return room ? std::min(*available, *room) : *available;
}

}  // namespace velkora
