// ComputeDisparity: the matcher's life, the output matrix, size changes, bad
// and non-continuous inputs.
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "sgm/stereo_sgm.hpp"
#include "test_support.hpp"
#include "velkora/features.hpp"

namespace {

using features_test::BitEqual;
using features_test::ShiftedPair;

// Runs ComputeDisparity on synthetic stereo pairs of known shift and checks the disparity written,
// what becomes of the output matrix's buffer, and whether the matcher held by the object is made,
// kept or replaced. Results are compared to the bit with those of a fresh object, so anything left
// over from an earlier call would show. Refused calls are judged by the bare exception text and by
// an output and a matcher that stay as they were. The closing tests check the matcher's memory
// estimate against known sizes and set the limit just around it.
constexpr int kShift = 5;

class DisparityTest : public ::testing::Test {
 protected:
  // cv::Size takes the width first, the cv::Mat constructors below take rows first: an output that
  // fits this pair is cv::Mat(96, 128, CV_8UC1).
  void SetUp() override { ShiftedPair(cv::Size(128, 96), kShift, left_, right_); }

  // The disparity a fresh object computes for a pair.
  static cv::Mat Fresh(const cv::Mat& left, const cv::Mat& right) {
    // A new object for each call has no matcher yet, so the reference cannot depend on sizes or
    // pairs seen before.
    velkora::DepthMapImpl dm;
    cv::Mat disparity;
    dm.ComputeDisparity(left, right, disparity);
    return disparity;
  }

  cv::Mat left_, right_;
};

TEST_F(DisparityTest, FirstCallCreatesTheMatcherAndFindsTheShift) {
  velkora::DepthMapImpl dm;  // no InitParams needed
  cv::Mat disparity;
  dm.ComputeDisparity(left_, right_, disparity);
  ASSERT_TRUE(dm.matcher);
  ASSERT_EQ(disparity.type(), CV_8UC1);
  ASSERT_EQ(disparity.size(), left_.size());
  double hi = 0;
  cv::minMaxLoc(disparity, nullptr, &hi);
  // The matcher searches 64 disparities, 0 to 63, so 63 is the largest value a pixel can hold.
  EXPECT_LE(hi, 63);
  // Columns 16 to 115 and rows 8 to 87. The margin leaves out the pixels near the edges, where the
  // matching window or the shifted counterpart can fall outside the image.
  const cv::Mat inner = disparity(cv::Rect(16, 8, 100, 80));
  // The comparison gives a mask that is nonzero where a pixel differs, so a count of 0 means that
  // the 8000 pixels of the region are all exactly 5.
  EXPECT_EQ(cv::countNonZero(inner != kShift), 0);

  // The same size again reuses the matcher.
  const sgm::StereoSGM* first = dm.matcher.get();
  // The pointer taken before this call is compared by address alone and not dereferenced, so it
  // does no harm if the matcher should be replaced.
  dm.ComputeDisparity(left_, right_, disparity);
  EXPECT_EQ(dm.matcher.get(), first);
}

// What happens to an output matrix handed in, by its shape.
struct OutputCase {
  const char* name;
  // A function instead of a matrix: copies of a cv::Mat share one buffer, so a matrix stored in
  // the parameter would carry one test's writes into the next.
  std::function<cv::Mat()> make;
  bool keeps_buffer;
};

class OutputMatrixTest : public DisparityTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputMatrixTest, FittingOutputKeepsItsBufferOthersAreReplaced) {
  const OutputCase& c = GetParam();
  cv::Mat disparity = c.make();
  // A second header on the same buffer. It holds a reference, so the old buffer cannot be freed
  // and its address given to the new one, which the address comparisons below depend on.
  const cv::Mat sharer = disparity;
  // A deep copy, since sharer itself would change along with the buffer if the call wrote into it.
  const cv::Mat before = disparity.clone();
  velkora::DepthMapImpl dm;
  dm.ComputeDisparity(left_, right_, disparity);
  EXPECT_TRUE(BitEqual(disparity, Fresh(left_, right_)));
  if (c.keeps_buffer) {
    EXPECT_EQ(disparity.data, sharer.data);
    EXPECT_TRUE(BitEqual(sharer, disparity)) << "a sharer sees the new disparity";
  } else {
    // For the Empty case sharer.data is null, so this asks that a buffer was made at all.
    EXPECT_NE(disparity.data, sharer.data);
    EXPECT_TRUE(BitEqual(sharer, before)) << "a sharer keeps the old contents";
  }
}

// Only a match in both size and type keeps the buffer. Transposed holds the same 12288 bytes as
// Fitting but 128 rows of 96, so a test of the byte count alone would wrongly reuse it.
INSTANTIATE_TEST_SUITE_P(
    Shapes, OutputMatrixTest,
    ::testing::Values(OutputCase{"Empty", [] { return cv::Mat(); }, false},
                      OutputCase{"Fitting", [] { return cv::Mat(96, 128, CV_8UC1, cv::Scalar(99)); }, true},
                      OutputCase{"SixteenBit", [] { return cv::Mat(96, 128, CV_16UC1, cv::Scalar(999)); }, false},
                      OutputCase{"ThreeChannel", [] { return cv::Mat(96, 128, CV_8UC3, cv::Scalar::all(9)); }, false},
                      OutputCase{"OtherSize", [] { return cv::Mat(48, 64, CV_8UC1, cv::Scalar(99)); }, false},
                      OutputCase{"Transposed", [] { return cv::Mat(128, 96, CV_8UC1, cv::Scalar(99)); }, false}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

TEST_F(DisparityTest, RegionOutputIsFilledWithoutTouchingItsParent) {
  cv::Mat parent(120, 160, CV_8UC1, cv::Scalar(77));
  cv::Mat region = parent(cv::Rect(10, 12, 128, 96));
  // The region's rows are 128 bytes long but lie 160 apart. Without this gap the test could not
  // tell a writer that follows the row step from one that fills the buffer straight through.
  ASSERT_FALSE(region.isContinuous());
  const uchar* buffer = region.data;
  velkora::DepthMapImpl dm;
  dm.ComputeDisparity(left_, right_, region);
  EXPECT_EQ(region.data, buffer);
  EXPECT_TRUE(BitEqual(region, Fresh(left_, right_)));
  cv::Mat outside = parent.clone();
  // Painting the region back to 77 in the copy leaves a differing pixel only where something was
  // written outside it.
  outside(cv::Rect(10, 12, 128, 96)).setTo(77);
  EXPECT_EQ(cv::countNonZero(outside != 77), 0) << "pixels outside the region were written";
}

TEST_F(DisparityTest, OutputThatIsAnInputGivesTheSameResult) {
  const cv::Mat expected = Fresh(left_, right_);
  cv::Mat left = left_.clone();
  velkora::DepthMapImpl dm;
  // The disparity has the size and type of the left image, so the output fits and its buffer is
  // the one being read as input.
  dm.ComputeDisparity(left, right_, left);
  EXPECT_TRUE(BitEqual(left, expected));
}

TEST_F(DisparityTest, RegionInputsEqualContinuousInputs) {
  // The parents are 200 and 150 bytes wide, so the two inputs have different row steps. Using one
  // step for both, or the image width as the step, would read the wrong pixels.
  cv::Mat big_left(130, 200, CV_8UC1, cv::Scalar(0)), big_right(110, 150, CV_8UC1, cv::Scalar(255));
  const cv::Mat left = big_left(cv::Rect(30, 20, 128, 96));
  const cv::Mat right = big_right(cv::Rect(7, 3, 128, 96));
  // The destination already has the right size and type, so copyTo writes through the header into
  // the parent and the region stays a region.
  left_.copyTo(left);
  right_.copyTo(right);
  ASSERT_FALSE(left.isContinuous());
  ASSERT_FALSE(right.isContinuous());
  velkora::DepthMapImpl dm;
  cv::Mat disparity;
  dm.ComputeDisparity(left, right, disparity);
  EXPECT_TRUE(BitEqual(disparity, Fresh(left_, right_)));
}

TEST_F(DisparityTest, PairOfAnotherSizeGetsAMatcherOfItsSize) {
  velkora::DepthMapImpl dm;
  cv::Mat disparity;
  dm.ComputeDisparity(left_, right_, disparity);
  // One size is smaller and one larger than the first pair, and the output still has the previous
  // size each time, so matcher and output must both follow the new pair.
  for (const cv::Size size : {cv::Size(96, 64), cv::Size(160, 120)}) {
    const sgm::StereoSGM* previous = dm.matcher.get();
    cv::Mat left, right;
    ShiftedPair(size, kShift, left, right, 11);
    dm.ComputeDisparity(left, right, disparity);
    EXPECT_NE(dm.matcher.get(), previous);
    EXPECT_EQ(disparity.size(), size);
    EXPECT_TRUE(BitEqual(disparity, Fresh(left, right))) << size;
  }
}

TEST_F(DisparityTest, InitParamsLeavesTheMatcherAlone) {
  velkora::DepthMapImpl dm;
  cv::Mat disparity;
  dm.ComputeDisparity(left_, right_, disparity);
  const sgm::StereoSGM* first = dm.matcher.get();
  const cv::Mat M = (cv::Mat_<double>(3, 3) << 100, 0, 64, 0, 100, 48, 0, 0, 1);
  // The size given here, 64x48, differs from the pair's 128x96: the matcher follows the images it
  // is handed, not the rectification size.
  dm.InitParams(velkora::CalibrationParameters(M, cv::Mat::zeros(1, 5, CV_64F), M, cv::Mat::zeros(1, 5, CV_64F),
                                               cv::Mat::eye(3, 3, CV_64F), (cv::Mat_<double>(3, 1) << -60, 0, 0)),
                cv::Size(64, 48));
  EXPECT_EQ(dm.matcher.get(), first);
}

// Pairs too small for the census window still give a full-size output.
TEST(TinyPairs, GiveAnOutputOfTheirSize) {
  velkora::DepthMapImpl dm;
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(3, 2), cv::Size(200, 1), cv::Size(1, 50), cv::Size(9, 7)}) {
    // Declared inside the loop, so each size starts with an empty output while the object, and the
    // matcher it holds, goes on from the size before.
    cv::Mat left, right, disparity;
    ShiftedPair(size, 1, left, right);
    dm.ComputeDisparity(left, right, disparity);
    ASSERT_EQ(disparity.size(), size);
    ASSERT_EQ(disparity.type(), CV_8UC1);
    double hi = 0;
    cv::minMaxLoc(disparity, nullptr, &hi);
    EXPECT_LE(hi, 63) << size;
  }
}

// Bad inputs: a cv::Exception that names the problem, output untouched.
struct BadInput {
  const char* name;
  cv::Mat left;
  cv::Mat right;
  // Compared with the whole of e.err, the bare message; what() would add the OpenCV version, file
  // and line around it.
  const char* message;
};

class BadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, RaisesANamedErrorAndLeavesTheOutput) {
  const BadInput& c = GetParam();
  velkora::DepthMapImpl dm;
  // Five rows of seven, a size that none of the inputs has, so creating the output before the
  // checks would show in its size.
  cv::Mat disparity(5, 7, CV_8UC1, cv::Scalar(42));
  const uchar* buffer = disparity.data;
  try {
    dm.ComputeDisparity(c.left, c.right, disparity);
    // FAIL returns from the test, so the checks after the catch run only when an exception was
    // caught.
    FAIL() << "no exception";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.err, c.message);
  }
  EXPECT_EQ(disparity.data, buffer);
  EXPECT_EQ(disparity.size(), cv::Size(7, 5));
  EXPECT_EQ(cv::countNonZero(disparity != 42), 0);
  EXPECT_FALSE(dm.matcher);
}

const cv::Mat kGood(240, 320, CV_8UC1, cv::Scalar(1));
// A matrix with three sizes reports rows and cols as -1, so it has to be refused by its number of
// dimensions before the sizes are compared.
const int kVolume[] = {4, 240, 320};

// Several matrices are left unfilled because the refusal rests on shape and type alone. The
// messages give width first: 480 rows of 640 read as 640x480.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputTest,
    ::testing::Values(
        BadInput{"EmptyLeft", cv::Mat(), kGood, "left image is empty"},
        BadInput{"EmptyRight", kGood, cv::Mat(), "right image is empty"},
        BadInput{"ColourLeft", cv::Mat(240, 320, CV_8UC3), kGood,
                 "left image must be 8-bit single-channel (CV_8UC1)"},
        BadInput{"SixteenBitRight", kGood, cv::Mat(240, 320, CV_16UC1),
                 "right image must be 8-bit single-channel (CV_8UC1)"},
        BadInput{"FloatLeft", cv::Mat(240, 320, CV_32FC1), kGood,
                 "left image must be 8-bit single-channel (CV_8UC1)"},
        BadInput{"VolumeLeft", cv::Mat(3, kVolume, CV_8UC1, cv::Scalar(1)), kGood,
                 "left image must be two-dimensional"},
        BadInput{"SizesDiffer", cv::Mat(480, 640, CV_8UC1), kGood,
                 "left and right images differ in size: 640x480 vs 320x240"},
        BadInput{"RightNarrower", kGood, cv::Mat(240, 319, CV_8UC1),
                 "left and right images differ in size: 320x240 vs 319x240"}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

}  // namespace

// The matcher's memory is checked before it is asked for: a frame that needs
// more than the limit is refused, naming its size and the memory it needs.
TEST(MatcherMemory, WorkingBytesCoverTheCostVolume) {
  // Two bytes for each pixel and disparity: 640 * 480 * 64 * 2 = 39321600. The ull suffix makes
  // the product 64-bit.
  EXPECT_GE(sgm::StereoSGM::working_bytes(640, 480, 64), 640ull * 480 * 64 * 2);
  EXPECT_GT(sgm::StereoSGM::working_bytes(641, 480, 64), sgm::StereoSGM::working_bytes(640, 480, 64));
  EXPECT_GT(sgm::StereoSGM::working_bytes(640, 480, 128), sgm::StereoSGM::working_bytes(640, 480, 64));
  // A side of zero or less counts as no memory; converted to unsigned, -1 would become an enormous
  // size.
  EXPECT_EQ(sgm::StereoSGM::working_bytes(0, 480, 64), 0u);
  EXPECT_EQ(sgm::StereoSGM::working_bytes(640, -1, 64), 0u);
  // The cost volume of 20000x20000 is 51.2 GB; the estimate stays near it and the per-pixel buffers
  // (36 bytes a pixel, 14.4 GB).
  EXPECT_GE(sgm::StereoSGM::working_bytes(20000, 20000, 64), 51200000000ull);
  // 51.2 GB and 14.4 GB make 65.6 GB, which leaves 0.4 GB for whatever else the estimate counts.
  EXPECT_LT(sgm::StereoSGM::working_bytes(20000, 20000, 64), 66000000000ull);
  // A huge size needs no overflow to say so.
  EXPECT_GT(sgm::StereoSGM::working_bytes(2147483647, 2147483647, 256), 1ull << 62);
}

// Takes the byte count from working_bytes itself, so the expected text follows the estimate and
// the tests pin the wording and the limit.
std::string Refusal(cv::Size size, std::uint64_t limit) {
  return "images of " + std::to_string(size.width) + "x" + std::to_string(size.height) + " need " +
         std::to_string(sgm::StereoSGM::working_bytes(size.width, size.height, 64)) +
         " bytes of matcher memory for 64 disparities, more than the limit of " + std::to_string(limit) + " bytes";
}

TEST_F(DisparityTest, FrameBeyondTheSetLimitIsRefusedAndTheObjectKept) {
  const std::uint64_t needed = sgm::StereoSGM::working_bytes(left_.cols, left_.rows, 64);
  velkora::DepthMapImpl dm;
  // One byte short of the need, which together with the exact need further down fixes the
  // boundary: the limit itself is still allowed.
  dm.SetMatcherMemoryLimit(needed - 1);
  EXPECT_EQ(dm.MatcherMemoryLimit(), needed - 1);
  cv::Mat disparity(5, 7, CV_8UC1, cv::Scalar(42));
  try {
    dm.ComputeDisparity(left_, right_, disparity);
    ADD_FAILURE() << "no exception";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.err, Refusal(left_.size(), needed - 1));
  }
  EXPECT_FALSE(dm.matcher);
  EXPECT_EQ(disparity.size(), cv::Size(7, 5));
  EXPECT_EQ(cv::countNonZero(disparity != 42), 0);

  // Exactly the need is enough; a larger pair beyond it keeps the old matcher.
  dm.SetMatcherMemoryLimit(needed);
  dm.ComputeDisparity(left_, right_, disparity);
  EXPECT_TRUE(BitEqual(disparity, Fresh(left_, right_)));
  const sgm::StereoSGM* first = dm.matcher.get();
  cv::Mat left, right;
  // Twice the width of the first pair at the same height, so it needs more than the limit that the
  // first pair just meets.
  ShiftedPair(cv::Size(256, 96), kShift, left, right);
  EXPECT_THROW(dm.ComputeDisparity(left, right, disparity), cv::Exception);
  EXPECT_EQ(dm.matcher.get(), first);
  // The first size runs again on the matcher it had, so the refusal in between cost the object
  // nothing.
  dm.ComputeDisparity(left_, right_, disparity);
  EXPECT_EQ(dm.matcher.get(), first);
}

TEST(MatcherMemory, DefaultLimitIsTheMemoryAvailable) {
  velkora::DepthMapImpl dm;
  const std::uint64_t available = dm.MatcherMemoryLimit();
  ASSERT_GT(available, 1ull << 20);
  // 0 goes back to the default after a limit was set.
  dm.SetMatcherMemoryLimit(1000);
  dm.SetMatcherMemoryLimit(0);
  EXPECT_GT(dm.MatcherMemoryLimit(), 1000u);

  // A frame that needs twice the memory available: refused before the matcher
  // allocates (the frame itself is allocated but never touched).
  const int width = 8192;
  // Subtracting the estimate for one row from that for two cancels whatever does not grow with the
  // height and leaves the cost of one more row.
  const std::uint64_t per_row = sgm::StereoSGM::working_bytes(width, 2, 64) - sgm::StereoSGM::working_bytes(width, 1, 64);
  // Rounding the division down and adding 1 gives rows for at least twice the memory. The cap at 1
  // << 30 keeps the height within int.
  const int height = static_cast<int>(std::min<std::uint64_t>(2 * available / per_row + 1, 1 << 30));
  const cv::Mat huge(height, width, CV_8UC1);
  cv::Mat disparity;
  try {
    dm.ComputeDisparity(huge, huge, disparity);
    ADD_FAILURE() << "no exception";
  } catch (const cv::Exception& e) {
    const std::string head = "images of " + std::to_string(width) + "x" + std::to_string(height) + " need " +
                             std::to_string(sgm::StereoSGM::working_bytes(width, height, 64)) +
                             " bytes of matcher memory for 64 disparities, more than the limit of ";
    // The number after this text is left out of the comparison, because the memory available can
    // change between the earlier reading and this call.
    EXPECT_EQ(e.err.substr(0, head.size()), head);
  }
  EXPECT_FALSE(dm.matcher);
  EXPECT_TRUE(disparity.empty());
}
