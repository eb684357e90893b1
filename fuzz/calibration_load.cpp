// CalibrationParameters::Load on arbitrary bytes, read as YAML, as XML and as
// given. What the one-file Load reads must save and load back unchanged, and
// the two-file Load given that file twice must read the same record.

#include <cstring>

#include "record_target.hpp"
#include "velkora/calibration_parameters.hpp"

namespace {

// Equal shape, element type and elements; NaN equals NaN (the text formats
// keep no NaN payloads). Empty matrices are equal whatever their type.
bool same_matrix(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  if (a.type() != b.type() || a.dims != b.dims) return false;
  for (int i = 0; i < a.dims; ++i)
    if (a.size[i] != b.size[i]) return false;
  const cv::Mat ca = a.isContinuous() ? a : a.clone();
  const cv::Mat cb = b.isContinuous() ? b : b.clone();
  const std::size_t count = ca.total() * ca.channels();
  switch (ca.depth()) {
    case CV_32F:
      for (std::size_t i = 0; i < count; ++i) {
        const float x = ca.ptr<float>()[i], y = cb.ptr<float>()[i];
        if (!(x == y || (x != x && y != y))) return false;
      }
      return true;
    case CV_64F:
      for (std::size_t i = 0; i < count; ++i) {
        const double x = ca.ptr<double>()[i], y = cb.ptr<double>()[i];
        if (!(x == y || (x != x && y != y))) return false;
      }
      return true;
    default:
      return std::memcmp(ca.data, cb.data, ca.total() * ca.elemSize()) == 0;
  }
}

bool equal(const velkora::CalibrationParameters& a, const velkora::CalibrationParameters& b) {
  return same_matrix(a.M1, b.M1) && same_matrix(a.D1, b.D1) && same_matrix(a.M2, b.M2) &&
         same_matrix(a.D2, b.D2) && same_matrix(a.R, b.R) && same_matrix(a.T, b.T);
}

void prime(velkora::CalibrationParameters& calib) {
  calib.M1 = cv::Mat::eye(3, 3, CV_64F);
  calib.D1 = cv::Mat::zeros(1, 5, CV_64F);
  calib.M2 = cv::Mat::eye(3, 3, CV_64F) * 2;
  calib.D2 = cv::Mat::ones(1, 5, CV_64F);
  calib.R = cv::Mat::eye(3, 3, CV_64F) * 3;
  calib.T = (cv::Mat_<double>(3, 1) << -1, 0, 0);
}

// The two-file Load with the same file as intrinsics and extrinsics reads the
// same six matrices as the one-file Load.
void two_file_load_agrees(const velkora::CalibrationParameters& one_file, const std::string& path) {
  velkora::CalibrationParameters two_files;
  prime(two_files);
  velkora::ErrorCode result = velkora::SUCCESS;
  try {
    fuzz::CapturedLog log;
    result = two_files.Load(path, path);
  } catch (const cv::Exception& e) {
    fuzz::broken("calibration: the two-file Load threw (%s) on a file that the one-file Load read", e.err.c_str());
  }
  FUZZ_CHECK(result == velkora::SUCCESS, "calibration: the two-file Load returned %d", static_cast<int>(result));
  FUZZ_CHECK(equal(two_files, one_file), "calibration: the two-file Load read another record");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_opencv();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_record_load<velkora::CalibrationParameters>("calibration", data, size, prime, equal,
                                                          two_file_load_agrees);
  return 0;
}
