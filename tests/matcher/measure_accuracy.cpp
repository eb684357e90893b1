// Prints the bad-2 error of the matcher and of cv::StereoSGBM on the shared
// stereo pairs. A pixel is bad when it is invalid or more than 2 pixels from
// the ground truth; unknown ground truth (0) is left out.
// Usage: matcher_accuracy [data folder]

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "sgm/stereo_sgm.hpp"

namespace {

// Disparity in pixels as float, NaN where invalid.
using Matcher = std::function<cv::Mat(const cv::Mat& left, const cv::Mat& right)>;

// The returned closure builds a matcher on every call, sized to the image it is given, so one
// entry can serve pairs of different sizes. Only raw data pointers go in, so both images must be
// 8-bit gray, as main loads them.
Matcher ours(sgm::PathType paths, sgm::CensusType census) {
  return [=](const cv::Mat& left, const cv::Mat& right) {
    sgm::Parameters param;
    param.backend = sgm::Backend::REFERENCE;
    param.path_type = paths;
    param.census_type = census;
    sgm::StereoSGM matcher(left.cols, left.rows, 64, 8, 8, sgm::EXECUTE_INOUT_HOST2HOST, param);
    cv::Mat out(left.size(), CV_8U);
    void* dst = out.data;
    matcher.execute(left.data, right.data, &dst);
    cv::Mat result;
    out.convertTo(result, CV_32F);
    // The mask comes from the 8-bit output, the NaN goes into the float copy, since 8-bit pixels
    // cannot hold one.
    result.setTo(NAN, out == sgm::StereoSGM::INVALID_DISPARITY);
    return result;
  };
}

Matcher opencv(int mode) {
  return [=](const cv::Mat& left, const cv::Mat& right) {
    // Searches the same 64 disparities from 0 as ours(). The penalties 200 and 800 are 8 and 32
    // times the area of the 5 x 5 block.
    auto sgbm = cv::StereoSGBM::create(0, 64, 5, 8 * 25, 32 * 25, 1, 0, 10, 100, 2, mode);
    cv::Mat out;
    sgbm->compute(left, right, out);  // 16-bit, 4 fractional bits, negative = invalid
    cv::Mat result;
    // A raw 40 becomes 2.5 pixels.
    out.convertTo(result, CV_32F, 1.0 / 16);
    result.setTo(NAN, out < 0);
    return result;
  };
}

// Both in percent. Left of column 64 part of the disparity range would match outside the right
// image, hence the second figure.
struct Score {
  double all;
  double right_of_64;
};

// Slot 0 counts every known pixel, slot 1 just those with x >= 64. With scale 4 a stored 100 means
// 25 pixels: 27 still passes, 27.5 is bad.
Score bad2(const cv::Mat& disparity, const cv::Mat& gt, double scale) {
  int known[2] = {0, 0}, bad[2] = {0, 0};
  for (int y = 0; y < gt.rows; ++y) {
    for (int x = 0; x < gt.cols; ++x) {
      const int g = gt.at<uchar>(y, x);
      if (g == 0) continue;
      const float d = disparity.at<float>(y, x);
      // NaN compares false with everything, so without isnan an invalid pixel would count as good.
      const bool is_bad = std::isnan(d) || std::abs(d - g / scale) > 2.0;
      for (int k = 0; k < 2; ++k) {
        if (k == 1 && x < 64) continue;
        ++known[k];
        bad[k] += is_bad;
      }
    }
  }
  return {100.0 * bad[0] / known[0], 100.0 * bad[1] / known[1]};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string data = argc > 1 ? argv[1] : VELKORA_SHARED_DATA;
  const struct {
    const char* name;
    Matcher matcher;
  } methods[] = {
      {"sgm 8 paths, census 9x7", ours(sgm::PathType::SCAN_8PATH, sgm::CensusType::CENSUS_9x7)},
      {"sgm 4 paths, census 9x7", ours(sgm::PathType::SCAN_4PATH, sgm::CensusType::CENSUS_9x7)},
      {"sgm 8 paths, symmetric", ours(sgm::PathType::SCAN_8PATH, sgm::CensusType::SYMMETRIC_CENSUS_9x7)},
      {"StereoSGBM MODE_HH", opencv(cv::StereoSGBM::MODE_HH)},
      {"StereoSGBM MODE_SGBM_3WAY", opencv(cv::StereoSGBM::MODE_SGBM_3WAY)},
  };
  // The table goes to stdout and skip messages to stderr, so redirected output stays a clean
  // table.
  std::printf("| pair | method | bad-2 %% all known | bad-2 %% known, x >= 64 |\n|---|---|---|---|\n");
  int found = 0;
  for (const char* set : {"tsukuba", "venus", "teddy", "cones"}) {
    const std::string folder = data + "/" + set + "/";
    const cv::Mat left = cv::imread(folder + "left.png", cv::IMREAD_GRAYSCALE);
    const cv::Mat right = cv::imread(folder + "right.png", cv::IMREAD_GRAYSCALE);
    const cv::Mat gt = cv::imread(folder + "gt.png", cv::IMREAD_GRAYSCALE);
    double scale = 0;
    // A missing file leaves scale at 0, which the check below rejects.
    std::ifstream(folder + "scale.txt") >> scale;
    // An empty right or gt has size 0 x 0 and so differs from a non-empty left.
    if (left.empty() || right.size() != left.size() || gt.size() != left.size() || scale <= 0) {
      std::fprintf(stderr, "skipping %s: no pair, ground truth or scale of one size in %s\n", set, folder.c_str());
      continue;
    }
    ++found;
    for (const auto& m : methods) {
      const Score s = bad2(m.matcher(left, right), gt, scale);
      std::printf("| %s | %s | %.2f | %.2f |\n", set, m.name, s.all, s.right_of_64);
    }
  }
  // Skipped pairs alone do not fail the run; one scored pair is enough for exit code 0.
  if (found == 0) {
    std::fprintf(stderr, "no stereo pairs found in %s\n", data.c_str());
    return 1;
  }
  return 0;
}
