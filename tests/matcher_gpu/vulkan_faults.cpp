// A stand-in libvulkan.so.1 for the device-loss tests: it forwards every call
// to the system's loader (VELKORA_REAL_VULKAN) and, when the test asks, makes
// the next queue submission lose the device, reports no devices, or gives the
// devices another name or only the limits Vulkan guarantees. It counts the
// instances alive. The test reaches its
// switches through dlopen("libvulkan.so.1", RTLD_NOLOAD).

#include <dlfcn.h>
#include <vulkan/vulkan_core.h>

#include <atomic>
#include <cstring>

namespace {

// Null until open_real() has run. The other real functions here are looked up through this
// pointer, so it must be set before real() is called.
PFN_vkGetInstanceProcAddr real_gipa = nullptr;
// Set when vkGetDeviceProcAddr is asked for, just before the wrapper that calls it is handed out.
std::atomic<PFN_vkGetDeviceProcAddr> real_gdpa{nullptr};
std::atomic<PFN_vkQueueSubmit> real_submit{nullptr};
std::atomic<int> instances{0};
// Works for one submission, as QueueSubmit clears it. The switches below it stay on until the test
// turns them off.
std::atomic<bool> lose_next_submit{false};
std::atomic<bool> no_devices{false};
std::atomic<bool> renamed{false};
std::atomic<bool> least_limits{false};

// The static handle makes dlopen run once, on the first lookup. If that fails, the null handle is
// kept and each later call returns false without another try. RTLD_LOCAL keeps the system loader's
// symbols out of the global scope, where they would share names with this library's own.
bool open_real() {
  static void* const handle = dlopen(VELKORA_REAL_VULKAN, RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr && real_gipa == nullptr) {
    real_gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(handle, "vkGetInstanceProcAddr"));
  }
  return real_gipa != nullptr;
}

template <typename F>
F real(VkInstance instance, const char* name) {
  return reinterpret_cast<F>(real_gipa(instance, name));
}

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks* a,
                                              VkInstance* instance) {
  const VkResult r = real<PFN_vkCreateInstance>(VK_NULL_HANDLE, "vkCreateInstance")(info, a, instance);
  // A failed creation yields no instance to destroy later, so counting it would leave the total
  // too high for good.
  if (r == VK_SUCCESS) ++instances;
  return r;
}

VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance instance, const VkAllocationCallbacks* a) {
  if (instance != VK_NULL_HANDLE) --instances;
  real<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, a);
}

// Physical-device functions receive no VkInstance, yet looking up their real versions needs one,
// so vkGetInstanceProcAddr keeps it here.
VkInstance g_instance = VK_NULL_HANDLE;  // the last one asked for physical-device functions

VKAPI_ATTR VkResult VKAPI_CALL EnumeratePhysicalDevices(VkInstance instance, uint32_t* count, VkPhysicalDevice* out) {
  // Callers ask once for the count and again for the handles. Both calls get zero and success,
  // which is how Vulkan reports a machine without devices, and out is left unwritten.
  if (no_devices) {
    *count = 0;
    return VK_SUCCESS;
  }
  return real<PFN_vkEnumeratePhysicalDevices>(instance, "vkEnumeratePhysicalDevices")(instance, count, out);
}

// Runs after the real call has filled the structure, otherwise that call would overwrite these
// values. The name takes 15 bytes with its terminator, well within the deviceName array. Just the
// first work group dimension is lowered; the other two keep the device's values.
void rename_device(VkPhysicalDeviceProperties* p) {
  if (renamed) std::strcpy(p->deviceName, "another device");
  if (least_limits) {
    p->limits.maxComputeWorkGroupInvocations = 128;
    p->limits.maxComputeWorkGroupSize[0] = 128;
    p->limits.maxPerStageDescriptorStorageBuffers = 4;
  }
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties(VkPhysicalDevice device, VkPhysicalDeviceProperties* p) {
  real<PFN_vkGetPhysicalDeviceProperties>(g_instance, "vkGetPhysicalDeviceProperties")(device, p);
  rename_device(p);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties2(VkPhysicalDevice device, VkPhysicalDeviceProperties2* p) {
  real<PFN_vkGetPhysicalDeviceProperties2>(g_instance, "vkGetPhysicalDeviceProperties2")(device, p);
  rename_device(&p->properties);
}

VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits, VkFence fence) {
  // The exchange reads and clears the switch in one step, so even with several threads submitting,
  // one request loses one submission. The work never reaches the real queue, and so nothing
  // signals the fence.
  if (lose_next_submit.exchange(false)) return VK_ERROR_DEVICE_LOST;
  return real_submit.load()(queue, count, submits, fence);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name) {
  const PFN_vkVoidFunction f = real_gdpa.load()(device, name);
  // A null result is passed on as it is, so the wrapper is offered just where the real function
  // exists.
  if (f != nullptr && std::strcmp(name, "vkQueueSubmit") == 0) {
    // Stored before the wrapper is returned, since QueueSubmit calls through this pointer.
    real_submit = reinterpret_cast<PFN_vkQueueSubmit>(f);
    return reinterpret_cast<PFN_vkVoidFunction>(QueueSubmit);
  }
  return f;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL
vkGetInstanceProcAddr(VkInstance instance, const char* name) {
  // Without the system's loader there is nothing to forward to, so every lookup fails, even of the
  // names wrapped here.
  if (!open_real()) return nullptr;
  auto ours = [](auto f) { return reinterpret_cast<PFN_vkVoidFunction>(f); };
  if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) return ours(vkGetInstanceProcAddr);
  if (std::strcmp(name, "vkCreateInstance") == 0) return ours(CreateInstance);
  // These names belong to an instance. Asked for without one, they go to the real loader, which
  // decides the answer.
  if (instance != VK_NULL_HANDLE) {
    g_instance = instance;
    if (std::strcmp(name, "vkDestroyInstance") == 0) return ours(DestroyInstance);
    if (std::strcmp(name, "vkEnumeratePhysicalDevices") == 0) return ours(EnumeratePhysicalDevices);
    if (std::strcmp(name, "vkGetPhysicalDeviceProperties") == 0) return ours(GetPhysicalDeviceProperties);
    if (std::strcmp(name, "vkGetPhysicalDeviceProperties2") == 0) return ours(GetPhysicalDeviceProperties2);
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
      real_gdpa = real<PFN_vkGetDeviceProcAddr>(instance, name);
      return ours(GetDeviceProcAddr);
    }
  }
  return real_gipa(instance, name);
}

// The test's switches.
__attribute__((visibility("default"))) void faults_lose_next_submit() { lose_next_submit = true; }
__attribute__((visibility("default"))) void faults_no_devices(int on) { no_devices = on != 0; }
__attribute__((visibility("default"))) void faults_renamed(int on) { renamed = on != 0; }
__attribute__((visibility("default"))) void faults_least_limits(int on) { least_limits = on != 0; }
__attribute__((visibility("default"))) int faults_instances() { return instances; }

}  // extern "C"
