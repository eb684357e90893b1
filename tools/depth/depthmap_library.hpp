#pragma once

// The depth-map library, loaded the way a camera runtime loads it: dlopen of
// the shared library, dlsym of the factory pair, and from there only the
// DepthMap interface.

#include <functional>
#include <memory>
#include <string>

namespace velkora {
class DepthMap;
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
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
  velkora::DepthMap* (*create_)() = nullptr;
  void (*destroy_)(velkora::DepthMap*) = nullptr;
};

// The library beside the program, else the one in the install layout's
// library folder relative to the program; fails naming both places.
std::string default_library_path();

}  // namespace depth_tool
