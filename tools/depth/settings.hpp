#pragma once

// velkora-depth's command line: what it asks for, checked before anything runs.

#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

namespace depth_tool {

struct Settings {
  std::vector<std::string> inputs;
  std::string calibration;  // combined file
  std::string intrinsics;
  std::string extrinsics;
  double focal = 0;
  double baseline = 0;
  double max_depth = 0;
  bool cloud = true;
  int colormap = cv::COLORMAP_TURBO;
  int max_frames = 0;
  std::string output = "velkora-depth-out";
  std::string library;
  bool quiet = false;
  bool help = false;
};

// Reads argv[1..argc-1]. A wrong command line throws tools::ToolError with
// exit code 2 and a one-line message.
Settings parse_settings(int argc, const char* const* argv);

}  // namespace depth_tool
