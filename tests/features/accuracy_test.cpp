// Accuracy of the whole pipeline: the synthetic rig (raw images, rectification,
// disparity, point cloud against the exact answer) and the aloe pair.
//
// Bounds were set from measurement with margin. Measured (640x480 rig, x >= 64):
// bad-2 1.2 %, invalid 1.1 %; depth error median 45 mm / 2.8 %, 90th percentile
// 184 mm / 5.1 % (integer disparities: at the back wall, d ~ 8.5, one step is
// ~400 mm). Aloe at quarter size, all known pixels: bad-2 20.1 % (invalid
// counted as bad), invalid 15.0 %, bad-2 among valid pixels 6.0 %.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "rig/synthetic_rig.hpp"
#include "velkora/features.hpp"

namespace {

TEST(RigAccuracy, DisparityAndDepthStayWithinBounds) {
  const rig::SyntheticRig scene;
  velkora::DepthMapImpl dm;
  dm.InitParams(scene.calibration(), scene.size());
  cv::Mat left, right, disparity, cloud;
  dm.RemapLeft(scene.raw_left(), left);
  dm.RemapRight(scene.raw_right(), right);
  dm.ComputeDisparity(left, right, disparity);
  dm.Disparity2PointCloud(disparity, cloud);
  const rig::GroundTruth gt = scene.ground_truth(dm.R1, dm.P1, dm.P2);

  // Left of x = 64 the full range of 64 disparities is not searched.
  const rig::DisparityStats d = rig::evaluate_disparity(disparity, gt.disparity, 2.0, 64);
  EXPECT_GT(d.known, 0.8 * (scene.size().width - 64) * scene.size().height);
  EXPECT_LT(d.bad, 0.03);
  EXPECT_LT(d.invalid, 0.025);
  EXPECT_LT(d.bad_valid, 0.005);

  // Pixels the matcher marks invalid (0) are put at the far value.
  ASSERT_GT(cv::countNonZero(disparity == 0), 0);
  for (int y = 0; y < disparity.rows; ++y)
    for (int x = 0; x < disparity.cols; ++x)
      if (disparity.at<uchar>(y, x) == 0) {
        ASSERT_EQ(cloud.at<cv::Vec3f>(y, x)[2], 10000.0f) << x << "," << y;
      }

  const rig::DepthStats z = rig::evaluate_depth(cloud, disparity, gt.depth, 64);
  EXPECT_GT(z.count, d.known * 9 / 10);
  EXPECT_LT(z.median_abs_mm, 70.0);
  EXPECT_LT(z.p90_abs_mm, 240.0);
  EXPECT_LT(z.median_rel, 0.04);
  EXPECT_LT(z.p90_rel, 0.065);
}

TEST(AloeAccuracy, QuarterSizeBadTwoStaysWithinBound) {
  const std::string dir = VELKORA_OPENCV_SAMPLES;
  const std::string l = dir + "/aloeL.jpg", r = dir + "/aloeR.jpg", g = dir + "/aloeGT.png";
  if (!std::filesystem::exists(l) || !std::filesystem::exists(r) || !std::filesystem::exists(g))
    GTEST_SKIP() << "aloe pair not installed (opencv-doc)";
  cv::Mat left = cv::imread(l, cv::IMREAD_GRAYSCALE), right = cv::imread(r, cv::IMREAD_GRAYSCALE);
  cv::Mat gt = cv::imread(g, cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(left.empty() || right.empty() || gt.empty());
  cv::resize(left, left, cv::Size(), 0.25, 0.25, cv::INTER_AREA);
  cv::resize(right, right, cv::Size(), 0.25, 0.25, cv::INTER_AREA);
  // Ground truth holds full-size disparities (0 = unknown): a quarter of them.
  cv::resize(gt, gt, left.size(), 0, 0, cv::INTER_NEAREST);
  gt.convertTo(gt, CV_32F, 0.25);

  velkora::DepthMapImpl dm;
  cv::Mat disparity;
  dm.ComputeDisparity(left, right, disparity);
  const rig::DisparityStats s = rig::evaluate_disparity(disparity, gt, 2.0);
  EXPECT_GT(s.known, static_cast<int>(left.total() / 2));
  EXPECT_LT(s.bad, 0.25);
  EXPECT_LT(s.bad_valid, 0.09);
}

}  // namespace
