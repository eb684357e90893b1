/*
 * Runs the stereo matcher as five Vulkan compute stages on one device. make_gpu_engine builds a
 * GpuEngine and hands it out only when a device was found, else it returns null with a reason.
 * Building goes from instance through device, buffers, pipelines and tables to one recorded
 * command buffer, which execute submits for every frame between a copy into the upload buffer and
 * a copy out of the download buffer. When that submission fails the engine drops its device and
 * the next frame builds a new one. Frames share the buffers and the fence, so calls to execute
 * must not overlap.
 */
#include "gpu_engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu_shaders.hpp"
#include "vulkan_loader.hpp"

namespace sgm {
namespace detail {

namespace {

using gpu::DeviceFunctions;
using gpu::InstanceFunctions;
using gpu::Loader;

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
// One entry for each 16-bit value, 0 .. 65535: the range of the difference of two 16-bit pixels
// and of a 16-bit path sum.
constexpr std::uint32_t kTableEntries = 65536;

// What a device needs to run the shaders.
constexpr VkSubgroupFeatureFlags kSubgroupOperations = VK_SUBGROUP_FEATURE_BASIC_BIT |
                                                       VK_SUBGROUP_FEATURE_ARITHMETIC_BIT |
                                                       VK_SUBGROUP_FEATURE_SHUFFLE_BIT |
                                                       VK_SUBGROUP_FEATURE_SHUFFLE_RELATIVE_BIT;

// Thrown for a failed Vulkan call: names the call and its result.
[[noreturn]] void fail(const char* call, VkResult result) {
  throw std::runtime_error(std::string("sgm GPU engine: ") + call + " failed: " + gpu::result_name(result));
}

// Only VK_SUCCESS passes. Positive codes that Vulkan does not class as errors, such as
// VK_INCOMPLETE and VK_TIMEOUT, throw too.
void check(VkResult result, const char* call) {
  if (result != VK_SUCCESS) fail(call, result);
}

// Matches the layout of Constants in shaders/common.glsl.
struct PushConstants {
  // Thirteen 4-byte fields make 52 bytes without padding, below the 128 bytes of push constants
  // that Vulkan guarantees. The shaders read them by offset, so a field added or moved here must
  // be added or moved there too.
  std::int32_t width;
  std::int32_t height;
  std::int32_t disparities;
  std::int32_t input_bits;
  std::int32_t census_kind;
  std::int32_t intensity_weight;
  std::int32_t P1;
  std::int32_t paths;
  std::int32_t subpixel;
  std::int32_t lr_max_diff;
  std::int32_t output_bits;
  // Counted in 32-bit words, not in bytes or pixels: where the right image starts in the images
  // buffer.
  std::int32_t right_offset;
  std::int32_t census_bits;
};

// A device that passed the tests in candidates, with what pick_device needs to choose the lane
// count and the queue without asking the driver again.
struct Candidate {
  VkPhysicalDevice device = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties properties{};
  std::uint32_t subgroup_size = 0;
  // With VK_EXT_subgroup_size_control: the sizes a compute pipeline can
  // require (0 without it).
  std::uint32_t min_subgroup_size = 0;
  std::uint32_t max_subgroup_size = 0;
  std::uint32_t queue_family = 0;
  int rank = 0;  // lower is better
};

// Virtual GPUs, CPU drivers and other types answer false, so without allow_cpu_device the search
// drops all of them, not CPU drivers alone.
bool is_real_gpu(VkPhysicalDeviceType type) {
  return type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU || type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
}

int rank_of(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return 3;
    default: return 4;
  }
}

// Asks twice, first for the count and then for the list. A failed query counts as the extension
// being absent, which costs the caller an optional feature and not the device.
bool has_device_extension(const InstanceFunctions& vi, VkPhysicalDevice device, const char* name) {
  std::uint32_t count = 0;
  if (vi.EnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr) != VK_SUCCESS) return false;
  std::vector<VkExtensionProperties> extensions(count);
  if (vi.EnumerateDeviceExtensionProperties(device, nullptr, &count, extensions.data()) != VK_SUCCESS) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (std::strcmp(extensions[i].extensionName, name) == 0) return true;
  }
  return false;
}

// Storage buffers bound to every pipeline, and the largest workgroup of the
// shaders (median.comp's local_size_x).
constexpr std::uint32_t kStorageBuffers = 8;
// Must stay the largest workgroup among the shaders: candidates turns away devices that cannot run
// it, and a smaller number here would let a device through on which the pipeline breaks its
// limits.
constexpr std::uint32_t kLargestWorkGroup = 256;

// The devices the shaders run on, best first.
std::vector<Candidate> candidates(const InstanceFunctions& vi, VkInstance instance, bool allow_cpu_device) {
  // Throws only when the enumeration itself fails; a device that misses a requirement is skipped,
  // and an empty result means that none fits.
  std::uint32_t count = 0;
  check(vi.EnumeratePhysicalDevices(instance, &count, nullptr), "vkEnumeratePhysicalDevices");
  std::vector<VkPhysicalDevice> devices(count);
  check(vi.EnumeratePhysicalDevices(instance, &count, devices.data()), "vkEnumeratePhysicalDevices");
  // The second call may report fewer devices than the first, which would leave null handles at the
  // end of the vector.
  devices.resize(count);
  std::vector<Candidate> found;
  for (VkPhysicalDevice device : devices) {
    Candidate c;
    c.device = device;
    vi.GetPhysicalDeviceProperties(device, &c.properties);
    // GetPhysicalDeviceProperties2 and the subgroup properties are core from Vulkan 1.1 on, so
    // older devices have to go before those are queried.
    if (c.properties.apiVersion < VK_API_VERSION_1_1) continue;
    if (!allow_cpu_device && !is_real_gpu(c.properties.deviceType)) continue;
    VkPhysicalDeviceSubgroupProperties subgroup{};
    subgroup.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
    VkPhysicalDeviceProperties2 properties2{};
    properties2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    properties2.pNext = &subgroup;
    vi.GetPhysicalDeviceProperties2(device, &properties2);
    const std::uint32_t size = subgroup.subgroupSize;
    if ((subgroup.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) == 0) continue;
    // Every one of the four operation groups must be there; comparing with the whole mask refuses
    // a device that has only some of them.
    if ((subgroup.supportedOperations & kSubgroupOperations) != kSubgroupOperations) continue;
    // The size must be a power of two from 4 to 128. The disparity pairs (32, 64 or 128) are later
    // divided by the lane count, and a power of two no larger than the pairs divides them without
    // remainder.
    if (size < 4 || size > 128 || (size & (size - 1)) != 0) continue;
    // The pipelines' needs beyond the guaranteed minimums: workgroups of 256 invocations in x (the
    // median), and kStorageBuffers storage buffers in the compute stage.
    const VkPhysicalDeviceLimits& limits = c.properties.limits;
    // The limits are tested one by one because a device may meet one and miss another. Eight
    // storage buffers must fit the stage, the stage's resources in total and the descriptor set,
    // since all of them are bound through one set.
    if (limits.maxComputeWorkGroupInvocations < kLargestWorkGroup || limits.maxComputeWorkGroupSize[0] < kLargestWorkGroup ||
        limits.maxPerStageDescriptorStorageBuffers < kStorageBuffers || limits.maxPerStageResources < kStorageBuffers ||
        limits.maxDescriptorSetStorageBuffers < kStorageBuffers) {
      continue;
    }
    c.subgroup_size = size;
    // The extension is optional. Without it both sizes stay 0, and pick_device reads a maximum of
    // 0 as leave the subgroup size to the driver.
    if (has_device_extension(vi, device, VK_EXT_SUBGROUP_SIZE_CONTROL_EXTENSION_NAME)) {
      VkPhysicalDeviceSubgroupSizeControlFeaturesEXT features{};
      features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES_EXT;
      VkPhysicalDeviceFeatures2 features2{};
      features2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
      features2.pNext = &features;
      vi.GetPhysicalDeviceFeatures2(device, &features2);
      VkPhysicalDeviceSubgroupSizeControlPropertiesEXT control{};
      control.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES_EXT;
      // properties2 is used a second time with its chain pointed at the new structure; the
      // subgroup properties read through it before are already in use and are not overwritten.
      properties2.pNext = &control;
      vi.GetPhysicalDeviceProperties2(device, &properties2);
      // All three conditions are needed: the feature itself, its use in the compute stage, and a
      // range that makes sense. A driver that advertises the extension but fails one of them is
      // kept, with its default subgroup size.
      if (features.subgroupSizeControl == VK_TRUE && (control.requiredSubgroupSizeStages & VK_SHADER_STAGE_COMPUTE_BIT) != 0 &&
          control.minSubgroupSize >= 1 && control.minSubgroupSize <= control.maxSubgroupSize) {
        c.min_subgroup_size = control.minSubgroupSize;
        c.max_subgroup_size = control.maxSubgroupSize;
      }
    }
    std::uint32_t families = 0;
    vi.GetPhysicalDeviceQueueFamilyProperties(device, &families, nullptr);
    std::vector<VkQueueFamilyProperties> family(families);
    vi.GetPhysicalDeviceQueueFamilyProperties(device, &families, family.data());
    bool has_queue = false;
    for (std::uint32_t i = 0; i < families; ++i) {
      // The first family that can compute is taken, even when it does graphics as well. Vulkan
      // lets any compute family do transfers too, so one queue serves the copies and the
      // dispatches.
      if ((family[i].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0 && family[i].queueCount > 0) {
        c.queue_family = i;
        has_queue = true;
        break;
      }
    }
    if (!has_queue) continue;
    c.rank = rank_of(c.properties.deviceType);
    found.push_back(c);
  }
  // Stable, so that among devices of equal rank the one that the loader lists first wins and the
  // choice does not depend on the sort.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
  return found;
}

// A failed query answers false, so validation that was asked for is left out instead of stopping
// the engine.
bool has_layer(const Loader& l, const char* name) {
  std::uint32_t count = 0;
  if (l.EnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS) return false;
  std::vector<VkLayerProperties> layers(count);
  if (l.EnumerateInstanceLayerProperties(&count, layers.data()) != VK_SUCCESS) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (std::strcmp(layers[i].layerName, name) == 0) return true;
  }
  return false;
}

// A Vulkan 1.0 loader does not have EnumerateInstanceVersion at all, so a null pointer here means
// 1.0 and not a fault.
bool loader_is_1_1(const Loader& l) {
  std::uint32_t version = VK_API_VERSION_1_0;
  if (l.EnumerateInstanceVersion == nullptr || l.EnumerateInstanceVersion(&version) != VK_SUCCESS) return false;
  return version >= VK_API_VERSION_1_1;
}

// The P2 of a step for every left-image difference, then the largest best
// sum that passes the uniqueness test for every second-best sum: the CPU
// engines' own expressions, so that the shaders only compare integers.
std::vector<std::uint32_t> make_tables(const Parameters& p) {
  // The two tables lie back to back in one buffer: entries 0 .. 65535 hold P2 by intensity
  // difference, entries 65536 .. 131071 the limits by second-best sum. With the default parameters
  // and the formula in stereo_sgm.hpp, a difference of 0 gives 190 and one of 25 gives 190 * 25 /
  // 50 = 95; from 165 on the value is P1, 25.
  std::vector<std::uint32_t> tables(2 * kTableEntries);
  for (std::uint32_t g = 0; g < kTableEntries; ++g) tables[g] = static_cast<std::uint32_t>(step_P2(p, static_cast<int>(g)));
  for (std::uint32_t s = 0; s < kTableEntries; ++s) {
    const float limit = p.uniqueness * static_cast<float>(s);
    // The floor is only a first guess. The two loops below move b until the float comparison
    // itself holds for b and fails for b + 1, so that an integer test in the shader decides as the
    // float test does. With uniqueness 0.95 and s = 10 the limit is about 9.5: 9 passes, 10 does
    // not, and the entry is 9. With uniqueness 1 the entry is s itself.
    std::int64_t b = static_cast<std::int64_t>(std::floor(limit));
    while (b + 1 < static_cast<std::int64_t>(kTableEntries) && !(static_cast<float>(b + 1) > limit)) ++b;
    while (b >= 0 && static_cast<float>(b) > limit) --b;
    // b >= 0: uniqueness > 0 and s >= 0 make the limit at least 0.
    tables[kTableEntries + s] = static_cast<std::uint32_t>(std::max<std::int64_t>(b, 0));
  }
  return tables;
}

// The user pointer is the engine's own options_ member, so the engine must stay at its address
// until release has destroyed the messenger. Without a handler the message is dropped.
VKAPI_ATTR VkBool32 VKAPI_CALL on_debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                 VkDebugUtilsMessageTypeFlagsEXT,
                                                 const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
  const auto* options = static_cast<const GpuOptions*>(user);
  if (options != nullptr && options->on_validation_message) {
    options->on_validation_message(data != nullptr && data->pMessage != nullptr ? data->pMessage : "(no text)");
  }
  // VK_FALSE lets the Vulkan call that caused the message go on; VK_TRUE would make it fail.
  return VK_FALSE;
}

// A buffer with memory of its own. mapped is set for host buffers alone and stays valid until the
// memory is freed, so the frames copy through it without mapping again.
struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  void* mapped = nullptr;
};

// The instance of real_gpu_available's probe, kept (see there).
VkInstance g_probe_instance = VK_NULL_HANDLE;

// The values index pipelines_, the shader sources in create_pipelines and the names in
// check_groups, so the three lists must keep this order. kStages is their length and must stay
// last.
enum Stage { kCensus, kAggregate, kWinner, kCheck, kMedian, kStages };

// Either has a whole device or none: create fills the handles from the instance down, and release
// takes back whatever part of them exists. The settings, the tables and the device name outlive a
// release, which is what lets execute build the device again.
class GpuEngine final : public Engine {
 public:
  GpuEngine(const Config& config, const GpuOptions& options, const Loader& loader)
      : config_(config), options_(options), loader_(loader) {
    const int W = config.width;
    const int H = config.height;
    pixels_ = static_cast<std::uint64_t>(W) * static_cast<std::uint64_t>(H);
    input_bytes_ = pixels_ * (config.input_bits / 8);
    // The images are copied and addressed in 32-bit words, so the byte count rounds up. An 8-bit
    // image of 641 x 481 has 308321 bytes and takes 77081 words, 308324 bytes.
    image_words_ = (input_bytes_ + 3) / 4;
    output_bytes_ = pixels_ * (config.output_bits / 8);
    output_words_ = (output_bytes_ + 3) / 4;
    // Made before any Vulkan call, because create uploads them, and once only, because they depend
    // on nothing but the parameters.
    tables_ = make_tables(config.param);
    try {
      create();
    } catch (...) {
      // The destructor does not run for an object whose constructor throws, so the handles made so
      // far have to be released here.
      release();
      throw;
    }
    first_device_name_ = device_name_;
  }

  ~GpuEngine() override { release(); }

  // Whether a device was found; false after the constructor only when no
  // suitable device exists (why_ says why).
  bool has_device() const { return device_ != VK_NULL_HANDLE; }
  const std::string& why() const { return why_; }
  const std::string& device_name() const { return device_name_; }
  bool device_is_cpu() const { return device_is_cpu_; }
  unsigned lanes() const { return lanes_; }
  std::uint64_t buffer_bytes() const { return buffer_bytes_; }

  // Takes no lock. The mapped buffers, the command buffer and the fence are the same for every
  // call, so the caller must let one call return before the next begins. dst is written at the
  // very end, so a call that throws leaves it as it was.
  void execute(const void* left, const void* right, void* dst) override {
    // The test of instance_ matters: an engine whose device was already released when the process
    // forked holds nothing of the parent's, so the child goes on and makes a device of its own
    // below.
    if (::getpid() != owner_ && instance_ != VK_NULL_HANDLE) {
      // A child of fork(): the driver's threads and the device stayed with the parent, and a wait
      // on the device here would never end.
      throw std::runtime_error("sgm GPU engine: the matcher's Vulkan device belongs to the process that made it (" +
                               std::to_string(owner_) + "); a process made by fork() makes a matcher of its own");
    }
    if (device_ == VK_NULL_HANDLE) {
      // A device lost in an earlier frame: start again on a new one.
      try {
        create();
      } catch (...) {
        // create may have stopped halfway. Clearing everything keeps device_ null, so the next
        // frame tries from the start and does not run on a device without pipelines.
        release();
        throw;
      }
      if (device_ == VK_NULL_HANDLE) {
        release();  // the instance made for the search
        throw std::runtime_error("sgm GPU engine: the device is gone: " + why_);
      }
      // Names are compared, not handles, since handles from the old instance mean nothing in the
      // new one.
      if (device_name_ != first_device_name_) {
        // The matcher reports the device it was made on; another one found now is not that device.
        const std::string found = device_name_;
        // The name found was copied first, because device_name_ is overwritten next and the
        // message still needs it.
        release();
        // Keeps device_name() answering with the device the matcher was made on. The engine has no
        // device now, so the next frame searches again and goes on if the first one is back.
        device_name_ = first_device_name_;
        throw std::runtime_error("sgm GPU engine: the device is gone: " + first_device_name_ +
                                 " is not there any more (found " + found + ")");
      }
    }
    // The left image starts at byte 0, the right one at the next whole word: byte 308324 for 8-bit
    // images of 641 x 481, not 308321. This must agree with right_offset, which is the same place
    // in words. The memory is host coherent, so the writes need no flush before the submission.
    std::memcpy(upload_.mapped, left, input_bytes_);
    std::memcpy(static_cast<std::uint8_t*>(upload_.mapped) + image_words_ * 4, right, input_bytes_);
    try {
      submit_and_wait(frame_);
    } catch (...) {
      // Device lost or out of memory: nothing of this device is trusted
      // any more; the next frame sets everything up again.
      release();
      throw;
    }
    std::uint32_t status = 0;
    // The status word lies right behind the output, where the recorded copy puts it. It is read
    // before the result so that a frame the shaders marked as wrong never reaches the caller.
    std::memcpy(&status, static_cast<const std::uint8_t*>(download_.mapped) + output_words_ * 4, sizeof status);
    if (status != 0) {
      throw std::runtime_error(
          "sgm GPU engine: the device ran a workgroup as several subgroups; the results would be wrong");
    }
    // Copies bytes, not words, so the up to 3 bytes of padding in the last word do not run past
    // the end of the caller's buffer.
    std::memcpy(dst, download_.mapped, output_bytes_);
  }

 private:
  // The order is binding: pick_device sets the lanes that the pipelines are built for, the
  // descriptor set needs the buffers, and the last two steps use command buffers that
  // create_pipelines allocates. When no device fits it returns without throwing, with device_ null
  // and the reason in why_.
  void create() {
    // Set again on every build, so that a forked child that makes its own device also becomes its
    // owner and release will destroy it there.
    owner_ = ::getpid();
    create_instance();
    if (!pick_device()) return;
    create_device();
    create_buffers();
    create_pipelines();
    upload_tables();
    record_frame();
  }

  // Leaves instance_ null and the reason in why_ when there is no driver, which is an ordinary
  // state of a machine; other failures throw.
  void create_instance() {
    if (!loader_is_1_1(loader_)) {
      throw std::runtime_error("sgm GPU engine: the Vulkan loader is older than Vulkan 1.1");
    }
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "velkora sgm";
    app.pEngineName = "velkora sgm";
    app.apiVersion = VK_API_VERSION_1_1;
    std::vector<const char*> layers;
    std::vector<const char*> extensions;
    VkDebugUtilsMessengerCreateInfoEXT messenger{};
    messenger.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    messenger.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger.pfnUserCallback = on_debug_message;
    messenger.pUserData = &options_;
    // Validation needs both the option and the installed layer. The debug extension is requested
    // together with the layer and never alone.
    const bool validate = options_.validation && has_layer(loader_, kValidationLayer);
    if (validate) {
      layers.push_back(kValidationLayer);
      extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    // A messenger made after the instance cannot see the instance being created or destroyed;
    // chaining its description here covers those two calls.
    info.pNext = validate ? &messenger : nullptr;
    info.pApplicationInfo = &app;
    info.enabledLayerCount = static_cast<std::uint32_t>(layers.size());
    info.ppEnabledLayerNames = layers.data();
    info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    const VkResult result = loader_.CreateInstance(&info, nullptr, &instance_);
    if (result == VK_ERROR_INCOMPATIBLE_DRIVER) {
      instance_ = VK_NULL_HANDLE;
      why_ = "no Vulkan driver (vkCreateInstance: VK_ERROR_INCOMPATIBLE_DRIVER)";
      return;
    }
    check(result, "vkCreateInstance");
    std::string missing;
    if (!gpu::load_instance_functions(loader_, instance_, &vi_, &missing)) {
      throw std::runtime_error("sgm GPU engine: the Vulkan instance lacks " + missing);
    }
    if (validate && vi_.CreateDebugUtilsMessengerEXT != nullptr) {
      check(vi_.CreateDebugUtilsMessengerEXT(instance_, &messenger, nullptr, &messenger_),
            "vkCreateDebugUtilsMessengerEXT");
    }
  }

  // Must run after create_instance, and false means that there is nothing to build on. Only the
  // best candidate is taken: if a later step fails on it, create throws and does not move on to
  // the second.
  bool pick_device() {
    if (instance_ == VK_NULL_HANDLE) return false;
    const std::vector<Candidate> found = candidates(vi_, instance_, options_.allow_cpu_device);
    if (found.empty()) {
      why_ = options_.allow_cpu_device
                 ? "no Vulkan device with the subgroup operations and compute limits the matcher needs"
                 : "no discrete or integrated GPU with the subgroup operations and compute limits the matcher needs";
      return false;
    }
    const Candidate& c = found.front();
    physical_ = c.device;
    queue_family_ = c.queue_family;
    limits_ = c.properties.limits;
    device_name_ = c.properties.deviceName;
    device_is_cpu_ = c.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    // One subgroup a workgroup; at most D / 2 lanes, each with a whole
    // number of disparity pairs. Where the device lets a pipeline require
    // its subgroup size, the widest it runs up to D / 2, and required, so
    // that a workgroup is one whole subgroup whatever the driver would pick.
    const std::uint32_t pairs = static_cast<std::uint32_t>(config_.disparity_size / 2);
    lanes_ = std::min(c.subgroup_size, pairs);
    required_lanes_ = 0;
    // Emulated lanes come first and leave required_lanes_ at 0, since those shaders do not depend
    // on the device's subgroup size and must not demand one.
    if (options_.emulated_lanes != 0) {
      lanes_ = std::min(options_.emulated_lanes, pairs);
    } else if (c.max_subgroup_size != 0) {
      // With sizes 8 .. 32 and 128 disparities this is min(32, 64) = 32, and 32 is required. With
      // a minimum of 64 and 64 disparities it is min(64, 32) = 32, below the minimum, so nothing
      // is required and the default choice above stands.
      const std::uint32_t widest = std::min(c.max_subgroup_size, pairs);
      if (widest >= c.min_subgroup_size && (widest & (widest - 1)) == 0 && widest >= 4) {
        lanes_ = widest;
        required_lanes_ = widest;
      }
    }
    // Disparity pairs for each lane: 64 pairs on 32 lanes give 2, 32 pairs on 32 lanes give 1.
    words_ = static_cast<std::uint32_t>(config_.disparity_size / 2) / lanes_;
    return true;
  }

  void create_device() {
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = queue_family_;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    VkPhysicalDeviceSubgroupSizeControlFeaturesEXT size_control{};
    size_control.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES_EXT;
    size_control.subgroupSizeControl = VK_TRUE;
    const char* extensions[] = {VK_EXT_SUBGROUP_SIZE_CONTROL_EXTENSION_NAME};
    // The extension and its feature are switched on only when a pipeline will ask for a size.
    // Asking without the feature enabled breaks Vulkan's rules, and enabling it where it is
    // missing would make vkCreateDevice fail.
    if (required_lanes_ != 0) {
      info.pNext = &size_control;
      info.enabledExtensionCount = 1;
      info.ppEnabledExtensionNames = extensions;
    }
    check(vi_.CreateDevice(physical_, &info, nullptr, &device_), "vkCreateDevice");
    std::string missing;
    // Functions are fetched for this device and not shared. If one is missing, vd_ may be filled
    // in part, which is why release tests the pointers that it needs.
    if (!gpu::load_device_functions(vi_, device_, &vd_, &missing)) {
      throw std::runtime_error("sgm GPU engine: the Vulkan device lacks " + missing);
    }
    vd_.GetDeviceQueue(device_, queue_family_, 0, &queue_);
    vi_.GetPhysicalDeviceMemoryProperties(physical_, &memory_);
  }

  // Buffers for the host are staging memory, used for copies and kept mapped; the others are
  // storage buffers for the shaders and are never mapped.
  void make_buffer(Buffer* b, VkDeviceSize size, bool host, bool prefer_cached) {
    // The storage limit does not apply to host buffers, because they are never bound to a shader.
    // The volume reaches it first: 1280 x 720 with 128 disparities takes 235929600 bytes.
    if (size > limits_.maxStorageBufferRange && !host) {
      throw std::runtime_error("sgm GPU engine: a buffer of " + std::to_string(size) +
                               " bytes exceeds the device's maxStorageBufferRange of " +
                               std::to_string(limits_.maxStorageBufferRange));
    }
    b->size = size;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = host ? (VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT)
                      : (VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                         VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    check(vd_.CreateBuffer(device_, &info, nullptr, &b->buffer), "vkCreateBuffer");
    VkMemoryRequirements needs{};
    vd_.GetBufferMemoryRequirements(device_, b->buffer, &needs);
    // Coherent memory is a must for host buffers, since nothing here flushes or invalidates mapped
    // ranges. Vulkan guarantees a type that is both visible and coherent, while cached is a wish.
    const VkMemoryPropertyFlags required =
        host ? (VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) : 0;
    const VkMemoryPropertyFlags cached =
        prefer_cached ? static_cast<VkMemoryPropertyFlags>(VK_MEMORY_PROPERTY_HOST_CACHED_BIT) : 0u;
    const VkMemoryPropertyFlags preferred =
        host ? (required | cached) : static_cast<VkMemoryPropertyFlags>(VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    std::uint32_t type = UINT32_MAX;
    // The first pass looks for the preferred properties, the second accepts the required ones
    // alone. For a storage buffer nothing is required, so any type that the buffer allows will do
    // when none is local to the device.
    for (int pass = 0; pass < 2 && type == UINT32_MAX; ++pass) {
      const VkMemoryPropertyFlags want = pass == 0 ? preferred : required;
      for (std::uint32_t i = 0; i < memory_.memoryTypeCount; ++i) {
        if ((needs.memoryTypeBits & (1u << i)) != 0 && (memory_.memoryTypes[i].propertyFlags & want) == want) {
          type = i;
          break;
        }
      }
    }
    if (type == UINT32_MAX) throw std::runtime_error("sgm GPU engine: no memory type for a buffer");
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = type;
    check(vd_.AllocateMemory(device_, &allocate, nullptr, &b->memory), "vkAllocateMemory");
    // Counts what was allocated, which the driver may have rounded up above the size asked for.
    buffer_bytes_ += needs.size;
    check(vd_.BindBufferMemory(device_, b->buffer, b->memory, 0), "vkBindBufferMemory");
    if (host) check(vd_.MapMemory(device_, b->memory, 0, VK_WHOLE_SIZE, 0, &b->mapped), "vkMapMemory");
  }

  void create_buffers() {
    // create can run again after a lost device, and the sum would otherwise count the old buffers
    // too.
    buffer_bytes_ = 0;
    const VkDeviceSize table_bytes = tables_.size() * sizeof(std::uint32_t);
    make_buffer(&images_, 2 * image_words_ * 4, false, false);
    // Eight bytes a pixel for each of the two images, enough for the 62 bits of the larger census.
    make_buffer(&census_, 2 * pixels_ * 8, false, false);
    // The only W x H x D buffer: the sums over the paths, two 16-bit sums a word.
    make_buffer(&volume_, pixels_ * static_cast<VkDeviceSize>(config_.disparity_size) * 2, false, false);
    make_buffer(&tables_buffer_, table_bytes, false, false);
    make_buffer(&disparity_, pixels_ * 4, false, false);
    make_buffer(&right_keys_, pixels_ * 4, false, false);
    make_buffer(&output_, output_words_ * 4, false, false);
    make_buffer(&status_, 16, false, false);
    // Serves two uses, the tables once and then both images in each frame, so it takes the larger
    // size. The tables need 2 * 65536 * 4 = 524288 bytes and two 8-bit images of 1280 x 720 need
    // 1843200, while small images need less than the tables.
    make_buffer(&upload_, std::max<VkDeviceSize>(2 * image_words_ * 4, table_bytes), true, false);
    // Room for the output and the status behind it. Cached memory is preferred because the
    // processor reads this buffer, and reading uncached memory is slow.
    make_buffer(&download_, output_words_ * 4 + 16, true, true);
  }

  // count is in words, but Vulkan wants the code size in bytes. The caller destroys the module.
  VkShaderModule module(const std::uint32_t* words, std::size_t count) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = count * sizeof(std::uint32_t);
    info.pCode = words;
    VkShaderModule m = VK_NULL_HANDLE;
    check(vd_.CreateShaderModule(device_, &info, nullptr, &m), "vkCreateShaderModule");
    return m;
  }

  // All five pipelines share one set layout, one push constant range and one descriptor set, so a
  // frame binds these once and changes only the pipeline between stages.
  void create_pipelines() {
    constexpr std::uint32_t kBindings = kStorageBuffers;
    std::array<VkDescriptorSetLayoutBinding, kBindings> bindings{};
    for (std::uint32_t i = 0; i < kBindings; ++i) {
      bindings[i].binding = i;
      bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      bindings[i].descriptorCount = 1;
      bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = kBindings;
    set_info.pBindings = bindings.data();
    check(vd_.CreateDescriptorSetLayout(device_, &set_info, nullptr, &set_layout_), "vkCreateDescriptorSetLayout");

    VkPushConstantRange range{};
    range.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    range.size = sizeof(PushConstants);
    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout_;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;
    check(vd_.CreatePipelineLayout(device_, &layout_info, nullptr, &pipeline_layout_), "vkCreatePipelineLayout");

    VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kBindings};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    check(vd_.CreateDescriptorPool(device_, &pool_info, nullptr, &pool_), "vkCreateDescriptorPool");
    VkDescriptorSetAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate.descriptorPool = pool_;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &set_layout_;
    check(vd_.AllocateDescriptorSets(device_, &allocate, &set_), "vkAllocateDescriptorSets");
    // The position in this list is the binding number that the shaders declare, so the order may
    // change only together with theirs.
    const Buffer* by_binding[kBindings] = {&images_, &census_, &volume_, &tables_buffer_,
                                           &disparity_, &right_keys_, &output_, &status_};
    std::array<VkDescriptorBufferInfo, kBindings> infos{};
    std::array<VkWriteDescriptorSet, kBindings> writes{};
    for (std::uint32_t i = 0; i < kBindings; ++i) {
      infos[i] = VkDescriptorBufferInfo{by_binding[i]->buffer, 0, VK_WHOLE_SIZE};
      writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      writes[i].dstSet = set_;
      writes[i].dstBinding = i;
      writes[i].descriptorCount = 1;
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      writes[i].pBufferInfo = &infos[i];
    }
    // The set is written once. It names the buffers themselves, which live as long as the device,
    // so frames never update it.
    vd_.UpdateDescriptorSets(device_, kBindings, writes.data(), 0, nullptr);

    // Lanes and disparity pairs a lane, for the two shaders that walk the
    // disparities with a subgroup.
    const std::uint32_t special[2] = {lanes_, words_};
    // Each entry gives the constant's id, its byte offset and its size: id 0 reads lanes_ at byte
    // 0, id 1 reads words_ at byte 4.
    const VkSpecializationMapEntry entries[2] = {{0, 0, 4}, {1, 4, 4}};
    VkSpecializationInfo specialization{};
    specialization.mapEntryCount = 2;
    specialization.pMapEntries = entries;
    specialization.dataSize = sizeof special;
    specialization.pData = special;

    struct Source {
      const std::uint32_t* words;
      std::size_t count;
      bool specialized;
    };
    const bool emulated = options_.emulated_lanes != 0;
    // In the order of Stage, because the loop stores each pipeline under its position here. The
    // flag marks the shaders that take the lane constants.
    const Source sources[kStages] = {
        {gpu::k_census_spv, gpu::k_census_spv_words, false},
        {emulated ? gpu::k_aggregate_lanes32_spv : gpu::k_aggregate_spv,
         emulated ? gpu::k_aggregate_lanes32_spv_words : gpu::k_aggregate_spv_words, true},
        {emulated ? gpu::k_winner_lanes32_spv : gpu::k_winner_spv,
         emulated ? gpu::k_winner_lanes32_spv_words : gpu::k_winner_spv_words, true},
                                     {gpu::k_check_spv, gpu::k_check_spv_words, false},
                                     {gpu::k_median_spv, gpu::k_median_spv_words, false}};
    for (int s = 0; s < kStages; ++s) {
      VkShaderModule m = module(sources[s].words, sources[s].count);
      VkComputePipelineCreateInfo info{};
      info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
      info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
      info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
      info.stage.module = m;
      info.stage.pName = "main";
      info.stage.pSpecializationInfo = sources[s].specialized ? &specialization : nullptr;
      VkPipelineShaderStageRequiredSubgroupSizeCreateInfoEXT required{};
      required.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO_EXT;
      required.requiredSubgroupSize = required_lanes_;
      // Only the two shaders built for a lane count require the subgroup size; the others run with
      // whatever the driver picks.
      if (sources[s].specialized && required_lanes_ != 0) info.stage.pNext = &required;
      info.layout = pipeline_layout_;
      const VkResult result = vd_.CreateComputePipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &pipelines_[s]);
      // The module goes before the result is checked, since a throw would otherwise leak it. A
      // finished pipeline no longer needs it.
      vd_.DestroyShaderModule(device_, m, nullptr);
      check(result, "vkCreateComputePipelines");
    }

    VkCommandPoolCreateInfo command_pool{};
    command_pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    command_pool.queueFamilyIndex = queue_family_;
    check(vd_.CreateCommandPool(device_, &command_pool, nullptr, &command_pool_), "vkCreateCommandPool");
    VkCommandBufferAllocateInfo command{};
    command.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    command.commandPool = command_pool_;
    command.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    // One buffer for the table upload and one for the frames. Both are freed with their pool, so
    // release does not name them.
    command.commandBufferCount = 2;
    VkCommandBuffer buffers[2];
    check(vd_.AllocateCommandBuffers(device_, &command, buffers), "vkAllocateCommandBuffers");
    setup_ = buffers[0];
    frame_ = buffers[1];
    // Created unsignalled, as vkQueueSubmit demands. submit_and_wait brings it back to that state
    // after every use.
    VkFenceCreateInfo fence{};
    fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    check(vd_.CreateFence(device_, &fence, nullptr, &fence_), "vkCreateFence");
  }

  // A global memory barrier: it covers all buffers at once, so a stage needs no list of what it
  // reads and writes.
  void barrier(VkCommandBuffer cb, VkPipelineStageFlags from, VkAccessFlags from_access, VkPipelineStageFlags to,
               VkAccessFlags to_access) {
    VkMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    b.srcAccessMask = from_access;
    b.dstAccessMask = to_access;
    vd_.CmdPipelineBarrier(cb, from, to, 0, 1, &b, 0, nullptr, 0, nullptr);
  }

  // No one-time flag is set, because frame_ is submitted again for every image.
  void begin(VkCommandBuffer cb) {
    VkCommandBufferBeginInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    check(vd_.BeginCommandBuffer(cb, &info), "vkBeginCommandBuffer");
  }

  // Blocks until the device is done, so on return the staging buffers are free and the results are
  // there. If a step throws, the fence is left in an unknown state; the callers then release the
  // whole device and do not try the submission again.
  void submit_and_wait(VkCommandBuffer cb) {
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    check(vd_.QueueSubmit(queue_, 1, &submit, fence_), "vkQueueSubmit");
    check(vd_.WaitForFences(device_, 1, &fence_, VK_TRUE, UINT64_MAX), "vkWaitForFences");
    check(vd_.ResetFences(device_, 1, &fence_), "vkResetFences");
  }

  void upload_tables() {
    const VkDeviceSize bytes = tables_.size() * sizeof(std::uint32_t);
    // Borrows the frames' upload buffer. That works because the submission below is waited for
    // before any image is written there.
    std::memcpy(upload_.mapped, tables_.data(), bytes);
    begin(setup_);
    const VkBufferCopy region{0, 0, bytes};
    vd_.CmdCopyBuffer(setup_, upload_.buffer, tables_buffer_.buffer, 1, &region);
    // The dispatches that read the tables come in later submissions. A barrier also covers later
    // commands on the same queue, so the frames need none of their own for the tables.
    barrier(setup_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
            VK_ACCESS_SHADER_READ_BIT);
    check(vd_.EndCommandBuffer(setup_), "vkEndCommandBuffer");
    submit_and_wait(setup_);
  }

  // Takes 64-bit counts and runs before dispatch narrows them to 32 bits, so a count that is too
  // large is reported and never cut short. It runs while the frame is recorded, so an image too
  // large for the device fails in the constructor.
  void check_groups(Stage stage, std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    const std::uint32_t* most = limits_.maxComputeWorkGroupCount;
    if (x > most[0] || y > most[1] || z > most[2]) {
      static const char* const names[kStages] = {"census", "aggregation", "winner", "left-right check", "median"};
      const auto triple = [](std::uint64_t a, std::uint64_t b, std::uint64_t c) {
        return std::to_string(a) + " x " + std::to_string(b) + " x " + std::to_string(c);
      };
      throw std::runtime_error("sgm GPU engine: an image of " + std::to_string(config_.width) + " x " +
                               std::to_string(config_.height) + " needs " + triple(x, y, z) + " workgroups in the " +
                               names[stage] + " stage, beyond the device's maxComputeWorkGroupCount of " +
                               triple(most[0], most[1], most[2]));
    }
  }

  void dispatch(VkCommandBuffer cb, Stage stage, std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    check_groups(stage, x, y, z);
    vd_.CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines_[stage]);
    vd_.CmdDispatch(cb, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(z));
    // Each stage reads what the one before wrote, and Vulkan does not order dispatches by itself.
    // Transfer is among the targets because the result is copied out after the last stage.
    barrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_SHADER_READ_BIT,
            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT);
  }

  // The whole frame, recorded once: it only ever reads the staging buffer
  // and writes the download buffer.
  void record_frame() {
    const Parameters& p = config_.param;
    const std::uint64_t W = static_cast<std::uint64_t>(config_.width);
    const std::uint64_t H = static_cast<std::uint64_t>(config_.height);
    const int paths = p.path_type == PathType::SCAN_8PATH ? 8 : 4;
    PushConstants constants{};
    constants.width = config_.width;
    constants.height = config_.height;
    constants.disparities = config_.disparity_size;
    constants.input_bits = config_.input_bits;
    constants.census_kind = p.census_type == CensusType::CENSUS_9x7 ? 0 : 1;
    constants.intensity_weight = p.intensity_weight;
    constants.P1 = p.P1;
    constants.paths = paths;
    constants.subpixel = p.subpixel ? 1 : 0;
    constants.lr_max_diff = p.LR_max_diff;
    constants.output_bits = config_.output_bits;
    // image_words_ is the same number that places the right image in the upload buffer; if the two
    // differed, the shaders would read the right image shifted.
    constants.right_offset = static_cast<std::int32_t>(image_words_);
    constants.census_bits = census_bits(p.census_type);

    VkCommandBuffer cb = frame_;
    begin(cb);
    // Copies both images in one piece, padding included, so offsets in the upload buffer hold in
    // the images buffer too.
    const VkBufferCopy images{0, 0, 2 * image_words_ * 4};
    vd_.CmdCopyBuffer(cb, upload_.buffer, images_.buffer, 1, &images);
    // The buffers still hold the last frame's contents, so the volume, the right keys and the
    // status go back to fixed values at the start of every frame. Without the last of these fills
    // one marked frame would make all later ones fail.
    vd_.CmdFillBuffer(cb, volume_.buffer, 0, VK_WHOLE_SIZE, 0);
    vd_.CmdFillBuffer(cb, right_keys_.buffer, 0, VK_WHOLE_SIZE, 0xFFFFFFFFu);
    vd_.CmdFillBuffer(cb, status_.buffer, 0, VK_WHOLE_SIZE, 0);
    barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
            VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    vd_.CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout_, 0, 1, &set_, 0, nullptr);
    vd_.CmdPushConstants(cb, pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof constants, &constants);

    // With 8 paths there are diagonals too, and an image has W + H - 1 of them in each direction:
    // 1999 for 1280 x 720. With 4 paths the longer side is enough, 1280. The y count of the
    // dispatch is the number of paths.
    const std::uint64_t lines = paths == 8 ? W + H - 1 : std::max(W, H);
    // The divisions round up, so that pixels beyond the last full tile are still covered: a width
    // of 641 gives (641 + 7) / 8 = 81 groups, the last one partly outside the image.
    dispatch(cb, kCensus, (W + 7) / 8, (H + 7) / 8, 2);
    dispatch(cb, kAggregate, lines, static_cast<std::uint64_t>(paths), 1);
    dispatch(cb, kWinner, (W + 7) / 8, H, 1);
    dispatch(cb, kCheck, (W + 15) / 16, (H + 7) / 8, 1);
    // Counted in output words, 256 to a group, and not in pixels: 1280 x 720 at 8 bits is 230400
    // words and 900 groups, at 16 bits twice as many.
    dispatch(cb, kMedian, (output_words_ + 255) / 256, 1, 1);

    const VkBufferCopy result{0, 0, output_words_ * 4};
    vd_.CmdCopyBuffer(cb, output_.buffer, download_.buffer, 1, &result);
    // One word of the status goes behind the output, at the offset from which execute reads it.
    const VkBufferCopy status{0, output_words_ * 4, 4};
    vd_.CmdCopyBuffer(cb, status_.buffer, download_.buffer, 1, &status);
    // Waiting for the fence does not by itself make device writes visible to the processor; this
    // barrier does.
    barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
            VK_ACCESS_HOST_READ_BIT);
    check(vd_.EndCommandBuffer(cb), "vkEndCommandBuffer");
  }

  // Freeing the memory also ends its mapping, so there is no unmap call. The reset to an empty
  // Buffer lets a second release pass over it.
  void release_buffer(Buffer* b) {
    if (b->buffer != VK_NULL_HANDLE) vd_.DestroyBuffer(device_, b->buffer, nullptr);
    if (b->memory != VK_NULL_HANDLE) vd_.FreeMemory(device_, b->memory, nullptr);
    *b = Buffer{};
  }

  // Works from any stage of a build and may run twice, because each handle is tested before use
  // and cleared afterwards. It must not throw, since the destructor and the catch blocks call it.
  void release() {
    if (::getpid() != owner_) {
      // A child of fork() lets the parent's device and instance go without a call: the driver's
      // threads are not in this process, and its waits would never end.
      device_ = VK_NULL_HANDLE;
      instance_ = VK_NULL_HANDLE;
    }
    if (device_ != VK_NULL_HANDLE) {
      // Nothing may be destroyed while the device still uses it. The pointer can be null when
      // loading the device's functions failed, and in that case no objects exist beyond the
      // device.
      if (vd_.DeviceWaitIdle != nullptr) vd_.DeviceWaitIdle(device_);
      if (vd_.DestroyDevice != nullptr) {
        if (fence_ != VK_NULL_HANDLE) vd_.DestroyFence(device_, fence_, nullptr);
        if (command_pool_ != VK_NULL_HANDLE) vd_.DestroyCommandPool(device_, command_pool_, nullptr);
        for (VkPipeline& pipeline : pipelines_) {
          if (pipeline != VK_NULL_HANDLE) vd_.DestroyPipeline(device_, pipeline, nullptr);
          pipeline = VK_NULL_HANDLE;
        }
        // The descriptor set goes with its pool, so set_ is only cleared further down.
        if (pool_ != VK_NULL_HANDLE) vd_.DestroyDescriptorPool(device_, pool_, nullptr);
        if (pipeline_layout_ != VK_NULL_HANDLE) vd_.DestroyPipelineLayout(device_, pipeline_layout_, nullptr);
        if (set_layout_ != VK_NULL_HANDLE) vd_.DestroyDescriptorSetLayout(device_, set_layout_, nullptr);
        for (Buffer* b : {&images_, &census_, &volume_, &tables_buffer_, &disparity_, &right_keys_, &output_, &status_,
                          &upload_, &download_}) {
          release_buffer(b);
        }
        vd_.DestroyDevice(device_, nullptr);
      }
    }
    device_ = VK_NULL_HANDLE;
    fence_ = VK_NULL_HANDLE;
    command_pool_ = VK_NULL_HANDLE;
    pool_ = VK_NULL_HANDLE;
    pipeline_layout_ = VK_NULL_HANDLE;
    set_layout_ = VK_NULL_HANDLE;
    setup_ = frame_ = VK_NULL_HANDLE;
    set_ = VK_NULL_HANDLE;
    vd_ = DeviceFunctions{};
    if (instance_ != VK_NULL_HANDLE) {
      // The messenger belongs to the instance and has to go first.
      if (messenger_ != VK_NULL_HANDLE && vi_.DestroyDebugUtilsMessengerEXT != nullptr) {
        vi_.DestroyDebugUtilsMessengerEXT(instance_, messenger_, nullptr);
      }
      if (vi_.DestroyInstance != nullptr) vi_.DestroyInstance(instance_, nullptr);
    }
    messenger_ = VK_NULL_HANDLE;
    instance_ = VK_NULL_HANDLE;
    // Pointers fetched from an instance are not valid after it, so they are dropped and fetched
    // again by the next build.
    vi_ = InstanceFunctions{};
  }

  pid_t owner_ = ::getpid();  // the process whose driver holds the device and instance
  Config config_;
  GpuOptions options_;
  // Held by reference and used again whenever the device is rebuilt, so the loader must outlive
  // the engine.
  const Loader& loader_;
  // Kept in host memory after the upload, because a new device needs them again.
  std::vector<std::uint32_t> tables_;
  std::uint64_t buffer_bytes_ = 0;  // the memory allocated for the buffers
  std::uint64_t pixels_ = 0;
  std::uint64_t input_bytes_ = 0;
  std::uint64_t image_words_ = 0;
  std::uint64_t output_bytes_ = 0;
  std::uint64_t output_words_ = 0;
  std::string why_;
  std::string device_name_;
  std::string first_device_name_;  // of the device the engine was made on
  bool device_is_cpu_ = false;

  InstanceFunctions vi_;
  DeviceFunctions vd_;
  // Every handle from here on is null when it does not exist, which is what release and execute go
  // by.
  VkInstance instance_ = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkPhysicalDeviceLimits limits_{};
  VkPhysicalDeviceMemoryProperties memory_{};
  std::uint32_t queue_family_ = 0;
  std::uint32_t lanes_ = 0;
  std::uint32_t required_lanes_ = 0;  // 0: the device's default subgroup size
  std::uint32_t words_ = 0;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  Buffer images_, census_, volume_, tables_buffer_, disparity_, right_keys_, output_, status_, upload_, download_;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkPipeline pipelines_[kStages] = {};
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkDescriptorSet set_ = VK_NULL_HANDLE;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkCommandBuffer setup_ = VK_NULL_HANDLE;
  VkCommandBuffer frame_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
};

}  // namespace

// Null means that this machine has no loader, no driver or no fitting device, and why, which may
// be null, gets the reason. A failed Vulkan call or an image beyond the device's limits throws
// instead, so a caller with a fallback has to handle both.
std::unique_ptr<Engine> make_gpu_engine(const Config& config, const GpuOptions& options, std::string* why) {
  if (options.emulated_lanes != 0 && options.emulated_lanes != 32) {
    throw std::invalid_argument("sgm GPU engine: only 32 emulated lanes are built in");
  }
  std::string reason;
  const Loader* l = gpu::loader(&reason);
  if (l == nullptr) {
    if (why != nullptr) *why = reason;
    return nullptr;
  }
  auto engine = std::make_unique<GpuEngine>(config, options, *l);
  // The engine is dropped here, and its destructor destroys the instance that was made for the
  // search.
  if (!engine->has_device()) {
    if (why != nullptr) *why = engine->why();
    return nullptr;
  }
  return engine;
}

// Looks once and keeps the answer for the life of the process, so a GPU that comes or goes later
// is not noticed. Threads that call at the same time wait for the first one to finish.
bool real_gpu_available() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] {
    const Loader* l = gpu::loader(nullptr);
    if (l == nullptr || !loader_is_1_1(*l)) return;
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (l->CreateInstance(&info, nullptr, &instance) != VK_SUCCESS) return;
    InstanceFunctions vi;
    std::string missing;
    if (gpu::load_instance_functions(*l, instance, &vi, &missing)) {
      try {
        // CPU drivers are not allowed here, so the answer is true only for a discrete or
        // integrated GPU that also meets the shaders' needs. A failed enumeration throws inside
        // candidates and counts as no GPU.
        available = !candidates(vi, instance, false).empty();
      } catch (const std::runtime_error&) {
        available = false;
      }
    }
    // The instance is kept for the life of the process: its driver then
    // stays loaded, so that the memory drivers keep until the process ends
    // stays theirs (leak checkers see it as reachable, or can name it).
    g_probe_instance = instance;
  });
  return available;
}

std::string gpu_device_name(const Engine& engine) {
  // The cast gives null for an engine of another kind, so this function and the three below answer
  // with an empty value instead of failing.
  const auto* gpu = dynamic_cast<const GpuEngine*>(&engine);
  return gpu != nullptr ? gpu->device_name() : std::string();
}

bool gpu_device_is_cpu(const Engine& engine) {
  const auto* gpu = dynamic_cast<const GpuEngine*>(&engine);
  return gpu != nullptr && gpu->device_is_cpu();
}

std::uint64_t gpu_buffer_bytes(const Engine& engine) {
  const auto* gpu = dynamic_cast<const GpuEngine*>(&engine);
  return gpu != nullptr ? gpu->buffer_bytes() : 0u;
}

unsigned gpu_lanes(const Engine& engine) {
  const auto* gpu = dynamic_cast<const GpuEngine*>(&engine);
  return gpu != nullptr ? gpu->lanes() : 0u;
}

}  // namespace detail
}  // namespace sgm
