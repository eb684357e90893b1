// velkora-depth run as a subprocess on small inputs made from the synthetic
// rig: every input form, the outputs against the library driven in process,
// bad input, and the built-in default.

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include "rig/synthetic_rig.hpp"
#include "depth/progress.hpp"
#include "support/tool_support.hpp"
#include "tool_test_support.hpp"
#include "velkora/calibration_parameters.hpp"
#include "velkora/features.hpp"

namespace {

using namespace tool_test;

const std::string kDepth = VELKORA_DEPTH_EXE;
const char* const kOutputs[] = {"_disparity.png", "_normalized.png", "_colormap.png"};

// cloud: a calibration or focal and baseline give depth and a cloud;
// rectified: the remaps ran and wrote the rectified pair.
std::vector<std::string> output_names(const std::string& frame, bool cloud = true, bool rectified = true) {
  std::vector<std::string> names;
  for (const char* suffix : kOutputs) names.push_back(frame + suffix);
  if (cloud) names.insert(names.end(), {frame + "_cloud.ply", frame + "_depth.png"});
  if (rectified) names.insert(names.end(), {frame + "_rectified_left.png", frame + "_rectified_right.png"});
  std::sort(names.begin(), names.end());
  return names;
}

// What the tool must reproduce: the library driven in process, the same steps.
struct Expected {
  cv::Mat disparity;
  cv::Mat cloud;
};

Expected library_result(const cv::Mat& left, const cv::Mat& right, const velkora::CalibrationParameters* calib) {
  std::unique_ptr<velkora::DepthMap, void (*)(velkora::DepthMap*)> dm(depthmap_create(), depthmap_destroy);
  Expected e;
  cv::Mat rl = left, rr = right;
  if (calib != nullptr) {
    dm->InitParams(*calib, left.size());
    dm->RemapLeft(left, rl);
    dm->RemapRight(right, rr);
  }
  dm->ComputeDisparity(rl, rr, e.disparity);
  if (calib != nullptr) dm->Disparity2PointCloud(e.disparity, e.cloud);
  return e;
}

// The points of cloud the tool keeps: valid disparity (the mask decides, not
// the far marker), finite.
std::vector<cv::Vec3f> kept_points(const cv::Mat& cloud, const cv::Mat& disparity) {
  std::vector<cv::Vec3f> points;
  for (int y = 0; y < cloud.rows; ++y)
    for (int x = 0; x < cloud.cols; ++x) {
      const cv::Vec3f p = cloud.at<cv::Vec3f>(y, x);
      if (disparity.at<uchar>(y, x) != 0 && cv::checkRange(p)) points.push_back(p);
    }
  return points;
}

void expect_same_image(const std::string& path, const cv::Mat& expected) {
  const cv::Mat got = cv::imread(path, cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(got.empty()) << path;
  ASSERT_EQ(got.type(), expected.type()) << path;
  ASSERT_EQ(got.size(), expected.size()) << path;
  EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0) << path;
}

// Checks the four outputs of one frame against the library's own result.
void expect_outputs(const std::string& out, const std::string& frame, const Expected& e, const cv::Mat& left_color) {
  const std::string base = out + "/" + frame;
  expect_same_image(base + "_disparity.png", e.disparity);
  expect_same_image(base + "_normalized.png", e.disparity * 4);
  const cv::Mat colormap_file = cv::imread(base + "_colormap.png", cv::IMREAD_COLOR);
  // The map, then the legend strip below it.
  ASSERT_EQ(colormap_file.cols, e.disparity.cols);
  ASSERT_GT(colormap_file.rows, e.disparity.rows);
  const cv::Mat colormap = colormap_file(cv::Rect(0, 0, e.disparity.cols, e.disparity.rows));
  cv::Mat black;
  cv::inRange(colormap, cv::Scalar::all(0), cv::Scalar::all(0), black);
  EXPECT_EQ(cv::countNonZero(black != (e.disparity == 0)), 0) << "black exactly where the disparity is invalid";
  if (e.cloud.empty()) return;
  const Ply ply = read_ply(base + "_cloud.ply");
  ASSERT_TRUE(ply.error.empty()) << ply.error;
  const std::vector<cv::Vec3f> points = kept_points(e.cloud, e.disparity);
  ASSERT_EQ(ply.count, points.size());
  ASSERT_GT(ply.count, e.disparity.total() / 2);
  EXPECT_TRUE(std::equal(points.begin(), points.end(), ply.points.begin()));
  // Grey input: each vertex has the grey of its rectified left pixel.
  if (left_color.channels() == 1) {
    for (std::size_t i = 0; i < ply.count; i += 997)
      EXPECT_TRUE(ply.colors[i][0] == ply.colors[i][1] && ply.colors[i][1] == ply.colors[i][2]);
  }
}

class DepthTool : public ::testing::Test {
 protected:
  // Inputs shared by the tests, made once: the rig's raw pair and calibration
  // files, its rectified pair, folders, a side-by-side image and video.
  static void SetUpTestSuite() {
    data_ = new TempDir("depth-data");
    rig_ = new rig::SyntheticRig();
    const auto& d = *data_;
    left_ = rig_->raw_left();
    right_ = rig_->raw_right();
    cv::imwrite(d / "left.png", left_);
    cv::imwrite(d / "right.png", right_);
    rig_->write_calibration(d / "intrinsics.yml", d / "extrinsics.yml");
    calib_ = new velkora::CalibrationParameters(rig_->calibration());
    ASSERT_EQ(calib_->Save(d / "calibration.yml"), velkora::SUCCESS);

    // Rectified with OpenCV directly; focal and baseline from P2.
    cv::Mat R1, R2, P1, P2, Q, m1, m2;
    cv::stereoRectify(calib_->M1, calib_->D1, calib_->M2, calib_->D2, left_.size(), calib_->R, calib_->T, R1, R2,
                      P1, P2, Q, cv::CALIB_ZERO_DISPARITY, 0.0, left_.size());
    focal_ = P1.at<double>(0, 0);
    baseline_ = -P2.at<double>(0, 3) / focal_;
    cv::initUndistortRectifyMap(calib_->M1, calib_->D1, R1, P1, left_.size(), CV_16SC2, m1, m2);
    cv::remap(left_, rect_left_, m1, m2, cv::INTER_LINEAR);
    cv::initUndistortRectifyMap(calib_->M2, calib_->D2, R2, P2, left_.size(), CV_16SC2, m1, m2);
    cv::remap(right_, rect_right_, m1, m2, cv::INTER_LINEAR);
    cv::imwrite(d / "rect_left.png", rect_left_);
    cv::imwrite(d / "rect_right.png", rect_right_);

    cv::Mat both;
    cv::hconcat(left_, right_, both);
    cv::imwrite(d / "sbs.png", both);
    cv::VideoWriter video(d / "sbs.avi", cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                          both.size(), false);
    ASSERT_TRUE(video.isOpened());
    for (int i = 0; i < 2; ++i) video.write(both);
    video.release();

    // Four frames, the third of which has its JPEG data overwritten (the file's length and index kept).
    cv::VideoWriter four(d / "broken.avi", cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                         both.size(), false);
    ASSERT_TRUE(four.isOpened());
    for (int i = 0; i < 4; ++i) four.write(both);
    four.release();
    std::string broken = read_text(d / "broken.avi");
    std::size_t chunk = broken.find("00dc");
    for (int i = 0; i < 2 && chunk != std::string::npos; ++i) chunk = broken.find("00dc", chunk + 4);
    ASSERT_NE(chunk, std::string::npos);
    std::fill(broken.begin() + static_cast<long>(chunk) + 8, broken.begin() + static_cast<long>(chunk) + 2008, 'A');
    std::ofstream(d / "broken.avi", std::ios::binary) << broken;
    ASSERT_EQ(::mkfifo((d / "fifo.yml").c_str(), 0600), 0);
    fs::create_directories(d.path() / "sequence");
    for (int i = 0; i < 3; ++i) cv::imwrite(d / cv::format("sequence/sbs_%03d.png", i), both);

    for (const char* f : {"frames/left", "frames/right", "empty", "mixed/left", "mixed/right", "twins"})
      fs::create_directories(d.path() / f);
    for (const char* n : {"f0.png", "f1.png", "f2.png"}) {
      cv::imwrite(d / (std::string("frames/left/") + n), left_);
      cv::imwrite(d / (std::string("frames/right/") + n), right_);
    }
    cv::Mat small_left, small_right;
    cv::resize(left_, small_left, left_.size() / 2);
    cv::resize(right_, small_right, right_.size() / 2);
    cv::imwrite(d / "small_left.png", small_left);
    cv::imwrite(d / "small_right.png", small_right);
    cv::imwrite(d / "mixed/left/a.png", left_);
    cv::imwrite(d / "mixed/left/b.png", small_left);
    cv::imwrite(d / "mixed/right/a.png", right_);
    cv::imwrite(d / "mixed/right/b.png", small_right);
    cv::imwrite(d / "odd.png", cv::Mat(48, 65, CV_8UC1, cv::Scalar(7)));
    cv::imwrite(d / "twins/f0.png", small_left);
    cv::imwrite(d / "twins/f0.jpg", small_left);
    std::ofstream(d / "not_an_image.png") << "plain text";
    // Files cut short: a JPEG and a PNG of the left image, the side-by-side
    // video, each the first 60 % of its bytes.
    std::vector<unsigned char> jpeg, png;
    cv::imencode(".jpg", left_, jpeg);
    cv::imencode(".png", left_, png);
    const std::string avi = read_text(d / "sbs.avi");
    std::ofstream(d / "cut.jpg", std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size() * 6 / 10);
    std::ofstream(d / "cut.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size() * 6 / 10);
    std::ofstream(d / "cut.avi", std::ios::binary).write(avi.data(), avi.size() * 6 / 10);
    std::ofstream(d / "garbage.yml") << "%YAML:1.0\n---\nM1: [ unclosed\n";
    std::ofstream(d / "nokeys.yml") << "%YAML:1.0\n---\nname: x\n";
    // The rig's calibration turned on its side, with its cameras swapped, and in floats.
    const auto save_with = [&](const char* name, const cv::Mat& T, int depth) {
      velkora::CalibrationParameters c(calib_->M1, calib_->D1, calib_->M2, calib_->D2, calib_->R, T);
      for (cv::Mat* m : {&c.M1, &c.D1, &c.M2, &c.D2, &c.R, &c.T}) m->convertTo(*m, depth);
      ASSERT_EQ(c.Save(d / name), velkora::SUCCESS);
    };
    const double b = cv::norm(calib_->T);
    save_with("vertical.yml", (cv::Mat_<double>(3, 1) << 0.0, -b, 0.0), CV_64F);
    save_with("swapped.yml", -calib_->T, CV_64F);
    save_with("floats.yml", calib_->T, CV_32F);
    std::ofstream(d / "empty.png");
    cv::Mat floats;
    left_.convertTo(floats, CV_32F, 1.0 / 255);
    cv::imwrite(d / "float.tiff", floats);
    // 16-bit pairs: 10-bit data (0 .. 1020) and the full range (0 .. 65535).
    for (const auto& [name, scale] : {std::pair<const char*, double>{"10bit", 4}, {"16bit", 257}}) {
      cv::Mat l16, r16;
      left_.convertTo(l16, CV_16U, scale);
      right_.convertTo(r16, CV_16U, scale);
      cv::imwrite(d / (std::string("left_") + name + ".png"), l16);
      cv::imwrite(d / (std::string("right_") + name + ".png"), r16);
    }

    expected_ = new Expected(library_result(left_, right_, calib_));
  }
  static void TearDownTestSuite() {
    delete expected_;
    delete calib_;
    delete rig_;
    delete data_;
  }
  static std::string in(const std::string& name) { return *data_ / name; }

  static TempDir* data_;
  static rig::SyntheticRig* rig_;
  static velkora::CalibrationParameters* calib_;
  static Expected* expected_;
  static cv::Mat left_, right_, rect_left_, rect_right_;
  static double focal_, baseline_;
};

TempDir* DepthTool::data_ = nullptr;
rig::SyntheticRig* DepthTool::rig_ = nullptr;
velkora::CalibrationParameters* DepthTool::calib_ = nullptr;
Expected* DepthTool::expected_ = nullptr;
cv::Mat DepthTool::left_, DepthTool::right_, DepthTool::rect_left_, DepthTool::rect_right_;
double DepthTool::focal_ = 0, DepthTool::baseline_ = 0;

TEST_F(DepthTool, CalibratedPairGivesTheLibrarysResult) {
  const std::vector<std::vector<std::string>> calibration_forms = {
      {"-i", in("intrinsics.yml"), "-e", in("extrinsics.yml")},
      {"--calibration", in("calibration.yml")},
  };
  for (const auto& form : calibration_forms) {
    SCOPED_TRACE(form[0]);
    TempDir out("depth-pair");
    std::vector<std::string> args = form;
    args.insert(args.end(), {"-o", out.path().string(), in("left.png"), in("right.png")});
    const RunResult r = run(kDepth, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << "a single pair shows no progress: " << r.err;
    EXPECT_EQ(files_in(out.path().string()), output_names("left"));
    expect_outputs(out.path().string(), "left", *expected_, left_);
    EXPECT_NE(r.out.find("frames:            1\n"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("first frame ms: +rectify [0-9.]+, disparity [0-9.]+, normalise "
                                                    "[0-9.]+, point cloud [0-9.]+ ")))
        << r.out;
    EXPECT_EQ(r.out.find("median ms"), std::string::npos) << "one frame has no steady figures: " << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("frames per second: [0-9.]+"))) << r.out;
  }
}

// Outputs whose names are near the file system's 255 bytes are written whole,
// through temporary names that fit too.
TEST_F(DepthTool, OutputsOfLongNamesAreWritten) {
  TempDir out("depth-long");
  const std::string stem(236, 'l');
  fs::copy_file(in("rect_left.png"), out / (stem + ".png"));
  const RunResult r = run(kDepth, {"-q", "-o", out / "o", out / (stem + ".png"), in("rect_right.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files_in(out / "o"), output_names(stem, false, false));
  // Names so long that the temporary files' names are cut: the depth image and its TIFF, alike up to
  // their last letters, still get temporary files and contents of their own.
  const std::string longer(240, 'l');
  fs::copy_file(in("rect_left.png"), out / (longer + ".png"));
  const RunResult depth = run(kDepth, {"-q", "--depth-tiff", "--focal", std::to_string(focal_), "--baseline",
                                       std::to_string(baseline_), "-o", out / "d", out / (longer + ".png"),
                                       in("rect_right.png")});
  ASSERT_EQ(depth.status, 0) << depth.err;
  std::vector<std::string> names = output_names(longer, true, false);
  names.push_back(longer + "_depth.tiff");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(files_in(out / "d"), names);
  EXPECT_EQ(cv::imread(out / ("d/" + longer + "_depth.png"), cv::IMREAD_UNCHANGED).type(), CV_16UC1);
  EXPECT_EQ(cv::imread(out / ("d/" + longer + "_depth.tiff"), cv::IMREAD_UNCHANGED).type(), CV_32FC1);
}

// A calibration stored in floats runs as in doubles, as the library takes it.
TEST_F(DepthTool, ACalibrationOfFloatsRuns) {
  TempDir out("depth-floats");
  const RunResult r = run(kDepth, {"-c", in("floats.yml"), "-o", out / "o", in("left.png"), in("right.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(out / "o/left_disparity.png"));
}

TEST_F(DepthTool, ColourInputColoursThePoints) {
  TempDir out("depth-colour");
  cv::Mat red_left, bgr_right;
  cv::merge(std::vector<cv::Mat>{cv::Mat::zeros(left_.size(), CV_8UC1), cv::Mat::zeros(left_.size(), CV_8UC1), left_},
            red_left);
  cv::cvtColor(right_, bgr_right, cv::COLOR_GRAY2BGR);
  cv::imwrite(out / "red_left.png", red_left);
  cv::imwrite(out / "right.png", bgr_right);
  const RunResult r = run(kDepth, {"-c", in("calibration.yml"), "-o", out / "o", out / "red_left.png", out / "right.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  cv::Mat grey_left;
  cv::cvtColor(red_left, grey_left, cv::COLOR_BGR2GRAY);
  expect_same_image(out / "o/red_left_disparity.png", library_result(grey_left, right_, calib_).disparity);
  const Ply ply = read_ply(out / "o/red_left_cloud.ply");
  ASSERT_TRUE(ply.error.empty()) << ply.error;
  ASSERT_GT(ply.count, 0u);
  int red = 0;
  for (const auto& c : ply.colors) red += c[0] > 0 && c[1] == 0 && c[2] == 0;
  EXPECT_GT(red, static_cast<int>(ply.count) * 9 / 10) << "red, green, blue in that order";
}

TEST_F(DepthTool, RectifiedInputSkipsTheRemaps) {
  struct Case {
    std::vector<std::string> extra;
    bool cloud;
    double max_depth;
  };
  const Case cases[] = {
      {{}, false, 0},
      {{"--focal", std::to_string(focal_), "--baseline", std::to_string(baseline_)}, true, 0},
      {{"-f", std::to_string(focal_), "-b", std::to_string(baseline_), "--max-depth", "2000"}, true, 2000},
  };
  const Expected e = library_result(rect_left_, rect_right_, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.size());
    TempDir out("depth-rect");
    std::vector<std::string> args = c.extra;
    args.insert(args.end(), {"-o", out.path().string(), in("rect_left.png"), in("rect_right.png")});
    const RunResult r = run(kDepth, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_in(out.path().string()), output_names("rect_left", c.cloud, false));
    expect_same_image(out / "rect_left_disparity.png", e.disparity);
    EXPECT_NE(r.out.find("rectify skipped"), std::string::npos) << r.out;
    if (!c.cloud) {
      EXPECT_NE(r.out.find("no point clouds"), std::string::npos) << r.out;
      continue;
    }
    const Ply ply = read_ply(out / "rect_left_cloud.ply");
    ASSERT_TRUE(ply.error.empty()) << ply.error;
    ASSERT_GT(ply.count, 1000u);
    const std::size_t valid = static_cast<std::size_t>(cv::countNonZero(e.disparity));
    if (c.max_depth == 0) {
      EXPECT_EQ(ply.count, valid);
    } else {
      EXPECT_LT(ply.count, valid);
    }
    // Z = focal * baseline / d for a whole disparity d.
    for (std::size_t i = 0; i < ply.count; ++i) {
      const double d = focal_ * baseline_ / ply.points[i][2];
      ASSERT_NEAR(d, std::round(d), 1e-3) << "point " << i;
      ASSERT_TRUE(d >= 1 && d <= 63) << d;
      if (c.max_depth > 0) {
        ASSERT_LE(ply.points[i][2], c.max_depth);
      }
    }
  }
}

TEST_F(DepthTool, FoldersGiveOneSetPerFrameWithProgress) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "progress");
    TempDir out("depth-folders");
    std::vector<std::string> args = {"-c", in("calibration.yml"), "-o", out.path().string(), in("frames/left"),
                                     in("frames/right")};
    if (quiet) args.push_back("--quiet");
    const RunResult r = run(kDepth, args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expected;
    for (const char* f : {"f0", "f1", "f2"})
      for (const auto& n : output_names(f)) expected.push_back(n);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(out.path().string()), expected);
    expect_outputs(out.path().string(), "f2", *expected_, left_);
    EXPECT_NE(r.out.find("frames:            3\n"), std::string::npos) << r.out;
    if (quiet) {
      EXPECT_TRUE(r.err.empty()) << r.err;
    } else {
      // Standard error is no terminal here: plain lines, the last one always.
      const auto lines = r.err_lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(std::regex_match(lines.back(), std::regex("frame 3/3, [0-9.]+ fps, 0:00 left"))) << lines.back();
      EXPECT_EQ(r.err.find('\r'), std::string::npos);
    }
  }
}

TEST_F(DepthTool, SideBySideImageAndVideo) {
  TempDir out("depth-sbs");
  RunResult r = run(kDepth, {"-c", in("calibration.yml"), "-o", out.path().string(), "-q", in("sbs.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_outputs(out.path().string(), "sbs", *expected_, left_);

  r = run(kDepth, {"-c", in("calibration.yml"), "-o", out.path().string(), "-q", in("sbs.avi")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> expected = output_names("sbs");
  for (const char* f : {"sbs_000000", "sbs_000001"})
    for (const auto& n : output_names(f)) expected.push_back(n);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files_in(out.path().string()), expected);
  // MJPEG is lossy: the video's disparity is close to the pair's, not equal.
  const cv::Mat video_disparity = cv::imread(out / "sbs_000001_disparity.png", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(video_disparity.size(), left_.size());
  cv::Mat diff;
  cv::absdiff(video_disparity, expected_->disparity, diff);
  EXPECT_GT(cv::countNonZero(diff <= 1), static_cast<int>(diff.total() * 8 / 10));

  r = run(kDepth, {"-c", in("calibration.yml"), "-o", out / "two", "-q", "--max-frames", "1", in("sbs.avi")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files_in(out / "two"), output_names("sbs_000000"));
}

struct BadCase {
  const char* what;
  std::vector<std::string> args;  // "@/" is replaced by the input folder
  int status;
  const char* message;
};

TEST_F(DepthTool, BadInputGetsOneLineAndWritesNothing) {
  const std::string nm = "/nonexistent/libvelkora.so.1";
  const std::vector<BadCase> cases = {
      {"missing left", {"@/nope.png", "@/right.png"}, 1, "left image '@/nope.png' does not exist"},
      {"missing right", {"@/left.png", "@/nope.png"}, 1, "right image '@/nope.png' does not exist"},
      {"not an image", {"@/not_an_image.png", "@/right.png"}, 1, "cannot read left image '@/not_an_image.png'"},
      {"empty file", {"@/empty.png", "@/right.png"}, 1, "cannot read left image '@/empty.png': empty"},
      {"device", {"/dev/zero", "@/right.png"}, 1, "cannot read left image '/dev/zero': a device, not an image file"},
      {"16-bit beside 8-bit", {"@/left_10bit.png", "@/right.png"}, 1, "one image is 16-bit and the other 8-bit"},
      {"sizes differ", {"@/left.png", "@/small_right.png"}, 1, "is 640x480 but right image"},
      {"calibration for another size", {"-c", "@/calibration.yml", "@/small_left.png", "@/small_right.png"}, 1,
       "does not fit the images: the principal point of M1"},
      {"calibration without keys", {"-c", "@/nokeys.yml", "@/left.png", "@/right.png"}, 1, "M1 is missing"},
      {"vertical rig", {"-c", "@/vertical.yml", "@/left.png", "@/right.png"}, 1,
       "does not suit the matcher: its cameras stand one above the other"},
      {"swapped cameras", {"-c", "@/swapped.yml", "@/left.png", "@/right.png"}, 1,
       "does not suit the matcher: its second camera stands to the left of the first"},
      {"calibration unparsable", {"-c", "@/garbage.yml", "@/left.png", "@/right.png"}, 1, "cannot parse calibration"},
      {"calibration missing", {"-c", "@/none.yml", "@/left.png", "@/right.png"}, 1,
       "calibration file '@/none.yml' does not exist"},
      {"extrinsics missing", {"-i", "@/intrinsics.yml", "-e", "@/none.yml", "@/left.png", "@/right.png"}, 1,
       "extrinsics file '@/none.yml' does not exist"},
      {"empty folder", {"@/empty", "@/frames/right"}, 1, "folder '@/empty' holds no images"},
      {"folder counts differ", {"@/mixed/left", "@/frames/right"}, 1, "holds 2 images but"},
      {"folder and file", {"@/frames/left", "@/right.png"}, 1, "is a folder but"},
      {"two frames of one name", {"@/twins", "@/mixed/right"}, 1, "holds two frames named 'f0'"},
      {"one folder", {"@/frames/left"}, 1, "is a folder"},
      {"missing side by side", {"@/nope.avi"}, 1, "side-by-side input '@/nope.avi' does not exist"},
      {"side by side a pipe", {"@/fifo.yml"}, 1, "side-by-side input '@/fifo.yml' is not a regular file"},
      {"missing image sequence", {"@/none_%03d.png"}, 1,
       "side-by-side input '@/none_%03d.png' does not exist, and opens as no image sequence"},
      {"calibration a pipe", {"-c", "@/fifo.yml", "@/left.png", "@/right.png"}, 1,
       "calibration file '@/fifo.yml' is not a regular file (a pipe or a device)"},
      {"not a video", {"@/garbage.yml"}, 1, "cannot open '@/garbage.yml' as an image or a video"},
      {"odd side by side", {"@/odd.png"}, 1, "needs an even width"},
      {"side by side not an image", {"@/not_an_image.png"}, 1,
       "cannot read side-by-side image '@/not_an_image.png': not an image OpenCV can decode"},
      {"floating-point pixels", {"@/float.tiff", "@/float.tiff"}, 1,
       "left image '@/float.tiff' holds 32-bit floating-point pixels; the tool takes 8- or 16-bit images"},
      // The decoders would fill in the missing part (JPEG) or print their own
      // lines (libpng, FFmpeg); only the tool's line appears.
      {"jpeg cut short", {"@/cut.jpg", "@/right.png"}, 1, "cannot read left image '@/cut.jpg': cut short"},
      {"png cut short", {"@/left.png", "@/cut.png"}, 1, "cannot read right image '@/cut.png': not an image"},
      {"video cut short", {"@/cut.avi"}, 1, "video '@/cut.avi' is cut short"},
      {"library missing", {"--library", nm, "@/left.png", "@/right.png"}, 1, "does not exist"},
      {"library not a library", {"--library", "@/garbage.yml", "@/left.png", "@/right.png"}, 1,
       "cannot load depth-map library"},
      {"library without factory", {"--library", OPENCV_CORE_LIBRARY, "@/left.png", "@/right.png"}, 1,
       "has no symbol depthmap_create"},
      {"bad baseline", {"--focal", "500", "--baseline", "abc", "@/left.png", "@/right.png"}, 2,
       "--baseline must be a positive number, got 'abc'"},
      {"negative focal", {"--focal", "-5", "--baseline", "60", "@/left.png", "@/right.png"}, 2,
       "--focal must be a positive number, got '-5'"},
      {"focal alone", {"--focal", "500", "@/left.png", "@/right.png"}, 2, "--focal and --baseline go together"},
      {"focal beyond the images", {"--focal", "1e-4", "--baseline", "60", "@/left.png", "@/right.png"}, 1,
       "--focal 0.0001 does not fit images 640x480: a focal length lies between"},
      {"baseline beyond doubles", {"--focal", "500", "--baseline", "1e-200", "@/left.png", "@/right.png"}, 2,
       "--baseline must lie between 1e-9 and 1e9, got '1e-200'"},
      {"uniqueness zero as a float", {"--uniqueness", "1e-300", "@/left.png", "@/right.png"}, 2,
       "--uniqueness must lie in (0, 1], got '1e-300'"},
      {"focal with calibration", {"-c", "@/calibration.yml", "-f", "1", "-b", "1", "@/left.png", "@/right.png"}, 2,
       "are for rectified input"},
      {"intrinsics alone", {"-i", "@/intrinsics.yml", "@/left.png", "@/right.png"}, 2, "--intrinsics needs --extrinsics"},
      {"both calibration forms", {"-c", "@/c.yml", "-i", "@/i.yml", "-e", "@/e.yml", "@/l", "@/r"}, 2,
       "give either --calibration or --intrinsics"},
      {"calibration for the rig", {"-c", "@/calibration.yml"}, 2, "brings its own calibration"},
      {"three inputs", {"@/left.png", "@/right.png", "@/left.png"}, 2, "too many inputs"},
      {"unknown option", {"--fast", "@/left.png", "@/right.png"}, 2, "unknown option '--fast'"},
      {"value missing", {"@/left.png", "@/right.png", "--colormap"}, 2, "--colormap needs a value"},
      {"unknown colormap", {"-m", "sepia", "@/left.png", "@/right.png"}, 2, "--colormap must be one of"},
      {"repeated option", {"-m", "jet", "-m", "hot", "@/left.png", "@/right.png"}, 2, "--colormap is given more than once"},
      {"zero frames", {"-n", "0", "@/left.png", "@/right.png"}, 2, "--max-frames must be a positive whole number"},
  };
  const std::string d = data_->path().string();
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir out("depth-bad");
    std::vector<std::string> args = {"-o", out / "o"};
    for (std::string a : c.args) {
      for (auto p = a.find("@/"); p != std::string::npos; p = a.find("@/")) a.replace(p, 1, d);
      args.push_back(a);
    }
    const RunResult r = run(kDepth, args);
    EXPECT_EQ(r.status, c.status);
    std::string message = c.message;
    for (auto p = message.find("@/"); p != std::string::npos; p = message.find("@/")) message.replace(p, 1, d);
    const auto lines = r.err_lines();
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("velkora-depth: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(message), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists(out.path() / "o")) << "nothing written";
  }
}

// 16-bit images are scaled to 8 bits by the bits the pair uses: the full
// range gives exactly the 8-bit result, 10-bit data nearly so (OpenCV's own
// conversion would leave it four grey levels).
TEST_F(DepthTool, SixteenBitImagesAreScaledByTheBitsTheyUse) {
  for (const char* name : {"16bit", "10bit"}) {
    SCOPED_TRACE(name);
    TempDir out("depth-16");
    const RunResult r = run(kDepth, {"-c", in("calibration.yml"), "--no-cloud", "-o", out.path().string(),
                                     in(std::string("left_") + name + ".png"), in(std::string("right_") + name + ".png")});
    ASSERT_EQ(r.status, 0) << r.err;
    const cv::Mat got = cv::imread(out / (std::string("left_") + name + "_disparity.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(got.size(), expected_->disparity.size());
    cv::Mat off;
    cv::absdiff(got, expected_->disparity, off);
    const double share = cv::countNonZero(off > 1) / static_cast<double>(off.total());
    if (std::string(name) == "16bit") {
      EXPECT_EQ(share, 0.0);
    } else {
      EXPECT_LT(share, 0.01);
    }
  }
}

// An input in the output folder that is named like an output of its frame
// is refused before anything of the frame is written, and stays as it was.
TEST_F(DepthTool, AnOutputNeverReplacesAnInput) {
  TempDir out("depth-clash");
  fs::copy_file(in("left.png"), out / "a.png");
  fs::copy_file(in("right.png"), out / "a_normalized.png");
  const std::string before = read_text(out / "a_normalized.png");
  const RunResult r = run(kDepth, {"-o", out.path().string(), out / "a.png", out / "a_normalized.png"});
  EXPECT_EQ(r.status, 1);
  const auto lines = r.err_lines();
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find("would replace the input '" + (out / "a_normalized.png") + "'"), std::string::npos)
      << lines[0];
  EXPECT_EQ(read_text(out / "a_normalized.png"), before);
  EXPECT_EQ(files_in(out.path().string()), (std::vector<std::string>{"a.png", "a_normalized.png"}));
}

// An output folder named like an existing file is refused and the file kept,
// and in a sequence no frame's output may replace a later frame's input:
// both are refused before the first output is written.
TEST_F(DepthTool, AnOutputNeverReplacesAFileOrALaterFramesInput) {
  TempDir out("depth-clash-later");
  fs::copy_file(in("left.png"), out / "keep.png");
  const std::string kept = read_text(out / "keep.png");
  RunResult r = run(kDepth, {"-o", out / "keep.png", out / "keep.png", in("right.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("'" + (out / "keep.png") + "' is not a folder"), std::string::npos) << r.err;
  EXPECT_EQ(read_text(out / "keep.png"), kept);

  fs::create_directories(out.path() / "L");
  fs::create_directories(out.path() / "R");
  for (const char* n : {"a.png", "a_normalized.png"}) {
    fs::copy_file(in("left.png"), out / (std::string("L/") + n));
    fs::copy_file(in("right.png"), out / (std::string("R/") + n));
  }
  r = run(kDepth, {"-o", out / "L", out / "L", out / "R"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("output '" + (out / "L/a_normalized.png") + "' would replace the input"), std::string::npos)
      << r.err;
  EXPECT_EQ(files_in(out / "L"), (std::vector<std::string>{"a.png", "a_normalized.png"}));
  // Only the frames the run takes count: frame b's output would replace the third input, but with
  // -n 1 frame a alone runs.
  fs::create_directories(out.path() / "L2");
  fs::create_directories(out.path() / "R2");
  for (const char* n : {"a.png", "b.png", "b_disparity.png"}) {
    fs::copy_file(in("left.png"), out / (std::string("L2/") + n));
    fs::copy_file(in("right.png"), out / (std::string("R2/") + n));
  }
  r = run(kDepth, {"-q", "-o", out / "L2", out / "L2", out / "R2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("output '" + (out / "L2/b_disparity.png") + "' would replace the input"), std::string::npos)
      << r.err;
  r = run(kDepth, {"-q", "-n", "1", "-o", out / "L2", out / "L2", out / "R2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(out / "L2/a_disparity.png"));
  EXPECT_EQ(read_text(out / "L2/b_disparity.png"), read_text(in("left.png")));
}

// A frame whose outputs cannot all be written takes away those it wrote; the
// frames before it stay whole.
TEST_F(DepthTool, AFrameThatFailsMidwayLeavesNoneOfItsOutputs) {
  TempDir out("depth-midway");
  fs::create_directories(out.path() / "o" / "f1_depth.png");  // a folder where the file would go
  const RunResult r = run(kDepth, {"-q", "-c", in("calibration.yml"), "-o", out / "o", in("frames/left"),
                                   in("frames/right")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_lines().size(), 1u) << r.err;
  EXPECT_EQ(files_in(out / "o"), output_names("f0"));  // files only: the folder in the way is not listed
}

// A re-run whose frame fails replaces none of that frame's files of the run before.
TEST_F(DepthTool, AFailedFrameKeepsTheFilesOfTheRunBefore) {
  TempDir out("depth-rerun");
  const std::vector<std::string> args = {"-q", "-c", in("calibration.yml"), "-o", out / "o", in("frames/left"),
                                         in("frames/right")};
  ASSERT_EQ(run(kDepth, args).status, 0);
  const std::vector<std::string> names = output_names("f1");
  std::vector<std::string> before;
  for (const std::string& name : names) before.push_back(read_text(out / ("o/" + name)));
  fs::remove(out.path() / "o" / "f1_depth.png");
  fs::create_directories(out.path() / "o" / "f1_depth.png");  // a folder where the file goes
  const RunResult r = run(kDepth, args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write '" + out / "o/f1_depth.png" + "'"), std::string::npos) << r.err;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "f1_depth.png") continue;
    EXPECT_EQ(read_text(out / ("o/" + names[i])), before[i]) << names[i];
  }
}

// A frame of a video that cannot be decoded, with frames after it, fails the run after the frames
// before it; it is not taken for the video's end.
TEST_F(DepthTool, ABrokenVideoFrameFailsTheRun) {
  TempDir out("depth-broken-video");
  const RunResult r = run(kDepth, {"-q", "-c", in("calibration.yml"), "-o", out / "o", in("broken.avi")});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("frame 3 of video '" + in("broken.avi") + "' cannot be read"), std::string::npos) << r.err;
  std::vector<std::string> expected = output_names("broken_000000");
  for (const auto& n : output_names("broken_000001")) expected.push_back(n);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files_in(out / "o"), expected);
}

// A name with a '%' is an image sequence for OpenCV's video backends.
TEST_F(DepthTool, AnImageSequenceIsReadAsAVideo) {
  TempDir out("depth-sequence");
  const RunResult r =
      run(kDepth, {"-q", "-c", in("calibration.yml"), "-o", out / "o", in("sequence") + "/sbs_%03d.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("frames:            3"), std::string::npos) << r.out;
}

// --library with a bare name opens the file of that name in the current folder, not a library the
// loader's search finds (the copy the tool links).
TEST_F(DepthTool, ALibraryNamedWithoutAFolderIsThatFile) {
  TempDir dir("depth-bare-library");
  std::ofstream(dir / "libvelkora_cudafeatures.so.1") << "not a library";
  const RunResult r = run(kDepth, {"-l", "libvelkora_cudafeatures.so.1", "-o", dir / "o", in("left.png"),
                                   in("right.png")},
                          dir.path().string());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot load depth-map library"), std::string::npos) << r.err;
}

// Depths below half a unit (a baseline in metres) are 0 in the 16-bit depth image: warned about.
TEST_F(DepthTool, DepthsBelowHalfAUnitAreWarnedAbout) {
  TempDir out("depth-metres");
  const RunResult r = run(kDepth, {"-q", "--focal", std::to_string(focal_), "--baseline",
                                   std::to_string(baseline_ / 100000), "-o", out / "o", in("rect_left.png"),
                                   in("rect_right.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("most valid depths are below 0.5 in the calibration's unit"), std::string::npos) << r.err;
}

// JPEG's EXIF orientation is not applied: the calibration holds for the
// pixels as the camera stored them.
TEST_F(DepthTool, ExifOrientationIsNotApplied) {
  TempDir out("depth-exif");
  // APP1 "Exif" with one IFD entry: Orientation (0x0112), SHORT, 3 = rotated 180 degrees.
  const unsigned char app1[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0,
                                1,    0,    0x12, 0x01, 3,   0,   1,   0,   0, 0, 3,   0,   0,    0, 0, 0, 0, 0};
  for (const char* side : {"left", "right"}) {
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", side == std::string("left") ? left_ : right_, jpeg);
    std::ofstream(out / (std::string(side) + ".jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    jpeg.insert(jpeg.begin() + 2, std::begin(app1), std::end(app1));
    std::ofstream(out / (std::string(side) + "_turned.jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  }
  ASSERT_NE(cv::imread(out / "left_turned.jpg").at<cv::Vec3b>(0, 0), cv::imread(out / "left.jpg").at<cv::Vec3b>(0, 0))
      << "OpenCV did not apply the tag: the fixture shows nothing";
  for (const char* name : {"left", "left_turned"}) {
    const std::string n = name;
    const RunResult r = run(kDepth, {"-q", "--no-cloud", "-c", in("calibration.yml"), "-o", out / "o", out / (n + ".jpg"),
                                     out / ((n == "left" ? "right" : "right_turned") + std::string(".jpg"))});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(read_text(out / "o/left_disparity.png"), read_text(out / "o/left_turned_disparity.png"));
}

// A frame without a single valid disparity (flat images) is warned about.
TEST_F(DepthTool, AFrameWithoutValidPixelsIsWarnedAbout) {
  TempDir out("depth-flat");
  cv::imwrite(out / "flat.png", cv::Mat(48, 96, CV_8UC1, cv::Scalar(128)));
  const RunResult r = run(kDepth, {"-q", "-o", out / "o", out / "flat.png", out / "flat.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: 1 frame without a single valid disparity"), std::string::npos) << r.err;
}

// A first frame that fails in the library (here a GPU buffer beyond the
// device's range) leaves no output folder behind either.
TEST_F(DepthTool, AFirstFrameTheLibraryRefusesLeavesNoFolder) {
  TempDir out("depth-gpu-refused");
  cv::Mat big_left, big_right;
  cv::resize(left_, big_left, cv::Size(1280, 720));
  cv::resize(right_, big_right, cv::Size(1280, 720));
  cv::imwrite(out / "l.png", big_left);
  cv::imwrite(out / "r.png", big_right);
  // Under LeakSanitizer the driver, unloaded with its instance, leaves allocations without a name
  // to suppress them by; they are not the tool's.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string options = "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  const RunResult r = run("/usr/bin/env", {options, kDepth, "--backend", "gpu", "-d", "256", "-o", out / "o",
                                           out / "l.png", out / "r.png"});
  if (r.status == 0) GTEST_SKIP() << "the device took the frame";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_lines().size(), 1u) << r.err;
  EXPECT_FALSE(fs::exists(out / "o")) << r.err;
}

// Images of a few pixels get every output, the colour map's legend too.
TEST_F(DepthTool, ImagesAFewPixelsWideGetEveryOutput) {
  for (const int width : {1, 8}) {
    SCOPED_TRACE(width);
    TempDir out("depth-narrow");
    const cv::Mat image = left_(cv::Rect(100, 100, width, 16)).clone();
    cv::imwrite(out / "l.png", image);
    cv::imwrite(out / "r.png", image);
    const RunResult r = run(kDepth, {"-o", out / "o", out / "l.png", out / "r.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_in(out / "o"), output_names("l", false, false));
  }
}

// A calibration that stores its image size takes images of exactly that
// size, in whichever of its files the size is; without it the looser check of
// the camera matrices lets 641x555 through for a 640x480 calibration.
TEST_F(DepthTool, StoredImageSizeMustMatchExactly) {
  TempDir dir("depth-size");
  cv::Mat left, right;
  cv::resize(left_, left, cv::Size(left_.cols + 1, left_.rows + 75));
  cv::resize(right_, right, left.size());
  cv::imwrite(dir / "l.png", left);
  cv::imwrite(dir / "r.png", right);
  const auto with_size = [&](const std::string& name, const velkora::CalibrationParameters& c) {
    cv::FileStorage f(dir / name, cv::FileStorage::WRITE);
    f << "M1" << c.M1 << "D1" << c.D1 << "M2" << c.M2 << "D2" << c.D2 << "R" << c.R << "T" << c.T;
    f << "image_width" << left_.cols << "image_height" << left_.rows;
  };
  with_size("combined.yml", *calib_);
  with_size("ex.yml", velkora::CalibrationParameters(cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat(), calib_->R, calib_->T));
  const std::vector<std::vector<std::string>> forms = {
      {"-c", dir / "combined.yml"},
      {"-i", in("intrinsics.yml"), "-e", dir / "ex.yml"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form[1]);
    std::vector<std::string> args = form;
    args.insert(args.end(), {"-o", dir / "out", dir / "l.png", dir / "r.png"});
    const RunResult r = run(kDepth, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("was made for images of 640x480, but the images are 641x555 (the first frame: '" +
                         dir / "l.png" + "', '" + dir / "r.png" + "')"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
  }
  // The same images with the rig's own files (no stored size) pass.
  const RunResult r = run(kDepth, {"-i", in("intrinsics.yml"), "-e", in("extrinsics.yml"), "-o", dir / "loose",
                                   dir / "l.png", dir / "r.png"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// Wider range and subpixel output: 16-bit disparity x 16, metric depth in
// 16 bits and as float, and points kept by the invalid mask.
TEST_F(DepthTool, SubpixelAtAWiderRangeGivesMetricDepth) {
  TempDir out("depth-wide");
  const RunResult r = run(kDepth, {"-c", in("calibration.yml"), "-d", "128", "--subpixel", "--depth-tiff", "-o",
                                   out.path().string(), in("left.png"), in("right.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("128 disparities, subpixel"), std::string::npos) << r.out;
  const cv::Mat disparity = cv::imread(out / "left_disparity.png", cv::IMREAD_UNCHANGED);
  const cv::Mat depth = cv::imread(out / "left_depth.png", cv::IMREAD_UNCHANGED);
  const cv::Mat depth_f = cv::imread(out / "left_depth.tiff", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(disparity.type(), CV_16UC1);
  ASSERT_EQ(depth.type(), CV_16UC1);
  ASSERT_EQ(depth_f.type(), CV_32FC1);
  double most = 0;
  cv::minMaxLoc(disparity, nullptr, &most);
  EXPECT_LT(most, 128 * 16);
  EXPECT_EQ(cv::countNonZero((disparity == 0) != (depth_f == 0)), 0) << "depth 0 exactly where invalid";
  // Depth = focal x baseline / disparity, in the calibration's millimetres.
  int checked = 0;
  for (int y = 0; y < disparity.rows; y += 37)
    for (int x = 0; x < disparity.cols; x += 41) {
      const int d = disparity.at<std::uint16_t>(y, x);
      if (d == 0) continue;
      EXPECT_NEAR(depth_f.at<float>(y, x), focal_ * baseline_ * 16.0 / d, 1e-3 * depth_f.at<float>(y, x));
      EXPECT_NEAR(depth.at<std::uint16_t>(y, x), depth_f.at<float>(y, x), 0.5);
      ++checked;
    }
  EXPECT_GT(checked, 50);
  const Ply ply = read_ply(out / "left_cloud.ply");
  ASSERT_TRUE(ply.error.empty()) << ply.error;
  EXPECT_EQ(ply.count, static_cast<std::size_t>(cv::countNonZero(depth_f)));
}

TEST_F(DepthTool, SequenceThatChangesSizeStopsAfterTheGoodFrames) {
  TempDir out("depth-mixed");
  const RunResult r = run(kDepth, {"-c", in("calibration.yml"), "-q", "-o", out.path().string(), in("mixed/left"),
                                   in("mixed/right")});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("frame b is 320x240 but the first frame is 640x480"), std::string::npos) << r.err;
  EXPECT_EQ(files_in(out.path().string()), output_names("a")) << "the complete first frame, nothing else";
}

// A calibration file nested deeper than any calibration needs (a YAML flow
// sequence 33000 levels deep, 66 KB in short lines) is refused with one line,
// not a crash.
TEST_F(DepthTool, DeeplyNestedCalibrationGetsOneLine) {
  TempDir dir("depth-deep");
  const std::string brackets = std::string(33000, '[') + std::string(33000, ']');
  std::ofstream deep(dir / "deep.yml");
  deep << "%YAML:1.0\n---\nM1:";
  for (std::size_t i = 0; i < brackets.size(); i += 64) deep << "\n  " << brackets.substr(i, 64);
  deep << "\n";
  deep.close();
  const RunResult r = run(kDepth, {"-c", dir / "deep.yml", "-o", dir / "o", in("left.png"), in("right.png")});
  EXPECT_EQ(r.status, 1);
  const auto lines = r.err_lines();
  ASSERT_EQ(lines.size(), 1u) << r.err.substr(0, 2000);
  EXPECT_EQ(lines[0].rfind("velkora-depth: cannot parse calibration '" + dir / "deep.yml" + "'", 0), 0u) << lines[0];
  EXPECT_FALSE(fs::exists(dir.path() / "o"));
}

// Started with SIGHUP ignored (nohup, a background job of a closing shell),
// the tool keeps it ignored. The left image is a FIFO: once the tool opens it,
// its handlers are in place; the hangup comes before the image's bytes.
TEST_F(DepthTool, HangupIgnoredAtStartStaysIgnored) {
  TempDir dir("depth-nohup");
  const std::string fifo = dir / "rect_left.png", out = dir / "o", err = dir / "err.txt";
  const std::string right = in("rect_right.png"), bytes = read_text(in("rect_left.png"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGHUP, SIG_IGN);
    const int null = ::open("/dev/null", O_RDWR);
    const int errors = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(errors, 2);
    ::execl(kDepth.c_str(), kDepth.c_str(), "-q", "-o", out.c_str(), fifo.c_str(), right.c_str(),
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  const int fd = ::open(fifo.c_str(), O_WRONLY);  // waits for the tool to open it
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::kill(child, SIGHUP), 0);
  // A tool that died of the hangup leaves the FIFO without a reader.
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::signal(SIGPIPE, old_pipe);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : read_text(err));
  EXPECT_EQ(files_in(out), output_names("rect_left", false, false));
}

TEST(AtomicWrite, InterruptedOrFailedWriteLeavesNoFile) {
  TempDir dir("atomic");
  const std::string target = dir / "out.png";
  // A writer that fails half way: no target, no temporary.
  EXPECT_THROW(tools::write_atomically(target,
                                       [](const std::string& temp) {
                                         std::ofstream(temp) << "half";
                                         throw std::runtime_error("disk full");
                                       }),
               std::runtime_error);
  EXPECT_TRUE(files_in(dir.path().string()).empty());

  // A process killed by SIGTERM in the middle of a write.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    tools::run_tool("child", [&] {
      tools::write_atomically(target, [](const std::string& temp) {
        std::ofstream(temp) << "half";
        std::raise(SIGTERM);
      });
      return 0;
    });
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(files_in(dir.path().string()).empty());

  // SIGTERM while the signals are deferred, taken by a worker thread: the
  // writing thread finishes the step, then takes it and removes the file.
  const std::string marker = dir / "step-finished";
  const pid_t deferred = ::fork();
  ASSERT_GE(deferred, 0);
  if (deferred == 0) {
    tools::run_tool("child", [&] {
      std::promise<void> go;
      std::thread worker([&] {
        go.get_future().wait();
        std::raise(SIGTERM);
      });
      tools::write_atomically(target, [&](const std::string& temp) {
        tools::with_signals_deferred([&] {
          std::ofstream(temp) << "whole";
          go.set_value();
          worker.join();
          std::ofstream(marker) << "x";
        });
      });
      return 0;
    });
    std::_Exit(0);
  }
  ::waitpid(deferred, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(files_in(dir.path().string()), std::vector<std::string>{"step-finished"});
  fs::remove(marker);

  tools::write_bytes_atomically(target, {1, 2, 3});
  EXPECT_EQ(files_in(dir.path().string()), std::vector<std::string>{"out.png"});
  EXPECT_EQ(read_text(target), std::string("\x01\x02\x03"));
}

// A video may hold more frames than it announces; the bar must cope.
TEST(Progress, BarAndLinesPastTheAnnouncedTotal) {
  for (bool terminal : {true, false}) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    depth_tool::Progress progress(2, true, terminal, out);
    for (int done = 1; done <= 3; ++done) progress.update(done);
    progress.finish();
    std::rewind(out);
    std::string text(4096, '\0');
    text.resize(std::fread(&text[0], 1, text.size(), out));
    std::fclose(out);
    EXPECT_NE(text.find(terminal ? "[##############################] 3/2 frames" : "frame 3/2"), std::string::npos)
        << text;
    EXPECT_EQ(text.find('\r') != std::string::npos, terminal) << text;
  }
  // A bar left without finish() (the run failed) ends its line, so that the message gets one of its own.
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    depth_tool::Progress progress(2, true, true, out);
    progress.update(1);
  }
  std::rewind(out);
  std::string text(4096, '\0');
  text.resize(std::fread(&text[0], 1, text.size(), out));
  std::fclose(out);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << text;
}

TEST(DepthToolProgram, HelpExplainsEveryOption) {
  const RunResult r = run(kDepth, {"--help"});
  ASSERT_EQ(r.status, 0);
  for (const char* option :
       {"--calibration", "--intrinsics", "--extrinsics", "--focal", "--baseline", "--output", "--colormap",
        "--max-depth", "--no-cloud", "--max-frames", "--library", "--quiet", "--help", "LEFT RIGHT",
        "LEFT_DIR RIGHT_DIR", "SIDE_BY_SIDE", "turbo", "Examples:", "velkora-depth -i intrinsics.yml",
        "outputs of the frames before it", "--disparities", "--subpixel", "--backend", "--p1", "--p2",
        "--uniqueness", "--lr-check", "--paths", "--intensity-weight", "--min-disparity", "--depth-tiff",
        "NAME_depth.png", "NAME_rectified_left.png"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

TEST(DepthToolProgram, AReportThatCannotBeWrittenFails) {
  const RunResult r = run("/bin/sh", {"-c", "exec \"$0\" --help >/dev/full", kDepth});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("velkora-depth: cannot write to standard output"), std::string::npos) << r.err;
}

TEST(DepthToolProgram, ReachesTheDepthMapOnlyThroughDlopen) {
  const RunResult r = run("nm", {"-D", "--undefined-only", "-C", kDepth});
  if (r.status != 0) GTEST_SKIP() << "nm not available";
  EXPECT_NE(r.out.find("dlopen"), std::string::npos);
  EXPECT_NE(r.out.find("velkora::CalibrationParameters::Load"), std::string::npos) << "records are linked";
  EXPECT_EQ(r.out.find("depthmap_create"), std::string::npos);
  EXPECT_EQ(r.out.find("depthmap_destroy"), std::string::npos);
  EXPECT_EQ(r.out.find("DepthMapImpl"), std::string::npos);
}

// With no arguments: the rig end to end, outputs in ./velkora-depth-out.
TEST(DepthToolProgram, BuiltInRigRunsEndToEnd) {
  TempDir cwd("depth-default");
  const RunResult r = run(kDepth, {"-q"}, cwd.path().string());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = cwd / "velkora-depth-out";
  EXPECT_EQ(files_in(out), output_names("rig"));
  EXPECT_EQ(files_in(out + "/rig-input"),
            (std::vector<std::string>{"extrinsics.yml", "intrinsics.yml", "left.png", "right.png"}));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("disparity vs truth: ([0-9.]+)% of [0-9]+ pixels within 1 px")))
      << r.out;
  EXPECT_GT(std::stod(m[1]), 90.0);
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("depth vs truth: +median error [0-9.]+ mm \\(([0-9.]+)%\\)")))
      << r.out;
  // Whole-pixel disparities of 8..35 px: a median depth error of a few percent.
  EXPECT_LT(std::stod(m[1]), 5.0);
  const Ply ply = read_ply(out + "/rig_cloud.ply");
  EXPECT_TRUE(ply.error.empty()) << ply.error;
}

// Finds the library beside the program or in ../lib, as an install lays it out.
TEST(DepthToolProgram, FindsTheLibraryBesideOrInLib) {
  TempDir root("depth-layout");
  const fs::path bin = root.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(kDepth, bin / "velkora-depth");
  RunResult r = run((bin / "velkora-depth").string(), {"-q", "-o", root / "o1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot find the depth-map library"), std::string::npos) << r.err;

  fs::create_directories(root.path() / "lib");
  fs::create_symlink(fs::canonical(VELKORA_LIBRARY_PATH), root.path() / "lib" / VELKORA_LIBRARY_SONAME);
  r = run((bin / "velkora-depth").string(), {"-q", "-o", root / "o2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files_in(root / "o2"), output_names("rig"));
}

}  // namespace
