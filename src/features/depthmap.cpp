// Construction, destruction, rectification set-up and the remaps.
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include "features/depthmap_settings_internal.hpp"
#include "features/matrix_overlap.hpp"
#include "sgm/stereo_sgm.hpp"
#include "velkora/features.hpp"

namespace velkora {
namespace {

// Bounds of the focal lengths (pixels) and of every other entry of the camera
// matrices, distortion and rotation vector: far beyond any real camera, and far
// inside what the rectification's products take before they overflow or lose
// all precision. A principal point may be 0 or negative (a crop that leaves
// the optical centre out), so it is only held to the magnitude bound.
constexpr double kSmallestFocal = 1e-3;
constexpr double kLargestEntry = 1e8;
// The translation may be in any length unit; its length only has to stay finite and above 0 when
// squared, as the rectification takes it.
constexpr double kLargestTranslation = 1e100;
constexpr double kSmallestTranslation = 1e-100;
// A rotation matrix may be rounded (written with few decimals, or as float);
// the rectification makes it orthonormal again. Beyond this it is no rotation.
constexpr double kRotationTolerance = 0.05;

std::string size_text(const cv::Size& size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

std::string number_text(double value) { return cv::format("%g", value); }

[[noreturn]] void reject(const char* name, const std::string& fault) {
  CV_Error(cv::Error::StsBadArg, std::string("calibration ") + name + " " + fault);
}

// The matrix's entries as one row of doubles, after the checks that every
// calibration matrix needs: present, of float or double values, finite.
cv::Mat entries(const cv::Mat& m, const char* name) {
  if (m.empty()) reject(name, "is empty");
  if (m.depth() != CV_32F && m.depth() != CV_64F) reject(name, "must hold float or double values (CV_32F or CV_64F)");
  cv::Mat values;
  m.convertTo(values, CV_64F);  // continuous, also from a region of a larger matrix
  values = values.reshape(1, 1);
  if (!cv::checkRange(values)) reject(name, "holds a value that is not finite (NaN or Inf)");
  return values;
}

bool is_vector(const cv::Mat& m) { return m.dims == 2 && m.channels() == 1 && (m.rows == 1 || m.cols == 1); }

std::string shape_text(const cv::Mat& m) {
  std::string text = m.dims == 2 ? std::to_string(m.rows) + "x" + std::to_string(m.cols) : std::to_string(m.dims) + "-D";
  if (m.channels() != 1) text += " of " + std::to_string(m.channels()) + " channels";
  return text;
}

void check_camera_matrix(const cv::Mat& m, const char* name) {
  if (!m.empty() && (m.dims != 2 || m.rows != 3 || m.cols != 3 || m.channels() != 1))
    reject(name, "must be a 3x3 matrix of one channel, got " + shape_text(m));
  const cv::Mat v = entries(m, name);
  const struct {
    const char* what;
    int index;
  } focal_lengths[] = {{"focal length fx", 0}, {"focal length fy", 4}};
  for (const auto& f : focal_lengths) {
    const double value = v.at<double>(f.index);
    if (!(value >= kSmallestFocal && value <= kLargestEntry))
      reject(name, std::string("has ") + f.what + " " + number_text(value) + ", outside " +
                       number_text(kSmallestFocal) + " .. " + number_text(kLargestEntry) + " pixels");
  }
  for (int i = 0; i < 9; ++i)
    if (std::abs(v.at<double>(i)) > kLargestEntry)
      reject(name, "has an entry of magnitude beyond " + number_text(kLargestEntry) + ": " +
                       number_text(v.at<double>(i)));
}

void check_distortion(const cv::Mat& m, const char* name) {
  if (m.empty()) return;  // no distortion
  const size_t count = m.total();
  if (!is_vector(m) || (count != 4 && count != 5 && count != 8 && count != 12 && count != 14))
    reject(name, "must be a row or column of 4, 5, 8, 12 or 14 coefficients, got " + shape_text(m));
  const cv::Mat v = entries(m, name);
  for (size_t i = 0; i < count; ++i)
    if (std::abs(v.at<double>(static_cast<int>(i))) > kLargestEntry)
      reject(name, "has a coefficient of magnitude beyond " + number_text(kLargestEntry) + ": " +
                       number_text(v.at<double>(static_cast<int>(i))));
}

// OpenCV's rectification takes rotation vectors and translations as columns only.
bool is_three_column(const cv::Mat& m) { return is_vector(m) && m.rows == 3 && m.cols == 1; }

void check_rotation(const cv::Mat& m) {
  const bool matrix = m.dims == 2 && m.rows == 3 && m.cols == 3 && m.channels() == 1;
  if (!m.empty() && !matrix && !is_three_column(m))
    reject("R", "must be a 3x3 rotation matrix or a 3x1 rotation vector, got " + shape_text(m));
  const cv::Mat v = entries(m, "R");
  if (!matrix) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(v.at<double>(i)) > kLargestEntry)
        reject("R", "has a rotation-vector entry of magnitude beyond " + number_text(kLargestEntry) + ": " +
                        number_text(v.at<double>(i)));
    return;
  }
  const cv::Matx33d r(v.ptr<double>());
  if (cv::norm(r, cv::NORM_INF) == 0) reject("R", "is zero");
  const double det = cv::determinant(r);
  if (std::abs(det) < 1e-6) reject("R", "is singular (determinant " + number_text(det) + ")");
  if (det < 0) reject("R", "is a reflection (determinant " + number_text(det) + "), not a rotation");
  const double off = cv::norm(r * r.t() - cv::Matx33d::eye(), cv::NORM_INF);
  if (!(off <= kRotationTolerance))
    reject("R", "is not a rotation: R * R^T differs from the identity by " + number_text(off));
}

void check_translation(const cv::Mat& m) {
  if (!m.empty() && !is_three_column(m)) reject("T", "must be a 3x1 column, got " + shape_text(m));
  const cv::Mat v = entries(m, "T");
  if (cv::norm(v, cv::NORM_INF) == 0) reject("T", "is zero (the cameras have no baseline)");
  if (cv::norm(v, cv::NORM_INF) > kLargestTranslation)
    reject("T", "has an entry of magnitude beyond " + number_text(kLargestTranslation));
  if (cv::norm(v, cv::NORM_INF) < kSmallestTranslation)
    reject("T", "is too short: its largest entry " + number_text(cv::norm(v, cv::NORM_INF)) + " is below " +
                    number_text(kSmallestTranslation));
}

void check_calibration(const CalibrationParameters& c) {
  check_camera_matrix(c.M1, "M1");
  check_distortion(c.D1, "D1");
  check_camera_matrix(c.M2, "M2");
  check_distortion(c.D2, "D2");
  check_rotation(c.R);
  check_translation(c.T);
}

// What InitParams computes, held aside until all of it is there and sound.
struct Rectification {
  cv::Mat R1, P1, R2, P2, Q, map11, map12, map21, map22;
};

void check_result(const cv::Mat& m, const char* name) {
  if (m.empty() || !cv::checkRange(m))
    CV_Error(cv::Error::StsBadArg,
             std::string("the calibration gives a rectification with a non-finite ") + name + " (NaN or Inf)");
}

Rectification rectify(const CalibrationParameters& c, const cv::Size& image_size, std::uint64_t memory_limit) {
  // OpenCV returns empty maps and NaN transforms for an empty size, without a word.
  if (image_size.width <= 0 || image_size.height <= 0)
    CV_Error(cv::Error::StsBadSize, "image size must be positive: " + size_text(image_size));
  // The maps hold 16-bit coordinates, and cv::remap refuses images of a side from SHRT_MAX up.
  if (image_size.width >= SHRT_MAX || image_size.height >= SHRT_MAX)
    CV_Error(cv::Error::StsBadSize, "image size " + size_text(image_size) + " is beyond the remap: each side must be below " +
                                        std::to_string(SHRT_MAX));
  // Two maps of a point (2 x 16 bits) and an interpolation index (16 bits) a pixel each, refused as the
  // matcher is before the memory is asked for.
  const std::uint64_t map_bytes = std::uint64_t{12} * static_cast<std::uint64_t>(image_size.area());
  if (map_bytes > memory_limit)
    CV_Error(cv::Error::StsNoMem, "images of " + size_text(image_size) + " need " + std::to_string(map_bytes) +
                                      " bytes of rectification maps, more than the limit of " +
                                      std::to_string(memory_limit) + " bytes");
  // OpenCV takes broken calibrations without a word too, and gives NaN
  // transforms and maps that turn every image black.
  check_calibration(c);
  // OpenCV's calls take matrices of one floating type, and give transforms of that type: a
  // calibration of floats, or of floats and doubles, is computed in doubles.
  auto in_doubles = [](const cv::Mat& m) {
    cv::Mat d;
    m.convertTo(d, CV_64F);
    return d;
  };
  const cv::Mat M1 = in_doubles(c.M1), D1 = in_doubles(c.D1), M2 = in_doubles(c.M2), D2 = in_doubles(c.D2);
  Rectification r;
  cv::stereoRectify(M1, D1, M2, D2, image_size, in_doubles(c.R), in_doubles(c.T), r.R1, r.R2, r.P1, r.P2, r.Q,
                    cv::CALIB_ZERO_DISPARITY, 0.0, image_size);
  check_result(r.R1, "R1");
  check_result(r.P1, "P1");
  check_result(r.R2, "R2");
  check_result(r.P2, "P2");
  check_result(r.Q, "Q");
  // Q(2,3) is the focal length and Q(3,2) the inverse baseline: with either 0 every point is lost.
  cv::Mat q;
  r.Q.convertTo(q, CV_64F);
  if (q.at<double>(2, 3) == 0 || q.at<double>(3, 2) == 0)
    CV_Error(cv::Error::StsBadArg, "the calibration gives a rectification with a degenerate Q (focal length " +
                                       number_text(q.at<double>(2, 3)) + ", inverse baseline " +
                                       number_text(q.at<double>(3, 2)) + ")");
  cv::initUndistortRectifyMap(M1, D1, r.R1, r.P1, image_size, CV_16SC2, r.map11, r.map12);
  cv::initUndistortRectifyMap(M2, D2, r.R2, r.P2, image_size, CV_16SC2, r.map21, r.map22);
  return r;
}

void remap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map1, const cv::Mat& map2, const char* side) {
  if (map1.empty())
    CV_Error(cv::Error::StsError, std::string("no rectification for the ") + side + " image: InitParams has not completed");
  // A matrix of three or more sizes has a size() of its first two, which would pass the check below.
  if (src.dims != 2) CV_Error(cv::Error::StsBadArg, std::string(side) + " image must be two-dimensional");
  // cv::remap would crop or pad an image of another size without a word.
  if (src.size() != map1.size())
    CV_Error(cv::Error::StsUnmatchedSizes, std::string(side) + " image is " + size_text(src.size()) +
                                               ", but InitParams was given " + size_text(map1.size()));
  // cv::remap has no path for the other depths, and says only "ifunc != 0".
  const int depth = src.depth();
  if (depth != CV_8U && depth != CV_16U && depth != CV_16S && depth != CV_32F && depth != CV_64F)
    CV_Error(cv::Error::StsUnsupportedFormat, std::string(side) + " image has depth " + cv::depthToString(depth) +
                                                  ", but the remap takes CV_8U, CV_16U, CV_16S, CV_32F or CV_64F");
  if (src.channels() > 4)
    CV_Error(cv::Error::StsUnsupportedFormat, std::string(side) + " image has " + std::to_string(src.channels()) +
                                                  " channels, but the remap takes 1 to 4");
  // cv::remap copies an input that is its output, but not one that overlaps the output elsewhere.
  cv::remap(detail::apart_from(src, dst), dst, map1, map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
            cv::Scalar::all(0));
}

}  // namespace

DepthMapImpl::DepthMapImpl() : settings_(default_depthmap_settings()) {}

DepthMapImpl::DepthMapImpl(const DepthMapSettings& settings) : settings_(settings) {
  check_depthmap_settings(settings_);
}

const DepthMapSettings& DepthMapImpl::Settings() const { return settings_; }

// Members go in reverse order: the matcher first, then the maps and transforms.
DepthMapImpl::~DepthMapImpl() = default;

// Each overload computes everything aside and takes it over, calibration
// included, only when all of it succeeded: a failed InitParams leaves the
// object as the last complete one left it.
void DepthMapImpl::InitParams(const CalibrationParameters& calib_params, const cv::Size& image_size) {
  Rectification r = rectify(calib_params, image_size, MatcherMemoryLimit());
  this->calib_params = calib_params;  // shares the caller's matrices
  R1 = r.R1;
  P1 = r.P1;
  R2 = r.R2;
  P2 = r.P2;
  Q = r.Q;
  map11 = r.map11;
  map12 = r.map12;
  map21 = r.map21;
  map22 = r.map22;
}

void DepthMapImpl::InitParams(const std::string& intrinsics_path, const std::string& extrinsics_path,
                              const cv::Size& image_size) {
  // Loaded into a fresh record: Load reads a stored matrix of a member's size
  // and type into the member's own buffer, which the held calibration shares
  // with the caller's record, and a file that fails half-way leaves a mix.
  CalibrationParameters loaded;
  // Load reads the intrinsics file first and touches nothing when it cannot
  // open it; a marker in M1, of a form no calibration file holds, tells
  // which of the two files failed.
  const int marker_sizes[] = {1, 1, 1};
  const cv::Mat marker(3, marker_sizes, CV_8SC1, cv::Scalar(0));
  loaded.M1 = marker;
  if (loaded.Load(intrinsics_path, extrinsics_path) != SUCCESS) {
    // Load has reported the file in its own line already.
    const bool intrinsics_failed = loaded.M1.dims == 3 && loaded.M1.data == marker.data;
    CV_Error(cv::Error::StsError, std::string("cannot open the calibration's ") +
                                      (intrinsics_failed ? "intrinsics file " : "extrinsics file ") +
                                      (intrinsics_failed ? intrinsics_path : extrinsics_path));
  }
  InitParams(loaded, image_size);
}

void DepthMapImpl::InitParams(const cv::Size& image_size) {
  // A copy of the record shares its matrices; it keeps them alive while the
  // calibration overload assigns them back.
  const CalibrationParameters held = calib_params;
  InitParams(held, image_size);
}

void DepthMapImpl::RemapLeft(const cv::Mat& src, cv::Mat& dst) { remap(src, dst, map11, map12, "left"); }

void DepthMapImpl::RemapRight(const cv::Mat& src, cv::Mat& dst) { remap(src, dst, map21, map22, "right"); }

}  // namespace velkora
