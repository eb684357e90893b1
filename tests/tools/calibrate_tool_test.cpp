// velkora-calibrate run as a subprocess: on Debian's opencv-doc chessboards,
// on chessboards rendered by the synthetic rig (known calibration), and on
// bad input.

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <regex>

#include "rig/synthetic_rig.hpp"
#include "tool_test_support.hpp"
#include "velkora/calibration_parameters.hpp"

namespace {

using namespace tool_test;

const std::string kCalibrate = VELKORA_CALIBRATE_EXE;
const std::string kSamples = VELKORA_OPENCV_SAMPLES;
// Inner corners, not squares: the board has 10x7 squares. Most runs below give no --board, so the
// tool's default has to find this board.
const cv::Size kBoard(9, 6);
constexpr double kSquareMm = 30.0;
constexpr int kRigPairs = 12;

// The number after label in the tool's summary, NaN when absent.
double summary_value(const std::string& out, const std::string& label) {
  // The label goes into the pattern as it is, so a label with regex characters would need
  // escaping. From "baseline:  60.5 mm" the group takes 60.5.
  const std::regex re(label + ":\\s+([0-9.eE+-]+)");
  std::smatch m;
  // NaN fails every EXPECT_LT and EXPECT_NEAR it reaches, so a summary line that has gone missing
  // cannot pass unnoticed.
  return std::regex_search(out, m, re) ? std::stod(m[1]) : std::nan("");
}

// Uses EXPECT because an ASSERT cannot return from a function with a value. After a failed load
// the caller still gets the record, and its own checks fail in turn.
velkora::CalibrationParameters load_pair(const std::string& folder) {
  velkora::CalibrationParameters c;
  EXPECT_EQ(c.Load(folder + "/intrinsics.yml", folder + "/extrinsics.yml"), velkora::SUCCESS);
  return c;
}

// The three files describe one calibration: the two-file form equals the combined one.
void expect_files_agree(const std::string& folder) {
  // A failed ASSERT in here leaves only this helper; the calling test goes on with its next line.
  velkora::CalibrationParameters combined;
  ASSERT_EQ(combined.Load(folder + "/calibration.yml"), velkora::SUCCESS);
  const velkora::CalibrationParameters two = load_pair(folder);
  // Both arrays list the matrices in the same order, since the loop compares them by index.
  const cv::Mat* a[] = {&combined.M1, &combined.D1, &combined.M2, &combined.D2, &combined.R, &combined.T};
  const cv::Mat* b[] = {&two.M1, &two.D1, &two.M2, &two.D2, &two.R, &two.T};
  for (int i = 0; i < 6; ++i) {
    // Checked before the comparison, so that two matrices missing from both forms do not count as
    // agreement.
    ASSERT_FALSE(a[i]->empty()) << "matrix " << i;
    EXPECT_EQ(cv::norm(*a[i], *b[i], cv::NORM_INF), 0.0) << "matrix " << i;
  }
  EXPECT_EQ(combined.M1.size(), cv::Size(3, 3));
  EXPECT_EQ(combined.T.total(), 3u);
}

TEST(CalibrateTool, OpenCvSampleChessboards) {
  const std::string list = kSamples + "/stereo_calib.xml";
  if (!fs::exists(list)) GTEST_SKIP() << "opencv-doc samples not installed (" << list << ")";
  TempDir out("calib-samples");
  const RunResult r = run(kCalibrate, {list, "--board", "9x6", "-o", out.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Skipped pairs are reported on stderr, so with all 13 pairs used it has to stay empty.
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_NE(r.out.find("13 used, 0 skipped"), std::string::npos) << r.out;
  const double rms = summary_value(r.out, "RMS reprojection error");
  const double epipolar = summary_value(r.out, "average epipolar error");
  // Measured 0.25 px and 0.13 px.
  EXPECT_LT(rms, 0.5) << r.out;
  EXPECT_LT(epipolar, 0.5) << r.out;
  expect_files_agree(out.path().string());
}

TEST(CalibrateTool, NamesEverySkippedPairAndWhy) {
  const std::string samples = kSamples + "/left01.jpg";
  if (!fs::exists(samples)) GTEST_SKIP() << "opencv-doc samples not installed";
  TempDir dir("calib-skip");
  const rig::SyntheticRig rig;
  // scene.png and scene2.png hold the same picture in two files. Pair 4 therefore gets as far as
  // the board search and fails there, while pair 5, which names one file twice, is refused for
  // that reason.
  cv::imwrite(dir / "scene.png", rig.raw_left());
  cv::imwrite(dir / "small.png", cv::Mat(240, 320, CV_8UC1, cv::Scalar(128)));
  cv::imwrite(dir / "scene2.png", rig.raw_left());
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);  // no writer: read as empty, not waited for
  cv::Mat floats;
  rig.raw_left().convertTo(floats, CV_32F, 1.0 / 255);
  // Written as TIFF because PNG cannot store floating-point pixels.
  cv::imwrite(dir / "float.tiff", floats);
  // A byte-order mark before the first line, as some editors write one.
  std::ofstream(dir / "list.txt") << "\xEF\xBB\xBF# left right\n"
                                  << kSamples << "/left01.jpg " << kSamples << "/right01.jpg\n"
                                  << kSamples << "/left02.jpg " << kSamples << "/right02.jpg\n"
                                  << "missing.png " << kSamples << "/right03.jpg\n"
                                  << "scene.png scene2.png\n"
                                  << "scene.png scene.png\n"
                                  << "fifo.png " << kSamples << "/right03.jpg\n"
                                  << "float.tiff scene2.png\n"
                                  << kSamples << "/left04.jpg small.png\n"
                                  << "\n"
                                  << kSamples << "/left05.jpg " << kSamples << "/right05.jpg\n"
                                  << kSamples << "/left06.jpg " << kSamples << "/right06.jpg\n";
  // The list's stream was a temporary, closed at the end of its statement, so the file is complete
  // here. Comment and blank lines take no pair number: missing.png stands on the fourth line but
  // in pair 3, and the last two pairs are 9 and 10.
  const RunResult r = run(kCalibrate, {dir / "list.txt", "-o", dir / "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = r.err_lines();
  ASSERT_EQ(lines.size(), 6u) << r.err;
  // One row for each stderr line, in list order: the pair's number and a part of the reason. Both
  // must be on the same line.
  const char* const expected[][2] = {{"skipped pair 3", "the left image does not exist"},
                                     {"skipped pair 4", "chessboard found in either image"},
                                     {"skipped pair 5", "its left and right images are the same file"},
                                     {"skipped pair 6", "cannot read the left image: empty"},
                                     {"skipped pair 7", "the left image holds CV_32F pixels; 8- or 16-bit images"},
                                     {"skipped pair 8", "640x480 but the right one 320x240"}};
  for (int i = 0; i < 6; ++i) {
    EXPECT_NE(lines[i].find(expected[i][0]), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(expected[i][1]), std::string::npos) << lines[i];
  }
  // Pairs 1, 2, 9 and 10 are used. The run still exits with 0, as skipped pairs alone are no
  // failure.
  EXPECT_NE(r.out.find("4 used, 6 skipped"), std::string::npos) << r.out;
}

// Renders the rig's chessboard pairs once for the tests below.
class RigChessboards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("calib-rig");
    rig_ = new rig::SyntheticRig();
    fs::create_directories(dir_->path() / "left");
    fs::create_directories(dir_->path() / "right");
    // The tests below build file names for indices up to kRigPairs - 1, so this call has to return
    // that many poses.
    const auto poses = rig_->chessboard_poses(kBoard, kSquareMm, kRigPairs);
    for (std::size_t i = 0; i < poses.size(); ++i) {
      const auto pair = rig_->render_chessboard_pair(poses[i], kBoard, kSquareMm);
      char name[32];
      // Both images of a pose get the same name, each in its own folder. The two digits keep name
      // order equal to pose order, and the tests rebuild the names with the same padding.
      std::snprintf(name, sizeof(name), "board%02zu.png", i);
      cv::imwrite((dir_->path() / "left" / name).string(), pair.first);
      cv::imwrite((dir_->path() / "right" / name).string(), pair.second);
    }
  }
  static void TearDownTestSuite() {
    delete rig_;
    delete dir_;
  }
  static std::string left() { return (dir_->path() / "left").string(); }
  static std::string right() { return (dir_->path() / "right").string(); }

  static TempDir* dir_;
  static rig::SyntheticRig* rig_;
};

TempDir* RigChessboards::dir_ = nullptr;
rig::SyntheticRig* RigChessboards::rig_ = nullptr;

TEST_F(RigChessboards, RecoversTheRigsCalibration) {
  TempDir out("calib-rig-out");
  // The images alone do not fix the scale: the square's side does, so it has to be the rig's own
  // for T to be comparable in millimetres.
  const RunResult r = run(kCalibrate, {left(), right(), "--square", std::to_string(kSquareMm), "-o",
                                       out.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(std::to_string(kRigPairs) + " used, 0 skipped"), std::string::npos) << r.out;
  expect_files_agree(out.path().string());

  const velkora::CalibrationParameters got = load_pair(out.path().string());
  const velkora::CalibrationParameters truth = rig_->calibration();
  // Tolerances about four times the largest errors measured with this rig
  // (12 pairs): focal 0.11 px, principal point 0.34 px, baseline length
  // 0.02 mm, translation 0.034 mm, rotation 0.047 deg, RMS 0.076 px.
  const cv::Mat* gm[] = {&got.M1, &got.M2};
  const cv::Mat* tm[] = {&truth.M1, &truth.M2};
  for (int cam = 0; cam < 2; ++cam) {
    const cv::Mat& g = *gm[cam];
    const cv::Mat& t = *tm[cam];
    SCOPED_TRACE(cam == 0 ? "left camera" : "right camera");
    EXPECT_NEAR(g.at<double>(0, 0), t.at<double>(0, 0), 0.5);  // fx
    EXPECT_NEAR(g.at<double>(1, 1), t.at<double>(1, 1), 0.5);  // fy
    EXPECT_NEAR(g.at<double>(0, 2), t.at<double>(0, 2), 1.5);  // cx
    EXPECT_NEAR(g.at<double>(1, 2), t.at<double>(1, 2), 1.5);  // cy
  }
  // The length alone would miss a baseline of the right size in the wrong direction; the norm of
  // the difference below covers that too.
  EXPECT_NEAR(cv::norm(got.T), cv::norm(truth.T), 0.1);
  EXPECT_LT(cv::norm(got.T - truth.T), 0.15);
  cv::Mat rotation_error;
  // The product is the rotation left over between the two results, the identity when they agree.
  // Rodrigues turns it into a vector whose length is the angle in radians, converted to degrees
  // below.
  cv::Rodrigues(got.R * truth.R.t(), rotation_error);
  EXPECT_LT(cv::norm(rotation_error) * 180 / CV_PI, 0.2);
  EXPECT_LT(summary_value(r.out, "RMS reprojection error"), 0.3) << r.out;
  EXPECT_LT(summary_value(r.out, "average epipolar error"), 0.3) << r.out;
}

TEST_F(RigChessboards, OutputFormatFollowsTheFileName) {
  TempDir out("calib-rig-xml");
  const RunResult r = run(kCalibrate, {left(), right(), "-o", out.path().string(), "--intrinsics", "in.xml",
                                       "--extrinsics", "ex.xml", "--calibration", "all.xml"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compares the whole folder listing, so a leftover temporary file or a file under a default name
  // fails here as well.
  EXPECT_EQ(files_in(out.path().string()),
            (std::vector<std::string>{"all.xml", "ex.xml", "in.xml", "rectification_check.png"}));
  // rfind with start 0 looks at the beginning only: the result is 0 when the text starts with the
  // XML declaration, and npos otherwise.
  EXPECT_EQ(read_text(out / "all.xml").rfind("<?xml", 0), 0u);
  velkora::CalibrationParameters c;
  ASSERT_EQ(c.Load(out / "in.xml", out / "ex.xml"), velkora::SUCCESS);
  EXPECT_EQ(c.M1.size(), cv::Size(3, 3));
  EXPECT_EQ(c.R.size(), cv::Size(3, 3));
  // Beside the record's keys: the image size in every file, the
  // rectification in the extrinsics file.
  const cv::Size size = rig_->size();
  for (const char* name : {"in.xml", "ex.xml", "all.xml"}) {
    cv::FileStorage f(out / name, cv::FileStorage::READ);
    EXPECT_EQ(static_cast<int>(f["image_width"]), size.width) << name;
    EXPECT_EQ(static_cast<int>(f["image_height"]), size.height) << name;
  }
  cv::FileStorage ex(out / "ex.xml", cv::FileStorage::READ);
  // cv::Size is width by height, so {4, 3} stands for a projection matrix of 3 rows and 4 columns.
  const struct {
    const char* key;
    cv::Size size;
  } rectification[] = {{"R1", {3, 3}}, {"R2", {3, 3}}, {"P1", {4, 3}}, {"P2", {4, 3}}, {"Q", {4, 4}}};
  for (const auto& k : rectification) {
    cv::Mat m;
    ex[k.key] >> m;
    EXPECT_EQ(m.size(), k.size) << k.key;
  }
  const cv::Mat check = cv::imread(out / "rectification_check.png", cv::IMREAD_COLOR);
  // The check image shows the two views side by side: twice the width, the same height.
  EXPECT_EQ(check.size(), cv::Size(2 * size.width, size.height));
}

// The board is solved for in squares: the square's unit scales T alone, and a
// 9x6 board given as 6x9 (its narrowest corner gaps then down the columns)
// gives the same calibration.
TEST_F(RigChessboards, TheUnitAndTheBoardsOrientationChangeNothingElse) {
  TempDir a("calib-rig-mm"), b("calib-rig-um");
  const RunResult mm = run(kCalibrate, {left(), right(), "--square", "30", "-o", a.path().string()});
  // 30000 micrometres are the 30 mm of the first run, so only T may differ, by a factor of 1000.
  const RunResult um = run(kCalibrate, {left(), right(), "--square", "30000", "--board", "6x9", "-o", b.path().string()});
  ASSERT_EQ(mm.status, 0) << mm.err;
  ASSERT_EQ(um.status, 0) << um.err;
  const velkora::CalibrationParameters x = load_pair(a.path().string()), y = load_pair(b.path().string());
  // Focal lengths and principal points are in pixels and do not depend on the unit of the square.
  EXPECT_LT(cv::norm(x.M1, y.M1, cv::NORM_INF), 1e-3);
  EXPECT_LT(cv::norm(x.M2, y.M2, cv::NORM_INF), 1e-3);
  // A relative error, because the absolute one would grow with the unit chosen. The RMS below is
  // in pixels and is compared directly.
  EXPECT_LT(cv::norm(x.T * 1000.0 - y.T) / cv::norm(y.T), 1e-6);
  EXPECT_NEAR(summary_value(mm.out, "RMS reprojection error"), summary_value(um.out, "RMS reprojection error"), 1e-4);
}

// A pair of another size than most, and a board that stood still, are skipped with their reasons.
TEST_F(RigChessboards, APairOfAnotherSizeAndARepeatedPoseAreSkipped) {
  TempDir dir("calib-rig-odd");
  const auto board = [&](const char* side, int i) {
    return (dir_->path() / side / cv::format("board%02d.png", i)).string();
  };
  cv::Mat big;
  // Doubled to 1280x960, the board is still there to be found, so the pair's size is what sets it
  // apart.
  cv::resize(cv::imread(board("left", 0)), big, rig_->size() * 2);
  cv::imwrite(dir / "big_left.png", big);
  cv::resize(cv::imread(board("right", 0)), big, rig_->size() * 2);
  cv::imwrite(dir / "big_right.png", big);
  // Pairs 2 and 3 name the same files, which gives the repeated pose. Pairs 2, 4 and 5 remain to
  // be used.
  std::ofstream(dir / "list.txt") << dir / "big_left.png" << " " << dir / "big_right.png" << "\n"
                                  << board("left", 1) << " " << board("right", 1) << "\n"
                                  << board("left", 1) << " " << board("right", 1) << "\n"
                                  << board("left", 2) << " " << board("right", 2) << "\n"
                                  << board("left", 3) << " " << board("right", 3) << "\n";
  const RunResult r = run(kCalibrate, {dir / "list.txt", "-o", dir / "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = r.err_lines();
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_NE(lines[0].find("skipped pair 1"), std::string::npos) << lines[0];
  // The size held by the most usable pairs wins, not the size of the first pair: the big pair
  // comes first in the list and is still the one dropped.
  EXPECT_NE(lines[0].find("its images are 1280x960 but most usable pairs' are 640x480"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("skipped pair 3"), std::string::npos) << lines[1];
  // Of two equal poses the earlier one stays, and the message points back to it.
  EXPECT_NE(lines[1].find("the board stands where it stood in pair 2"), std::string::npos) << lines[1];
  EXPECT_NE(r.out.find("3 used, 2 skipped, images 640x480"), std::string::npos) << r.out;
}

// A calibration that plainly failed, or a run that fails while writing, replaces none of the files of
// the run before it (and leaves no temporary file).
TEST_F(RigChessboards, AFailedRunKeepsTheFilesOfTheRunBefore) {
  TempDir dir("calib-rig-kept");
  const std::string out = (dir.path() / "out").string();
  ASSERT_EQ(run(kCalibrate, {left(), right(), "-o", out}).status, 0);
  const std::vector<std::string> names = files_in(out);
  // Three calibration files and the rectification check image. Their names and contents are what
  // each failed run below is measured against.
  ASSERT_EQ(names.size(), 4u);
  std::vector<std::string> before;
  for (const std::string& name : names) before.push_back(read_text(out + "/" + name));
  const auto board = [&](const char* side, int i) {
    return (dir_->path() / side / cv::format("board%02d.png", i)).string();
  };
  // Each left image paired with the next pose's right image.
  std::ofstream shifted(dir / "shifted.txt");
  // Stops one short, since the last left image has no next pose: 12 pairs give 11 lines. Each
  // image shows a whole board, so the mismatch appears only in the calibration's error.
  for (int i = 0; i + 1 < kRigPairs; ++i) shifted << board("left", i) << " " << board("right", i + 1) << "\n";
  // Closed here because the tool reads the file while this object is still alive; unflushed lines
  // would be missing.
  shifted.close();
  // The left images again as the right ones, in files of their own.
  fs::create_directories(dir.path() / "copies");
  // Copies rather than the same paths, because a pair that names one file twice is skipped before
  // any calibration. Equal views put both cameras in the same place, hence no baseline.
  for (int i = 0; i < kRigPairs; ++i)
    fs::copy_file(board("left", i), dir.path() / "copies" / cv::format("board%02d.png", i));
  // Three ways to fail at different stages: a poor fit, impossible geometry, and a write that
  // fails after the calibration itself has succeeded.
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"pairs out of step", {dir / "shifted.txt"}, "the calibration failed: RMS reprojection error"},
      {"the same images", {left(), (dir.path() / "copies").string()}, "the cameras have no baseline"},
      {"the last file unwritable", {left(), right(), "--calibration", "folder.yml"}, "cannot write"},
  };
  // Stands there during all three cases, but only the last one names it as an output.
  fs::create_directories(out + "/folder.yml");  // a folder where the last calibration file goes
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", out});
    const RunResult r = run(kCalibrate, args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(files_in(out), names);  // files only: the folder.yml folder is not listed
    // Contents are compared as well as names, since a file that was rewritten would still be
    // listed.
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(read_text(out + "/" + names[i]), before[i]) << names[i];
  }
}

// A 10-bit camera's 16-bit images calibrate as their 8 bits do (OpenCV's own conversion would leave
// them 4 grey levels), and images of several megapixels are searched at a smaller size.
TEST_F(RigChessboards, SixteenBitAndLargeImagesCalibrateAsTheirEightBitOriginals) {
  TempDir dir("calib-rig-depths");
  const RunResult plain = run(kCalibrate, {left(), right(), "-o", (dir.path() / "plain").string()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const char* kind : {"ten-bit", "large"}) {
    SCOPED_TRACE(kind);
    // Two variants of the same 12 pairs: enlarged 8-bit images, or original-sized images with
    // 16-bit pixels.
    const bool large = std::string(kind) == "large";
    for (const char* side : {"left", "right"}) {
      fs::create_directories(dir.path() / kind / side);
      for (int i = 0; i < kRigPairs; ++i) {
        const std::string name = cv::format("board%02d.png", i);
        const cv::Mat original = cv::imread((dir_->path() / side / name).string(), cv::IMREAD_GRAYSCALE);
        cv::Mat made;
        if (large) {
          cv::resize(original, made, cv::Size(), 3, 3, cv::INTER_CUBIC);  // 1920x1440, 2.8 megapixels
        } else {
          // Times 4 maps 8 bits to the range of 10: 255 becomes 1020, far below the 65535 a 16-bit
          // pixel can hold.
          original.convertTo(made, CV_16U, 4);  // 0 .. 1020
        }
        cv::imwrite((dir.path() / kind / side / name).string(), made);
      }
    }
    const RunResult r = run(kCalibrate, {(dir.path() / kind / "left").string(), (dir.path() / kind / "right").string(),
                                         "-o", (dir.path() / kind / "out").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::to_string(kRigPairs) + " used, 0 skipped"), std::string::npos) << r.out;
    // Enlarging an image three times multiplies its focal length in pixels by 3. The baseline is a
    // length in space and must stay the same, so it is compared unscaled.
    const double scale = large ? 3 : 1;
    EXPECT_NEAR(summary_value(r.out, "baseline"), summary_value(plain.out, "baseline"),
                0.01 * summary_value(plain.out, "baseline"));
    // Gives -1 when the line is absent. If it is absent from the plain run, the tolerance below
    // turns negative and no difference can meet it.
    const auto left_focal = [](const std::string& out) {
      std::smatch m;
      return std::regex_search(out, m, std::regex("focal length:\\s+left ([0-9.]+) px")) ? std::stod(m[1]) : -1.0;
    };
    EXPECT_NEAR(left_focal(r.out), scale * left_focal(plain.out), 0.01 * scale * left_focal(plain.out)) << r.out;
    // The error is in pixels too, so the enlarged images are allowed 0.9 where the others get 0.3.
    EXPECT_LT(summary_value(r.out, "RMS reprojection error"), scale * 0.3) << r.out;
  }
}

// An output named like an input would replace it: refused before any work.
TEST_F(RigChessboards, AnOutputNeverReplacesAnInput) {
  TempDir dir("calib-rig-inputs");
  std::ofstream list(dir / "pairs.txt");
  for (int i = 0; i < 3; ++i)
    list << (dir_->path() / "left" / cv::format("board%02d.png", i)).string() << " "
         << (dir_->path() / "right" / cv::format("board%02d.png", i)).string() << "\n";
  list.close();
  const std::string before = read_text(dir / "pairs.txt");
  // The name given to --calibration is joined to the -o folder, which here makes it the path of
  // the list itself.
  const RunResult r = run(kCalibrate, {"-o", dir.path().string(), "--calibration", "pairs.txt", dir / "pairs.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("output '" + dir / "pairs.txt" + "' would replace the input '" + dir / "pairs.txt" + "'"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_text(dir / "pairs.txt"), before);
  // The list is the only file left: the other outputs, whose names clash with nothing, were not
  // written either.
  EXPECT_EQ(files_in(dir.path().string()), std::vector<std::string>{"pairs.txt"});
}

// Writes that fail (here the file size limit is 0 bytes, as a full disk
// refuses every byte): one line, exit 1, no summary, no file. The tool's
// output goes through a pipe, which the limit does not cover.
TEST_F(RigChessboards, FailedWriteGetsOneLineAndNoFiles) {
  TempDir out("calib-rig-full");
  // The limit is set in a subshell, so it binds the tool but not cat. Ignoring XFSZ, which the
  // tool inherits, makes the write return an error instead of killing the process. $0 is the tool
  // and $@ its arguments; stderr joins stdout in the pipe.
  const RunResult r = run("/bin/sh", {"-c", "(ulimit -f 0; trap '' XFSZ; \"$0\" \"$@\" 2>&1; echo \"exit $?\") | cat",
                                      kCalibrate, left(), right(), "-o", out.path().string()});
  // This is the status of cat, the last command of the pipeline. The tool's own status is the one
  // echoed into the output.
  ASSERT_EQ(r.status, 0) << r.err;
  // The full text is compared, so a summary or a second error line would fail the test.
  EXPECT_EQ(r.out, "velkora-calibrate: cannot write '" + out / "intrinsics.yml" + "'\nexit 1\n");
  EXPECT_TRUE(files_in(out.path().string()).empty());
}

// One failing command line. Status 2 stands for arguments that are wrong in themselves, status 1
// for files or folders that turn out unusable.
struct BadCase {
  const char* what;
  std::vector<std::string> args;  // "@" is replaced by the temp folder
  int status;
  const char* message;
};

TEST(CalibrateTool, BadInputGetsOneLineAndNoFiles) {
  TempDir dir("calib-bad");
  // The input folders are shared by all cases: one without files, one with a single image and one
  // with three, so that counts can be zero, unequal or equal.
  fs::create_directories(dir.path() / "empty");
  fs::create_directories(dir.path() / "one");
  fs::create_directories(dir.path() / "grey");
  cv::imwrite(dir / "one/a.png", cv::Mat(48, 64, CV_8UC1, cv::Scalar(0)));
  // Flat images without a chessboard: enough files to form three pairs, none of them usable.
  for (const char* n : {"a.png", "b.png", "c.png"}) {
    cv::imwrite((dir.path() / "grey" / n).string(), cv::Mat(48, 64, CV_8UC1, cv::Scalar(90)));
  }
  // An odd number of names cannot be split into left and right ones.
  std::ofstream(dir / "odd.xml") << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<imagelist>\n\"a.png\"\n\"b.png\"\n\"c.png\"\n</imagelist>\n"
                                    "</opencv_storage>\n";
  std::ofstream(dir / "three.txt") << "a b c\n";
  // A pipe without a writer would block whoever opens it for reading, so the tool has to refuse it
  // by its type.
  ASSERT_EQ(::mkfifo((dir / "list.fifo").c_str(), 0600), 0);
  std::ofstream(dir / "blank.txt") << "# nothing\n\n";
  const std::string d = dir.path().string();
  const std::vector<BadCase> cases = {
      {"no input", {}, 2, "give a LIST file or two folders"},
      {"three inputs", {"@/grey", "@/grey", "@/grey"}, 2, "give a LIST file or two folders"},
      {"unknown option", {"--frobnicate", "@/grey", "@/grey"}, 2, "unknown option '--frobnicate'"},
      {"square board", {"--board", "7x7", "@/grey", "@/grey"}, 2, "--board must have different column and row counts"},
      {"bad board", {"--board", "9by6", "@/grey", "@/grey"}, 2, "--board must be COLUMNSxROWS"},
      {"tiny board", {"--board", "1x6", "@/grey", "@/grey"}, 2, "--board must be COLUMNSxROWS"},
      {"two-corner board", {"--board", "2x5", "@/grey", "@/grey"}, 2, "with each at least 3"},
      {"check image name", {"--extrinsics", "rectification_check.png", "@/grey", "@/grey"}, 2,
       "must not be rectification_check.png"},
      {"list that is a folder", {"@/grey"}, 1, "list file '@/grey' is a folder"},
      {"folder that is a file", {"@/grey", "@/one/a.png"}, 1, "one/a.png' is not a folder"},
      {"zero square", {"--square", "0", "@/grey", "@/grey"}, 2, "--square must be a positive number, got '0'"},
      {"text square", {"--square", "abc", "@/grey", "@/grey"}, 2, "--square must be a positive number, got 'abc'"},
      {"folder in file name", {"--calibration", "x/c.yml", "@/grey", "@/grey"}, 2, "--calibration must be a file name"},
      {"same file twice", {"--intrinsics", "c.yml", "--calibration", "c.yml", "@/grey", "@/grey"}, 2,
       "must name three different files"},
      {"missing list", {"@/nothing.xml"}, 1, "list file '@/nothing.xml' does not exist"},
      {"list that is a pipe", {"@/list.fifo"}, 1, "list file '@/list.fifo' is not a regular file (a pipe or a device)"},
      {"odd list", {"@/odd.xml"}, 1, "left and right must alternate"},
      {"three names on a line", {"@/three.txt"}, 1, "line 1: expected two file names"},
      {"empty list", {"@/blank.txt"}, 1, "names no image pairs"},
      {"missing folder", {"@/nowhere", "@/grey"}, 1, "folder '@/nowhere' does not exist"},
      {"empty folder", {"@/empty", "@/grey"}, 1, "folder '@/empty' holds no images"},
      {"counts differ", {"@/one", "@/grey"}, 1, "holds 1 images but"},
      {"no boards", {"@/grey", "@/grey"}, 1, "only 0 of 3 pairs are usable"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so that a file written by one cannot be blamed on the next.
    TempDir out("calib-bad-out");
    std::vector<std::string> args;
    for (std::string a : c.args) {
      // The loop takes a copy because the placeholder is replaced in place. "@/grey" becomes the
      // folder's path followed by "/grey".
      if (a[0] == '@') a = d + a.substr(1);
      args.push_back(a);
    }
    // Put in front, so the case's own arguments stay together and in order. The "no input" case
    // then runs with the output option alone.
    args.insert(args.begin(), {"-o", out.path().string()});
    const RunResult r = run(kCalibrate, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string message = c.message;
    // Replaces the first @ only, so a message can name one path in the temp folder.
    if (message.find('@') != std::string::npos) message.replace(message.find('@'), 1, d);
    const auto lines = r.err_lines();
    // "no boards" also names its three skipped pairs before the final line.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.size(), std::string(c.what) == "no boards" ? 4u : 1u) << r.err;
    // The last line carries the tool's name at its very start and the reason for the exit.
    EXPECT_EQ(lines.back().rfind("velkora-calibrate: ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find(message), std::string::npos) << lines.back();
    EXPECT_TRUE(files_in(out.path().string()).empty());
  }
}

TEST(CalibrateTool, UnwritableOutputFailsBeforeTheWork) {
  TempDir dir("calib-unwritable");
  std::ofstream(dir / "file") << "x";
  fs::create_directories(dir.path() / "grey");
  for (const char* n : {"a.png", "b.png", "c.png"})
    cv::imwrite((dir.path() / "grey" / n).string(), cv::Mat(48, 64, CV_8UC1, cv::Scalar(90)));
  // A folder cannot be made below a regular file. The grey images would add a line for each
  // skipped pair, so the single line on stderr shows that the run stopped before it looked at
  // them.
  const RunResult r = run(kCalibrate, {"-o", dir / "file/sub", dir / "grey", dir / "grey"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("cannot create folder"), std::string::npos) << r.err;
  // A folder the run made for its files goes again when the run fails.
  const RunResult none = run(kCalibrate, {"-o", dir / "new/out", dir / "grey", dir / "grey"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("only 0 of 3 pairs are usable"), std::string::npos) << none.err;
  // Checks the outer folder: removing only the inner one, new/out, would leave it behind.
  EXPECT_FALSE(fs::exists(dir.path() / "new")) << "the folders it made for new/out go, the outer one too";
}

TEST(CalibrateTool, HelpExplainsEveryOption) {
  const RunResult r = run(kCalibrate, {"--help"});
  ASSERT_EQ(r.status, 0);
  // Searched in stdout, where requested help belongs. A new option is covered only once it is
  // added to this list.
  for (const char* option : {"--board", "--square", "--output", "--intrinsics", "--extrinsics", "--calibration",
                             "--help", "LIST", "LEFT_DIR RIGHT_DIR", "Examples:"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

}  // namespace
