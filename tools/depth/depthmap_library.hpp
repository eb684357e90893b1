#pragma once

// The depth-map library, loaded the way a camera runtime loads it: dlopen of
// the shared library, dlsym of the factory pair, and from there only the
// DepthMap interface.

#include <functional>
#include <memory>
#include <string>

namespace velkora {
class DepthMap;
struct DepthMapSettings;
}

namespace depth_tool {

class DepthMapLibrary {
 public:
  using Object = std::unique_ptr<velkora::DepthMap, std::function<void(velkora::DepthMap*)>>;

  // Loads the library at path; fails with one line when it cannot be loaded
  // or lacks depthmap_create / depthmap_destroy.
  explicit DepthMapLibrary(const std::string& path);
  ~DepthMapLibrary();
  DepthMapLibrary(const DepthMapLibrary&) = delete;
  DepthMapLibrary& operator=(const DepthMapLibrary&) = delete;

  // A new depth-map object, handed back to depthmap_destroy when released.
  // Release every object before the library goes.
  Object create() const;
  // With settings, through depthmap_create_with_settings; fails with one
  // line when the library has no such function.
  Object create(const velkora::DepthMapSettings& settings) const;
  // Whether the library takes settings (depthmap_create_with_settings and
  // depthmap_default_settings); fills defaults with its defaults.
  bool takes_settings() const { return create_with_settings_ != nullptr && default_settings_ != nullptr; }
  bool default_settings(velkora::DepthMapSettings& defaults) const;
  // velkora_version, or "" for a library without it.
  std::string version() const;
  // The engine and device of an object, or "" when the library does not tell.
  std::string engine_name(const velkora::DepthMap& object) const;
  std::string device_name(const velkora::DepthMap& object) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
  velkora::DepthMap* (*create_)() = nullptr;
  void (*destroy_)(velkora::DepthMap*) = nullptr;
  // Optional: libraries before the settings lack them.
  velkora::DepthMap* (*create_with_settings_)(const velkora::DepthMapSettings*) = nullptr;
  int (*default_settings_)(velkora::DepthMapSettings*) = nullptr;
  const char* (*version_)() = nullptr;
  const char* (*engine_name_)(const velkora::DepthMap*) = nullptr;
  const char* (*device_name_)(const velkora::DepthMap*) = nullptr;
};

// The library beside the program, else the one in the install layout's
// library folder relative to the program; fails naming both places.
std::string default_library_path();

}  // namespace depth_tool
