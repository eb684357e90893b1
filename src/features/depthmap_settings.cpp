// The depth-map object's settings: defaults, checks, and the plain-named
// functions through which a dlopen host reaches them.
#include <opencv2/core.hpp>

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>

#include "sgm/stereo_sgm.hpp"
#include "features/depthmap_settings_internal.hpp"
#include "velkora/features.hpp"

#ifndef VELKORA_VERSION_TEXT
#define VELKORA_VERSION_TEXT "0.0.0"
#endif

namespace velkora {
namespace {

// The size of the record's first version: every field up to backend.
constexpr std::uint32_t kFirstSize = static_cast<std::uint32_t>(offsetof(DepthMapSettings, backend) + sizeof(std::int32_t));
static_assert(kFirstSize == sizeof(DepthMapSettings), "a new field needs its own known size");

// Census 9x7 compares 62 pixel pairs; each path's cost stays at or below the
// census bits + P2, and the sum over the paths is kept in 16 bits.
constexpr int kCensusBits = 62;

int largest_p2(int paths) { return 0xFFFF / paths - kCensusBits; }

[[noreturn]] void reject(const std::string& fault) {
  CV_Error(cv::Error::StsBadArg, "depth-map settings: " + fault);
}

}  // namespace

DepthMapSettings default_depthmap_settings() {
  const sgm::Parameters p;
  DepthMapSettings s;
  std::memset(&s, 0, sizeof(s));
  s.size = sizeof(DepthMapSettings);
  s.disparities = 64;
  s.subpixel = 0;
  s.p1 = p.P1;
  s.p2 = p.P2;
  s.p2_intensity_scale = p.P2_intensity_scale;
  s.intensity_weight = p.intensity_weight;
  s.uniqueness = p.uniqueness;
  s.lr_max_diff = p.LR_max_diff;
  s.paths = p.path_type == sgm::PathType::SCAN_4PATH ? 4 : 8;
  s.backend = DEPTHMAP_BACKEND_AUTO;
  return s;
}

void check_depthmap_settings(const DepthMapSettings& s) {
  const auto text = [](long v) { return std::to_string(v); };
  if (s.size != sizeof(DepthMapSettings))
    reject("size " + text(s.size) + " is not one this library knows (" + text(sizeof(DepthMapSettings)) +
           "); set it to sizeof(DepthMapSettings)");
  if (s.disparities != 64 && s.disparities != 128 && s.disparities != 256)
    reject("disparities must be 64, 128 or 256, got " + text(s.disparities));
  if (s.subpixel != 0 && s.subpixel != 1) reject("subpixel must be 0 or 1, got " + text(s.subpixel));
  if (s.paths != 4 && s.paths != 8) reject("paths must be 4 or 8, got " + text(s.paths));
  if (s.p1 < 0) reject("p1 must not be negative, got " + text(s.p1));
  if (s.p2 < s.p1) reject("p2 must be at least p1 (" + text(s.p1) + "), got " + text(s.p2));
  if (s.p2 > largest_p2(s.paths))
    reject("p2 must be at most " + text(largest_p2(s.paths)) + " with " + text(s.paths) + " paths, got " +
           text(s.p2));
  if (s.p2_intensity_scale < 0) reject("p2_intensity_scale must not be negative, got " + text(s.p2_intensity_scale));
  if (s.intensity_weight < 0 || s.intensity_weight > 4)
    reject("intensity_weight must lie in 0 .. 4, got " + text(s.intensity_weight));
  if (!(s.uniqueness > 0.0f && s.uniqueness <= 1.0f)) {
    char value[32];  // the shortest decimal that reads back as this float: 1.0000001, not 1
    const char* end = std::to_chars(value, value + sizeof(value), s.uniqueness).ptr;
    reject("uniqueness must lie in (0, 1], got " + std::string(value, static_cast<std::size_t>(end - value)));
  }
  if (s.backend < 0 || s.backend >= DEPTHMAP_BACKEND_LAST)
    reject("backend must be a DepthMapBackend value (0 .. " + text(DEPTHMAP_BACKEND_LAST - 1) + "), got " +
           text(s.backend));
}

}  // namespace velkora

extern "C" {

int depthmap_default_settings(velkora::DepthMapSettings* settings) {
  if (settings == nullptr || settings->size != sizeof(velkora::DepthMapSettings)) return -1;
  *settings = velkora::default_depthmap_settings();
  return 0;
}

velkora::DepthMap* depthmap_create_with_settings(const velkora::DepthMapSettings* settings) {
  if (settings == nullptr) CV_Error(cv::Error::StsNullPtr, "depth-map settings: null pointer");
  // A host built with another layout passes a record of another size: no byte past its size is read.
  velkora::DepthMapSettings size_only{};
  size_only.size = settings->size;
  if (size_only.size != sizeof(velkora::DepthMapSettings)) velkora::check_depthmap_settings(size_only);
  return new velkora::DepthMapImpl(*settings);
}

const char* depthmap_engine_name(const velkora::DepthMap* depth_map) {
  const auto* impl = dynamic_cast<const velkora::DepthMapImpl*>(depth_map);
  return impl != nullptr ? impl->EngineName() : "";
}

const char* depthmap_device_name(const velkora::DepthMap* depth_map) {
  const auto* impl = dynamic_cast<const velkora::DepthMapImpl*>(depth_map);
  return impl != nullptr ? impl->DeviceName().c_str() : "";
}

const char* velkora_version() { return VELKORA_VERSION_TEXT; }

}
