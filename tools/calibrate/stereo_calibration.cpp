#include "stereo_calibration.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "storage.hpp"
#include "support/tool_support.hpp"

namespace fs = std::filesystem;
using tools::fail;

namespace calibrate_tool {

namespace {

std::string resolve(const fs::path& list_folder, const std::string& name) {
  const fs::path p(name);
  if (p.is_absolute()) return name;
  return (list_folder / p).lexically_normal().string();
}

bool is_persistence_file(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".xml" || ext == ".yml" || ext == ".yaml" || ext == ".json";
}

std::vector<std::string> read_persistence_list(const std::string& path) {
  std::vector<std::string> names;
  try {
    // Read as the records read their files: once, checked against the document grammar, from memory.
    cv::FileStorage fs;
    if (!velkora::detail::OpenForReading(fs, path)) fail("cannot read list file '" + path + "'");
    const cv::FileNode list = fs["imagelist"];
    if (list.empty() || !list.isSeq()) fail("list file '" + path + "' has no sequence \"imagelist\"");
    for (const auto& node : list) {
      if (!node.isString()) fail("list file '" + path + "': \"imagelist\" holds something other than file names");
      names.push_back(node.string());
    }
  } catch (const cv::Exception& e) {
    fail("cannot parse list file '" + path + "': " + e.err);
  }
  if (names.size() % 2 != 0)
    fail("list file '" + path + "' holds " + std::to_string(names.size()) + " names; left and right must alternate");
  return names;
}

std::vector<std::string> read_text_list(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read list file '" + path + "'");
  std::vector<std::string> names;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // A byte-order mark some editors put first would stick to the first name.
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    std::istringstream words(line);
    std::string left, right, extra;
    if (!(words >> left) || left[0] == '#') continue;
    if (!(words >> right) || (words >> extra))
      fail("list file '" + path + "', line " + std::to_string(number) + ": expected two file names, left and right");
    names.push_back(left);
    names.push_back(right);
  }
  return names;
}

struct Detection {
  std::string problem;  // empty when the board was found in both images
  cv::Size size;
  std::vector<cv::Point2f> left, right;
};

// Smallest distance between neighbouring corners, along the rows and down the columns (a board seen
// at a slant, or given as 6x9 for 9x6, has its narrowest gaps either way).
double corner_spacing(const std::vector<cv::Point2f>& corners, const cv::Size& inner) {
  double spacing = 1e9;
  const int w = inner.width;
  for (int r = 0; r < inner.height; ++r)
    for (int c = 0; c < w; ++c) {
      const cv::Point2f& here = corners[r * w + c];
      if (c + 1 < w) spacing = std::min<double>(spacing, cv::norm(corners[r * w + c + 1] - here));
      if (r + 1 < inner.height) spacing = std::min<double>(spacing, cv::norm(corners[(r + 1) * w + c] - here));
    }
  return spacing;
}

// Mean distance between the corners of two detections of one board.
double mean_shift(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += cv::norm(a[i] - b[i]);
  return a.empty() ? 0 : sum / static_cast<double>(a.size());
}

// Refines corners in grey, in a half window big enough for the corner's gradients and small enough
// to stay off the neighbouring corners.
void refine_corners(const cv::Mat& grey, const cv::Size& inner, std::vector<cv::Point2f>& corners) {
  const int half = std::clamp(static_cast<int>(corner_spacing(corners, inner) * 0.4), 2, 11);
  cv::cornerSubPix(grey, corners, cv::Size(half, half), cv::Size(-1, -1),
                   cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 50, 0.001));
}

bool find_board_at_size(const cv::Mat& grey, const cv::Size& inner, std::vector<cv::Point2f>& corners) {
  if (cv::findChessboardCorners(grey, inner, corners, cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE)) {
    refine_corners(grey, inner, corners);
    return true;
  }
  // The sector-based detector finds boards the classic one misses (blur,
  // strong perspective) and refines its corners itself.
  return cv::findChessboardCornersSB(grey, inner, corners, cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_ACCURACY);
}

bool find_board(const cv::Mat& grey, const cv::Size& inner, std::vector<cv::Point2f>& corners) {
  if (static_cast<double>(grey.total()) <= kDetectionPixels) return find_board_at_size(grey, inner, corners);
  // A large image is searched in a copy of about kDetectionPixels: the detectors' thresholds and
  // windows fit such sizes (they miss boards in images of several megapixels), and the sector-based
  // one takes gigabytes there. The corners are then refined in the full image.
  const double scale = std::sqrt(kDetectionPixels / static_cast<double>(grey.total()));
  cv::Mat small;
  cv::resize(grey, small, cv::Size(), scale, scale, cv::INTER_AREA);
  if (!find_board_at_size(small, inner, corners)) return false;
  const double fx = static_cast<double>(grey.cols) / small.cols;
  const double fy = static_cast<double>(grey.rows) / small.rows;
  for (cv::Point2f& p : corners)
    p = cv::Point2f(static_cast<float>((p.x + 0.5) * fx - 0.5), static_cast<float>((p.y + 0.5) * fy - 0.5));
  refine_corners(grey, inner, corners);
  return true;
}

Detection detect_pair(const ImagePair& pair, const cv::Size& inner) {
  Detection d;
  std::string left_problem, right_problem;
  std::error_code ec;
  if (fs::equivalent(pair.left, pair.right, ec)) {
    d.problem = "its left and right images are the same file";
    return d;
  }
  // 16-bit images as they are, scaled to 8 bits by the bits the pair uses (below).
  cv::Mat left = tools::decode_image(pair.left, cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH, left_problem);
  cv::Mat right = tools::decode_image(pair.right, cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH, right_problem);
  if (left.empty()) {
    d.problem = fs::exists(pair.left, ec) ? "cannot read the left image: " + left_problem : "the left image does not exist";
    return d;
  }
  if (right.empty()) {
    d.problem =
        fs::exists(pair.right, ec) ? "cannot read the right image: " + right_problem : "the right image does not exist";
    return d;
  }
  if (left.size() != right.size()) {
    d.problem = "the left image is " + tools::size_text(left.size()) + " but the right one " +
                tools::size_text(right.size());
    return d;
  }
  for (const cv::Mat* image : {&left, &right}) {
    if (image->depth() != CV_8U && image->depth() != CV_16U) {
      d.problem = std::string("the ") + (image == &left ? "left" : "right") + " image holds " +
                  cv::depthToString(image->depth()) + " pixels; 8- or 16-bit images are taken";
      return d;
    }
  }
  if ((left.depth() == CV_16U) != (right.depth() == CV_16U)) {
    d.problem = std::string("the left image is ") + (left.depth() == CV_16U ? "16" : "8") +
                "-bit but the right one " + (right.depth() == CV_16U ? "16" : "8") + "-bit";
    return d;
  }
  tools::to_8bit({&left, &right}, "pair");
  d.size = left.size();
  const bool found_left = find_board(left, inner, d.left);
  const bool found_right = find_board(right, inner, d.right);
  if (!found_left || !found_right) {
    d.problem = std::string("no ") + std::to_string(inner.width) + "x" + std::to_string(inner.height) +
                " chessboard found in " + (!found_left && !found_right ? "either image" : !found_left ? "the left image" : "the right image");
    return d;
  }
  // The detector may number the corners from either end of the board; the
  // cameras look the same way, so the first-to-last direction must agree.
  const cv::Point2f dl = d.left.back() - d.left.front();
  const cv::Point2f dr = d.right.back() - d.right.front();
  if (dl.dot(dr) < 0) std::reverse(d.right.begin(), d.right.end());
  return d;
}

// Mean distance of each corner from the epipolar line of its partner, over
// both images, after undistortion (F relates undistorted pixels).
double epipolar_error(const std::vector<std::vector<cv::Point2f>>& left,
                      const std::vector<std::vector<cv::Point2f>>& right, const StereoCalibration& c) {
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    std::vector<cv::Point2f> ul, ur;
    cv::undistortPoints(left[i], ul, c.M1, c.D1, cv::noArray(), c.M1);
    cv::undistortPoints(right[i], ur, c.M2, c.D2, cv::noArray(), c.M2);
    std::vector<cv::Vec3f> lines_in_right, lines_in_left;
    cv::computeCorrespondEpilines(ul, 1, c.F, lines_in_right);
    cv::computeCorrespondEpilines(ur, 2, c.F, lines_in_left);
    for (std::size_t j = 0; j < ul.size(); ++j) {
      const cv::Vec3f& a = lines_in_left[j];
      const cv::Vec3f& b = lines_in_right[j];
      sum += std::abs(a[0] * ul[j].x + a[1] * ul[j].y + a[2]);
      sum += std::abs(b[0] * ur[j].x + b[1] * ur[j].y + b[2]);
      count += 2;
    }
  }
  return count ? sum / count : 0;
}

}  // namespace

std::vector<ImagePair> read_pair_list(const std::string& list_path) {
  if (tools::is_folder(list_path)) fail("list file '" + list_path + "' is a folder (give two folders, LEFT_DIR RIGHT_DIR)");
  tools::refuse_special_file(list_path, "list file");
  if (!tools::is_file(list_path)) fail("list file '" + list_path + "' does not exist");
  const std::vector<std::string> names =
      is_persistence_file(list_path) ? read_persistence_list(list_path) : read_text_list(list_path);
  if (names.empty()) fail("list file '" + list_path + "' names no image pairs");
  const fs::path folder = fs::path(list_path).parent_path();
  std::vector<ImagePair> pairs;
  for (std::size_t i = 0; i + 1 < names.size(); i += 2)
    pairs.push_back({resolve(folder, names[i]), resolve(folder, names[i + 1])});
  return pairs;
}

std::vector<ImagePair> pair_folders(const std::string& left_folder, const std::string& right_folder) {
  std::error_code ec;
  for (const auto* f : {&left_folder, &right_folder}) {
    if (fs::exists(*f, ec) && !tools::is_folder(*f)) fail("'" + *f + "' is not a folder (give two folders, or one LIST file)");
    if (!tools::is_folder(*f)) fail("folder '" + *f + "' does not exist");
  }
  const auto left = tools::list_images(left_folder);
  const auto right = tools::list_images(right_folder);
  if (left.empty()) fail("folder '" + left_folder + "' holds no images");
  if (right.empty()) fail("folder '" + right_folder + "' holds no images");
  if (left.size() != right.size())
    fail("folder '" + left_folder + "' holds " + std::to_string(left.size()) + " images but '" + right_folder +
         "' holds " + std::to_string(right.size()) + "; pairs are made one to one");
  std::vector<ImagePair> pairs;
  for (std::size_t i = 0; i < left.size(); ++i) pairs.push_back({left[i], right[i]});
  return pairs;
}

Detections detect_boards(const std::vector<ImagePair>& pairs, const Board& board) {
  std::vector<Detection> found(pairs.size());
  // The pairs are shared out to threads of the tool's own, all joined here:
  // no thread of the search outlives it (OpenCV's pool would keep its
  // threads until the process exits, and tear them down during the exit).
  const std::size_t threads =
      std::min<std::size_t>(pairs.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<std::size_t> next{0};
  std::mutex error_mutex;
  std::exception_ptr error;
  const auto work = [&] {
    try {
      for (std::size_t i = next++; i < pairs.size(); i = next++) found[i] = detect_pair(pairs[i], board.inner_corners);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(error_mutex);
      if (!error) error = std::current_exception();
      next = pairs.size();
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
  if (error) std::rethrow_exception(error);
  // The image size of most pairs with a board (the first of them on a tie) is the calibration's.
  Detections result;
  int most = 0;
  for (const Detection& d : found) {
    if (!d.problem.empty()) continue;
    const int count = static_cast<int>(std::count_if(found.begin(), found.end(), [&](const Detection& e) {
      return e.problem.empty() && e.size == d.size;
    }));
    if (count > most) {
      most = count;
      result.image_size = d.size;
    }
  }
  std::vector<std::size_t> used;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    Detection& d = found[i];
    if (d.problem.empty() && d.size != result.image_size)
      d.problem = "its images are " + tools::size_text(d.size) + " but most usable pairs' are " +
                  tools::size_text(result.image_size);
    // A board that stood still adds no view, and repeated views weigh the solver towards a wrong
    // answer that still fits them closely.
    for (std::size_t k = 0; d.problem.empty() && k < used.size(); ++k) {
      if (mean_shift(d.left, result.left[k]) < kSamePose && mean_shift(d.right, result.right[k]) < kSamePose)
        d.problem = "the board stands where it stood in pair " + std::to_string(used[k] + 1) +
                    " (each pair needs a pose of its own)";
    }
    if (!d.problem.empty()) {
      result.skipped.push_back({static_cast<int>(i) + 1, pairs[i], d.problem});
      continue;
    }
    used.push_back(i);
    result.left.push_back(std::move(d.left));
    result.right.push_back(std::move(d.right));
  }
  return result;
}

double largest_error(const cv::Size& image_size) {
  return std::max(2.0, std::hypot(image_size.width, image_size.height) / 400.0);
}

StereoCalibration calibrate(const Detections& detections, const Board& board) {
  CV_Assert(detections.used() >= kMinimumPairs);
  // The board is solved for in squares, and the translation scaled to the square's unit after: the
  // solver's steps do not scale with the unit, so a board in micrometres would come out otherwise.
  std::vector<cv::Point3f> grid;
  for (int r = 0; r < board.inner_corners.height; ++r)
    for (int c = 0; c < board.inner_corners.width; ++c) grid.emplace_back(static_cast<float>(c), static_cast<float>(r), 0.f);
  const std::vector<std::vector<cv::Point3f>> object(detections.left.size(), grid);

  // k3 stays 0: a handful of views cannot pin down the sixth-order term.
  const int lens_flags = cv::CALIB_FIX_K3;
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-7);
  StereoCalibration result;
  std::vector<cv::Mat> rvecs, tvecs;
  cv::calibrateCamera(object, detections.left, detections.image_size, result.M1, result.D1, rvecs, tvecs,
                      lens_flags, criteria);
  cv::calibrateCamera(object, detections.right, detections.image_size, result.M2, result.D2, rvecs, tvecs,
                      lens_flags, criteria);
  result.rms = cv::stereoCalibrate(object, detections.left, detections.right, result.M1, result.D1, result.M2,
                                   result.D2, detections.image_size, result.R, result.T, result.E, result.F,
                                   cv::CALIB_USE_INTRINSIC_GUESS | lens_flags, criteria);
  result.T *= board.square;
  result.E *= board.square;  // E = [T]x R; F, from E, scales with it
  result.F *= board.square;
  result.epipolar = epipolar_error(detections.left, detections.right, result);
  return result;
}

}  // namespace calibrate_tool
