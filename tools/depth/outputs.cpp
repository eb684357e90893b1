#include "outputs.hpp"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <utility>

namespace depth_tool {

namespace {

// OpenCV marks points without a valid disparity with this depth.
constexpr float kMissingDepth = 10000.f;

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

void put_le32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void put_float(std::vector<unsigned char>& out, float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  put_le32(out, bits);
}

}  // namespace

cv::Mat colorize(const cv::Mat& normalized, const cv::Mat& disparity, int colormap) {
  cv::Mat colored;
  cv::applyColorMap(normalized, colored, colormap);
  colored.setTo(cv::Scalar::all(0), disparity == 0);
  return colored;
}

std::vector<unsigned char> encode_ply(const cv::Mat& cloud, const cv::Mat& disparity, const cv::Mat& color,
                                      double max_depth, std::size_t* points_kept) {
  CV_Assert(cloud.type() == CV_32FC3 && disparity.type() == CV_8UC1 && cloud.size() == disparity.size());
  CV_Assert((color.type() == CV_8UC1 || color.type() == CV_8UC3) && color.size() == cloud.size());
  constexpr std::size_t kVertexBytes = 3 * 4 + 3;
  std::vector<unsigned char> body;
  body.reserve(cloud.total() * kVertexBytes);
  std::size_t count = 0;
  const bool bgr = color.channels() == 3;
  for (int y = 0; y < cloud.rows; ++y) {
    const cv::Vec3f* p = cloud.ptr<cv::Vec3f>(y);
    const unsigned char* d = disparity.ptr<unsigned char>(y);
    const unsigned char* c = color.ptr<unsigned char>(y);
    for (int x = 0; x < cloud.cols; ++x) {
      const cv::Vec3f& v = p[x];
      if (d[x] == 0 || !std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) continue;
      if (v[2] == kMissingDepth || (max_depth > 0 && v[2] > max_depth)) continue;
      put_float(body, v[0]);
      put_float(body, v[1]);
      put_float(body, v[2]);
      if (bgr) {
        body.push_back(c[3 * x + 2]);
        body.push_back(c[3 * x + 1]);
        body.push_back(c[3 * x + 0]);
      } else {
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
