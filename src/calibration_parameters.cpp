#include "velkora/calibration_parameters.hpp"

#include <iostream>

#include "logging.hpp"
#include "storage.hpp"

namespace velkora {

namespace {

// A missing key gives an empty matrix. A stored matrix of the member's size and type is read into
// the member's own element storage (OpenCV's create semantics), so sharers see the new values.
void ReadMatrix(const cv::FileStorage& fs, const char* key, cv::Mat& member) {
  cv::read(fs[key], member, cv::Mat());
}

ErrorCode FileOpenFailed(const std::string& path) {
  log_print(std::cerr, "Failed to open file: %s", path);
  return ERROR_FILE_OPEN_FAILED;
}

}  // namespace

CalibrationParameters::CalibrationParameters() = default;

CalibrationParameters::CalibrationParameters(const cv::Mat& M1, const cv::Mat& D1, const cv::Mat& M2,
                                             const cv::Mat& D2, const cv::Mat& R, const cv::Mat& T)
    : M1(M1), D1(D1), M2(M2), D2(D2), R(R), T(T) {}

CalibrationParameters::CalibrationParameters(const CalibrationParameters& other) = default;

CalibrationParameters& CalibrationParameters::operator=(const CalibrationParameters& other) = default;

CalibrationParameters::~CalibrationParameters() = default;

ErrorCode CalibrationParameters::Load(const std::string& path) {
  cv::FileStorage fs;
  if (!detail::OpenForReading(fs, path)) {
    return FileOpenFailed(path);
  }
  ReadMatrix(fs, "M1", M1);
  ReadMatrix(fs, "D1", D1);
  ReadMatrix(fs, "M2", M2);
  ReadMatrix(fs, "D2", D2);
  ReadMatrix(fs, "R", R);
  ReadMatrix(fs, "T", T);
  fs.release();
  return SUCCESS;
}

ErrorCode CalibrationParameters::Save(const std::string& path) {
  const bool saved = detail::SaveDocument(path, [this](cv::FileStorage& fs) {
    fs << "M1" << M1;
    fs << "D1" << D1;
    fs << "M2" << M2;
    fs << "D2" << D2;
    fs << "R" << R;
    fs << "T" << T;
  });
  return saved ? SUCCESS : FileOpenFailed(path);
}

ErrorCode CalibrationParameters::Load(const std::string& intrinsics_path, const std::string& extrinsics_path) {
  cv::FileStorage fs;
  if (!detail::OpenForReading(fs, intrinsics_path)) {
    return FileOpenFailed(intrinsics_path);
  }
  ReadMatrix(fs, "M1", M1);
  ReadMatrix(fs, "D1", D1);
  ReadMatrix(fs, "M2", M2);
  ReadMatrix(fs, "D2", D2);
  fs.release();
  if (!detail::OpenForReading(fs, extrinsics_path)) {
    return FileOpenFailed(extrinsics_path);
  }
  ReadMatrix(fs, "R", R);
  ReadMatrix(fs, "T", T);
  fs.release();
  return SUCCESS;
}

}  // namespace velkora

std::ostream& operator<<(std::ostream& os, const velkora::CalibrationParameters& calib) {
  os << "M1: " << calib.M1;
  os << ", D1: " << calib.D1;
  os << ", M2: " << calib.M2;
  os << ", D2: " << calib.D2;
  os << ", R: " << calib.R;
  os << ", T: " << calib.T;
  return os;
}
