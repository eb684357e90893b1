#pragma once

#include <opencv2/core.hpp>
#include <ostream>
#include <string>

#include "velkora/export.hpp"
#include "velkora/velkora.hpp"

namespace velkora {

// Stereo calibration of a camera pair. Matrices are shared, never deep-copied.
class VELKORA_EXPORT CalibrationParameters {
 public:
  CalibrationParameters();
  CalibrationParameters(const cv::Mat& M1, const cv::Mat& D1, const cv::Mat& M2, const cv::Mat& D2,
                        const cv::Mat& R, const cv::Mat& T);
  CalibrationParameters(const CalibrationParameters& other);
  CalibrationParameters& operator=(const CalibrationParameters& other);
  ~CalibrationParameters();

  // Combined file: M1, D1, M2, D2, R, T.
  ErrorCode Load(const std::string& path);
  ErrorCode Save(const std::string& path);
  // Intrinsics file (M1, D1, M2, D2) and extrinsics file (R, T).
  ErrorCode Load(const std::string& intrinsics_path, const std::string& extrinsics_path);

  cv::Mat M1;
  cv::Mat D1;
  cv::Mat M2;
  cv::Mat D2;
  cv::Mat R;
  cv::Mat T;
};

}  // namespace velkora

VELKORA_EXPORT std::ostream& operator<<(std::ostream& os, const velkora::CalibrationParameters& calib);
