/*
 * Checks a synthetic stereo rig and the depth map object against each other, with known geometry
 * in place of recorded images. The fixture builds one rig and one depth map object for the whole
 * suite and initialises the second from the first's calibration, so the tests share both and must
 * leave them as they found them. The first two tests cover the rig alone: repeatable images and a
 * calibration equal to its configuration. The next two send images through the rectifying remaps
 * and compare pixels with fB / Z. The last two cover calibration files and rendered chessboards.
 */
#include <unistd.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rig/synthetic_rig.hpp"
#include "velkora/features.hpp"

namespace {

class RigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scene_ = new rig::SyntheticRig();
    dm_ = new velkora::DepthMapImpl();
    // Has to run before any test: the tests read R1, P1 and P2 from this object and call its
    // remaps.
    dm_->InitParams(scene_->calibration(), scene_->size());
  }
  static void TearDownTestSuite() {
    delete dm_;
    delete scene_;
  }
  static rig::SyntheticRig* scene_;
  static velkora::DepthMapImpl* dm_;
};
rig::SyntheticRig* RigTest::scene_ = nullptr;
velkora::DepthMapImpl* RigTest::dm_ = nullptr;

// Exact equality, without tolerance. Size and type are compared first because cv::norm raises on
// matrices that differ in either.
bool Same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST_F(RigTest, IsDeterministicAndSeeded) {
  const rig::SyntheticRig again;
  EXPECT_TRUE(Same(again.raw_left(), scene_->raw_left()));
  EXPECT_TRUE(Same(again.raw_right(), scene_->raw_right()));
  rig::RigConfig other;
  other.texture_seed = 2;
  EXPECT_FALSE(Same(rig::SyntheticRig(other).raw_left(), scene_->raw_left()));
  EXPECT_EQ(scene_->raw_left().type(), CV_8UC1);
  EXPECT_EQ(scene_->raw_left().size(), scene_->size());
  // Textured: a wide spread of grey levels.
  cv::Scalar mean, stddev;
  cv::meanStdDev(scene_->raw_left(), mean, stddev);
  EXPECT_GT(stddev[0], 20.0);
}

TEST_F(RigTest, CalibrationIsTheConfiguredOne) {
  const velkora::CalibrationParameters c = scene_->calibration();
  const rig::RigConfig& cfg = scene_->config();
  EXPECT_EQ(c.M1.at<double>(0, 0), cfg.focal_px);
  EXPECT_EQ(c.M2.at<double>(1, 2), cfg.principal_right.y);
  EXPECT_EQ(c.D1.at<double>(0, 0), cfg.distortion_left[0]);
  // The right camera's centre, -R^T T, is where the configuration puts it.
  const cv::Mat centre = -c.R.t() * c.T;
  // The centre comes out of a matrix product, so it gets a rounding tolerance, while the copied
  // values above must match exactly.
  EXPECT_NEAR(centre.at<double>(0), cfg.baseline_mm, 1e-9);
  EXPECT_NEAR(centre.at<double>(1), cfg.centre_dy_mm, 1e-9);
  EXPECT_NEAR(centre.at<double>(2), cfg.centre_dz_mm, 1e-9);
  // The scene fits the 64 disparities with margin.
  const double fB = c.M1.at<double>(0, 0) * cfg.baseline_mm;
  // Disparity is fB / Z: the nearest depth gives the largest value and the farthest the smallest,
  // so these two bounds cover the whole scene.
  EXPECT_LT(fB / scene_->nearest_depth_mm(), 45.0);
  EXPECT_GT(fB / scene_->farthest_depth_mm(), 4.0);
}

// Scene points drawn as small spots into the raw images land, after the
// object's rectification and remaps, on the same row in both images, and their
// column difference is the rig's disparity.
TEST_F(RigTest, ScenePointsLandOnTheSameRowAfterRectification) {
  const cv::Size size = scene_->size();
  const cv::Matx33d R1(dm_->R1.ptr<double>());
  const double f = dm_->P1.at<double>(0, 0), fB = -dm_->P2.at<double>(0, 3);
  std::vector<cv::Point3d> points;
  // X / Z depends on u alone, so the same nine directions are tried at three depths, 27 points in
  // all. With a width of 640, u = 0.1 gives X / Z = -0.4 * 640 / 520 = -0.492.
  for (double z : {1000.0, 2000.0, 3400.0})
    for (double u : {0.1, 0.5, 0.9})
      for (double v : {0.1, 0.5, 0.9})
        points.emplace_back((u - 0.5) * size.width / 520.0 * z, (v - 0.5) * size.height / 520.0 * z, z);
  const std::vector<cv::Point2d> raw_l = scene_->project_left(points), raw_r = scene_->project_right(points);

  auto spot = [&](const cv::Point2d& c) {
    cv::Mat img(size, CV_32F, cv::Scalar(0));
    // The window reaches 6 px, four sigmas of 1.5, and is clamped to the image. The centre stays
    // fractional, so the grey levels carry the sub-pixel position that the centroid recovers.
    for (int y = std::max(0, int(c.y) - 6); y <= std::min(size.height - 1, int(c.y) + 6); ++y)
      for (int x = std::max(0, int(c.x) - 6); x <= std::min(size.width - 1, int(c.x) + 6); ++x)
        img.at<float>(y, x) = 250.f * std::exp(-((x - c.x) * (x - c.x) + (y - c.y) * (y - c.y)) / (2 * 1.5 * 1.5));
    cv::Mat out;
    img.convertTo(out, CV_8U);
    return out;
  };
  auto centroid = [](const cv::Mat& img) {
    const cv::Moments m = cv::moments(img);
    return cv::Point2d(m.m10 / m.m00, m.m01 / m.m00);
  };

  double worst_row = 0, worst_disparity = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    cv::Mat left, right;
    dm_->RemapLeft(spot(raw_l[i]), left);
    dm_->RemapRight(spot(raw_r[i]), right);
    // Must precede centroid(), which divides by the image's sum: a spot remapped out of view would
    // give 0 / 0.
    ASSERT_GT(cv::countNonZero(left), 0) << i;
    ASSERT_GT(cv::countNonZero(right), 0) << i;
    const cv::Point2d l = centroid(left), r = centroid(right);
    // Disparity follows the depth along the rectified axis, so the point is turned by R1 first and
    // q[2] is used, not the original z.
    const cv::Vec3d q = R1 * cv::Vec3d(points[i].x, points[i].y, points[i].z);
    worst_row = std::max(worst_row, std::abs(l.y - r.y));
    worst_disparity = std::max(worst_disparity, std::abs((l.x - r.x) - fB / q[2]));
    // And where the rectified left camera sees the point.
    EXPECT_NEAR(l.x, f * q[0] / q[2] + dm_->P1.at<double>(0, 2), 0.5) << i;
  }
  EXPECT_LT(worst_row, 0.5);
  EXPECT_LT(worst_disparity, 0.5);
  RecordProperty("worst_row_px", std::to_string(worst_row));
}

TEST_F(RigTest, GroundTruthAgreesWithItselfAndWithTheImages) {
  const rig::GroundTruth gt = scene_->ground_truth(dm_->R1, dm_->P1, dm_->P2);
  ASSERT_EQ(gt.disparity.type(), CV_32FC1);
  ASSERT_EQ(gt.depth.size(), scene_->size());
  const double fB = -dm_->P2.at<double>(0, 3);
  cv::Mat left, right;
  dm_->RemapLeft(scene_->raw_left(), left);
  dm_->RemapRight(scene_->raw_right(), right);
  int known = 0, depth_known = 0;
  std::vector<float> diffs;
  for (int y = 0; y < gt.depth.rows; ++y)
    for (int x = 0; x < gt.depth.cols; ++x) {
      const float z = gt.depth.at<float>(y, x), d = gt.disparity.at<float>(y, x);
      // Counted before the disparity filter: depth has to be known at every pixel, while disparity
      // may be missing at up to a tenth of them.
      if (std::isfinite(z)) ++depth_known;
      if (!std::isfinite(d)) continue;
      ++known;
      ASSERT_NEAR(d * z, fB, 1e-3 * fB) << x << "," << y;
      // The left pixel's grey level is found in the right image at x - d.
      const float xr = x - d;
      // Linear interpolation between two columns of the same row. For x = 100 and d = 20.25, xr is
      // 79.75, x0 is 79 and a is 0.75, so column 80 weighs three quarters.
      const int x0 = static_cast<int>(std::floor(xr));
      if (x0 < 0 || x0 + 1 >= right.cols) continue;
      const float a = xr - x0;
      const float r = (1 - a) * right.at<uchar>(y, x0) + a * right.at<uchar>(y, x0 + 1);
      diffs.push_back(std::abs(r - left.at<uchar>(y, x)));
    }
  EXPECT_EQ(depth_known, static_cast<int>(gt.depth.total()));
  EXPECT_GT(known, static_cast<int>(gt.disparity.total() * 9 / 10));
  ASSERT_FALSE(diffs.empty());
  // The median ignores a minority of large differences, such as those at depth edges, that would
  // pull a mean up. nth_element places it without sorting the rest.
  std::nth_element(diffs.begin(), diffs.begin() + diffs.size() / 2, diffs.end());
  EXPECT_LT(diffs[diffs.size() / 2], 3.0f) << "median grey-level difference of matched pixels";
}

TEST_F(RigTest, WritesCalibrationFilesTheRecordReads) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("velkora_rig_calibration_files_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string intrinsics = (dir / "intrinsics.yml").string(), extrinsics = (dir / "extrinsics.yml").string();
  scene_->write_calibration(intrinsics, extrinsics);
  velkora::CalibrationParameters loaded;
  ASSERT_EQ(loaded.Load(intrinsics, extrinsics), velkora::SUCCESS);
  const velkora::CalibrationParameters c = scene_->calibration();
  EXPECT_TRUE(Same(loaded.M1, c.M1));
  EXPECT_TRUE(Same(loaded.D1, c.D1));
  EXPECT_TRUE(Same(loaded.M2, c.M2));
  EXPECT_TRUE(Same(loaded.D2, c.D2));
  EXPECT_TRUE(Same(loaded.R, c.R));
  EXPECT_TRUE(Same(loaded.T, c.T));
  // Only the final files remain; an unwritable place raises and leaves nothing.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
  // The parent folder does not exist, so the write must raise, and it must not create that folder
  // on the way.
  const std::string nowhere = (dir / "missing" / "intrinsics.yml").string();
  EXPECT_THROW(scene_->write_calibration(nowhere, extrinsics), cv::Exception);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  std::filesystem::remove_all(dir);
}

TEST_F(RigTest, ChessboardsAreFoundWhereTheyAre) {
  const cv::Size inner(9, 6);
  const double square = 30.0;
  const std::vector<rig::BoardPose> poses = scene_->chessboard_poses(inner, square, 3);
  ASSERT_EQ(poses.size(), 3u);
  for (const rig::BoardPose& pose : poses) {
    const auto pair = scene_->render_chessboard_pair(pose, inner, square);
    for (int camera = 0; camera < 2; ++camera) {
      const cv::Mat& image = camera ? pair.second : pair.first;
      std::vector<cv::Point2f> found;
      ASSERT_TRUE(cv::findChessboardCorners(image, inner, found)) << "camera " << camera;
      // Refines the detected corners in an 11x11 window, with no dead zone in the middle, until a
      // step is below 1e-4 px or 50 steps are done.
      cv::cornerSubPix(image, found, cv::Size(5, 5), cv::Size(-1, -1),
                       cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 50, 1e-4));
      // Compared index by index below, so the rig must list its corners in the order in which the
      // detector returns them.
      const std::vector<cv::Point2f> truth = scene_->chessboard_corners(pose, inner, square, camera == 1);
      ASSERT_EQ(found.size(), truth.size());
      double sum = 0, worst = 0;
      for (size_t i = 0; i < truth.size(); ++i) {
        const double e = cv::norm(found[i] - truth[i]);
        sum += e;
        worst = std::max(worst, e);
      }
      EXPECT_LT(sum / truth.size(), 0.15) << "camera " << camera;
      EXPECT_LT(worst, 0.6) << "camera " << camera;
    }
  }
}

}  // namespace
