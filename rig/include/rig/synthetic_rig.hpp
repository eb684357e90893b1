#pragma once

// A synthetic stereo rig: a fixed, procedurally textured scene rendered into two
// cameras with a known calibration (lens distortion, a small rotation between the
// cameras, a baseline in millimetres). It gives the raw images, the calibration,
// and the exact disparity and depth after a given rectification. Tests and tools
// use it where real data with ground truth is not at hand.
//
// Coordinates: millimetres, in the frame of the raw left camera (x right, y down,
// z forward). The right camera sees a point X of that frame at R * X + T, the
// convention of cv::stereoCalibrate and cv::stereoRectify.
//
// Everything is deterministic: the same configuration gives the same pixels.

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "velkora/calibration_parameters.hpp"

namespace rig {

struct RigConfig {
  cv::Size size{640, 480};
  // Both cameras: fx = fy = focal_px.
  double focal_px = 520.0;
  cv::Point2d principal_left{322.5, 238.0};
  cv::Point2d principal_right{317.0, 243.5};
  // k1, k2, p1, p2, k3 (OpenCV's five-coefficient model).
  cv::Vec<double, 5> distortion_left{-0.12, 0.05, 0.0008, -0.0005, 0.0};
  cv::Vec<double, 5> distortion_right{-0.10, 0.04, -0.0006, 0.0004, 0.0};
  // Centre of the right camera in the left camera's frame: (baseline_mm, dy, dz).
  double baseline_mm = 60.0;
  double centre_dy_mm = 0.6;
  double centre_dz_mm = -0.4;
  // Rotation vector (Rodrigues, radians) of R, left frame to right frame.
  cv::Vec3d rotation{0.004, -0.007, 0.003};
  // Samples per pixel along each axis (antialiasing); 1 disables it.
  int supersampling = 3;
  // Seed of the procedural texture.
  std::uint32_t texture_seed = 1;
  // Standard deviation of Gaussian sensor noise added to the raw images
  // (grey levels, deterministic per image); 0 disables it.
  double noise_sigma = 0.0;
};

// Exact answer for the rectified left view, per pixel (CV_32FC1 each).
struct GroundTruth {
  // Disparity in pixels of the rectified pair; NaN where the point is hidden
  // from the right camera or falls outside the right image.
  cv::Mat disparity;
  // Depth in millimetres along the rectified left camera's axis (what a point
  // cloud made with Q holds in Z); NaN where no surface is hit.
  cv::Mat depth;
};

// Pose of a chessboard in the left camera's frame: inner corner (i, j) of the
// board lies at R(rvec) * (i * square, j * square, 0) + tvec.
struct BoardPose {
  cv::Vec3d rvec;
  cv::Vec3d tvec;
};

class SyntheticRig {
 public:
  explicit SyntheticRig(const RigConfig& config = RigConfig());

  const RigConfig& config() const { return config_; }
  cv::Size size() const { return config_.size; }

  // The scene as the two cameras record it: CV_8UC1 of size(). Shared headers;
  // clone before writing into them.
  cv::Mat raw_left() const { return raw_left_; }
  cv::Mat raw_right() const { return raw_right_; }

  // The known calibration: M1, D1, M2, D2 (CV_64F 3x3 and 1x5), R (3x3), T (3x1, mm).
  velkora::CalibrationParameters calibration() const;

  // Writes the calibration as an intrinsics file (M1, D1, M2, D2) and an
  // extrinsics file (R, T); the format follows each file's extension as
  // cv::FileStorage decides it. Each file appears complete or not at all.
  // Throws cv::Exception when a file cannot be written.
  void write_calibration(const std::string& intrinsics_path, const std::string& extrinsics_path) const;

  // Exact disparity and depth for the rectified left view described by R1, P1
  // (left rectification) and P2 (right projection), as cv::stereoRectify gives
  // them for this rig's calibration and size().
  GroundTruth ground_truth(const cv::Mat& R1, const cv::Mat& P1, const cv::Mat& P2) const;

  // Where points (mm, left camera frame) land in the raw images, lens
  // distortion included.
  std::vector<cv::Point2d> project_left(const std::vector<cv::Point3d>& points) const;
  std::vector<cv::Point2d> project_right(const std::vector<cv::Point3d>& points) const;

  // Nearest and farthest depth (mm) of the scene seen by the left camera;
  // the scene is laid out so that its disparity stays well inside 0..63.
  double nearest_depth_mm() const;
  double farthest_depth_mm() const;

  // A chessboard of inner_corners (columns x rows) with squares of square_mm,
  // framed by a white border one square wide, in front of a plain grey
  // background, seen by both cameras: {left, right}, CV_8UC1 of size().
  std::pair<cv::Mat, cv::Mat> render_chessboard_pair(const BoardPose& pose, cv::Size inner_corners,
                                                     double square_mm) const;
  // Exact raw positions of the inner corners in OpenCV's order (row by row).
  std::vector<cv::Point2f> chessboard_corners(const BoardPose& pose, cv::Size inner_corners,
                                              double square_mm, bool right_camera) const;
  // count varied poses (distance, tilt, position) in which the whole board is
  // seen by both cameras; deterministic. Good input for a stereo calibration.
  std::vector<BoardPose> chessboard_poses(cv::Size inner_corners, double square_mm, int count) const;

 private:
  void measure_depth_range();

  RigConfig config_;
  cv::Mat M1_, D1_, M2_, D2_, R_, T_;
  cv::Mat raw_left_, raw_right_;
  double nearest_mm_ = 0.0;
  double farthest_mm_ = 0.0;
};

// Quality of an 8-bit disparity against a ground truth.
struct DisparityStats {
  int known = 0;           // pixels with a known ground truth (finite, > 0) and x >= min_x
  double invalid = 0.0;    // fraction of known pixels the matcher marked invalid (0)
  double bad = 0.0;        // fraction of known pixels that are invalid or off by more than the threshold
  double bad_valid = 0.0;  // among known, valid pixels: fraction off by more than the threshold
};

// disparity: CV_8UC1 (0 = invalid) or CV_32FC1; gt: CV_32FC1, unknown where NaN or <= 0.
// Pixels left of min_x are left out (there the full disparity range is not searched).
DisparityStats evaluate_disparity(const cv::Mat& disparity, const cv::Mat& gt, double threshold,
                                  int min_x = 0);
inline double bad_rate(const cv::Mat& disparity, const cv::Mat& gt, double threshold, int min_x = 0) {
  return evaluate_disparity(disparity, gt, threshold, min_x).bad;
}

// Error of a point cloud's depth against the ground truth, over the pixels with
// a valid disparity (non-zero), a known depth and x >= min_x.
struct DepthStats {
  int count = 0;
  double median_abs_mm = 0.0;
  double p90_abs_mm = 0.0;
  double median_rel = 0.0;  // |error| / true depth
  double p90_rel = 0.0;
};

// cloud: CV_32FC3 in mm; disparity: CV_8UC1 (selects the valid pixels); gt_depth: CV_32FC1 mm.
DepthStats evaluate_depth(const cv::Mat& cloud, const cv::Mat& disparity, const cv::Mat& gt_depth,
                          int min_x = 0);

}  // namespace rig
