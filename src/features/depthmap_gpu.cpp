// Disparity through the matcher, its normalised view and the point cloud.
#include <opencv2/calib3d.hpp>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>

#include "available_memory.hpp"
#include "features/matrix_overlap.hpp"
#include "sgm/stereo_sgm.hpp"
#include "velkora/features.hpp"

namespace velkora {
namespace {

using detail::apart_from;
using detail::shares_memory;

// The matcher's backend for a settings value; CPU is resolved by trying the
// CPU engines fastest first.
sgm::Backend matcher_backend(std::int32_t backend) {
  switch (backend) {
    case DEPTHMAP_BACKEND_GPU: return sgm::Backend::GPU;
    case DEPTHMAP_BACKEND_REFERENCE: return sgm::Backend::REFERENCE;
    case DEPTHMAP_BACKEND_PORTABLE: return sgm::Backend::PORTABLE;
    case DEPTHMAP_BACKEND_AVX2: return sgm::Backend::AVX2;
    case DEPTHMAP_BACKEND_AVX512: return sgm::Backend::AVX512;
    default: return sgm::Backend::AUTO;
  }
}

sgm::Parameters matcher_parameters(const DepthMapSettings& s) {
  sgm::Parameters p;
  p.P1 = s.p1;
  p.P2 = s.p2;
  p.P2_intensity_scale = s.p2_intensity_scale;
  p.intensity_weight = s.intensity_weight;
  p.uniqueness = s.uniqueness;
  p.subpixel = s.subpixel != 0;
  p.path_type = s.paths == 4 ? sgm::PathType::SCAN_4PATH : sgm::PathType::SCAN_8PATH;
  p.LR_max_diff = s.lr_max_diff;
  p.backend = matcher_backend(s.backend);
  return p;
}

cv::Ptr<sgm::StereoSGM> make_matcher(const cv::Mat& left, const DepthMapSettings& s) {
  sgm::Parameters p = matcher_parameters(s);
  const int output_bits = s.subpixel ? 16 : 8;
  if (s.backend != DEPTHMAP_BACKEND_CPU)
    return cv::makePtr<sgm::StereoSGM>(left.cols, left.rows, s.disparities, 8, output_bits,
                                       sgm::EXECUTE_INOUT_HOST2HOST, p);
  // The matcher refuses an engine the processor or the build lacks before it
  // allocates anything; the portable and reference engines always run.
  for (const sgm::Backend b : {sgm::Backend::AVX512, sgm::Backend::AVX2, sgm::Backend::PORTABLE}) {
    p.backend = b;
    try {
      return cv::makePtr<sgm::StereoSGM>(left.cols, left.rows, s.disparities, 8, output_bits,
                                         sgm::EXECUTE_INOUT_HOST2HOST, p);
    } catch (const std::invalid_argument&) {
    }
  }
  p.backend = sgm::Backend::REFERENCE;
  return cv::makePtr<sgm::StereoSGM>(left.cols, left.rows, s.disparities, 8, output_bits,
                                     sgm::EXECUTE_INOUT_HOST2HOST, p);
}

bool is_16bit(const cv::Mat& m) { return m.depth() == CV_16U || m.depth() == CV_16S; }

void check_input(const cv::Mat& image, const char* name) {
  if (image.empty()) CV_Error(cv::Error::StsBadArg, std::string(name) + " image is empty");
  if (image.dims != 2) CV_Error(cv::Error::StsBadArg, std::string(name) + " image must be two-dimensional");
  if (image.type() != CV_8UC1)
    CV_Error(cv::Error::StsBadArg, std::string(name) + " image must be 8-bit single-channel (CV_8UC1)");
}

std::string size_text(const cv::Mat& m) { return std::to_string(m.cols) + "x" + std::to_string(m.rows); }

// Gives the points of the missing disparity, 0 (within FLT_EPSILON for a float map, OpenCV's own test
// for the missing value), the far depth that OpenCV gives them.
template <typename T>
void put_missing_far(const cv::Mat& disparity, cv::Mat& cloud) {
  constexpr float kFarDepth = 10000.0f;
  for (int y = 0; y < disparity.rows; ++y) {
    const T* d = disparity.ptr<T>(y);
    cv::Vec3f* point = cloud.ptr<cv::Vec3f>(y);
    for (int x = 0; x < disparity.cols; ++x)
      if (std::abs(static_cast<float>(d[x])) <= FLT_EPSILON) point[x][2] = kFarDepth;
  }
}

}  // namespace

void DepthMapImpl::SetMatcherMemoryLimit(std::uint64_t bytes) { matcher_memory_limit_ = bytes; }

std::uint64_t DepthMapImpl::MatcherMemoryLimit() const {
  return matcher_memory_limit_ != 0 ? matcher_memory_limit_ : available_memory();
}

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
    // Refused before the matcher asks for the memory: past the available
    // memory the allocation may well succeed and the process then be killed.
    const int disparities = settings_.disparities;
    const std::uint64_t needed = sgm::StereoSGM::working_bytes(left.cols, left.rows, disparities);
    const std::uint64_t limit = MatcherMemoryLimit();
    if (needed > limit)
      CV_Error(cv::Error::StsNoMem, "images of " + size_text(left) + " need " + std::to_string(needed) +
                                        " bytes of matcher memory for " + std::to_string(disparities) +
                                        " disparities, more than the limit of " + std::to_string(limit) +
                                        " bytes");
    cv::Ptr<sgm::StereoSGM> created = make_matcher(left, settings_);
    std::string device = created->device_name();
    if (!device.empty() && created->device_is_cpu()) device += " (CPU driver)";
    matcher = created;
    device_text_ = device;
  }

  // Regions of larger images are packed first.
  const cv::Mat left_packed = left.isContinuous() ? left : left.clone();
  const cv::Mat right_packed = right.isContinuous() ? right : right.clone();

  const int type = settings_.subpixel ? CV_16UC1 : CV_8UC1;
  if (disparity.rows != left.rows || disparity.cols != left.cols || disparity.type() != type)
    disparity = cv::Mat(left.rows, left.cols, type);

  // A fitting output is written in place, unless it is a region of a larger
  // matrix (its rows are not packed) or overlaps an input: then the result is
  // made aside and copied in, so nothing outside its rows is touched.
  if (disparity.isContinuous() && !shares_memory(disparity, left) && !shares_memory(disparity, right)) {
    void* out = disparity.data;
    matcher->execute(left_packed.data, right_packed.data, &out);
  } else {
    cv::Mat result(left.rows, left.cols, type);
    void* out = result.data;
    matcher->execute(left_packed.data, right_packed.data, &out);
    result.copyTo(disparity);
  }
}

const char* DepthMapImpl::EngineName() const {
  if (!matcher) return "";
  switch (matcher->backend()) {
    case sgm::Backend::REFERENCE: return "REFERENCE";
    case sgm::Backend::PORTABLE: return "PORTABLE";
    case sgm::Backend::AVX2: return "AVX2";
    case sgm::Backend::AVX512: return "AVX512";
    case sgm::Backend::GPU: return "GPU";
    case sgm::Backend::AUTO: break;
  }
  return "";
}

const std::string& DepthMapImpl::DeviceName() const { return device_text_; }

void DepthMapImpl::DisparityNormalized(const cv::Mat& disparity, cv::Mat& normalized) {
  // An empty map would give OpenCV's "Matrix operand is an empty matrix", or on a subpixel
  // object an empty output of another type.
  if (disparity.empty()) CV_Error(cv::Error::StsBadArg, "disparity is empty");
  const double range = settings_.disparities;
  const cv::Mat source = apart_from(disparity, normalized);  // also keeps the input should normalized be it
  if (settings_.subpixel && is_16bit(source)) {
    // Sixteenths of a pixel into an 8-bit view of the whole range.
    source.convertTo(normalized, CV_8U, 256.0 / (range * sgm::StereoSGM::SUBPIXEL_SCALE));
    return;
  }
  // One scaling by 256 / disparities (x 4 at 64), saturated to the element type.
  normalized = source * 256.0 / range;
}

void DepthMapImpl::Disparity2PointCloud(const cv::Mat& disparity, cv::Mat& point_cloud) {
  if (Q.empty()) CV_Error(cv::Error::StsError, "no reprojection matrix Q: InitParams has not completed");
  // Checked here: OpenCV would empty or resize the cloud before it refuses the map.
  if (disparity.empty()) CV_Error(cv::Error::StsBadArg, "disparity is empty");
  if (disparity.dims != 2 || disparity.channels() != 1)
    CV_Error(cv::Error::StsBadArg, "disparity must be a two-dimensional single-channel map");
  const int depth = disparity.depth();
  if (!(settings_.subpixel && is_16bit(disparity)) && depth != CV_8U && depth != CV_16S && depth != CV_32S &&
      depth != CV_32F)
    CV_Error(cv::Error::StsUnsupportedFormat,
             "disparity has depth " + std::string(cv::depthToString(depth)) +
                 ", but the point cloud takes CV_8U, CV_16S, CV_32S or CV_32F (16-bit sixteenths on a subpixel object)");
  const cv::Mat source = apart_from(disparity, point_cloud);  // also keeps the map should point_cloud be it
  // OpenCV's own handling of missing values takes the map's smallest value as
  // missing, a valid disparity when the map holds no 0. Only the invalid
  // disparity 0 is missing here; it gets the same far depth as OpenCV gives
  // (its X and Y stay as reprojected, as OpenCV leaves them).
  if (settings_.subpixel && is_16bit(source)) {
    // Sixteenths to pixels, in a map each thread keeps, so that a frame takes no new memory (the
    // consumers may run on several threads at once).
    thread_local cv::Mat pixels;
    source.convertTo(pixels, CV_32F, 1.0 / sgm::StereoSGM::SUBPIXEL_SCALE);
    cv::reprojectImageTo3D(pixels, point_cloud, Q, false, -1);
  } else {
    cv::reprojectImageTo3D(source, point_cloud, Q, false, -1);
  }
  switch (source.depth()) {
    case CV_8U: put_missing_far<std::uint8_t>(source, point_cloud); break;
    case CV_16U: put_missing_far<std::uint16_t>(source, point_cloud); break;
    case CV_16S: put_missing_far<std::int16_t>(source, point_cloud); break;
    case CV_32S: put_missing_far<std::int32_t>(source, point_cloud); break;
    default: put_missing_far<float>(source, point_cloud); break;
  }
}

}  // namespace velkora
