#pragma once

// What velkora-depth writes per frame.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace depth_tool {

// The normalised disparity (8-bit) through an OpenCV colour map, with the
// pixels the matcher marked invalid (disparity 0, of any depth) black.
cv::Mat colorize(const cv::Mat& normalized, const cv::Mat& disparity, int colormap);

// The colour map with a legend strip below it: the map's colours over the
// disparity range 0 .. disparities, ticks labelled with the disparity in
// pixels and, when focal_baseline > 0 (focal length in pixels x baseline),
// the depth focal_baseline / d in the baseline's unit.
cv::Mat with_legend(const cv::Mat& colored, int colormap, int disparities, double focal_baseline);

// Which cloud points are written: the disparity's invalid mask (0) decides,
// not the far marker, so real points at any depth stay. min_disparity (in
// pixels; 0 for none) and max_depth (0 for none) cut off the far ones.
struct CloudFilter {
  double disparity_scale = 1;  // raw disparity units per pixel: 1, or 16 for subpixel output
  double min_disparity = 0;
  double max_depth = 0;
};

// A binary little-endian PLY of the points of cloud (CV_32FC3) whose
// disparity (CV_8UC1 or CV_16UC1, same size) is valid and passes the filter,
// and that are finite. Each vertex carries the colour of the same pixel of
// color (CV_8UC1 or CV_8UC3 BGR, same size). points_kept receives the vertex
// count.
std::vector<unsigned char> encode_ply(const cv::Mat& cloud, const cv::Mat& disparity, const cv::Mat& color,
                                      const CloudFilter& filter, std::size_t* points_kept = nullptr);

// Metric depth: the Z of each valid, finite point of positive Z, 0 elsewhere.
// As CV_32FC1, and as CV_16UC1 rounded to whole units of the calibration's
// length (0 also for a depth beyond 65535).
cv::Mat depth_float(const cv::Mat& cloud, const cv::Mat& disparity);
cv::Mat depth_16bit(const cv::Mat& depth);
// The share of the valid depths (above 0) that depth_16bit writes as 0, being below 0.5 units: most
// of them when the calibration's unit is large (a baseline in metres).
double depth_below_half_unit_share(const cv::Mat& depth);

// Share of the valid pixels at the top of the range: disparity (in raw
// units) at least (disparities - 1) x disparity_scale; 0 with none valid.
double top_of_range_share(const cv::Mat& disparity, int disparities, double disparity_scale);

// OpenCV colour map by name ("turbo", "jet", ...); -1 when unknown.
int colormap_by_name(const std::string& name);
// The names colormap_by_name knows, comma separated.
std::string colormap_names();

}  // namespace depth_tool
