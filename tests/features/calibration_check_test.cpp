// InitParams refuses a calibration that would give non-finite transforms or
// maps that turn every image black, naming the matrix and the fault, and
// leaves the object as the last complete InitParams left it; the forms real
// calibrations come in are taken.
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velkora/features.hpp"

namespace {

using features_test::BitEqual;
using features_test::Reference;
using features_test::TempDir;
using Calibration = velkora::CalibrationParameters;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const cv::Size kSize(160, 120);

// A plausible calibration for kSize: distortion, a small rotation, a baseline in mm.
Calibration Plausible() {
  cv::Mat R;
  // Rodrigues turns the rotation vector, in radians, into a 3x3 matrix that is orthonormal to
  // double precision. The refusal cases count on this, since their messages quote a determinant of
  // exactly -1 and a difference of exactly 3.
  cv::Rodrigues(cv::Vec3d(0.004, -0.007, 0.003), R);
  // The principal points lie near (80, 60), the centre of kSize. The two cameras differ slightly,
  // 130 against 131 in focal length, so the sides are not interchangeable.
  return Calibration((cv::Mat_<double>(3, 3) << 130, 0, 80.5, 0, 130, 59, 0, 0, 1),
                     (cv::Mat_<double>(1, 5) << -0.12, 0.05, 0.0008, -0.0005, 0),
                     (cv::Mat_<double>(3, 3) << 131, 0, 79, 0, 131, 61, 0, 0, 1),
                     (cv::Mat_<double>(1, 5) << -0.1, 0.04, -0.0006, 0.0004, 0), R,
                     (cv::Mat_<double>(3, 1) << -60, 0.6, -0.4));
}

// The plausible calibration with one change.
Calibration Changed(const std::function<void(Calibration&)>& change) {
  // Copies of a cv::Mat share their pixels, so a change made in place reaches every copy.
  // Plausible builds new matrices on each call, which keeps the change away from a calibration the
  // test made earlier.
  Calibration c = Plausible();
  change(c);
  return c;
}

// The name becomes part of the test's name, so it must be unique in its suite and hold letters and
// digits. The message is compared with the whole error text, not searched for in it.
struct BadCalibration {
  const char* name;
  std::function<void(Calibration&)> change;
  std::string message;
};

class BadCalibrationTest : public ::testing::TestWithParam<BadCalibration> {};

// A good InitParams comes first, so there is a state to lose; the refused call then has to leave
// the maps, the transforms and the held calibration as they were.
TEST_P(BadCalibrationTest, IsRefusedAndTheObjectKeepsItsRectification) {
  const BadCalibration& c = GetParam();
  const Calibration good = Plausible();
  velkora::DepthMapImpl dm;
  dm.InitParams(good, kSize);
  const Reference ref(good, kSize);
  try {
    // The size differs from kSize as well, so a new size that was stored before the calibration
    // was refused could be noticed too.
    dm.InitParams(Changed(c.change), cv::Size(80, 60));
    // ADD_FAILURE records the failure and goes on, so the state of the object is still compared
    // below.
    ADD_FAILURE() << "no exception";
  } catch (const cv::Exception& e) {
    // err holds the bare description; what() would add the OpenCV version, the source position and
    // the error code.
    EXPECT_EQ(e.err, c.message);
  }
  ref.ExpectMatches(dm);
  // Equal data pointers mean that the object still refers to the very matrices of good, not to
  // clones and not to the refused ones. It also follows that writing into a caller's matrix in
  // place would change the held calibration.
  EXPECT_EQ(dm.calib_params.M1.data, good.M1.data);
  EXPECT_EQ(dm.calib_params.D2.data, good.D2.data);
  EXPECT_EQ(dm.calib_params.T.data, good.T.data);
}

// The matrix must be CV_64F, as at<double> does not convert and release builds do not check the
// type. The value is written into the shared pixels, not into a copy.
void Set(cv::Mat& m, int row, int col, double value) { m.at<double>(row, col) = value; }

// Each entry breaks one matrix of the plausible calibration. Doubling R makes R * R^T four times
// the identity, so it differs by 4 - 1 = 3. Negating a row leaves R * R^T at the identity and
// moves just the determinant, from 1 to -1, so a reflection needs a check of its own. A huge focal
// length is reported as a focal length, but a huge principal point as an entry beyond the limit,
// so the expected texts also fix which check speaks first.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadCalibrationTest,
    ::testing::Values(
        // Camera matrices: focal lengths and principal point.
        BadCalibration{"FocalNaN", [](Calibration& c) { Set(c.M1, 0, 0, kNaN); },
                       "calibration M1 holds a value that is not finite (NaN or Inf)"},
        BadCalibration{"PrincipalPointInf", [](Calibration& c) { Set(c.M2, 1, 2, -kInf); },
                       "calibration M2 holds a value that is not finite (NaN or Inf)"},
        BadCalibration{"FocalZero", [](Calibration& c) { Set(c.M1, 0, 0, 0); },
                       "calibration M1 has focal length fx 0, outside 0.001 .. 1e+08 pixels"},
        BadCalibration{"FocalNegative", [](Calibration& c) { Set(c.M2, 1, 1, -130); },
                       "calibration M2 has focal length fy -130, outside 0.001 .. 1e+08 pixels"},
        BadCalibration{"FocalHuge", [](Calibration& c) { Set(c.M1, 1, 1, 1e300); },
                       "calibration M1 has focal length fy 1e+300, outside 0.001 .. 1e+08 pixels"},
        BadCalibration{"FocalTiny", [](Calibration& c) { Set(c.M2, 0, 0, 1e-300); },
                       "calibration M2 has focal length fx 1e-300, outside 0.001 .. 1e+08 pixels"},
        BadCalibration{"PrincipalPointHuge", [](Calibration& c) { Set(c.M1, 0, 2, -1e300); },
                       "calibration M1 has an entry of magnitude beyond 1e+08: -1e+300"},
        BadCalibration{"CameraMatrixEmpty", [](Calibration& c) { c.M2 = cv::Mat(); }, "calibration M2 is empty"},
        BadCalibration{"CameraMatrixShape", [](Calibration& c) { c.M1 = cv::Mat::eye(3, 4, CV_64F); },
                       "calibration M1 must be a 3x3 matrix of one channel, got 3x4"},
        BadCalibration{"CameraMatrixIntegers", [](Calibration& c) { c.M1.convertTo(c.M1, CV_32S); },
                       "calibration M1 must hold float or double values (CV_32F or CV_64F)"},
        // Distortion.
        BadCalibration{"DistortionNaN", [](Calibration& c) { Set(c.D1, 0, 1, kNaN); },
                       "calibration D1 holds a value that is not finite (NaN or Inf)"},
        BadCalibration{"DistortionInf", [](Calibration& c) { Set(c.D2, 0, 4, kInf); },
                       "calibration D2 holds a value that is not finite (NaN or Inf)"},
        BadCalibration{"DistortionHuge", [](Calibration& c) { Set(c.D2, 0, 0, 1e300); },
                       "calibration D2 has a coefficient of magnitude beyond 1e+08: 1e+300"},
        BadCalibration{"DistortionCount", [](Calibration& c) { c.D1 = cv::Mat::zeros(1, 6, CV_64F); },
                       "calibration D1 must be a row or column of 4, 5, 8, 12 or 14 coefficients, got 1x6"},
        BadCalibration{"DistortionChannels", [](Calibration& c) { c.D1 = cv::Mat::zeros(1, 1, CV_64FC(5)); },
                       "calibration D1 must be a row or column of 4, 5, 8, 12 or 14 coefficients, got 1x1 of 5 "
                       "channels"},
        // Rotation.
        BadCalibration{"RotationZero", [](Calibration& c) { c.R = cv::Mat::zeros(3, 3, CV_64F); },
                       "calibration R is zero"},
        BadCalibration{"RotationSingular", [](Calibration& c) { c.R.row(2) = 0.0; },
                       "calibration R is singular (determinant 0)"},
        BadCalibration{"RotationReflection", [](Calibration& c) { c.R.row(2) *= -1.0; },
                       "calibration R is a reflection (determinant -1), not a rotation"},
        BadCalibration{"RotationScaled", [](Calibration& c) { c.R = c.R * 2; },
                       "calibration R is not a rotation: R * R^T differs from the identity by 3"},
        BadCalibration{"RotationNaN", [](Calibration& c) { Set(c.R, 1, 0, kNaN); },
                       "calibration R holds a value that is not finite (NaN or Inf)"},
        BadCalibration{"RotationVectorInf", [](Calibration& c) { c.R = (cv::Mat_<double>(3, 1) << 0, kInf, 0); },
                       "calibration R holds a value that is not finite (NaN or Inf)"},
        BadCalibration{"RotationVectorHuge", [](Calibration& c) { c.R = (cv::Mat_<double>(3, 1) << 0, 0, 1e300); },
                       "calibration R has a rotation-vector entry of magnitude beyond 1e+08: 1e+300"},
        BadCalibration{"RotationShape", [](Calibration& c) { c.R = cv::Mat::eye(2, 2, CV_64F); },
                       "calibration R must be a 3x3 rotation matrix or a 3x1 rotation vector, got 2x2"},
        BadCalibration{"RotationVectorRow", [](Calibration& c) { c.R = cv::Mat::zeros(1, 3, CV_64F); },
                       "calibration R must be a 3x3 rotation matrix or a 3x1 rotation vector, got 1x3"},
        // Translation.
        BadCalibration{"TranslationZero", [](Calibration& c) { c.T = cv::Mat::zeros(3, 1, CV_64F); },
                       "calibration T is zero (the cameras have no baseline)"},
        // Its length squares to 0 in doubles, which the rectification refuses only as "nt > 0.0".
        BadCalibration{"TranslationTiny", [](Calibration& c) { c.T = (cv::Mat_<double>(3, 1) << -1e-200, 0, 0); },
                       "calibration T is too short: its largest entry 1e-200 is below 1e-100"},
        BadCalibration{"TranslationNaN", [](Calibration& c) { Set(c.T, 0, 0, kNaN); },
                       "calibration T holds a value that is not finite (NaN or Inf)"},
        BadCalibration{"TranslationInf", [](Calibration& c) { Set(c.T, 2, 0, kInf); },
                       "calibration T holds a value that is not finite (NaN or Inf)"},
        BadCalibration{"TranslationHuge", [](Calibration& c) { Set(c.T, 0, 0, -1e300); },
                       "calibration T has an entry of magnitude beyond 1e+100"},
        BadCalibration{"TranslationShape", [](Calibration& c) { c.T = cv::Mat::zeros(2, 1, CV_64F); },
                       "calibration T must be a 3x1 column, got 2x1"},
        BadCalibration{"TranslationRow", [](Calibration& c) { c.T = c.T.t(); },
                       "calibration T must be a 3x1 column, got 1x3"}),
    [](const ::testing::TestParamInfo<BadCalibration>& info) { return std::string(info.param.name); });

// The forms real calibrations come in: each gives what plain OpenCV gives.
struct GoodCalibration {
  // The change here alters the form or the units of the calibration, and the result has to be
  // accepted; there is no message to compare.
  const char* name;
  std::function<void(Calibration&)> change;
};

class GoodCalibrationTest : public ::testing::TestWithParam<GoodCalibration> {};

TEST_P(GoodCalibrationTest, IsTakenAsOpenCVTakesIt) {
  const Calibration c = Changed(GetParam().change);
  velkora::DepthMapImpl dm;
  dm.InitParams(c, kSize);
  // The reference is computed from the changed calibration, not from the plausible one, so it
  // follows the change.
  Reference(c, kSize).ExpectMatches(dm);
  // Agreement with the reference does not show that the numbers are finite, so Q is checked by
  // itself; checkRange returns false on NaN or infinity.
  EXPECT_TRUE(cv::checkRange(dm.Q));
}

// Gives a 1 x count row that starts with the first coefficients of five and is filled up with
// zeros. A count of 4 drops the fifth, which is 0 in Plausible, so the lens stays the same. The
// source must be CV_64F and hold at least min(count, 5) values.
cv::Mat Coefficients(const cv::Mat& five, int count) {
  cv::Mat d = cv::Mat::zeros(1, count, CV_64F);
  // reshape makes a single row of the source, whether it was a row or a column. Size and type
  // match the target range, so copyTo writes into the pixels of d; with another type it would
  // allocate a new matrix for the temporary header and leave d at zero.
  five.reshape(1, 1).colRange(0, std::min(count, 5)).copyTo(d.colRange(0, std::min(count, 5)));
  // With zeros alone the longer forms would describe the same lens as five coefficients, and
  // ignoring the extra ones would go unnoticed. Index 5 is the first place behind the usual five.
  if (count >= 8) d.at<double>(0, 5) = 0.01;  // a rational-model term
  return d;
}

// The cases cover element type, shape, coefficient count, units, baseline direction and memory
// layout. TranslationInMetres divides by 1000, so the baseline entry of -60 becomes -0.06, which
// is still far above the lower limit of 1e-100 for T.
INSTANTIATE_TEST_SUITE_P(
    Forms, GoodCalibrationTest,
    ::testing::Values(
        GoodCalibration{"AsTheRigGivesIt", [](Calibration&) {}},
        // OpenCV's rectification takes float camera matrices and distortion
        // (not a float rotation matrix or translation beside the others).
        GoodCalibration{"FloatIntrinsics",
                        [](Calibration& c) {
                          // The list holds pointers, so the members themselves are converted; a
                          // list of cv::Mat values would convert copies of the headers. R and T
                          // stay double.
                          for (cv::Mat* m : {&c.M1, &c.D1, &c.M2, &c.D2}) m->convertTo(*m, CV_32F);
                        }},
        GoodCalibration{"RotationVector", [](Calibration& c) { cv::Rodrigues(c.R.clone(), c.R); }},
        GoodCalibration{"FloatRotationVector",
                        [](Calibration& c) {
                          // c.R is also the output, so the input is a clone that does not change
                          // while the result is written.
                          cv::Rodrigues(c.R.clone(), c.R);
                          c.R.convertTo(c.R, CV_32F);
                        }},
        GoodCalibration{"RotationRoundedToThreeDecimals",
                        [](Calibration& c) {
                          // i / 3 and i % 3 walk the nine entries row by row. Rounding makes the
                          // first row (1, -0.003, -0.007), whose squared length is 1.000058, so
                          // the matrix is no longer exactly orthonormal and the rotation check
                          // needs a tolerance above that.
                          for (int i = 0; i < 9; ++i)
                            c.R.at<double>(i / 3, i % 3) = std::round(c.R.at<double>(i / 3, i % 3) * 1000) / 1000;
                        }},
        GoodCalibration{"FourCoefficients", [](Calibration& c) { c.D1 = Coefficients(c.D1, 4); }},
        GoodCalibration{"EightCoefficients", [](Calibration& c) { c.D2 = Coefficients(c.D2, 8); }},
        GoodCalibration{"TwelveCoefficients", [](Calibration& c) { c.D1 = Coefficients(c.D1, 12); }},
        GoodCalibration{"FourteenCoefficientsAsAColumn",
                        [](Calibration& c) { c.D2 = Coefficients(c.D2, 14).t(); }},
        GoodCalibration{"NoDistortion",
                        [](Calibration& c) {
                          // Empty distortion stands for a lens without any and is accepted, unlike
                          // an empty camera matrix, which is refused.
                          c.D1 = cv::Mat();
                          c.D2 = cv::Mat();
                        }},
        GoodCalibration{"TranslationInMetres", [](Calibration& c) { c.T = c.T / 1000.0; }},
        GoodCalibration{"VerticalBaseline", [](Calibration& c) { c.T = (cv::Mat_<double>(3, 1) << 0.5, -60, 0); }},
        GoodCalibration{"PrincipalPointOutsideTheImage", [](Calibration& c) { Set(c.M1, 0, 2, -20); }},
        GoodCalibration{"RegionsOfLargerMatrices",
                        [](Calibration& c) {
                          // The sevens around the region are there to be noticed if code reads
                          // past the ends of its rows.
                          cv::Mat big(10, 10, CV_64F, cv::Scalar(7));
                          c.M2.copyTo(big(cv::Rect(2, 3, 3, 3)));
                          // M2 is now a view whose rows lie ten doubles apart instead of three, so
                          // reading nine values in sequence from its data pointer would pick up
                          // sevens. The view shares ownership of the pixels, so they outlive big.
                          c.M2 = big(cv::Rect(2, 3, 3, 3));
                        }}),
    [](const ::testing::TestParamInfo<GoodCalibration>& info) { return std::string(info.param.name); });

// A calibration that passes each check but whose rectification is not
// finite (OpenCV gives NaN in P1 for this unit camera matrix): the
// rectification itself is checked.
TEST(RectificationResult, ThatIsNotFiniteIsRefused) {
  // The focal length of 1 lies within 0.001 .. 1e+08, the rotation is the identity and the
  // baseline is 60 long, so the checks on the input have nothing to refuse.
  const Calibration c(cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(1, 5, CV_64F), cv::Mat::eye(3, 3, CV_64F),
                      cv::Mat::zeros(1, 5, CV_64F), cv::Mat::eye(3, 3, CV_64F), (cv::Mat_<double>(3, 1) << -60, 0, 0));
  velkora::DepthMapImpl dm;
  try {
    dm.InitParams(c, cv::Size(64, 48));
    ADD_FAILURE() << "no exception";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.err, "the calibration gives a rectification with a non-finite P1 (NaN or Inf)");
  }
  // No InitParams had succeeded before, so the state to keep is the empty one: neither the
  // transforms nor the calibration may have been stored.
  EXPECT_TRUE(dm.Q.empty());
  EXPECT_TRUE(dm.calib_params.M1.empty());
}

// The size-only overload checks the calibration held as the others do.
TEST(CalibrationHeld, IsCheckedAgainAndKeptOnFailure) {
  const Calibration good = Plausible();
  velkora::DepthMapImpl dm;
  dm.InitParams(good, kSize);
  const Reference ref(good, kSize);
  // A width of 0 is refused, and the results for kSize must survive the call.
  EXPECT_THROW(dm.InitParams(cv::Size(0, 10)), cv::Exception);
  ref.ExpectMatches(dm);
  // This call passes no calibration, so it can match the reference for 80x60 only if the one from
  // the first call is still held.
  dm.InitParams(cv::Size(80, 60));
  Reference(good, cv::Size(80, 60)).ExpectMatches(dm);
}

// A calibration file that holds a broken matrix: refused as from a record,
// the object unchanged.
TEST(CalibrationFiles, WithABrokenMatrixAreRefused) {
  const TempDir dir;
  const std::string intrinsics = dir.file("intrinsics.yml"), extrinsics = dir.file("extrinsics.yml");
  // Not const, because Save is not a const member function.
  Calibration good = Plausible();
  // Stops the test when a file was not written, since InitParams would then fail for another
  // reason than the broken matrix.
  ASSERT_EQ(good.Save(extrinsics), velkora::SUCCESS);
  Calibration broken = Changed([](Calibration& c) { Set(c.M2, 0, 0, 0); });
  // The broken record goes to the intrinsics file while the extrinsics file holds a good M2, so
  // the expected message also shows that the camera matrices are read from the first file.
  ASSERT_EQ(broken.Save(intrinsics), velkora::SUCCESS);
  velkora::DepthMapImpl dm;
  try {
    dm.InitParams(intrinsics, extrinsics, kSize);
    ADD_FAILURE() << "no exception";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.err, "calibration M2 has focal length fx 0, outside 0.001 .. 1e+08 pixels");
  }
  // The object had no calibration before the call, so unchanged means that both the record and the
  // maps are still empty.
  EXPECT_TRUE(dm.calib_params.M1.empty());
  EXPECT_TRUE(dm.map11.empty());
}

}  // namespace
