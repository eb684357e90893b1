#pragma once

#include <opencv2/core.hpp>
#include <cstdint>
#include <string>

#include "velkora/calibration_parameters.hpp"
#include "velkora/depthmap_settings.hpp"
#include "velkora/export.hpp"

namespace sgm {
class StereoSGM;
}

namespace velkora {

// Root of loadable feature objects.
class VELKORA_EXPORT Feature {
 public:
  virtual ~Feature() {}
};

// The depth-map interface a host drives. The order of the virtual functions is binding.
class VELKORA_EXPORT DepthMap : public Feature {
 public:
  virtual void InitParams(const CalibrationParameters& calib_params, const cv::Size& image_size) = 0;
  virtual void RemapLeft(const cv::Mat& src, cv::Mat& dst) = 0;
  virtual void RemapRight(const cv::Mat& src, cv::Mat& dst) = 0;
  virtual void ComputeDisparity(const cv::Mat& left, const cv::Mat& right, cv::Mat& disparity) = 0;
  virtual void DisparityNormalized(const cv::Mat& disparity, cv::Mat& normalized) = 0;
  virtual void Disparity2PointCloud(const cv::Mat& disparity, cv::Mat& point_cloud) = 0;
};

// The depth-map object. Units, ranges, the invalid value, the far marker
// and the axes of its outputs: see depthmap_settings.hpp. The default object
// searches 64 disparities and gives 8-bit whole pixels.
// Threads: the object takes no locks. InitParams must not overlap any other
// call on the object, nor ComputeDisparity another ComputeDisparity (the
// first one creates the matcher); the remaps, DisparityNormalized and
// Disparity2PointCloud may run beside ComputeDisparity and each other.
class VELKORA_EXPORT DepthMapImpl : public DepthMap {
 public:
  DepthMapImpl();
  // Throws cv::Exception naming the first field out of its range; nothing
  // is allocated and no engine is touched until the first ComputeDisparity.
  explicit DepthMapImpl(const DepthMapSettings& settings);
  ~DepthMapImpl() override;

  void InitParams(const CalibrationParameters& calib_params, const cv::Size& image_size) override;
  void RemapLeft(const cv::Mat& src, cv::Mat& dst) override;
  void RemapRight(const cv::Mat& src, cv::Mat& dst) override;
  void ComputeDisparity(const cv::Mat& left, const cv::Mat& right, cv::Mat& disparity) override;
  void DisparityNormalized(const cv::Mat& disparity, cv::Mat& normalized) override;
  void Disparity2PointCloud(const cv::Mat& disparity, cv::Mat& point_cloud) override;

  void InitParams(const std::string& intrinsics_path, const std::string& extrinsics_path,
                  const cv::Size& image_size);
  void InitParams(const cv::Size& image_size);

  // The most working memory, in bytes, that ComputeDisparity lets a new
  // matcher take; a frame that would need more is refused with a
  // cv::Exception before anything is allocated. 0, the default, takes the
  // memory available at the moment the matcher is created: the machine's, or
  // the room below the limit of the process's memory cgroup if that is less.
  void SetMatcherMemoryLimit(std::uint64_t bytes);
  // The limit in force now: the one set, or the memory available now.
  std::uint64_t MatcherMemoryLimit() const;

  // The settings the object was made with (size set to this library's).
  const DepthMapSettings& Settings() const;
  // The engine computing the disparity: "AVX512", "AVX2", "PORTABLE",
  // "REFERENCE" or "GPU"; "" before the first ComputeDisparity.
  const char* EngineName() const;
  // With the GPU engine, its Vulkan device's name, with " (CPU driver)" when
  // the device is an emulation on the processor; empty otherwise.
  const std::string& DeviceName() const;

  CalibrationParameters calib_params;
  cv::Mat R1;
  cv::Mat P1;
  cv::Mat R2;
  cv::Mat P2;
  cv::Mat Q;
  cv::Mat map11;
  cv::Mat map12;
  cv::Mat map21;
  cv::Mat map22;
  cv::Ptr<sgm::StereoSGM> matcher;

 private:
  std::uint64_t matcher_memory_limit_ = 0;
  DepthMapSettings settings_;
  std::string device_text_;  // DeviceName(), kept for depthmap_device_name
};

}  // namespace velkora

// Plain-named functions a host looks up with dlsym.
extern "C" {
// A new object with the default settings: 64 disparities, 8-bit output.
VELKORA_EXPORT velkora::DepthMap* depthmap_create();
VELKORA_EXPORT void depthmap_destroy(velkora::DepthMap* depth_map);

// Fills settings with the defaults (those of depthmap_create) up to
// settings->size, which the host sets to sizeof(velkora::DepthMapSettings)
// first. Returns 0, or -1 (and writes nothing) when settings is null or its
// size is one this library does not know.
VELKORA_EXPORT int depthmap_default_settings(velkora::DepthMapSettings* settings);
// A new object with these settings, to be given back to depthmap_destroy.
// Throws cv::Exception naming the field when settings is null, of an unknown
// size or holds a value out of range.
VELKORA_EXPORT velkora::DepthMap* depthmap_create_with_settings(const velkora::DepthMapSettings* settings);
// The engine and device of an object made by this library (see
// DepthMapImpl::EngineName and DeviceName), as text that stays valid until
// the object's next ComputeDisparity or its destruction; "" for null or
// before the first ComputeDisparity.
VELKORA_EXPORT const char* depthmap_engine_name(const velkora::DepthMap* depth_map);
VELKORA_EXPORT const char* depthmap_device_name(const velkora::DepthMap* depth_map);

// The library's version, "MAJOR.MINOR.PATCH".
VELKORA_EXPORT const char* velkora_version();
}
