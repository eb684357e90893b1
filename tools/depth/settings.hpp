#pragma once

// velkora-depth's command line: what it asks for, checked before anything runs.

#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

namespace depth_tool {

// The matcher's parameters as given on the command line; unset ones take the
// defaults of the range (see wide_parameters).
struct MatcherOptions {
  int disparities = 64;
  bool subpixel = false;
  int p1 = -1, p2 = -1;           // -1: not given
  int intensity_weight = -1;      // -1: not given
  float uniqueness = -1;          // -1: not given
  bool lr_given = false;
  int lr_max_diff = 0;            // with lr_given; negative: no check
  int paths = 8;
  std::string backend = "auto";   // auto, cpu or gpu
  bool default_object() const;    // what depthmap_create makes
};

struct Settings {
  std::vector<std::string> inputs;
  std::string calibration;  // combined file
  std::string intrinsics;
  std::string extrinsics;
  double focal = 0;
  double baseline = 0;
  double max_depth = 0;
  double min_disparity = 0;  // points of smaller disparity (pixels) left out of the cloud
  bool depth_tiff = false;   // NAME_depth.tiff, 32-bit float, beside NAME_depth.png
  MatcherOptions matcher;
  bool cloud = true;
  int colormap = cv::COLORMAP_TURBO;
  int max_frames = 0;
  std::string output = "velkora-depth-out";
  std::string library;
  bool quiet = false;
  bool help = false;
};

// The parameters taken at 128 and 256 disparities for those not given:
// P1 40, P2 400 (intensity scale 100), intensity weight 1, uniqueness 1 and no
// left-right check, measured on full-size aloe at 256. At 64 disparities the
// library's own defaults.
struct WideParameters {
  int p1 = 40, p2 = 400, p2_intensity_scale = 100, intensity_weight = 1;
  float uniqueness = 1.0f;
  int lr_max_diff = -1;
};

// Reads argv[1..argc-1]. A wrong command line throws tools::ToolError with
// exit code 2 and a one-line message.
Settings parse_settings(int argc, const char* const* argv);

}  // namespace depth_tool
