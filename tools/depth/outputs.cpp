/*
 * Turns stereo matching results into viewable and storable data: coloured views, a point cloud
 * encoded in memory, and depth images. A raw disparity of 0 marks an invalid pixel, and that test,
 * not the depth value, decides what is blackened or left out. For a view, colorize runs first and
 * with_legend adds the strip, both with the same colour map number from colormap_by_name. For
 * depth, depth_float selects the usable Z values, depth_16bit rounds them, and
 * depth_below_half_unit_share measures on the same float image what the rounding loses. The
 * functions keep no state between calls.
 */
#include "outputs.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace depth_tool {

namespace {

// One table serves both the lookup and the list of names, so an entry added here is accepted and
// advertised together.
const std::pair<const char*, int> kColormaps[] = {
    {"autumn", cv::COLORMAP_AUTUMN},   {"bone", cv::COLORMAP_BONE},
    {"jet", cv::COLORMAP_JET},         {"winter", cv::COLORMAP_WINTER},
    {"rainbow", cv::COLORMAP_RAINBOW}, {"ocean", cv::COLORMAP_OCEAN},
    {"summer", cv::COLORMAP_SUMMER},   {"spring", cv::COLORMAP_SPRING},
    {"cool", cv::COLORMAP_COOL},       {"hsv", cv::COLORMAP_HSV},
    {"pink", cv::COLORMAP_PINK},       {"hot", cv::COLORMAP_HOT},
    {"parula", cv::COLORMAP_PARULA},   {"magma", cv::COLORMAP_MAGMA},
    {"inferno", cv::COLORMAP_INFERNO}, {"plasma", cv::COLORMAP_PLASMA},
    {"viridis", cv::COLORMAP_VIRIDIS}, {"cividis", cv::COLORMAP_CIVIDIS},
    {"twilight", cv::COLORMAP_TWILIGHT}, {"twilight_shifted", cv::COLORMAP_TWILIGHT_SHIFTED},
    {"turbo", cv::COLORMAP_TURBO},     {"deepgreen", cv::COLORMAP_DEEPGREEN},
};

// Shifting emits the lowest byte first on any host: 0x01020304 is appended as 04 03 02 01.
void put_le32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Copies the bit pattern through memcpy, since reading a float through an integer pointer would be
// undefined. 1.0f has the bits 0x3F800000 and is appended as 00 00 80 3F.
void put_float(std::vector<unsigned char>& out, float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  put_le32(out, bits);
}

}  // namespace

cv::Mat colorize(const cv::Mat& normalized, const cv::Mat& disparity, int colormap) {
  cv::Mat colored;
  cv::applyColorMap(normalized, colored, colormap);
  // The mask comes from the disparity, not from normalized, so a valid pixel whose normalised
  // value is 0 keeps its map colour. This has to follow applyColorMap, which fills the whole
  // image.
  colored.setTo(cv::Scalar::all(0), disparity == 0);
  return colored;
}

// Builds a white canvas taller than the image, copies the image to the top and draws the bar,
// ticks and text below it. colored has to be 8-bit with three channels, like the canvas. A
// focal_baseline of 0 or less drops the depth row and the unit note.
cv::Mat with_legend(const cv::Mat& colored, int colormap, int disparities, double focal_baseline) {
  const int margin = 8, bar_height = 14, line = 14;
  const int rows = focal_baseline > 0 ? 3 : 2;
  const int width = colored.cols;
  // With depth labels this is 8 + 14 + 3 * 14 + 4 = 68 rows, without them 54. The last half margin
  // leaves room for letters that reach below the text's baseline.
  const int strip_height = margin + bar_height + rows * line + margin / 2;
  cv::Mat out(colored.rows + strip_height, width, CV_8UC3, cv::Scalar::all(255));
  colored.copyTo(out(cv::Rect(0, 0, width, colored.rows)));
  // Halving width - 1 leaves at least one column for the bar: a width of 3 gives side 1 and a bar
  // from column 1 to 2.
  const int side = std::min(margin, (width - 1) / 2);  // narrower on an image of a few pixels
  const int x0 = side, x1 = std::max(x0 + 1, width - side);
  const int bar_top = colored.rows + margin;
  // The bar: the colours the view gives a disparity d, d * 256 / disparities.
  cv::Mat ramp(1, x1 - x0, CV_8UC1);
  // The value nears 256 at the right end, where a plain cast could wrap: with 624 columns the last
  // is 255.6, which rounds to 256 and is saturated to 255.
  for (int x = 0; x < ramp.cols; ++x)
    ramp.at<uchar>(0, x) = cv::saturate_cast<uchar>(256.0 * x / ramp.cols);
  cv::Mat ramp_colors;
  cv::applyColorMap(ramp, ramp_colors, colormap);
  cv::resize(ramp_colors, ramp_colors, cv::Size(ramp.cols, bar_height), 0, 0, cv::INTER_NEAREST);
  ramp_colors.copyTo(out(cv::Rect(x0, bar_top, ramp.cols, bar_height)));
  const int font = cv::FONT_HERSHEY_SIMPLEX;
  const double scale = 0.35;
  const cv::Scalar ink(0, 0, 0);
  // Whole disparities at the ticks: the range in eighths, or quarters on a narrow image.
  const int ticks = width >= 480 ? 8 : width >= 160 ? 4 : 2;
  // Text rows are counted from here: disparities on row 1, depths on row 2 if shown, and the notes
  // on the last row.
  const int text_top = bar_top + bar_height;
  cv::putText(out, "black: invalid", cv::Point(x0, text_top + rows * line), font, scale, ink, 1, cv::LINE_AA);
  for (int t = 0; t <= ticks; ++t) {
    // Multiplying before dividing keeps the integer result: 64 disparities with 8 ticks give 64 *
    // 3 / 8 = 24 for the fourth tick.
    const int d = disparities * t / ticks;
    // Scaled by the bar's width less one so that the last tick falls on its last column, not one
    // past it.
    const int x = x0 + static_cast<int>(std::lround((x1 - x0 - 1) * static_cast<double>(t) / ticks));
    cv::line(out, cv::Point(x, bar_top + bar_height), cv::Point(x, bar_top + bar_height + 3), ink);
    std::string labels[2] = {cv::format("%d px", d), ""};
    // Disparity 0 lies at infinite depth and would divide by zero, hence the word. A
    // focal_baseline of 40 at d = 8 is labelled 5.
    if (focal_baseline > 0) labels[1] = d > 0 ? cv::format("%.4g", focal_baseline / d) : "far";
    for (int k = 0; k < (focal_baseline > 0 ? 2 : 1); ++k) {
      int baseline = 0;
      const cv::Size size = cv::getTextSize(labels[k], font, scale, 1, &baseline);
      // Centres the label on its tick but holds it inside the image. The inner max keeps the upper
      // bound from going negative when the text is wider than the image, since std::clamp needs
      // ordered bounds.
      const int left = std::clamp(x - size.width / 2, 0, std::max(0, width - size.width));
      cv::putText(out, labels[k], cv::Point(left, text_top + (k + 1) * line), font, scale, ink, 1, cv::LINE_AA);
    }
  }
  if (focal_baseline > 0) {
    const std::string unit = "depth in the unit of the baseline";
    int baseline = 0;
    const cv::Size size = cv::getTextSize(unit, font, scale, 1, &baseline);
    // Shares the row of the "black: invalid" note, aligned to the right end of the bar.
    cv::putText(out, unit, cv::Point(std::max(0, x1 - size.width), text_top + rows * line), font, scale, ink, 1,
                cv::LINE_AA);
  }
  return out;
}

namespace {

// Raw disparity of a pixel, whatever its depth.
double raw_at(const cv::Mat& disparity, int y, int x) {
  return disparity.depth() == CV_8U ? disparity.at<uchar>(y, x) : disparity.at<std::uint16_t>(y, x);
}

}  // namespace

// Vertices are collected in body first, because the header must state their count and that is
// known only after filtering. Points come out in row order. Throws through CV_Assert when types or
// sizes disagree.
std::vector<unsigned char> encode_ply(const cv::Mat& cloud, const cv::Mat& disparity, const cv::Mat& color,
                                      const CloudFilter& filter, std::size_t* points_kept) {
  CV_Assert(cloud.type() == CV_32FC3 && (disparity.type() == CV_8UC1 || disparity.type() == CV_16UC1) &&
            cloud.size() == disparity.size());
  CV_Assert((color.type() == CV_8UC1 || color.type() == CV_8UC3) && color.size() == cloud.size());
  // Three 4-byte floats and three colour bytes, 15 bytes without padding. The property list in the
  // header must match the order in which these are appended.
  constexpr std::size_t kVertexBytes = 3 * 4 + 3;
  std::vector<unsigned char> body;
  body.reserve(cloud.total() * kVertexBytes);
  std::size_t count = 0;
  const bool bgr = color.channels() == 3;
  // The limit is given in pixels but compared with raw values: 2.5 pixels at a scale of 16 becomes
  // 40.
  const double min_raw = filter.min_disparity * filter.disparity_scale;
  for (int y = 0; y < cloud.rows; ++y) {
    const cv::Vec3f* p = cloud.ptr<cv::Vec3f>(y);
    const unsigned char* c = color.ptr<unsigned char>(y);
    for (int x = 0; x < cloud.cols; ++x) {
      const cv::Vec3f& v = p[x];
      const double raw = raw_at(disparity, y, x);
      // Zero is tested on its own because min_raw is 0 when no limit is set, and an invalid pixel
      // would then pass the second test.
      if (raw == 0 || raw < min_raw) continue;
      if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) continue;
      if (filter.max_depth > 0 && v[2] > filter.max_depth) continue;
      put_float(body, v[0]);
      put_float(body, v[1]);
      put_float(body, v[2]);
      if (bgr) {
        // OpenCV stores blue first while the header declares red, green, blue, so the channels are
        // read backwards.
        body.push_back(c[3 * x + 2]);
        body.push_back(c[3 * x + 1]);
        body.push_back(c[3 * x + 0]);
      } else {
        // A grey pixel gives the same value to red, green and blue.
        body.insert(body.end(), 3, c[x]);
      }
      ++count;
    }
  }
  const std::string header =
      "ply\n"
      "format binary_little_endian 1.0\n"
      "comment written by velkora-depth\n"
      "element vertex " + std::to_string(count) + "\n"
      "property float x\n"
      "property float y\n"
      "property float z\n"
      "property uchar red\n"
      "property uchar green\n"
      "property uchar blue\n"
      "end_header\n";
  std::vector<unsigned char> out(header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  if (points_kept != nullptr) *points_kept = count;
  return out;
}

// The image starts at zero and only usable points are stored, so skipped pixels need no branch of
// their own.
cv::Mat depth_float(const cv::Mat& cloud, const cv::Mat& disparity) {
  CV_Assert(cloud.type() == CV_32FC3 && cloud.size() == disparity.size());
  cv::Mat depth(cloud.size(), CV_32FC1, cv::Scalar(0));
  for (int y = 0; y < cloud.rows; ++y) {
    const cv::Vec3f* p = cloud.ptr<cv::Vec3f>(y);
    float* z = depth.ptr<float>(y);
    for (int x = 0; x < cloud.cols; ++x)
      if (raw_at(disparity, y, x) != 0 && std::isfinite(p[x][2]) && p[x][2] > 0) z[x] = p[x][2];
  }
  return depth;
}

cv::Mat depth_16bit(const cv::Mat& depth) {
  CV_Assert(depth.type() == CV_32FC1);
  cv::Mat out(depth.size(), CV_16UC1, cv::Scalar(0));
  for (int y = 0; y < depth.rows; ++y) {
    const float* z = depth.ptr<float>(y);
    std::uint16_t* o = out.ptr<std::uint16_t>(y);
    for (int x = 0; x < depth.cols; ++x) {
      const double rounded = std::round(static_cast<double>(z[x]));
      // The range is checked before the cast, as converting an out-of-range value is undefined.
      // 0.5 rounds to 1 and is kept, 0.49 stays 0, and 65535.5 rounds to 65536 and stays 0. NaN
      // fails both comparisons.
      if (rounded >= 1 && rounded <= 65535) o[x] = static_cast<std::uint16_t>(rounded);
    }
  }
  return out;
}

double depth_below_half_unit_share(const cv::Mat& depth) {
  CV_Assert(depth.type() == CV_32FC1);
  std::size_t valid = 0, below = 0;
  for (int y = 0; y < depth.rows; ++y) {
    const float* z = depth.ptr<float>(y);
    for (int x = 0; x < depth.cols; ++x) {
      // Written as a negation so that NaN is skipped along with zero and negative depths.
      if (!(z[x] > 0)) continue;
      ++valid;
      // Matches std::round in depth_16bit, which takes exactly 0.5 up to 1.
      if (z[x] < 0.5f) ++below;
    }
  }
  return valid == 0 ? 0.0 : static_cast<double>(below) / static_cast<double>(valid);
}

double top_of_range_share(const cv::Mat& disparity, int disparities, double disparity_scale) {
  cv::Mat valid = disparity != 0;
  const int n_valid = cv::countNonZero(valid);
  if (n_valid == 0) return 0;
  // For 64 disparities at a scale of 16 the threshold is 63 * 16 = 1008, so the subpixel values
  // above it count too.
  cv::Mat top = disparity >= (disparities - 1) * disparity_scale;
  return static_cast<double>(cv::countNonZero(top & valid)) / n_valid;
}

// The match is exact and case sensitive. Test the result for being negative, not for zero: 0 is a
// real OpenCV map, autumn.
int colormap_by_name(const std::string& name) {
  for (const auto& m : kColormaps)
    if (name == m.first) return m.second;
  return -1;
}

std::string colormap_names() {
  std::string names;
  for (const auto& m : kColormaps) names += (names.empty() ? "" : ", ") + std::string(m.first);
  return names;
}

}  // namespace depth_tool
