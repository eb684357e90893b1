#pragma once

// Stereo calibration from chessboard image pairs: OpenCV's chessboard
// detection, sub-pixel corner refinement, one calibration per camera as the
// starting point, then the joint stereo calibration.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace calibrate_tool {

struct ImagePair {
  std::string left;
  std::string right;
};

// A list file: either an OpenCV persistence file (.xml, .yml, .yaml, .json)
// with a sequence "imagelist" of file names, left and right alternating, or a
// text file with one pair per line ("left right"; blank lines and lines
// starting with # are skipped). Relative names are taken relative to the
// list file's folder.
std::vector<ImagePair> read_pair_list(const std::string& list_path);
// The images of two folders, each sorted by file name, paired one to one.
std::vector<ImagePair> pair_folders(const std::string& left_folder, const std::string& right_folder);

struct Board {
  cv::Size inner_corners;  // columns x rows
  double square = 1.0;     // side of a square, in the length unit of T
};

struct SkippedPair {
  int number;  // 1-based position in the input
  ImagePair pair;
  std::string reason;
};

// The boards found in the usable pairs, and the pairs that were skipped.
struct Detections {
  cv::Size image_size;  // of most pairs with a board; a pair of another size is skipped
  std::vector<std::vector<cv::Point2f>> left, right;  // corners, OpenCV's order
  std::vector<SkippedPair> skipped;
  int used() const { return static_cast<int>(left.size()); }
};

// Searches every pair (in parallel) for the board: OpenCV's chessboard
// detection and sub-pixel refinement, the sector-based detector as fallback;
// 16-bit images scaled to 8 bits by the bits the pair uses. A pair whose two
// names are one file is skipped.
// A pair whose board stands where an earlier pair's stood (its corners within
// kSamePose of them on average, in both images) is skipped.
Detections detect_boards(const std::vector<ImagePair>& pairs, const Board& board);

// Usable pairs needed at least.
constexpr int kMinimumPairs = 3;

// Mean corner distance, in pixels, under which two pairs show one pose.
constexpr double kSamePose = 1.0;

// Images of more pixels are searched for the board in a copy of about this many (corners refined at
// full size).
constexpr double kDetectionPixels = 2.5e6;

// Reprojection or epipolar error, in pixels, above which a calibration of images of this size counts
// as failed: 2 px up to a diagonal of 800 px (640x480), a quarter of a percent of the diagonal
// beyond. A board size other than the printed one, or pairs out of step, give tens of pixels at
// 640x480; a sound calibration well under 1.
double largest_error(const cv::Size& image_size);

// Baseline, in board squares, below which the cameras count as one (the same images on both sides).
constexpr double kSmallestBaseline = 0.01;

struct StereoCalibration {
  cv::Mat M1, D1, M2, D2, R, T, E, F;
  double rms = 0;       // reprojection error of the stereo calibration, px
  double epipolar = 0;  // mean distance of a corner from its partner's epipolar line, px
};

// Calibrates each camera on its own as the starting point, then both
// together. Needs at least kMinimumPairs usable pairs.
StereoCalibration calibrate(const Detections& detections, const Board& board);

}  // namespace calibrate_tool
