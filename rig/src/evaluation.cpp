/*
 * Scores stereo results against ground truth, pixel by pixel, and reduces them to summary figures.
 * Columns left of min_x are skipped, and pixels whose truth is not a positive finite number count
 * for nothing. Disparity is scored by error rates, depth by quantiles of the absolute and relative
 * error.
 */
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

#include "rig/synthetic_rig.hpp"

namespace rig {
namespace {

double quantile(std::vector<double>& values, double q) {
  if (values.empty()) return 0.0;
  const size_t k = std::min(values.size() - 1, static_cast<size_t>(q * (values.size() - 1) + 0.5));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

}  // namespace

DisparityStats evaluate_disparity(const cv::Mat& disparity, const cv::Mat& gt, double threshold,
                                  int min_x) {
  CV_Assert(disparity.channels() == 1 && (disparity.depth() == CV_8U || disparity.depth() == CV_32F));
  CV_Assert(gt.type() == CV_32FC1 && gt.size() == disparity.size());
  cv::Mat disp;
  disparity.convertTo(disp, CV_32F);
  DisparityStats stats;
  int invalid = 0, bad = 0, bad_valid = 0;
  for (int y = 0; y < gt.rows; ++y) {
    const float* g = gt.ptr<float>(y);
    const float* d = disp.ptr<float>(y);
    for (int x = std::max(0, min_x); x < gt.cols; ++x) {
      // The negated comparison also rejects NaN, which marks unknown truth; isfinite then removes
      // infinity.
      if (!(g[x] > 0.0f) || !std::isfinite(g[x])) continue;
      ++stats.known;
      if (!(d[x] > 0.0f) || !std::isfinite(d[x])) {
        ++invalid;
        ++bad;
        continue;
      }
      if (std::abs(d[x] - g[x]) > threshold) {
        ++bad;
        ++bad_valid;
      }
    }
  }
  // With 1000 known pixels, 100 invalid and 90 valid ones off by more than the threshold, invalid
  // is 0.1, bad is 0.19 and bad_valid is 90 / 900 = 0.1.
  if (stats.known > 0) {
    stats.invalid = double(invalid) / stats.known;
    stats.bad = double(bad) / stats.known;
  }
  const int valid = stats.known - invalid;
  if (valid > 0) stats.bad_valid = double(bad_valid) / valid;
  return stats;
}

DepthStats evaluate_depth(const cv::Mat& cloud, const cv::Mat& disparity, const cv::Mat& gt_depth,
                          int min_x) {
  CV_Assert(cloud.type() == CV_32FC3 && disparity.type() == CV_8UC1 && gt_depth.type() == CV_32FC1);
  CV_Assert(cloud.size() == disparity.size() && cloud.size() == gt_depth.size());
  std::vector<double> abs_err, rel_err;
  for (int y = 0; y < cloud.rows; ++y) {
    const cv::Vec3f* c = cloud.ptr<cv::Vec3f>(y);
    const uchar* d = disparity.ptr<uchar>(y);
    const float* g = gt_depth.ptr<float>(y);
    for (int x = std::max(0, min_x); x < cloud.cols; ++x) {
      // Disparity 0 means no match here, so the cloud's value at that pixel is not scored.
      if (d[x] == 0 || !std::isfinite(g[x]) || !(g[x] > 0.0f) || !std::isfinite(c[x][2])) continue;
      const double e = std::abs(double(c[x][2]) - double(g[x]));
      abs_err.push_back(e);
      rel_err.push_back(e / g[x]);
    }
  }
  DepthStats stats;
  stats.count = static_cast<int>(abs_err.size());
  stats.median_abs_mm = quantile(abs_err, 0.5);
  stats.p90_abs_mm = quantile(abs_err, 0.9);
  stats.median_rel = quantile(rel_err, 0.5);
  stats.p90_rel = quantile(rel_err, 0.9);
  return stats;
}

}  // namespace rig
