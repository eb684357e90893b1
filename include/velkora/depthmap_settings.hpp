#pragma once

// Settings of a depth-map object, for hosts that load the library with
// dlopen and look its functions up by name (see features.hpp for the
// functions). The record is plain data of fixed-width fields, laid out as C
// lays it out, and carries its own size so that later versions can add fields
// at the end without breaking hosts built against this one.
//
// Units and values of what an object made with these settings produces:
// - Disparity, from ComputeDisparity: the horizontal offset of the match in
//   the right image, for each pixel of the left rectified image.
//     subpixel 0: CV_8UC1, whole pixels, 0 .. disparities - 1.
//     subpixel 1: CV_16UC1, pixels x 16 (the low 4 bits are the fraction,
//       the scaling of OpenCV's StereoSGBM), 0 .. disparities * 16 - 1.
//   0 is the invalid value: no reliable match (failed the uniqueness or the
//   left-right check). Disparity 0 itself (a point at infinity) cannot be
//   told from it.
// - Normalised disparity, from DisparityNormalized, for viewing only: the
//   disparity in pixels times 256 / disparities, so that the whole range in
//   use fills 0 .. 255 (x 4 at 64 disparities, x 2 at 128, x 1 at 256).
//   Whole-pixel input keeps its type; the 16-bit output of a subpixel object
//   gives an 8-bit view.
// - Point cloud, from Disparity2PointCloud: CV_32FC3, the point (X, Y, Z)
//   of each pixel in the left rectified camera's frame, x to the right, y
//   down, z forward (along the optical axis), in the length unit of the
//   calibration's translation T (millimetres for a T in millimetres). A
//   16-bit disparity of a subpixel object is divided by 16 first. Pixels
//   with the invalid disparity 0 get Z = 10000, the far marker (their X and
//   Y are not meaningful); tell them by their disparity, not by Z, since a
//   real point can lie at 10000 units too.

#include <cstdint>

namespace velkora {

// Which engine computes the disparity.
enum DepthMapBackend : std::int32_t {
  DEPTHMAP_BACKEND_AUTO = 0,       // a GPU when the Vulkan loader finds a real one, else the fastest CPU engine
  DEPTHMAP_BACKEND_CPU = 1,        // the fastest CPU engine the processor runs (AVX512, AVX2, portable)
  DEPTHMAP_BACKEND_GPU = 2,        // the Vulkan compute engine on the best device (a CPU driver too)
  DEPTHMAP_BACKEND_REFERENCE = 3,  // the plain reference engine (slow, allocates per frame; for checking)
  DEPTHMAP_BACKEND_PORTABLE = 4,   // the vectorised engine without special instructions
  DEPTHMAP_BACKEND_AVX2 = 5,
  DEPTHMAP_BACKEND_AVX512 = 6,
  DEPTHMAP_BACKEND_LAST = 7
};

struct DepthMapSettings {
  // sizeof(DepthMapSettings) as the host was built with: set it before
  // depthmap_default_settings. A size the library does not know is refused.
  std::uint32_t size;
  // Disparities searched: 64, 128 or 256. The nearest depth seen is
  // focal length (px) x baseline / (disparities - 1).
  std::int32_t disparities;
  // 0: 8-bit disparity in whole pixels; 1: 16-bit disparity x 16.
  std::int32_t subpixel;
  // Penalty for a disparity change of one pixel between neighbours (>= 0).
  std::int32_t p1;
  // Penalty for larger changes (p1 .. 8129 with 8 paths, .. 16321 with 4).
  std::int32_t p2;
  // P2 shrinks across edges of the left image: a step between pixels whose
  // values differ by g costs max(p1, p2 * s / (s + g)), s this scale; 0
  // keeps p2 everywhere.
  std::int32_t p2_intensity_scale;
  // Weight of the absolute intensity difference added to the census cost,
  // 0 .. 4 (0: census alone).
  std::int32_t intensity_weight;
  // The best cost must be at most uniqueness x the best cost outside the
  // best disparity +- 1, else the pixel is invalid; in (0, 1], 1 keeps all.
  float uniqueness;
  // Left-right check: largest difference, in pixels, between the left
  // disparity and the right disparity it lands on; negative turns it off.
  std::int32_t lr_max_diff;
  // Aggregation paths: 4 or 8.
  std::int32_t paths;
  // A DepthMapBackend value.
  std::int32_t backend;
};

}  // namespace velkora
