#pragma once

// libvulkan.so.1 opened with dlopen at first use, so that the library loads
// and runs where there is no Vulkan; every function comes through
// vkGetInstanceProcAddr and vkGetDeviceProcAddr.

#include <string>

#include <vulkan/vulkan_core.h>

namespace sgm {
namespace gpu {

// The loader's global functions; nullptr members where the loader lacks them.
struct Loader {
  PFN_vkGetInstanceProcAddr GetInstanceProcAddr = nullptr;
  PFN_vkCreateInstance CreateInstance = nullptr;
  PFN_vkEnumerateInstanceLayerProperties EnumerateInstanceLayerProperties = nullptr;
  PFN_vkEnumerateInstanceExtensionProperties EnumerateInstanceExtensionProperties = nullptr;
  PFN_vkEnumerateInstanceVersion EnumerateInstanceVersion = nullptr;
};

// The process's loader, opened once and kept; nullptr when libvulkan.so.1
// cannot be opened (*why then says why).
const Loader* loader(std::string* why);

#define SGM_VK_INSTANCE_FUNCTIONS(X)        \
  X(DestroyInstance)                        \
  X(EnumeratePhysicalDevices)               \
  X(GetPhysicalDeviceProperties)            \
  X(GetPhysicalDeviceProperties2)           \
  X(GetPhysicalDeviceFeatures2)             \
  X(GetPhysicalDeviceQueueFamilyProperties) \
  X(GetPhysicalDeviceMemoryProperties)      \
  X(EnumerateDeviceExtensionProperties)     \
  X(CreateDevice)                           \
  X(GetDeviceProcAddr)

#define SGM_VK_DEVICE_FUNCTIONS(X) \
  X(DestroyDevice)                 \
  X(GetDeviceQueue)                \
  X(CreateBuffer)                  \
  X(DestroyBuffer)                 \
  X(GetBufferMemoryRequirements)   \
  X(AllocateMemory)                \
  X(FreeMemory)                    \
  X(BindBufferMemory)              \
  X(MapMemory)                     \
  X(UnmapMemory)                   \
  X(CreateShaderModule)            \
  X(DestroyShaderModule)           \
  X(CreateDescriptorSetLayout)     \
  X(DestroyDescriptorSetLayout)    \
  X(CreatePipelineLayout)          \
  X(DestroyPipelineLayout)         \
  X(CreateComputePipelines)        \
  X(DestroyPipeline)               \
  X(CreateDescriptorPool)          \
  X(DestroyDescriptorPool)         \
  X(AllocateDescriptorSets)        \
  X(UpdateDescriptorSets)          \
  X(CreateCommandPool)             \
  X(DestroyCommandPool)            \
  X(AllocateCommandBuffers)        \
  X(BeginCommandBuffer)            \
  X(EndCommandBuffer)              \
  X(CmdBindPipeline)               \
  X(CmdBindDescriptorSets)         \
  X(CmdPushConstants)              \
  X(CmdDispatch)                   \
  X(CmdPipelineBarrier)            \
  X(CmdCopyBuffer)                 \
  X(CmdFillBuffer)                 \
  X(CreateFence)                   \
  X(DestroyFence)                  \
  X(ResetFences)                   \
  X(WaitForFences)                 \
  X(QueueSubmit)                   \
  X(DeviceWaitIdle)

#define SGM_VK_DECLARE(name) PFN_vk##name name = nullptr;

struct InstanceFunctions {
  SGM_VK_INSTANCE_FUNCTIONS(SGM_VK_DECLARE)
  PFN_vkCreateDebugUtilsMessengerEXT CreateDebugUtilsMessengerEXT = nullptr;
  PFN_vkDestroyDebugUtilsMessengerEXT DestroyDebugUtilsMessengerEXT = nullptr;
};

struct DeviceFunctions {
  SGM_VK_DEVICE_FUNCTIONS(SGM_VK_DECLARE)
};

#undef SGM_VK_DECLARE

// Fills *f for instance; false (and *missing names the function) when the
// instance lacks one of the core functions.
bool load_instance_functions(const Loader& l, VkInstance instance, InstanceFunctions* f, std::string* missing);
bool load_device_functions(const InstanceFunctions& i, VkDevice device, DeviceFunctions* f, std::string* missing);

// "VK_ERROR_DEVICE_LOST" and the like.
std::string result_name(VkResult result);

}  // namespace gpu
}  // namespace sgm
