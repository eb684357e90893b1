#pragma once

// How much memory this process can still take before the kernel starts
// killing or swapping: the machine's MemAvailable, and inside a memory
// cgroup (a container, a systemd unit) the room left below its limit.

#include <cstdint>
#include <optional>
#include <string>

namespace velkora {

// MemAvailable from a /proc/meminfo text, in bytes.
std::optional<std::uint64_t> meminfo_available(const std::string& meminfo);

// The room left below the tightest memory limit of the cgroup that the
// /proc/self/cgroup text `self_cgroup` names and of its ancestors, under the
// cgroup file systems mounted at `mount_root` (/sys/fs/cgroup). Usage counts
// without the inactive file pages, which the kernel reclaims before it kills.
// Empty when no limit is set or none can be read.
std::optional<std::uint64_t> cgroup_headroom(const std::string& self_cgroup, const std::string& mount_root);

// The smaller of the two for this process; the free pages when /proc/meminfo
// cannot be read; 0 when nothing can be read.
std::uint64_t available_memory();

}  // namespace velkora
