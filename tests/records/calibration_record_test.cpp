/*
 * Pins down how velkora::CalibrationParameters holds and prints its six matrices. Construction,
 * copying and assignment are expected to share element buffers, so a write to an element shows in
 * the other holders, while giving a cv::Mat header a new matrix affects that header alone. Members
 * puts the fields in constructor order for the index loops, and Print captures the streamed text,
 * which is compared with OpenCV's own matrix output.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "records_support.hpp"
#include "velkora/calibration_parameters.hpp"

namespace {

using records_test::SameMatrix;

// The matrices differ from one another, so two fields swapped in the text form would change the
// output.
velkora::CalibrationParameters SampleCalibration() {
  return velkora::CalibrationParameters(cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(1, 5, CV_64F),
                                        cv::Mat::eye(3, 3, CV_64F) * 2, cv::Mat::ones(1, 5, CV_64F),
                                        cv::Mat::eye(3, 3, CV_64F) * 3, (cv::Mat_<double>(3, 1) << -60, 0, 0));
}

std::string Print(const velkora::CalibrationParameters& calib) {
  std::ostringstream os;
  os << calib;
  return os.str();
}

// Pointers into c, not copies: the record has to outlive the result, as a temporary would not. The
// order matches the constructor's arguments, so index 5 is T in both.
std::vector<const cv::Mat*> Members(const velkora::CalibrationParameters& c) {
  return {&c.M1, &c.D1, &c.M2, &c.D2, &c.R, &c.T};
}

TEST(CalibrationRecord, DefaultHoldsSixEmptyMatrices) {
  const velkora::CalibrationParameters calib;
  for (const cv::Mat* m : Members(calib)) {
    EXPECT_TRUE(m->empty());
  }
}

TEST(CalibrationRecord, SharesTheCallersMatricesInMemberOrder) {
  std::vector<cv::Mat> given;
  for (int i = 0; i < 6; ++i) {
    given.push_back(cv::Mat(3, 3, CV_64F, cv::Scalar(i)));
  }
  const velkora::CalibrationParameters calib(given[0], given[1], given[2], given[3], given[4], given[5]);
  const std::vector<const cv::Mat*> members = Members(calib);
  for (int i = 0; i < 6; ++i) {
    // Equal data pointers prove sharing; equal values would also fit a deep copy.
    EXPECT_EQ(members[i]->data, given[i].data) << "member " << i << " shares the argument's elements";
  }
  given[0].at<double>(1, 1) = 42;
  EXPECT_EQ(calib.M1.at<double>(1, 1), 42) << "an element change shows in the record";
  given[5] = cv::Mat(3, 3, CV_64F, cv::Scalar(99));  // a new header, not an expression written into the old data
  EXPECT_EQ(calib.T.at<double>(0, 0), 5) << "a new matrix in the caller's header leaves the record alone";
}

TEST(CalibrationRecord, CopiesAndAssignmentsShareElementData) {
  const velkora::CalibrationParameters original = SampleCalibration();
  velkora::CalibrationParameters copied(original);
  velkora::CalibrationParameters assigned;
  assigned = original;
  for (const velkora::CalibrationParameters* other : {&copied, &assigned}) {
    const auto a = Members(original);
    const auto b = Members(*other);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(a[i]->data, b[i]->data) << "member " << i;
    }
  }
  // This rebinds copied.T to a new buffer, so original.T keeps its -60. M1 was not rebound, so the
  // write of 7 below reaches original as well.
  copied.T = cv::Mat(3, 1, CV_64F, cv::Scalar(0));
  EXPECT_TRUE(SameMatrix(original.T, (cv::Mat_<double>(3, 1) << -60, 0, 0)));
  copied.M1.at<double>(0, 0) = 7;
  EXPECT_EQ(original.M1.at<double>(0, 0), 7);
}

TEST(CalibrationRecord, TextFormOfADefaultRecord) {
  EXPECT_EQ(Print(velkora::CalibrationParameters()), "M1: [], D1: [], M2: [], D2: [], R: [], T: []");
}

TEST(CalibrationRecord, TextFormWritesEachMatrixAsOpenCVDoes) {
  const velkora::CalibrationParameters calib = SampleCalibration();
  const std::string printed = Print(calib);
  EXPECT_EQ(printed.substr(0, 40), "M1: [1, 0, 0;\n 0, 1, 0;\n 0, 0, 1], D1: [");
  std::ostringstream expected;
  expected << "M1: " << calib.M1 << ", D1: " << calib.D1 << ", M2: " << calib.M2 << ", D2: " << calib.D2
           << ", R: " << calib.R << ", T: " << calib.T;
  EXPECT_EQ(printed, expected.str());
  EXPECT_EQ(printed.back(), ']') << "nothing follows T";
}

TEST(CalibrationRecord, TextFormKeepsTheStreamsFlagsAndReturnsIt) {
  std::ostringstream os;
  // Flags that are not the defaults, so a reset to decimal or lower case would be seen.
  os << std::hex << std::uppercase;
  const std::ios_base::fmtflags flags = os.flags();
  std::ostream& returned = os << SampleCalibration();
  EXPECT_EQ(&returned, &os);
  EXPECT_EQ(os.flags(), flags);
}

}  // namespace
