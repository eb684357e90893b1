#pragma once

// The GPU engine: the whole pipeline as Vulkan compute shaders, identical
// in its results to the reference engine.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal.hpp"

namespace sgm {
namespace detail {

struct GpuOptions {
  // Any Vulkan device (lavapipe and other CPU drivers too), not only a
  // discrete or integrated GPU.
  bool allow_cpu_device = false;
  // Turns on VK_LAYER_KHRONOS_validation where it is installed and passes
  // each of its warnings and errors to on_validation_message (from any
  // thread).
  bool validation = false;
  std::function<void(const std::string&)> on_validation_message;
  // 32: the disparity walks run on workgroups of 32 invocations with the
  // subgroup operations emulated in shared memory, so that the shaders'
  // 32-lane arithmetic (NVIDIA's width) is checked on any device. 0: the
  // device's own subgroups.
  unsigned emulated_lanes = 0;
};

// The engine on the first suitable device, or nullptr with *why saying why
// when there is none (no loader, no driver, no device with the subgroup
// operations the shaders use). Throws std::runtime_error naming the Vulkan
// function and result when a suitable device fails to set up.
std::unique_ptr<Engine> make_gpu_engine(const Config& config, const GpuOptions& options, std::string* why);

// Whether the loader finds a discrete or integrated GPU the engine can use;
// probed once a process.
bool real_gpu_available();

// Name and kind of the device an engine made by make_gpu_engine runs on.
std::string gpu_device_name(const Engine& engine);
bool gpu_device_is_cpu(const Engine& engine);
// The memory allocated for the engine's buffers, device and staging.
std::uint64_t gpu_buffer_bytes(const Engine& engine);
// The lanes of the workgroups that walk the disparities (the device's
// subgroup size, at most D / 2).
unsigned gpu_lanes(const Engine& engine);

}  // namespace detail
}  // namespace sgm
