/*
 * Loads a depth-map library at run time, looks up its functions by name and hands out objects
 * whose deleters call back into it. The constructor either ends with the create and destroy
 * functions resolved or fails; the optional functions may stay null, and the methods that use them
 * check for that first. Since an object's deleter runs code inside the loaded library, the objects
 * must be gone before the destructor closes the handle. A separate function looks for the library
 * file starting from the running program's own folder.
 */
#include "depthmap_library.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "support/tool_support.hpp"
#include "velkora/depthmap_settings.hpp"

// Set by the build: the library's file name (its soname) and the path of the
// library folder relative to the program folder in an install.
#ifndef VELKORA_LIBRARY_FILE
#define VELKORA_LIBRARY_FILE "libvelkora_cudafeatures.so.1"
#endif
#ifndef VELKORA_RELATIVE_LIBDIR
#define VELKORA_RELATIVE_LIBDIR "../lib"
#endif

namespace depth_tool {

namespace {

// dlerror returns null when no error is pending, and a std::string must not be built from null.
std::string dl_error_text() {
  const char* e = ::dlerror();
  return e ? e : "unknown error";
}

}  // namespace

DepthMapLibrary::DepthMapLibrary(const std::string& path) : path_(path) {
  if (!tools::is_file(path)) tools::fail("depth-map library '" + path + "' does not exist");
  // RTLD_LOCAL: the library's symbols stay out of the global namespace; we
  // reach it only through the two symbols below.
  // A name without a slash would make dlopen search the library path (and find the copy this tool
  // links) instead of opening the file that was checked above.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW resolves undefined functions at load time, so a missing dependency fails here and not
  // in the middle of a run.
  handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) tools::fail("cannot load depth-map library: " + dl_error_text());
  ::dlerror();
  create_ = reinterpret_cast<velkora::DepthMap* (*)()>(::dlsym(handle_, "depthmap_create"));
  destroy_ = reinterpret_cast<void (*)(velkora::DepthMap*)>(::dlsym(handle_, "depthmap_destroy"));
  if (create_ == nullptr || destroy_ == nullptr) {
    // When both are absent, only depthmap_create is named.
    const std::string missing = create_ == nullptr ? "depthmap_create" : "depthmap_destroy";
    ::dlclose(handle_);
    handle_ = nullptr;
    tools::fail("'" + path + "' is no depth-map library: it has no symbol " + missing);
  }
  // From here on a failed lookup is no error: the null pointer itself records that the library
  // lacks the function.
  create_with_settings_ = reinterpret_cast<velkora::DepthMap* (*)(const velkora::DepthMapSettings*)>(
      ::dlsym(handle_, "depthmap_create_with_settings"));
  default_settings_ =
      reinterpret_cast<int (*)(velkora::DepthMapSettings*)>(::dlsym(handle_, "depthmap_default_settings"));
  version_ = reinterpret_cast<const char* (*)()>(::dlsym(handle_, "velkora_version"));
  engine_name_ =
      reinterpret_cast<const char* (*)(const velkora::DepthMap*)>(::dlsym(handle_, "depthmap_engine_name"));
  device_name_ =
      reinterpret_cast<const char* (*)(const velkora::DepthMap*)>(::dlsym(handle_, "depthmap_device_name"));
  ::dlerror();
}

DepthMapLibrary::~DepthMapLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

// The deleter copies the function pointer instead of capturing this. unique_ptr skips its deleter
// for null, so a null from the library becomes an empty Object.
DepthMapLibrary::Object DepthMapLibrary::create() const {
  auto destroy = destroy_;
  return Object(create_(), [destroy](velkora::DepthMap* p) { destroy(p); });
}

DepthMapLibrary::Object DepthMapLibrary::create(const velkora::DepthMapSettings& settings) const {
  if (!takes_settings())
    tools::fail("depth-map library '" + path_ + "' takes no settings (it has no depthmap_create_with_settings); " +
                "it runs only the default 64 disparities");
  auto destroy = destroy_;
  return Object(create_with_settings_(&settings), [destroy](velkora::DepthMap* p) { destroy(p); });
}

bool DepthMapLibrary::default_settings(velkora::DepthMapSettings& defaults) const {
  if (!takes_settings()) return false;
  // Set before the call, so the library receives the size of the struct this program was compiled
  // with.
  defaults.size = sizeof(velkora::DepthMapSettings);
  return default_settings_(&defaults) == 0;
}

std::string DepthMapLibrary::version() const {
  // A missing function and a null result both end as "".
  const char* v = version_ != nullptr ? version_() : nullptr;
  return v != nullptr ? v : "";
}

std::string DepthMapLibrary::engine_name(const velkora::DepthMap& object) const {
  const char* v = engine_name_ != nullptr ? engine_name_(&object) : nullptr;
  return v != nullptr ? v : "";
}

std::string DepthMapLibrary::device_name(const velkora::DepthMap& object) const {
  const char* v = device_name_ != nullptr ? device_name_(&object) : nullptr;
  return v != nullptr ? v : "";
}

std::string default_library_path() {
  namespace fs = std::filesystem;
  char self[PATH_MAX];
  // readlink adds no terminator, hence the byte held back for it.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) tools::fail("cannot find the program's own folder; give --library PATH");
  self[n] = '\0';
  const fs::path folder = fs::path(self).parent_path();
  const fs::path beside = folder / VELKORA_LIBRARY_FILE;
  // Folds the ".." textually: /opt/app/bin with ../lib gives /opt/app/lib, which also reads better
  // in the error below.
  const fs::path installed = (folder / VELKORA_RELATIVE_LIBDIR / VELKORA_LIBRARY_FILE).lexically_normal();
  for (const auto& candidate : {beside, installed})
    if (tools::is_file(candidate.string())) return candidate.string();
  tools::fail("cannot find the depth-map library " + std::string(VELKORA_LIBRARY_FILE) + " in '" +
              folder.string() + "' or '" + installed.parent_path().string() + "'; give --library PATH");
}

}  // namespace depth_tool
