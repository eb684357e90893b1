// Construction, destruction, rectification set-up and the remaps.
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "sgm/stereo_sgm.hpp"
#include "velkora/features.hpp"

namespace velkora {

DepthMapImpl::DepthMapImpl() = default;

// Members go in reverse order: the matcher first, then the maps and transforms.
DepthMapImpl::~DepthMapImpl() = default;

void DepthMapImpl::InitParams(const CalibrationParameters& calib_params, const cv::Size& image_size) {
  this->calib_params = calib_params;  // shares the caller's matrices
  InitParams(image_size);
}

void DepthMapImpl::InitParams(const std::string& intrinsics_path, const std::string& extrinsics_path,
                              const cv::Size& image_size) {
  // Load reports an unreadable file itself; the rectification then comes from
  // the calibration held (on a fresh object the empty one, which OpenCV rejects).
  calib_params.Load(intrinsics_path, extrinsics_path);
  InitParams(image_size);
}

void DepthMapImpl::InitParams(const cv::Size& image_size) {
  cv::stereoRectify(calib_params.M1, calib_params.D1, calib_params.M2, calib_params.D2, image_size,
                    calib_params.R, calib_params.T, R1, R2, P1, P2, Q, cv::CALIB_ZERO_DISPARITY, 0.0,
                    image_size);
  cv::initUndistortRectifyMap(calib_params.M1, calib_params.D1, R1, P1, image_size, CV_16SC2, map11,
                              map12);
  cv::initUndistortRectifyMap(calib_params.M2, calib_params.D2, R2, P2, image_size, CV_16SC2, map21,
                              map22);
}

void DepthMapImpl::RemapLeft(const cv::Mat& src, cv::Mat& dst) {
  cv::remap(src, dst, map11, map12, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
}

void DepthMapImpl::RemapRight(const cv::Mat& src, cv::Mat& dst) {
  cv::remap(src, dst, map21, map22, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
}

}  // namespace velkora
