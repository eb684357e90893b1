/*
 * Opens the Vulkan loader library at run time and fills tables of function pointers, so nothing
 * here needs to link against Vulkan. Control runs in three stages: the process-wide table comes
 * first, then the functions of one instance looked up through it, then those of one device looked
 * up through that instance's table. Each stage reports failure by its return value and a string
 * with the reason or the missing function, and does not throw an error of its own.
 */
#include "vulkan_loader.hpp"

#include <dlfcn.h>

#include <mutex>

namespace sgm {
namespace gpu {

namespace {

// Written only by open_loader, which runs under call_once, and read only after it, so these three
// need no lock.
Loader g_loader;
bool g_loaded = false;
std::string g_why;

// Every early return leaves g_loaded false and a reason in g_why; the flag is set last, once the
// required pointers are known to be there.
void open_loader() {
  // Kept open for the life of the process: drivers do not like being
  // unloaded while other code in the process still uses Vulkan.
  void* handle = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read once into a variable because dlerror clears its message when called; the null test
    // matters since a std::string cannot be built from a null pointer.
    const char* error = dlerror();
    g_why = std::string("cannot open libvulkan.so.1: ") + (error != nullptr ? error : "unknown error");
    return;
  }
  g_loader.GetInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(handle, "vkGetInstanceProcAddr"));
  if (g_loader.GetInstanceProcAddr == nullptr) {
    g_why = "libvulkan.so.1 has no vkGetInstanceProcAddr";
    return;
  }
  // Without an instance, only the few global functions can be looked up.
  auto global = [](const char* name) { return g_loader.GetInstanceProcAddr(VK_NULL_HANDLE, name); };
  g_loader.CreateInstance = reinterpret_cast<PFN_vkCreateInstance>(global("vkCreateInstance"));
  g_loader.EnumerateInstanceLayerProperties =
      reinterpret_cast<PFN_vkEnumerateInstanceLayerProperties>(global("vkEnumerateInstanceLayerProperties"));
  g_loader.EnumerateInstanceExtensionProperties =
      reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(global("vkEnumerateInstanceExtensionProperties"));
  // Null on a Vulkan 1.0 loader, so it is left out of the check below and must be tested before
  // use.
  g_loader.EnumerateInstanceVersion =
      reinterpret_cast<PFN_vkEnumerateInstanceVersion>(global("vkEnumerateInstanceVersion"));
  if (g_loader.CreateInstance == nullptr || g_loader.EnumerateInstanceExtensionProperties == nullptr ||
      g_loader.EnumerateInstanceLayerProperties == nullptr) {
    g_why = "libvulkan.so.1 lacks vkCreateInstance or the enumeration functions";
    return;
  }
  g_loaded = true;
}

}  // namespace

// The first call does the work and concurrent callers wait for it. A failure is remembered, not
// retried, and each later call gets the same reason.
const Loader* loader(std::string* why) {
  static std::once_flag once;
  std::call_once(once, open_loader);
  if (!g_loaded) {
    if (why != nullptr) *why = g_why;
    return nullptr;
  }
  return &g_loader;
}

// Stops at the first function not found, leaving the table partly filled; missing is written
// without a null check, unlike why in loader.
bool load_instance_functions(const Loader& l, VkInstance instance, InstanceFunctions* f, std::string* missing) {
#define SGM_VK_LOAD(name)                                                                           \
  f->name = reinterpret_cast<PFN_vk##name>(l.GetInstanceProcAddr(instance, "vk" #name));          \
  if (f->name == nullptr) {                                                                         \
    *missing = "vk" #name;                                                                          \
    return false;                                                                                   \
  }
  SGM_VK_INSTANCE_FUNCTIONS(SGM_VK_LOAD)
#undef SGM_VK_LOAD
  f->CreateDebugUtilsMessengerEXT = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
      l.GetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
  // The debug messenger pair belongs to an extension, so either pointer may be null and the load
  // still succeeds.
  f->DestroyDebugUtilsMessengerEXT = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
      l.GetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
  return true;
}

// Pointers obtained through GetDeviceProcAddr are valid only for this device and its child
// objects, so each device needs its own table.
bool load_device_functions(const InstanceFunctions& i, VkDevice device, DeviceFunctions* f, std::string* missing) {
#define SGM_VK_LOAD(name)                                                                  \
  f->name = reinterpret_cast<PFN_vk##name>(i.GetDeviceProcAddr(device, "vk" #name));     \
  if (f->name == nullptr) {                                                                \
    *missing = "vk" #name;                                                                 \
    return false;                                                                          \
  }
  SGM_VK_DEVICE_FUNCTIONS(SGM_VK_LOAD)
#undef SGM_VK_LOAD
  return true;
}

std::string result_name(VkResult result) {
  switch (result) {
#define SGM_VK_RESULT(name) \
  case name:                \
    return #name;
    SGM_VK_RESULT(VK_SUCCESS)
    SGM_VK_RESULT(VK_NOT_READY)
    SGM_VK_RESULT(VK_TIMEOUT)
    SGM_VK_RESULT(VK_INCOMPLETE)
    SGM_VK_RESULT(VK_ERROR_OUT_OF_HOST_MEMORY)
    SGM_VK_RESULT(VK_ERROR_OUT_OF_DEVICE_MEMORY)
    SGM_VK_RESULT(VK_ERROR_INITIALIZATION_FAILED)
    SGM_VK_RESULT(VK_ERROR_DEVICE_LOST)
    SGM_VK_RESULT(VK_ERROR_MEMORY_MAP_FAILED)
    SGM_VK_RESULT(VK_ERROR_LAYER_NOT_PRESENT)
    SGM_VK_RESULT(VK_ERROR_EXTENSION_NOT_PRESENT)
    SGM_VK_RESULT(VK_ERROR_FEATURE_NOT_PRESENT)
    SGM_VK_RESULT(VK_ERROR_INCOMPATIBLE_DRIVER)
    SGM_VK_RESULT(VK_ERROR_TOO_MANY_OBJECTS)
    SGM_VK_RESULT(VK_ERROR_FORMAT_NOT_SUPPORTED)
    SGM_VK_RESULT(VK_ERROR_FRAGMENTED_POOL)
    SGM_VK_RESULT(VK_ERROR_UNKNOWN)
    SGM_VK_RESULT(VK_ERROR_OUT_OF_POOL_MEMORY)
    SGM_VK_RESULT(VK_ERROR_FRAGMENTATION)
#undef SGM_VK_RESULT
    default:
      // Codes outside the list keep their number: -1000001004 gives "VkResult -1000001004", while
      // -4 gives "VK_ERROR_DEVICE_LOST".
      return "VkResult " + std::to_string(static_cast<int>(result));
  }
}

}  // namespace gpu
}  // namespace sgm
