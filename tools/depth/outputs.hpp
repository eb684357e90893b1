#pragma once

// What velkora-depth writes per frame.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace depth_tool {

// The normalised disparity through an OpenCV colour map, with the pixels the
// matcher marked invalid (disparity 0) black.
cv::Mat colorize(const cv::Mat& normalized, const cv::Mat& disparity, int colormap);

// A binary little-endian PLY of the points of cloud (CV_32FC3) whose disparity
// is valid (non-zero), that are finite, that are not OpenCV's far mark for
// missing disparities (Z = 10000) and, if max_depth > 0, whose Z is at most
// max_depth. Each vertex carries the colour of the same pixel of color
// (CV_8UC1 or CV_8UC3 BGR, same size). points_kept receives the vertex count.
std::vector<unsigned char> encode_ply(const cv::Mat& cloud, const cv::Mat& disparity, const cv::Mat& color,
                                      double max_depth, std::size_t* points_kept = nullptr);

// OpenCV colour map by name ("turbo", "jet", ...); -1 when unknown.
int colormap_by_name(const std::string& name);
// The names colormap_by_name knows, comma separated.
std::string colormap_names();

}  // namespace depth_tool
