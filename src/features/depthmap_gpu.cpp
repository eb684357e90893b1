// Disparity through the matcher, its normalised view and the point cloud.
#include <opencv2/calib3d.hpp>

#include <string>

#include "sgm/stereo_sgm.hpp"
#include "velkora/features.hpp"

namespace velkora {
namespace {

constexpr int kDisparities = 64;

void check_input(const cv::Mat& image, const char* name) {
  if (image.empty()) CV_Error(cv::Error::StsBadArg, std::string(name) + " image is empty");
  if (image.dims != 2) CV_Error(cv::Error::StsBadArg, std::string(name) + " image must be two-dimensional");
  if (image.type() != CV_8UC1)
    CV_Error(cv::Error::StsBadArg, std::string(name) + " image must be 8-bit single-channel (CV_8UC1)");
}

std::string size_text(const cv::Mat& m) { return std::to_string(m.cols) + "x" + std::to_string(m.rows); }

bool shares_memory(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || b.empty()) return false;
  return a.datastart < b.dataend && b.datastart < a.dataend;
}

}  // namespace

void DepthMapImpl::ComputeDisparity(const cv::Mat& left, const cv::Mat& right, cv::Mat& disparity) {
  // The matcher reads exactly cols * rows packed bytes from each input, so
  // anything else is rejected before it is reached; disparity stays untouched.
  check_input(left, "left");
  check_input(right, "right");
  if (left.size() != right.size())
    CV_Error(cv::Error::StsUnmatchedSizes,
             "left and right images differ in size: " + size_text(left) + " vs " + size_text(right));

  // Created on the first pair; a pair of another size gets a matcher of its own
  // size (the old one stays if creating the new one throws).
  if (!matcher || matcher->width() != left.cols || matcher->height() != left.rows) {
    cv::Ptr<sgm::StereoSGM> created = cv::makePtr<sgm::StereoSGM>(
        left.cols, left.rows, kDisparities, 8, 8, sgm::EXECUTE_INOUT_HOST2HOST);
    matcher = created;
  }

  // Regions of larger images are packed first.
  const cv::Mat left_packed = left.isContinuous() ? left : left.clone();
  const cv::Mat right_packed = right.isContinuous() ? right : right.clone();

  if (disparity.rows != left.rows || disparity.cols != left.cols || disparity.type() != CV_8UC1)
    disparity = cv::Mat(left.rows, left.cols, CV_8UC1);

  // A fitting output is written in place, unless it is a region of a larger
  // matrix (its rows are not packed) or overlaps an input: then the result is
  // made aside and copied in, so nothing outside its rows is touched.
  if (disparity.isContinuous() && !shares_memory(disparity, left) && !shares_memory(disparity, right)) {
    void* out = disparity.data;
    matcher->execute(left_packed.data, right_packed.data, &out);
  } else {
    cv::Mat result(left.rows, left.cols, CV_8UC1);
    void* out = result.data;
    matcher->execute(left_packed.data, right_packed.data, &out);
    result.copyTo(disparity);
  }
}

void DepthMapImpl::DisparityNormalized(const cv::Mat& disparity, cv::Mat& normalized) {
  // One scaling by 4 (256 / 64 fold together), saturated to the element type.
  normalized = disparity * 256.0 / 64.0;
}

void DepthMapImpl::Disparity2PointCloud(const cv::Mat& disparity, cv::Mat& point_cloud) {
  cv::reprojectImageTo3D(disparity, point_cloud, Q, true, -1);
}

}  // namespace velkora
