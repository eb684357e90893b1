// Rectification, remaps, normalisation and point cloud against the plain
// OpenCV calls with the same arguments: equal to the bit.
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "rig/synthetic_rig.hpp"
#include "test_support.hpp"
#include "velkora/features.hpp"

namespace {

using features_test::BitEqual;
using features_test::Reference;
using features_test::TempDir;

// Takes a DepthMapImpl through its chain: InitParams builds rectification matrices and maps from a
// calibration, the remaps apply them to raw images, and normalisation and point cloud work on a
// disparity map. PlainRemap and Reference supply the results of direct OpenCV calls to compare
// with. The remaps and the cloud need a completed InitParams, normalisation does not. Many tests
// hand in something unusable and check the exact message and that outputs and held state are
// unchanged; others cover overlapping buffers, buffer reuse and the memory limit. The synthetic
// scene is shared by the tests of a suite and only read.
cv::Mat PlainRemap(const cv::Mat& src, const cv::Mat& m1, const cv::Mat& m2) {
  cv::Mat dst;
  cv::remap(src, dst, m1, m2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return dst;
}

class RectificationTest : public ::testing::Test {
 protected:
  // Called once for each suite that uses this fixture, including those of the derived classes.
  // Suites run one after another, and each deletes its scene before the next makes its own, so the
  // one static pointer is enough.
  static void SetUpTestSuite() { scene_ = new rig::SyntheticRig(); }
  static void TearDownTestSuite() {
    delete scene_;
    scene_ = nullptr;
  }
  // Valid only between SetUpTestSuite and TearDownTestSuite. The values given to
  // INSTANTIATE_TEST_SUITE_P are made outside that span and cannot use it.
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
  // The fixed-point form of the maps: whole source coordinates in the first, indices into the
  // interpolation table in the second.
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
  // Each row of 640 pixels runs through the 64 values ten times, starting 3 further on than the
  // row above: x = 10, y = 20 gives 70 % 64 = 6.
  for (int y = 0; y < disparity.rows; ++y)
    for (int x = 0; x < disparity.cols; ++x) disparity.at<uchar>(y, x) = static_cast<uchar>((x + 3 * y) % 64);
  cv::Mat normalized, cloud, ref_normalized, ref_cloud;
  dm.DisparityNormalized(disparity, normalized);
  // 63 * 4 = 252 still fits in 8 bits, so nothing saturates in this comparison.
  disparity.convertTo(ref_normalized, CV_8UC1, 4.0);
  EXPECT_TRUE(BitEqual(normalized, ref_normalized));
  dm.Disparity2PointCloud(disparity, cloud);
  // With true, OpenCV puts the pixels of the map's smallest value at Z = 10000. The smallest value
  // here is 0, so this agrees with an object that sends just the zeros there.
  cv::reprojectImageTo3D(disparity, ref_cloud, ref.Q, true, -1);
  EXPECT_TRUE(BitEqual(cloud, ref_cloud));
}

TEST_F(RectificationTest, ACalibrationOfFloatsRectifiesAsInDoubles) {
  const velkora::CalibrationParameters calib = scene().calibration();
  velkora::CalibrationParameters floats;
  calib.M1.convertTo(floats.M1, CV_32F);
  calib.D1.convertTo(floats.D1, CV_32F);
  calib.M2.convertTo(floats.M2, CV_32F);
  calib.D2.convertTo(floats.D2, CV_32F);
  calib.R.convertTo(floats.R, CV_32F);
  calib.T.convertTo(floats.T, CV_32F);
  // Copies the headers alone; the next line points mixed.T at the float matrix and leaves calib's
  // own T as it is. Five matrices of doubles and one of floats check that each is converted by its
  // own type.
  velkora::CalibrationParameters mixed = calib;
  mixed.T = floats.T;
  for (const velkora::CalibrationParameters* c : {&floats, &mixed}) {
    // Widened from the floats and not taken from calib: rounding to float has already dropped
    // digits, and the reference must start from the same rounded numbers to be equal to the bit.
    velkora::CalibrationParameters doubles;
    // Pointers to members let one loop convert the six matrices of either record.
    for (auto member : {&velkora::CalibrationParameters::M1, &velkora::CalibrationParameters::D1,
                        &velkora::CalibrationParameters::M2, &velkora::CalibrationParameters::D2,
                        &velkora::CalibrationParameters::R, &velkora::CalibrationParameters::T})
      (c->*member).convertTo(doubles.*member, CV_64F);
    velkora::DepthMapImpl dm;
    dm.InitParams(*c, scene().size());
    const Reference ref(doubles, scene().size());
    ref.ExpectMatches(dm);
    EXPECT_EQ(dm.Q.type(), CV_64F);
    EXPECT_EQ(c->M1.type(), c == &floats ? CV_32F : CV_64F);  // the caller's matrices stay as they were
  }
}

TEST_F(RectificationTest, RemapKeepsTypeAndTheInitParamsSize) {
  velkora::DepthMapImpl dm;
  dm.InitParams(scene().calibration(), scene().size());
  cv::Mat colour, rectified;
  cv::cvtColor(scene().raw_left(), colour, cv::COLOR_GRAY2BGR);
  dm.RemapLeft(colour, rectified);
  EXPECT_EQ(rectified.type(), CV_8UC3);
  EXPECT_EQ(rectified.size(), scene().size());
}

// cv::remap has no path for these depths; the message names the depth.
TEST_F(RectificationTest, RemapOfADepthWithoutAPathNamesIt) {
  velkora::DepthMapImpl dm;
  dm.InitParams(scene().calibration(), scene().size());
  for (const int depth : {CV_8S, CV_32S, CV_16F}) {
    // The size is the one InitParams was given, so the depth is the only thing left to refuse.
    const cv::Mat raw(scene().size(), CV_MAKETYPE(depth, 1), cv::Scalar(1));
    cv::Mat rectified;
    try {
      dm.RemapRight(raw, rectified);
      ADD_FAILURE() << "no exception";
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.err, std::string("right image has depth ") + cv::depthToString(depth) +
                           ", but the remap takes CV_8U, CV_16U, CV_16S, CV_32F or CV_64F");
    }
    EXPECT_TRUE(rectified.empty());
  }
}

// A matrix of three sizes (its size() gives the first two) and one of more channels than the remap
// takes are refused by name, the output untouched.
TEST_F(RectificationTest, RemapOfAnImageItCannotTakeNamesTheFault) {
  velkora::DepthMapImpl dm;
  dm.InitParams(scene().calibration(), scene().size());
  // The first two sizes are the ones InitParams was given, so a check of size() alone would let
  // this matrix through.
  const int three_sizes[] = {scene().size().height, scene().size().width, 2};
  cv::Mat five_channels(scene().size(), CV_8UC(5));
  // A cv::Scalar carries four values, too few for five channels. The single-channel view of the
  // same buffer, 3200 columns wide, can be filled with one.
  five_channels.reshape(1).setTo(9);
  const struct {
    cv::Mat raw;
    const char* message;
  } cases[] = {
      {cv::Mat(3, three_sizes, CV_8UC1, cv::Scalar(9)), "left image must be two-dimensional"},
      {five_channels, "left image has 5 channels, but the remap takes 1 to 4"},
  };
  for (const auto& c : cases) {
    // Two rows of three, unlike any input here, so an output created before the refusal would show
    // in its size.
    cv::Mat rectified(2, 3, CV_8UC1, cv::Scalar(42));
    try {
      dm.RemapLeft(c.raw, rectified);
      ADD_FAILURE() << "no exception: " << c.message;
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.err, c.message);
    }
    EXPECT_EQ(rectified.size(), cv::Size(3, 2)) << c.message;
  }
}

// An output that overlaps the input elsewhere than in place gets the remap of the input as it was.
TEST_F(RectificationTest, AnOutputOverlappingTheInputGetsTheRemapOfTheInput) {
  velkora::DepthMapImpl dm;
  dm.InitParams(scene().calibration(), scene().size());
  const cv::Size size = scene().size();
  // Room for two views of the full image size, 60 columns apart. They overlap in all but 60
  // columns of each.
  cv::Mat both(size.height, size.width + 60, CV_8UC1, cv::Scalar(0));
  scene().raw_left().copyTo(both(cv::Rect(0, 0, size.width, size.height)));
  cv::Mat expected;
  // Computed from separate matrices, so no overlap can affect the expected image.
  dm.RemapLeft(scene().raw_left(), expected);
  cv::Mat out = both(cv::Rect(60, 0, size.width, size.height));
  // The output begins inside the input. Writing straight into it would overwrite source pixels
  // that later output pixels still have to read.
  dm.RemapLeft(both(cv::Rect(0, 0, size.width, size.height)), out);
  // One byte for each pixel, so 60 columns are 60 bytes; an equal address means the view was not
  // moved to a new buffer.
  EXPECT_EQ(out.data, both.data + 60) << "written in place";
  EXPECT_TRUE(BitEqual(out, expected));
}

// A raw image of another size than InitParams' would be cropped or padded
// without a word: refused, naming both sizes, the output untouched.
class RemapSizeTest : public RectificationTest, public ::testing::WithParamInterface<cv::Size> {};

TEST_P(RemapSizeTest, RawImageOfAnotherSizeIsRefused) {
  velkora::DepthMapImpl dm;
  dm.InitParams(scene().calibration(), scene().size());
  const cv::Mat raw(GetParam(), CV_8UC1, cv::Scalar(200));
  const std::string sizes = std::to_string(raw.cols) + "x" + std::to_string(raw.rows) + ", but InitParams was given 640x480";
  // Both remaps are tried, since each has its own maps and puts its own side into the message.
  for (const bool left : {true, false}) {
    cv::Mat rectified(5, 7, CV_8UC1, cv::Scalar(42));
    const uchar* buffer = rectified.data;
    try {
      left ? dm.RemapLeft(raw, rectified) : dm.RemapRight(raw, rectified);
      ADD_FAILURE() << "no exception";
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.err, std::string(left ? "left" : "right") + " image is " + sizes);
    }
    EXPECT_EQ(rectified.data, buffer);
    EXPECT_EQ(rectified.size(), cv::Size(7, 5));
    EXPECT_EQ(cv::countNonZero(rectified != 42), 0);
  }
}

// Two sizes are off by a single row or column, and 480x640 has the right number of pixels with the
// sides swapped. The empty image gets the same message, with 0x0 as its size.
INSTANTIATE_TEST_SUITE_P(Sizes, RemapSizeTest,
                         ::testing::Values(cv::Size(320, 240), cv::Size(641, 480), cv::Size(640, 479),
                                           cv::Size(480, 640), cv::Size(0, 0)));

TEST_F(RectificationTest, SecondInitParamsWithAnotherSizeRebuildsTheMaps) {
  const velkora::CalibrationParameters calib = scene().calibration();
  velkora::DepthMapImpl dm;
  dm.InitParams(calib, scene().size());
  const cv::Size other(320, 240);
  // Without a calibration argument the one held from the first call is used, so the result must
  // equal a rectification made from scratch at 320x240.
  dm.InitParams(other);
  Reference(calib, other).ExpectMatches(dm);
  EXPECT_EQ(dm.map21.size(), other);
}

TEST_F(RectificationTest, CalibrationIsSharedNotCopied) {
  const velkora::CalibrationParameters calib = scene().calibration();
  velkora::DepthMapImpl dm;
  dm.InitParams(calib, scene().size());
  // Equal addresses mean one shared buffer: a caller that later writes into its matrices changes
  // the calibration held here too.
  EXPECT_EQ(dm.calib_params.M1.data, calib.M1.data);
  EXPECT_EQ(dm.calib_params.D1.data, calib.D1.data);
  EXPECT_EQ(dm.calib_params.M2.data, calib.M2.data);
  EXPECT_EQ(dm.calib_params.D2.data, calib.D2.data);
  EXPECT_EQ(dm.calib_params.R.data, calib.R.data);
  EXPECT_EQ(dm.calib_params.T.data, calib.T.data);
  // Its own copy given back changes nothing.
  dm.InitParams(dm.calib_params, scene().size());
  // The argument was the object's own member, so the assignment had to survive having the same
  // record as source and target.
  EXPECT_EQ(dm.calib_params.M1.data, calib.M1.data);
}

TEST_F(RectificationTest, FileOverloadReadsTheTwoFiles) {
  const TempDir dir;
  // cv::FileStorage picks the format by the extension, so this pair covers YAML and XML in one
  // call.
  const std::string intrinsics = dir.file("intrinsics.yml"), extrinsics = dir.file("extrinsics.xml");
  scene().write_calibration(intrinsics, extrinsics);
  velkora::DepthMapImpl dm;
  dm.InitParams(intrinsics, extrinsics, scene().size());
  Reference(scene().calibration(), scene().size()).ExpectMatches(dm);

  // A combined file serves as both.
  const std::string combined = dir.file("combined.yml");
  velkora::CalibrationParameters calib = scene().calibration();
  // Save puts the six matrices into one file, which is why the same path can be given for both
  // arguments below.
  ASSERT_EQ(calib.Save(combined), velkora::SUCCESS);
  velkora::DepthMapImpl dm2;
  dm2.InitParams(combined, combined, cv::Size(320, 240));
  Reference(calib, cv::Size(320, 240)).ExpectMatches(dm2);
}

// A file that cannot be opened: Load's own line, then an exception naming the
// file; the object keeps what it held (on a fresh object, nothing).
TEST_F(RectificationTest, FileOverloadOnFreshObjectWithUnreadableFileRaisesANamedError) {
  const TempDir dir;
  const std::string missing = dir.file("missing.yml");
  velkora::DepthMapImpl dm;
  ::testing::internal::CaptureStderr();
  try {
    dm.InitParams(missing, missing, scene().size());
    ADD_FAILURE() << "no exception";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.err, "cannot open the calibration's intrinsics file " + missing);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Both paths are missing but the text holds a single line, so loading stops at the intrinsics
  // and does not go on to the second file.
  EXPECT_EQ(err, "Failed to open file: " + missing + "\n");
  EXPECT_TRUE(dm.calib_params.M1.empty());
  EXPECT_TRUE(dm.Q.empty());
  EXPECT_TRUE(dm.map11.empty());
}

TEST_F(RectificationTest, FileOverloadWithUnreadableFileKeepsTheObjectAsItWas) {
  const TempDir dir;
  const std::string missing = dir.file("missing.yml"), intrinsics = dir.file("intrinsics.yml");
  // Intrinsics of the held calibration's shapes but other values: a Load into
  // the held record would write them into the caller's matrices.
  velkora::CalibrationParameters other_intrinsics = scene().calibration();
  other_intrinsics.M1 = other_intrinsics.M1 * 2;
  other_intrinsics.D1 = other_intrinsics.D1 * 2;
  ASSERT_EQ(other_intrinsics.Save(intrinsics), velkora::SUCCESS);

  const velkora::CalibrationParameters calib = scene().calibration();
  // Deep copies. The address checks below show that the buffers are still shared, and these show
  // that nothing was written into them.
  const cv::Mat M1_before = calib.M1.clone(), D1_before = calib.D1.clone();
  velkora::DepthMapImpl dm;
  dm.InitParams(calib, scene().size());
  const Reference ref(calib, scene().size());
  // The second case is the harder one: the intrinsics have been read by the time the extrinsics
  // fail, so they must not have reached the held record yet.
  const struct {
    std::string intrinsics, extrinsics, message;
  } cases[] = {{missing, intrinsics, "cannot open the calibration's intrinsics file " + missing},
               {intrinsics, missing, "cannot open the calibration's extrinsics file " + missing}};
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    try {
      // The size differs from the first call's as well, so a rebuild before the failure would show
      // in the maps.
      dm.InitParams(c.intrinsics, c.extrinsics, cv::Size(320, 240));
      ADD_FAILURE() << "no exception";
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.err, c.message);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to open file: " + missing + "\n");
    EXPECT_EQ(dm.calib_params.M1.data, calib.M1.data);
    EXPECT_EQ(dm.calib_params.T.data, calib.T.data);
    EXPECT_TRUE(BitEqual(calib.M1, M1_before));
    EXPECT_TRUE(BitEqual(calib.D1, D1_before));
    // Runs after each case, so the second one starts from an object already shown to be intact.
    ref.ExpectMatches(dm);
  }
}

TEST_F(RectificationTest, UseBeforeInitParamsRaisesANamedError) {
  velkora::DepthMapImpl dm;
  cv::Mat out;
  // The lambdas hold dm and out by reference. The three that write share one output, so the single
  // check after the loop covers them together.
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { dm.InitParams(scene().size()); }, "calibration M1 is empty"},
      {[&] { dm.RemapLeft(scene().raw_left(), out); }, "no rectification for the left image: InitParams has not completed"},
      {[&] { dm.RemapRight(scene().raw_right(), out); },
       "no rectification for the right image: InitParams has not completed"},
      {[&] { dm.Disparity2PointCloud(cv::Mat(48, 64, CV_8UC1, cv::Scalar(5)), out); },
       "no reprojection matrix Q: InitParams has not completed"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no exception: " << c.message;
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.err, c.message);
    }
  }
  EXPECT_TRUE(out.empty());
}

// OpenCV would empty or resize the cloud before it refused these maps.
TEST_F(RectificationTest, PointCloudOfAMapItCannotTakeNamesTheFault) {
  velkora::DepthMapImpl dm;
  dm.InitParams(scene().calibration(), scene().size());
  const struct {
    cv::Mat disparity;
    const char* message;
  } cases[] = {
      {cv::Mat(), "disparity is empty"},
      {cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(5)), "disparity must be a two-dimensional single-channel map"},
      {cv::Mat(48, 64, CV_16UC1, cv::Scalar(5)),
       "disparity has depth CV_16U, but the point cloud takes CV_8U, CV_16S, CV_32S or CV_32F (16-bit sixteenths on a "
       "subpixel object)"},
      {cv::Mat(48, 64, CV_64FC1, cv::Scalar(5)), "disparity has depth CV_64F, but the point cloud takes"},
  };
  for (const auto& c : cases) {
    // Has the cloud's own type but another size than the maps, so a create ahead of the checks
    // would resize it.
    cv::Mat cloud(1, 4, CV_32FC3, cv::Scalar::all(7));
    try {
      dm.Disparity2PointCloud(c.disparity, cloud);
      ADD_FAILURE() << "no exception: " << c.message;
    } catch (const cv::Exception& e) {
      // With a start position of 0, rfind can match only at the front, so this tests for a prefix;
      // the last case gives just the beginning of its message.
      EXPECT_EQ(e.err.rfind(c.message, 0), 0u) << e.err;
    }
    EXPECT_EQ(cloud.size(), cv::Size(4, 1)) << "the cloud is untouched";
  }
}

TEST_F(RectificationTest, FailedInitParamsKeepsTheLastCompleteRectification) {
  const velkora::CalibrationParameters calib = scene().calibration();
  velkora::DepthMapImpl dm;
  dm.InitParams(calib, scene().size());
  const Reference ref(calib, scene().size());
  velkora::CalibrationParameters bad = scene().calibration();
  // A translation of two elements where three are needed makes the calibration unusable, while its
  // other five matrices stay good.
  bad.T = cv::Mat::zeros(2, 1, CV_64F);
  EXPECT_THROW(dm.InitParams(bad, cv::Size(320, 240)), cv::Exception);
  // The failed call asked for 320x240, so matrices and maps at the first size show that nothing of
  // the new attempt was stored.
  ref.ExpectMatches(dm);
}

struct BadSize {
  cv::Size size;
  const char* message;
};

// GoogleTest finds this overload by the argument's type and prints the size for a failed case
// instead of the bytes of the struct.
void PrintTo(const BadSize& b, std::ostream* os) { *os << b.size; }

class BadSizeTest : public ::testing::TestWithParam<BadSize> {};

TEST_P(BadSizeTest, IsRejectedWithANamedError) {
  const cv::Size size = GetParam().size;
  const cv::Mat M = (cv::Mat_<double>(3, 3) << 100, 0, 32, 0, 100, 24, 0, 0, 1);
  velkora::DepthMapImpl dm;
  try {
    dm.InitParams(velkora::CalibrationParameters(M, cv::Mat::zeros(1, 5, CV_64F), M, cv::Mat::zeros(1, 5, CV_64F),
                                                 cv::Mat::eye(3, 3, CV_64F), (cv::Mat_<double>(3, 1) << -60, 0, 0)),
                  size);
    FAIL() << "no exception";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.err, GetParam().message);
  }
  // Checked on a fresh object: a refused size leaves neither matrices nor maps behind.
  EXPECT_TRUE(dm.Q.empty());
  EXPECT_TRUE(dm.map11.empty());
}

// A side from 32767 up gives maps that cv::remap refuses for every image.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BadSizeTest,
    ::testing::Values(BadSize{cv::Size(0, 0), "image size must be positive: 0x0"},
                      BadSize{cv::Size(640, 0), "image size must be positive: 640x0"},
                      BadSize{cv::Size(0, 480), "image size must be positive: 0x480"},
                      BadSize{cv::Size(-5, 10), "image size must be positive: -5x10"},
                      BadSize{cv::Size(32767, 8), "image size 32767x8 is beyond the remap: each side must be below 32767"},
                      BadSize{cv::Size(8, 40000), "image size 8x40000 is beyond the remap: each side must be below 32767"}),
    [](const ::testing::TestParamInfo<BadSize>& info) {
      // GoogleTest takes only letters, digits and underscores in a case name, so the minus sign is
      // spelt out: -5x10 becomes minus5x10.
      const auto side = [](int v) { return (v < 0 ? "minus" : "") + std::to_string(std::abs(v)); };
      return side(info.param.size.width) + "x" + side(info.param.size.height);
    });

// The maps are refused before their memory is asked for, under the limit the matcher has too.
TEST_F(RectificationTest, MapsBeyondTheMemoryLimitAreRefused) {
  velkora::DepthMapImpl dm;
  dm.SetMatcherMemoryLimit(1000);
  try {
    dm.InitParams(scene().calibration(), scene().size());
    ADD_FAILURE() << "no exception";
  } catch (const cv::Exception& e) {
    // Two pairs of maps with 4 + 2 bytes for each pixel: 640 * 480 * 12 = 3686400.
    EXPECT_EQ(e.err, "images of 640x480 need 3686400 bytes of rectification maps, more than the limit of 1000 bytes");
  }
  EXPECT_TRUE(dm.map11.empty());
}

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
  // With the smallest and the largest element both equal to the expected value, every element is.
  EXPECT_EQ(lo, c.out);
  EXPECT_EQ(hi, c.out);
}

// 63 is the last 8-bit value that scales exactly, to 252; 64 would give 256 and stops at 255. The
// 16-bit case reaches 400, so the bound comes from the input's type and is not fixed at 255.
INSTANTIATE_TEST_SUITE_P(Values, NormalisationTest,
                         ::testing::Values(NormalisationCase{CV_8UC1, 0, 0}, NormalisationCase{CV_8UC1, 1, 4},
                                           NormalisationCase{CV_8UC1, 10, 40},
                                           NormalisationCase{CV_8UC1, 63, 252},
                                           NormalisationCase{CV_8UC1, 64, 255},
                                           NormalisationCase{CV_8UC1, 200, 255},
                                           NormalisationCase{CV_16UC1, 100, 400}));

// An empty map is refused by name on whole-pixel and subpixel objects alike (OpenCV's matrix
// expression would refuse it as "an empty matrix", the subpixel conversion not at all).
TEST(Normalisation, OfAnEmptyMapIsRefused) {
  velkora::DepthMapSettings subpixel{};
  subpixel.size = sizeof(subpixel);
  ASSERT_EQ(depthmap_default_settings(&subpixel), 0);
  subpixel.subpixel = 1;
  velkora::DepthMapImpl whole_object;
  velkora::DepthMapImpl subpixel_object(subpixel);
  // The two objects take different routes, a plain scaling and the subpixel conversion, and must
  // refuse with the same words.
  for (velkora::DepthMapImpl* dm : {&whole_object, &subpixel_object}) {
    for (const int type : {CV_8UC1, CV_16UC1}) {
      cv::Mat normalized(2, 2, CV_8UC1, cv::Scalar(3));
      try {
        dm->DisparityNormalized(cv::Mat(0, 0, type), normalized);
        ADD_FAILURE() << "no exception";
      } catch (const cv::Exception& e) {
        EXPECT_EQ(e.err, "disparity is empty");
      }
      // The output was 2x2 before the call, so an output emptied to match the input would show
      // here.
      EXPECT_EQ(normalized.size(), cv::Size(2, 2));
    }
  }
}

// Both consumers write an output that overlaps their input elsewhere than in place as if it did not:
// the input is read as it was.
TEST_F(RectificationTest, ConsumersIntoAnOutputOverlappingTheirInputReadTheInputAsItWas) {
  velkora::DepthMapImpl dm;
  dm.InitParams(scene().calibration(), scene().size());
  cv::Mat disparity(16, 24, CV_8UC1);
  // The upper bound of randu is exclusive, so the values are 0 to 63.
  cv::randu(disparity, 0, 64);
  cv::Mat expected_view;
  dm.DisparityNormalized(disparity, expected_view);
  cv::Mat rows(18, 24, CV_8UC1, cv::Scalar(0));
  disparity.copyTo(rows.rowRange(0, 16));
  // Input rows 0 to 15 and output rows 2 to 17 have 14 rows in common. Scaling row 0 straight into
  // the output would overwrite input row 2 before it is read.
  cv::Mat view = rows.rowRange(2, 18);
  dm.DisparityNormalized(rows.rowRange(0, 16), view);
  EXPECT_EQ(view.data, rows.data + 2 * rows.step[0]) << "written in place";
  EXPECT_TRUE(BitEqual(view, expected_view));

  cv::Mat float_disparity;
  disparity.convertTo(float_disparity, CV_32F);
  cv::Mat expected_cloud;
  dm.Disparity2PointCloud(float_disparity, expected_cloud);
  cv::Mat cloud(16, 24, CV_32FC3, cv::Scalar::all(0));
  // The disparity as the first channel's floats of the cloud's own buffer.
  cv::Mat inside(16, 24, CV_32FC1, cloud.data, cloud.step[0]);
  // A cloud row takes 24 * 12 = 288 bytes and a row of floats 96, so with the cloud's row step
  // each disparity row fills the first third of a cloud row.
  float_disparity.copyTo(inside);
  // The first point takes 12 bytes and covers the first three disparities, so writing it before
  // they are read would spoil the next two points.
  dm.Disparity2PointCloud(inside, cloud);
  EXPECT_EQ(cloud.data, inside.data) << "written in place";
  EXPECT_TRUE(BitEqual(cloud, expected_cloud));
}

TEST(Normalisation, KeepsAFittingOutputBufferAndReplacesOthers) {
  velkora::DepthMapImpl dm;
  const cv::Mat disparity(4, 6, CV_8UC1, cv::Scalar(7));
  cv::Mat fitting(4, 6, CV_8UC1, cv::Scalar(0));
  const cv::Mat fitting_sharer = fitting;
  dm.DisparityNormalized(disparity, fitting);
  EXPECT_EQ(fitting.data, fitting_sharer.data);
  // 7 * 4 = 28, read through the second header, which proves that the result went into the shared
  // buffer.
  EXPECT_EQ(fitting_sharer.at<uchar>(0, 0), 28);

  // The right size but not the input's type. The output takes the type of the disparity, so this
  // buffer is given up and its sharer keeps the old 1.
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
  // The loop above uses dm.Q on both sides, so a wrongly scaled Q would pass it. This compares the
  // depth with focal length times baseline over disparity, using the focal length from P1 and a
  // baseline of 60.
  const double baseline_depth_at_20 = Q(2, 3) / (Q(3, 2) * 20 + Q(3, 3));
  EXPECT_NEAR(baseline_depth_at_20, dm.P1.at<double>(0, 0) * 60.0 / 20, 30.0) << "millimetres";
}

// Only the invalid disparity 0 is far, whatever the map's smallest value: in
// a crop that holds no 0 its smallest disparity is a valid, distant point
// (OpenCV's own handling of missing values would put it at Z = 10000).
struct CloudCase {
  const char* name;
  int type;
  // Also the lower bound of the random fill, so no pixel lies below it except the zeros that
  // with_zero adds.
  int smallest;  // also placed at (0, 0)
  bool with_zero;
};

class PointCloudMapTest : public RectificationTest, public ::testing::WithParamInterface<CloudCase> {};

TEST_P(PointCloudMapTest, OnlyDisparityZeroIsFar) {
  const CloudCase& c = GetParam();
  velkora::DepthMapImpl dm;
  dm.InitParams(scene().calibration(), scene().size());
  cv::Mat disparity(80, 80, CV_8UC1);
  // Gives values from smallest to 39. The next line makes sure that the smallest one really
  // occurs, at a known place.
  cv::randu(disparity, c.smallest, 40);
  disparity.at<uchar>(0, 0) = static_cast<uchar>(c.smallest);
  // The rectangle is 5 wide and 3 high, 15 pixels, and does not touch (0, 0).
  if (c.with_zero) disparity(cv::Rect(10, 20, 5, 3)).setTo(0);
  // The map is built in 8 bits, where at<uchar> can set pixels, and converted afterwards, so the
  // cases differ in type alone.
  disparity.convertTo(disparity, c.type);
  cv::Mat cloud, plain;
  dm.Disparity2PointCloud(disparity, cloud);
  // With false, OpenCV replaces no depth, so this cloud serves as the reference for X and Y at the
  // zero pixels too.
  cv::reprojectImageTo3D(disparity, plain, dm.Q, false, -1);
  ASSERT_EQ(cloud.type(), CV_32FC3);
  ASSERT_EQ(cloud.size(), disparity.size());
  const cv::Matx44d Q(dm.Q.ptr<double>());
  cv::Mat d;
  // One loop in doubles then reads the 8-bit, 16-bit and float maps alike.
  disparity.convertTo(d, CV_64F);
  int far = 0;
  for (int y = 0; y < cloud.rows; ++y)
    for (int x = 0; x < cloud.cols; ++x) {
      const cv::Vec3f p = cloud.at<cv::Vec3f>(y, x), q = plain.at<cv::Vec3f>(y, x);
      // Compares the bytes of the first two floats, X and Y. Unlike ==, this also holds for NaN,
      // which is not equal to itself; Z is checked on its own below.
      ASSERT_TRUE(std::memcmp(&p[0], &q[0], 2 * sizeof(float)) == 0) << "X, Y as reprojected at " << x << "," << y;
      if (d.at<double>(y, x) == 0) {
        ASSERT_EQ(p[2], 10000.0f) << x << "," << y;
        ++far;
      } else {
        ASSERT_NEAR(p[2], Q(2, 3) / (Q(3, 2) * d.at<double>(y, x) + Q(3, 3)), 1e-2) << x << "," << y;
      }
    }
  EXPECT_EQ(far, c.with_zero ? 15 : 0);
  // The smallest disparity of the crop lies far away, but well short of 10000 mm.
  EXPECT_NEAR(cloud.at<cv::Vec3f>(0, 0)[2], Q(2, 3) / (Q(3, 2) * c.smallest + Q(3, 3)), 1e-2);
  // A written-out depth for disparity 8, which does not come from dm.Q as the other expected
  // values do.
  if (c.smallest == 8) {
    EXPECT_NEAR(cloud.at<cv::Vec3f>(0, 0)[2], 3851.0, 1.0);
  }
}

// The maps without a zero must have no far point, even with 1 as their smallest value. The signed
// 16-bit and float cases repeat the rule on types read differently from 8-bit ones.
INSTANTIATE_TEST_SUITE_P(Maps, PointCloudMapTest,
                         ::testing::Values(CloudCase{"NoZero", CV_8UC1, 8, false},
                                           CloudCase{"NoZeroSmallestOne", CV_8UC1, 1, false},
                                           CloudCase{"WithZero", CV_8UC1, 8, true},
                                           CloudCase{"SixteenBitNoZero", CV_16SC1, 8, false},
                                           CloudCase{"FloatWithZero", CV_32FC1, 8, true}),
                         [](const ::testing::TestParamInfo<CloudCase>& info) { return std::string(info.param.name); });

// Counts the matrices made through OpenCV's default allocator, which every cv::Mat without an
// allocator of its own takes.
class CountingAllocator : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override {
    ++made;
    // The buffer comes from the standard allocator, which records itself as the owner, so a matrix
    // made while counting is on can be released after this object is gone.
    return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
  }
  // Serves a buffer record that already exists, so it does not count as a new matrix.
  bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return cv::Mat::getStdAllocator()->allocate(data, flags, usage);
  }
  void deallocate(cv::UMatData* data) const override { cv::Mat::getStdAllocator()->deallocate(data); }
  // Mutable because allocate is const, atomic because OpenCV may create matrices on several
  // threads.
  mutable std::atomic<int> made{0};
};

// A host that passes the same outputs every frame makes no new matrix in the steady frames of the
// disparity, its normalisation and its cloud (whole pixels and sixteenths).
TEST_F(RectificationTest, SteadyFramesMakeNoNewMatrix) {
  for (const int subpixel : {0, 1}) {
    SCOPED_TRACE(subpixel ? "subpixel" : "whole pixels");
    velkora::DepthMapSettings settings{};
    settings.size = sizeof(settings);
    ASSERT_EQ(depthmap_default_settings(&settings), 0);
    settings.subpixel = subpixel;
    // Fixes the backend, so the count does not depend on what the machine running the test offers.
    settings.backend = velkora::DEPTHMAP_BACKEND_CPU;
    velkora::DepthMapImpl dm(settings);
    dm.InitParams(scene().calibration(), scene().size());
    cv::Mat left, right, disparity, view, cloud;
    // The remaps are left out: OpenCV's remap makes buffers of its own on each call.
    dm.RemapLeft(scene().raw_left(), left);
    dm.RemapRight(scene().raw_right(), right);
    // Captures by reference, so each call hands in the same three outputs that the call before
    // filled.
    const auto frame = [&] {
      dm.ComputeDisparity(left, right, disparity);
      dm.DisparityNormalized(disparity, view);
      dm.Disparity2PointCloud(disparity, cloud);
    };
    // Run before counting begins, because the first frames have to allocate the matcher, the
    // outputs and whatever the object keeps for reuse.
    for (int i = 0; i < 2; ++i) frame();  // the outputs and the matcher are made
    CountingAllocator counting;
    cv::MatAllocator* const before = cv::Mat::getDefaultAllocator();
    // The default allocator is global to the process. It is put back before counting goes out of
    // scope at the end of this pass, otherwise later matrices would reach a destroyed object.
    cv::Mat::setDefaultAllocator(&counting);
    for (int i = 0; i < 5; ++i) frame();
    cv::Mat::setDefaultAllocator(before);
    // Temporaries inside the three calls count as well, so a scratch matrix made afresh for each
    // frame fails this even when the outputs keep their buffers.
    EXPECT_EQ(counting.made.load(), 0);
  }
}

TEST_F(RectificationTest, PointCloudOfTheMapItselfReadsTheMapFirst) {
  velkora::DepthMapImpl dm;
  dm.InitParams(scene().calibration(), scene().size());
  cv::Mat disparity(6, 9, CV_8UC1, cv::Scalar(12));
  // A single zero among the twelves takes the comparison through the far branch too.
  disparity.at<uchar>(2, 3) = 0;
  cv::Mat expected;
  dm.Disparity2PointCloud(disparity, expected);
  // Input and output are one object. The cloud's type does not fit the 8-bit map, so the header
  // gets a new buffer while the old values are still needed; expected was computed first for the
  // same reason.
  dm.Disparity2PointCloud(disparity, disparity);
  EXPECT_TRUE(BitEqual(disparity, expected));
}

}  // namespace
