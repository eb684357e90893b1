#pragma once

#include <opencv2/core.hpp>
#include <cstdint>
#include <string>

#include "velkora/calibration_parameters.hpp"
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

class VELKORA_EXPORT DepthMapImpl : public DepthMap {
 public:
  DepthMapImpl();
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
  // memory the machine has available at the moment the matcher is created.
  void SetMatcherMemoryLimit(std::uint64_t bytes);
  // The limit in force now: the one set, or the memory available now.
  std::uint64_t MatcherMemoryLimit() const;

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
};

}  // namespace velkora

extern "C" {
VELKORA_EXPORT velkora::DepthMap* depthmap_create();
VELKORA_EXPORT void depthmap_destroy(velkora::DepthMap* depth_map);
}
