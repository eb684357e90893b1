// Construction, destruction, rectification set-up and the remaps.
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <string>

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
  // OpenCV returns empty maps and NaN transforms for an empty size, without a word.
  if (image_size.width <= 0 || image_size.height <= 0)
    CV_Error(cv::Error::StsBadSize, "image size must be positive: " + std::to_string(image_size.width) + "x" +
                                        std::to_string(image_size.height));
  // Computed aside and taken over only when all three calls succeed: a call
  // that fails part-way (stereoRectify leaves zero outputs behind) must not
  // leave transforms and maps that disagree, or a zero Q behind.
  cv::Mat r1, p1, r2, p2, q, m11, m12, m21, m22;
  cv::stereoRectify(calib_params.M1, calib_params.D1, calib_params.M2, calib_params.D2, image_size,
                    calib_params.R, calib_params.T, r1, r2, p1, p2, q, cv::CALIB_ZERO_DISPARITY, 0.0,
                    image_size);
  cv::initUndistortRectifyMap(calib_params.M1, calib_params.D1, r1, p1, image_size, CV_16SC2, m11, m12);
  cv::initUndistortRectifyMap(calib_params.M2, calib_params.D2, r2, p2, image_size, CV_16SC2, m21, m22);
  R1 = r1;
  P1 = p1;
  R2 = r2;
  P2 = p2;
  Q = q;
  map11 = m11;
  map12 = m12;
  map21 = m21;
  map22 = m22;
}

void DepthMapImpl::RemapLeft(const cv::Mat& src, cv::Mat& dst) {
  cv::remap(src, dst, map11, map12, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
}

void DepthMapImpl::RemapRight(const cv::Mat& src, cv::Mat& dst) {
  cv::remap(src, dst, map21, map22, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
}

}  // namespace velkora
