/*
 * Checks where DrawInfo puts a line of text, the rectangle it returns and the pixels it changes.
 * The placement tests share one string of known size, and the first test confirms that size, so a
 * failure there explains failures in the others. Expected positions follow from image size,
 * margin, text size and offset, while the drawing test compares against a direct putText call.
 */
#include <gtest/gtest.h>

#include <climits>
#include <opencv2/imgproc.hpp>
#include <string>

#include "velkora/utility.hpp"

namespace {

// Eleven letters a measure exactly 100 by 10 pixels in the overlay's font.
const std::string kText = "aaaaaaaaaaa";

// gravity is a plain int so that the table can also hold values that name no anchor.
struct PlacementCase {
  int gravity;
  int offset_x;
  int offset_y;
  cv::Rect expected;
};

TEST(DrawInfo, TextMeasuresAsAssumed) {
  int baseline = 0;
  EXPECT_EQ(cv::getTextSize(kText, cv::FONT_HERSHEY_PLAIN, 1.0, 1, &baseline), cv::Size(100, 10));
}

TEST(DrawInfo, PlacesTheTextAtTheCornerAndReturnsItsPlace) {
  // With margin 10 on a 640 by 480 image, the right anchors give x = 640 - 10 - 100 = 530. The y
  // is the text's baseline, not its top: 10 + 10 = 20 at the top, 480 - 10 = 470 at the bottom.
  const PlacementCase cases[] = {
      {velkora::TOP_LEFT, 0, 0, {10, 20, 100, 10}},
      {velkora::TOP_RIGHT, 0, 0, {530, 20, 100, 10}},
      {velkora::BOTTOM_LEFT, 0, 0, {10, 470, 100, 10}},
      {velkora::BOTTOM_RIGHT, 0, 0, {530, 470, 100, 10}},
      // Any other value places the text as TOP_LEFT does.
      {velkora::GRAVITY_LAST, 0, 0, {10, 20, 100, 10}},
      {7, 0, 0, {10, 20, 100, 10}},
      {-1, 0, 0, {10, 20, 100, 10}},
      // Offsets move the text the same way for every anchor.
      {velkora::TOP_LEFT, 5, -3, {15, 17, 100, 10}},
      {velkora::TOP_RIGHT, 5, -3, {535, 17, 100, 10}},
      {velkora::BOTTOM_LEFT, -20, 7, {-10, 477, 100, 10}},
      {velkora::BOTTOM_RIGHT, -20, 7, {510, 477, 100, 10}},
  };
  for (const PlacementCase& c : cases) {
    const cv::Mat image(480, 640, CV_8UC3, cv::Scalar::all(0));
    const cv::Rect place =
        velkora::DrawInfo(image, kText, static_cast<velkora::Gravity>(c.gravity), 10, c.offset_x, c.offset_y);
    EXPECT_EQ(place, c.expected) << "gravity " << c.gravity << ", offset " << c.offset_x << ", " << c.offset_y;
  }
}

TEST(DrawInfo, DrawsWhitePlainTextIntoTheSharedPixels) {
  for (const int type : {CV_8UC3, CV_8UC1}) {
    const cv::Mat image(120, 200, type, cv::Scalar::all(0));
    // The const applies to the Mat header, not its pixels, so drawing through image must show up
    // here; it would not if DrawInfo drew into a copy.
    const cv::Mat sharer = image;  // a second header over the same pixels
    const cv::Rect place = velkora::DrawInfo(image, "Depth 64", velkora::BOTTOM_RIGHT, 4, 0, 0);

    cv::Mat expected(120, 200, type, cv::Scalar::all(0));
    // putText takes the baseline's left end as its origin, which is why the returned corner can be
    // passed on unchanged.
    cv::putText(expected, "Depth 64", place.tl(), cv::FONT_HERSHEY_PLAIN, 1.0, cv::Scalar(255, 255, 255, 0), 1,
                cv::LINE_8, false);
    // Guards against a blank reference, which would match an untouched image. reshape(1) is needed
    // as countNonZero accepts a single channel only.
    EXPECT_GT(cv::countNonZero(expected.reshape(1)), 0);
    // A zero maximum difference means every pixel matches.
    EXPECT_EQ(cv::norm(sharer, expected, cv::NORM_INF), 0.0) << "type " << type;
  }
}

TEST(DrawInfo, TextWiderThanTheImageKeepsItsNegativeX) {
  const cv::Mat image(40, 60, CV_8UC1, cv::Scalar::all(0));
  const cv::Rect place = velkora::DrawInfo(image, kText, velkora::TOP_RIGHT, 2, 0, 0);
  // x comes out as -42 and is not clamped to 0, so the right end of the text keeps its margin.
  EXPECT_EQ(place, cv::Rect(60 - 2 - 100, 12, 100, 10));
  EXPECT_GT(cv::countNonZero(image), 0) << "the visible part is drawn";
}

TEST(DrawInfo, ExtremeMarginsAndOffsetsSaturateInsteadOfOverflowing) {
  const cv::Mat image(48, 64, CV_8UC1, cv::Scalar::all(0));
  // Margin plus offset exceeds the int range, so both coordinates stop at INT_MAX.
  EXPECT_EQ(velkora::DrawInfo(image, kText, velkora::TOP_LEFT, INT_MAX, INT_MAX, INT_MAX),
            cv::Rect(INT_MAX, INT_MAX, 100, 10));
  // Here 64 - INT_MAX - 100 + INT_MIN falls below the range and stops at INT_MIN.
  EXPECT_EQ(velkora::DrawInfo(image, kText, velkora::BOTTOM_RIGHT, INT_MAX, INT_MIN, INT_MIN),
            cv::Rect(INT_MIN, INT_MIN, 100, 10));
  // Both positions lie far outside the image, so no pixel may change.
  EXPECT_EQ(cv::countNonZero(image), 0);
}

}  // namespace
