// Rectification, remaps, normalisation and point cloud against the plain
// OpenCV calls with the same arguments: equal to the bit.
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include "rig/synthetic_rig.hpp"
#include "test_support.hpp"
#include "velkora/features.hpp"

namespace {

using features_test::BitEqual;
using features_test::TempDir;

// The object's results for one calibration and size, computed the plain way.
struct Reference {
  cv::Mat R1, P1, R2, P2, Q, map11, map12, map21, map22;

  Reference(const velkora::CalibrationParameters& c, cv::Size size) {
    cv::stereoRectify(c.M1, c.D1, c.M2, c.D2, size, c.R, c.T, R1, R2, P1, P2, Q, cv::CALIB_ZERO_DISPARITY,
                      0.0, size);
    cv::initUndistortRectifyMap(c.M1, c.D1, R1, P1, size, CV_16SC2, map11, map12);
    cv::initUndistortRectifyMap(c.M2, c.D2, R2, P2, size, CV_16SC2, map21, map22);
  }

  void ExpectMatches(const velkora::DepthMapImpl& dm) const {
    EXPECT_TRUE(BitEqual(dm.R1, R1)) << "R1";
    EXPECT_TRUE(BitEqual(dm.P1, P1)) << "P1";
    EXPECT_TRUE(BitEqual(dm.R2, R2)) << "R2";
    EXPECT_TRUE(BitEqual(dm.P2, P2)) << "P2";
    EXPECT_TRUE(BitEqual(dm.Q, Q)) << "Q";
    EXPECT_TRUE(BitEqual(dm.map11, map11)) << "map11";
    EXPECT_TRUE(BitEqual(dm.map12, map12)) << "map12";
    EXPECT_TRUE(BitEqual(dm.map21, map21)) << "map21";
    EXPECT_TRUE(BitEqual(dm.map22, map22)) << "map22";
  }
};

cv::Mat PlainRemap(const cv::Mat& src, const cv::Mat& m1, const cv::Mat& m2) {
  cv::Mat dst;
  cv::remap(src, dst, m1, m2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return dst;
}

class RectificationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { scene_ = new rig::SyntheticRig(); }
  static void TearDownTestSuite() {
    delete scene_;
    scene_ = nullptr;
  }
  static const rig::SyntheticRig& scene() { return *scene_; }

 private:
  static rig::SyntheticRig* scene_;
};
rig::SyntheticRig* RectificationTest::scene_ = nullptr;

TEST_F(RectificationTest, FreshObjectHoldsNothing) {
  velkora::DepthMapImpl dm;
  for (const cv::Mat* m : {&dm.calib_params.M1, &dm.calib_params.D1, &dm.calib_params.M2, &dm.calib_params.D2,
                           &dm.calib_params.R, &dm.calib_params.T, &dm.R1, &dm.P1, &dm.R2, &dm.P2, &dm.Q,
                           &dm.map11, &dm.map12, &dm.map21, &dm.map22})
    EXPECT_TRUE(m->empty());
  EXPECT_FALSE(dm.matcher);
}

TEST_F(RectificationTest, EqualsPlainOpenCVToTheBit) {
  const velkora::CalibrationParameters calib = scene().calibration();
  velkora::DepthMapImpl dm;
  dm.InitParams(calib, scene().size());
  const Reference ref(calib, scene().size());
  ref.ExpectMatches(dm);
  EXPECT_EQ(dm.map11.type(), CV_16SC2);
  EXPECT_EQ(dm.map12.type(), CV_16UC1);
  EXPECT_EQ(dm.map11.size(), scene().size());

  cv::Mat left, right;
  dm.RemapLeft(scene().raw_left(), left);
  dm.RemapRight(scene().raw_right(), right);
  EXPECT_TRUE(BitEqual(left, PlainRemap(scene().raw_left(), ref.map11, ref.map12)));
  EXPECT_TRUE(BitEqual(right, PlainRemap(scene().raw_right(), ref.map21, ref.map22)));

  // Normalised view and point cloud of a disparity holding every value 0..63.
  cv::Mat disparity(scene().size(), CV_8UC1);
  for (int y = 0; y < disparity.rows; ++y)
    for (int x = 0; x < disparity.cols; ++x) disparity.at<uchar>(y, x) = static_cast<uchar>((x + 3 * y) % 64);
  cv::Mat normalized, cloud, ref_normalized, ref_cloud;
  dm.DisparityNormalized(disparity, normalized);
  disparity.convertTo(ref_normalized, CV_8UC1, 4.0);
  EXPECT_TRUE(BitEqual(normalized, ref_normalized));
  dm.Disparity2PointCloud(disparity, cloud);
  cv::reprojectImageTo3D(disparity, ref_cloud, ref.Q, true, -1);
  EXPECT_TRUE(BitEqual(cloud, ref_cloud));
}

TEST_F(RectificationTest, RemapKeepsTypeAndTheInitParamsSize) {
  velkora::DepthMapImpl dm;
  dm.InitParams(scene().calibration(), scene().size());
  cv::Mat colour, rectified;
  cv::cvtColor(scene().raw_left(), colour, cv::COLOR_GRAY2BGR);
  dm.RemapLeft(colour, rectified);
  EXPECT_EQ(rectified.type(), CV_8UC3);
  EXPECT_EQ(rectified.size(), scene().size());

  // A smaller raw image still gives the InitParams size; what falls outside it is 0.
  const cv::Mat small(scene().size() / 2, CV_8UC1, cv::Scalar(200));
  dm.RemapRight(small, rectified);
  EXPECT_EQ(rectified.size(), scene().size());
  EXPECT_EQ(rectified.at<uchar>(rectified.rows - 1, rectified.cols - 1), 0);
  EXPECT_EQ(rectified.at<uchar>(rectified.rows / 4, rectified.cols / 4), 200);
}

TEST_F(RectificationTest, SecondInitParamsWithAnotherSizeRebuildsTheMaps) {
  const velkora::CalibrationParameters calib = scene().calibration();
  velkora::DepthMapImpl dm;
  dm.InitParams(calib, scene().size());
  const cv::Size other(320, 240);
  dm.InitParams(other);
  Reference(calib, other).ExpectMatches(dm);
  EXPECT_EQ(dm.map21.size(), other);
}

TEST_F(RectificationTest, CalibrationIsSharedNotCopied) {
  const velkora::CalibrationParameters calib = scene().calibration();
  velkora::DepthMapImpl dm;
  dm.InitParams(calib, scene().size());
  EXPECT_EQ(dm.calib_params.M1.data, calib.M1.data);
  EXPECT_EQ(dm.calib_params.D1.data, calib.D1.data);
  EXPECT_EQ(dm.calib_params.M2.data, calib.M2.data);
  EXPECT_EQ(dm.calib_params.D2.data, calib.D2.data);
  EXPECT_EQ(dm.calib_params.R.data, calib.R.data);
  EXPECT_EQ(dm.calib_params.T.data, calib.T.data);
  // Its own copy given back changes nothing.
  dm.InitParams(dm.calib_params, scene().size());
  EXPECT_EQ(dm.calib_params.M1.data, calib.M1.data);
}

TEST_F(RectificationTest, FileOverloadReadsTheTwoFiles) {
  const TempDir dir;
  const std::string intrinsics = dir.file("intrinsics.yml"), extrinsics = dir.file("extrinsics.xml");
  scene().write_calibration(intrinsics, extrinsics);
  velkora::DepthMapImpl dm;
  dm.InitParams(intrinsics, extrinsics, scene().size());
  Reference(scene().calibration(), scene().size()).ExpectMatches(dm);

  // A combined file serves as both.
  const std::string combined = dir.file("combined.yml");
  velkora::CalibrationParameters calib = scene().calibration();
  ASSERT_EQ(calib.Save(combined), velkora::SUCCESS);
  velkora::DepthMapImpl dm2;
  dm2.InitParams(combined, combined, cv::Size(320, 240));
  Reference(calib, cv::Size(320, 240)).ExpectMatches(dm2);
}

TEST_F(RectificationTest, FileOverloadOnFreshObjectWithUnreadableFileRaisesOpenCVError) {
  const TempDir dir;
  const std::string missing = dir.file("missing.yml");
  velkora::DepthMapImpl dm;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(dm.InitParams(missing, missing, scene().size()), cv::Exception);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to open file: " + missing + "\n");
}

TEST_F(RectificationTest, FileOverloadWithUnreadableFileKeepsTheCalibrationHeld) {
  const TempDir dir;
  const std::string missing = dir.file("missing.yml");
  const velkora::CalibrationParameters calib = scene().calibration();
  velkora::DepthMapImpl dm;
  dm.InitParams(calib, scene().size());
  const cv::Size other(320, 240);
  ::testing::internal::CaptureStderr();
  dm.InitParams(missing, missing, other);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to open file: " + missing + "\n");
  EXPECT_EQ(dm.calib_params.M1.data, calib.M1.data);
  Reference(calib, other).ExpectMatches(dm);
}

TEST_F(RectificationTest, UseBeforeInitParamsRaisesOpenCVError) {
  velkora::DepthMapImpl dm;
  cv::Mat out;
  EXPECT_THROW(dm.InitParams(scene().size()), cv::Exception);
  EXPECT_THROW(dm.RemapLeft(scene().raw_left(), out), cv::Exception);
  EXPECT_THROW(dm.RemapRight(scene().raw_right(), out), cv::Exception);
  EXPECT_THROW(dm.Disparity2PointCloud(cv::Mat(48, 64, CV_8UC1, cv::Scalar(5)), out), cv::Exception);
}

TEST_F(RectificationTest, FailedInitParamsKeepsTheLastCompleteRectification) {
  const velkora::CalibrationParameters calib = scene().calibration();
  velkora::DepthMapImpl dm;
  dm.InitParams(calib, scene().size());
  const Reference ref(calib, scene().size());
  velkora::CalibrationParameters bad = scene().calibration();
  bad.T = cv::Mat::zeros(2, 1, CV_64F);
  EXPECT_THROW(dm.InitParams(bad, cv::Size(320, 240)), cv::Exception);
  ref.ExpectMatches(dm);
}

class BadSizeTest : public ::testing::TestWithParam<cv::Size> {};

TEST_P(BadSizeTest, IsRejectedWithANamedError) {
  const cv::Size size = GetParam();
  const cv::Mat M = (cv::Mat_<double>(3, 3) << 100, 0, 32, 0, 100, 24, 0, 0, 1);
  velkora::DepthMapImpl dm;
  try {
    dm.InitParams(velkora::CalibrationParameters(M, cv::Mat::zeros(1, 5, CV_64F), M, cv::Mat::zeros(1, 5, CV_64F),
                                                 cv::Mat::eye(3, 3, CV_64F), (cv::Mat_<double>(3, 1) << -60, 0, 0)),
                  size);
    FAIL() << "no exception";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.err, "image size must be positive: " + std::to_string(size.width) + "x" + std::to_string(size.height));
  }
  EXPECT_TRUE(dm.Q.empty());
  EXPECT_TRUE(dm.map11.empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, BadSizeTest,
                         ::testing::Values(cv::Size(0, 0), cv::Size(640, 0), cv::Size(0, 480), cv::Size(-5, 10)));

// ---------------------------------------------------------------------------
// Normalisation: each element times 4, rounded and saturated to its type.

struct NormalisationCase {
  int type;
  double in;
  double out;
};

class NormalisationTest : public ::testing::TestWithParam<NormalisationCase> {};

TEST_P(NormalisationTest, ScalesByFourIntoTheInputType) {
  const NormalisationCase c = GetParam();
  const cv::Mat disparity(3, 5, c.type, cv::Scalar(c.in));
  velkora::DepthMapImpl dm;  // needs no InitParams
  cv::Mat normalized;
  dm.DisparityNormalized(disparity, normalized);
  ASSERT_EQ(normalized.type(), c.type);
  ASSERT_EQ(normalized.size(), disparity.size());
  double lo = 0, hi = 0;
  cv::minMaxLoc(normalized, &lo, &hi);
  EXPECT_EQ(lo, c.out);
  EXPECT_EQ(hi, c.out);
}

INSTANTIATE_TEST_SUITE_P(Values, NormalisationTest,
                         ::testing::Values(NormalisationCase{CV_8UC1, 0, 0}, NormalisationCase{CV_8UC1, 1, 4},
                                           NormalisationCase{CV_8UC1, 10, 40},
                                           NormalisationCase{CV_8UC1, 63, 252},
                                           NormalisationCase{CV_8UC1, 64, 255},
                                           NormalisationCase{CV_8UC1, 200, 255},
                                           NormalisationCase{CV_16UC1, 100, 400}));

TEST(Normalisation, KeepsAFittingOutputBufferAndReplacesOthers) {
  velkora::DepthMapImpl dm;
  const cv::Mat disparity(4, 6, CV_8UC1, cv::Scalar(7));
  cv::Mat fitting(4, 6, CV_8UC1, cv::Scalar(0));
  const cv::Mat fitting_sharer = fitting;
  dm.DisparityNormalized(disparity, fitting);
  EXPECT_EQ(fitting.data, fitting_sharer.data);
  EXPECT_EQ(fitting_sharer.at<uchar>(0, 0), 28);

  cv::Mat other(4, 6, CV_16UC1, cv::Scalar(1));
  const cv::Mat other_sharer = other;
  dm.DisparityNormalized(disparity, other);
  EXPECT_EQ(other.type(), CV_8UC1);
  EXPECT_NE(other.data, other_sharer.data);
  EXPECT_EQ(other_sharer.at<ushort>(0, 0), 1);
}

// ---------------------------------------------------------------------------
// Point cloud.

TEST_F(RectificationTest, PointCloudPutsTheSmallestDisparityFarAndTheRestAtQ) {
  velkora::DepthMapImpl dm;
  dm.InitParams(scene().calibration(), scene().size());
  cv::Mat disparity(scene().size(), CV_8UC1, cv::Scalar(0));
  disparity(cv::Rect(100, 100, 200, 150)).setTo(20);
  disparity(cv::Rect(400, 50, 100, 100)).setTo(63);
  cv::Mat cloud;
  dm.Disparity2PointCloud(disparity, cloud);
  ASSERT_EQ(cloud.type(), CV_32FC3);
  ASSERT_EQ(cloud.size(), disparity.size());
  // Depth in the translation's unit (mm): Z = Q(2,3) / (Q(3,2) d + Q(3,3)).
  const cv::Matx44d Q(dm.Q.ptr<double>());
  for (int y = 0; y < disparity.rows; ++y)
    for (int x = 0; x < disparity.cols; ++x) {
      const int d = disparity.at<uchar>(y, x);
      const float z = cloud.at<cv::Vec3f>(y, x)[2];
      if (d == 0) {
        ASSERT_EQ(z, 10000.0f) << x << "," << y;
      } else {
        ASSERT_NEAR(z, Q(2, 3) / (Q(3, 2) * d + Q(3, 3)), 1e-2) << x << "," << y;
      }
    }
  const double baseline_depth_at_20 = Q(2, 3) / (Q(3, 2) * 20 + Q(3, 3));
  EXPECT_NEAR(baseline_depth_at_20, dm.P1.at<double>(0, 0) * 60.0 / 20, 30.0) << "millimetres";
}

}  // namespace
