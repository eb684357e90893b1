// velkora-calibrate: stereo calibration from chessboard image pairs, written
// as the calibration files the depth-map library reads.

#include <opencv2/calib3d.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "stereo_calibration.hpp"
#include "support/tool_support.hpp"
#include "velkora/calibration_parameters.hpp"

namespace fs = std::filesystem;
using tools::fail;
using tools::usage_error;

namespace calibrate_tool {
namespace {

// The rectification check image, beside the calibration files.
const char* const kCheckImage = "rectification_check.png";

// Printed as it stands. It restates values held in the code: the default names and board in
// Settings, the 32-row line spacing in rectification_check and the 2 px limit in largest_error. A
// change to one of those needs the same change here.
const char* const kHelp =
    R"(Usage: velkora-calibrate [OPTIONS] LIST
       velkora-calibrate [OPTIONS] LEFT_DIR RIGHT_DIR

Calibrates a stereo camera pair from images of a chessboard seen by both
cameras, and writes the calibration files that velkora-depth and the
depth-map library read.

Input:
  LIST                    a list of image pairs: an OpenCV file (.xml, .yml,
                          .yaml, .json) with a sequence "imagelist" of file
                          names, left and right alternating, or a text file
                          with one pair per line, "left right" (# starts a
                          comment line). Relative names are taken relative to
                          the list file's folder.
  LEFT_DIR RIGHT_DIR      two folders of images, each sorted by file name and
                          paired one to one

Options:
  -b, --board COLSxROWS   inner corners of the chessboard, columns x rows
                          (default 9x6: a board of 10 x 7 squares); columns
                          and rows must differ, so that the board's
                          orientation is unambiguous
  -s, --square SIZE       side of one square (default 1); the translation T
                          and so every depth comes out in this unit, e.g. 25
                          for a board of 25 mm squares and depths in mm
  -o, --output DIR        folder for the files, created if missing (default:
                          the current folder)
      --intrinsics NAME   intrinsics file, M1 D1 M2 D2 (default intrinsics.yml)
      --extrinsics NAME   extrinsics file, R T (default extrinsics.yml)
      --calibration NAME  combined file, M1 D1 M2 D2 R T (default
                          calibration.yml)
                          Each file also holds image_width and image_height,
                          the image size the calibration is for (velkora-depth
                          refuses images of another size); the extrinsics
                          file also holds the rectification R1 R2 P1 P2 Q
                          (CALIB_ZERO_DISPARITY, alpha 0, as the depth-map
                          library computes it).
                          The file name's extension chooses the format
                          (.yml/.yaml YAML, .xml XML, .json JSON). Every file
                          is written under a temporary name, and the four
                          are renamed into place together once all are
                          complete.
  -h, --help              this text

Also written: rectification_check.png, the first usable pair rectified and
side by side with horizontal lines every 32 rows: a point of the scene lies
on the same row in both halves when the calibration is good.

Each pair is searched for the board (OpenCV's chessboard detection, then
sub-pixel refinement of the corners); pairs that cannot be used are named on
standard error with the reason, and at least 3 usable pairs are needed. Each
camera is calibrated on its own (distortion k1 k2 p1 p2; k3 kept 0), then
both together. Printed: the RMS reprojection error of the stereo calibration
and the average epipolar error (the mean distance, in pixels, of a corner from
the epipolar line of its partner in the other image). Both should be well
under 1 px; above 2 px (a quarter of a percent of the image diagonal for
images larger than 640x480), as a board size other than the printed one or
pairs out of step give, the calibration fails and no file is written, as it
does when the cameras show no baseline (the same images on both sides).
16-bit images are scaled to 8 bits by the bits each pair uses; images above
2.5 megapixels are searched at that size and their corners refined at full
size.

Examples:
  velkora-calibrate --board 9x6 --square 25 -o calib left/ right/
  velkora-calibrate stereo_calib.xml
  velkora-depth -c calib/calibration.yml left.png right.png

Exit status: 0 done; 1 the calibration failed (one line on standard error);
2 the command line is wrong.
)";

// One entry in inputs means a list file and two mean folders; parse_settings lets no other count
// through unless help is set. The initial values are the defaults for options left out.
struct Settings {
  std::vector<std::string> inputs;
  // 9 x 6 inner corners and a square side of 1, so without --square the translation comes out in
  // squares.
  Board board{{9, 6}, 1.0};
  std::string output = ".";
  std::string intrinsics = "intrinsics.yml";
  std::string extrinsics = "extrinsics.yml";
  std::string calibration = "calibration.yml";
  bool help = false;
};

// Keeps the outputs inside the --output folder. run joins folder and name with the path operator
// /, which drops the folder when the name is absolute: "calib" joined with "/tmp/a.yml" gives
// "/tmp/a.yml". An empty name would give the folder itself.
std::string plain_file_name(const std::string& option, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    usage_error(option + " must be a file name without folders (use --output for the folder), got '" + name + "'");
  return name;
}

// Turns the command line into checked settings before run reads a list or makes a folder. The
// checks rely on usage_error not returning, since the code after each of them goes on as if the
// test had passed.
Settings parse_settings(int argc, const char* const* argv) {
  // Each entry holds the long name, the short letter (0 for none) and whether the option takes a
  // value.
  const std::vector<tools::OptionSpec> specs = {
      {"board", 'b', true},       {"square", 's', true},      {"output", 'o', true}, {"intrinsics", 0, true},
      {"extrinsics", 0, true},    {"calibration", 0, true},   {"help", 'h', false},
  };
  const tools::ParsedArgs args = tools::parse_args(argc, argv, specs);
  Settings s;
  s.help = args.has("help");
  // Leaves before the checks below, so --help works without any input; the other fields then keep
  // their defaults.
  if (s.help) return s;
  s.inputs = args.positional;
  if (s.inputs.empty() || s.inputs.size() > 2) usage_error("give a LIST file or two folders LEFT_DIR RIGHT_DIR (see --help)");
  // OpenCV's chessboard detection needs at least 3 inner corners each way.
  if (args.has("board")) s.board.inner_corners = tools::parse_grid("--board", args.value("board"), 3);
  // A board of 9 x 9 corners looks the same after a quarter turn, and detect_pair can only undo a
  // half turn, by reversing the corner order. The default 9x6 passes, so this message is reached
  // only when --board was given.
  if (s.board.inner_corners.width == s.board.inner_corners.height)
    usage_error("--board must have different column and row counts, got '" + args.value("board") +
                "' (a square board's orientation is ambiguous)");
  if (args.has("square")) s.board.square = tools::parse_positive_number("--square", args.value("square"));
  s.output = args.value("output", ".");
  // Can only come from an explicitly empty value, as the default is "."; an empty path would
  // quietly mean the current folder.
  if (s.output.empty()) usage_error("--output must name a folder");
  s.intrinsics = plain_file_name("--intrinsics", args.value("intrinsics", s.intrinsics));
  s.extrinsics = plain_file_name("--extrinsics", args.value("extrinsics", s.extrinsics));
  s.calibration = plain_file_name("--calibration", args.value("calibration", s.calibration));
  // Two records staged for the same path would leave just one of them in place. The three
  // comparisons cover every pairing, but compare the names as typed, so A.yml and a.yml count as
  // different.
  if (s.intrinsics == s.extrinsics || s.intrinsics == s.calibration || s.extrinsics == s.calibration)
    usage_error("--intrinsics, --extrinsics and --calibration must name three different files");
  for (const std::string* name : {&s.intrinsics, &s.extrinsics, &s.calibration})
    if (*name == kCheckImage)
      usage_error("--intrinsics, --extrinsics and --calibration must not be " + std::string(kCheckImage) +
                  ", the rectification check image's name");
  return s;
}

// The files the run reads: the list file, and the images of the pairs.
std::vector<std::string> input_files(const Settings& s, const std::vector<ImagePair>& pairs) {
  // A list file is itself read and must not be replaced, so it starts the result. With two folders
  // the result starts empty, since only the images in them are files at risk.
  std::vector<std::string> inputs = s.inputs.size() == 1 ? s.inputs : std::vector<std::string>();
  for (const ImagePair& pair : pairs) {
    inputs.push_back(pair.left);
    inputs.push_back(pair.right);
  }
  return inputs;
}

// What velkora-calibrate stores beside the record's own keys.
struct Extras {
  // Written into every calibration file, and read back by save_record as part of its check.
  cv::Size image_size;
  bool rectification = false;  // R1 R2 P1 P2 Q too
  cv::Mat R1, R2, P1, P2, Q;
};

// Writes the record's keys as the record's Save writes them, then the extra
// keys, under a temporary name first. The file is read back through the
// record's own loader and OpenCV's, so that a write cut short (a full disk)
// fails here instead of leaving a file the library cannot read.
void save_record(const velkora::CalibrationParameters& record, const Extras& extras, const std::string& path,
                 tools::StagedFiles& staged) {
  staged.add(path, [&](const std::string& temp) {
    // Carries the outcome out of the inner lambda. It stays false when the file does not open or
    // OpenCV throws, so that fail is called once, below, after the signal and quiet scopes have
    // ended.
    bool written = false;
    tools::with_signals_deferred([&] {
      const tools::QuietStderr quiet;
      try {
        cv::FileStorage fs(temp, cv::FileStorage::WRITE);
        if (!fs.isOpened()) return;
        fs << "M1" << record.M1 << "D1" << record.D1 << "M2" << record.M2 << "D2" << record.D2;
        fs << "R" << record.R << "T" << record.T;
        fs << tools::kImageWidthKey << extras.image_size.width << tools::kImageHeightKey << extras.image_size.height;
        if (extras.rectification)
          fs << "R1" << extras.R1 << "R2" << extras.R2 << "P1" << extras.P1 << "P2" << extras.P2 << "Q" << extras.Q;
        // Finishes the document and closes the file; without this, Load below could read a file
        // whose last part is still in a buffer.
        fs.release();
        velkora::CalibrationParameters back;
        // The sizes are compared first because cv::norm throws on matrices of different size, and
        // an empty T, as in the intrinsics file, skips the norm. A norm of exactly 0 asks for
        // every element of T to come back unchanged.
        written = back.Load(temp) == velkora::SUCCESS && back.T.size() == record.T.size() &&
                  (record.T.empty() || cv::norm(back.T, record.T, cv::NORM_INF) == 0);
      } catch (const cv::Exception&) {
        written = false;
      }
    });
    // Outside the quiet scope: the reader keeps standard error quiet itself.
    if (!written || tools::stored_image_size(temp) != extras.image_size) fail("cannot write '" + path + "'");
  });
}

// The first usable pair rectified as the library rectifies it, side by side,
// with a horizontal line every 32 rows.
cv::Mat rectification_check(const ImagePair& pair, const StereoCalibration& c, const cv::Size& size, const Extras& r) {
  // Index 0 is left and 1 is right in all the arrays, so both images go through the same steps.
  // The maps are built for size, which fits because detect_boards skips pairs whose images differ
  // from the size it settled on.
  cv::Mat halves[2];
  const std::string paths[2] = {pair.left, pair.right};
  const cv::Mat* M[2] = {&c.M1, &c.M2};
  const cv::Mat* D[2] = {&c.D1, &c.D2};
  const cv::Mat* R[2] = {&r.R1, &r.R2};
  const cv::Mat* P[2] = {&r.P1, &r.P2};
  cv::Mat raws[2];
  for (int i = 0; i < 2; ++i)
    raws[i] = tools::read_image(paths[i], cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH,
                                i == 0 ? "left image" : "right image");
  // Both images go in together, after both are read, because the scale depends on the bits the
  // pair uses and not on one image alone.
  tools::to_8bit({&raws[0], &raws[1]}, "images '" + pair.left + "' and '" + pair.right + "'");
  for (int i = 0; i < 2; ++i) {
    const cv::Mat& raw = raws[i];
    cv::Mat map1, map2;
    // For each pixel of the rectified image the maps give the place to read in the raw one, with
    // lens distortion and rotation already accounted for. CV_16SC2 selects the fixed-point form,
    // which remap handles faster.
    cv::initUndistortRectifyMap(*M[i], *D[i], *R[i], *P[i], size, CV_16SC2, map1, map2);
    cv::remap(raw, halves[i], map1, map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  }
  cv::Mat both;
  cv::hconcat(halves[0], halves[1], both);
  // Drawn after the halves are joined, so each line crosses both at the same height: rows 16, 48,
  // 80 and so on, which makes 15 lines for 480 rows.
  for (int y = 16; y < both.rows; y += 32) cv::line(both, cv::Point(0, y), cv::Point(both.cols - 1, y), cv::Scalar(0, 255, 0));
  return both;
}

// Carries out the whole run: settings, pair list, output folder, board search, calibration,
// plausibility checks, rectification, and last the files and the printed summary. The order
// matters: cheap checks come before the long search, and nothing is put in place until every
// result has passed. Problems leave through fail or usage_error, so both returns give 0.
int run(int argc, const char* const* argv) {
  const Settings s = parse_settings(argc, argv);
  if (s.help) {
    std::cout << kHelp;
    return 0;
  }
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  // OpenCV's loops run on the calling thread: the pairs are searched on the
  // tool's own threads (detect_boards), and no pool thread is started that
  // would still be running, and be torn down, while the process exits.
  cv::setNumThreads(0);

  // parse_settings allows one or two inputs, so the second one exists whenever the count is not 1.
  const std::vector<ImagePair> pairs =
      s.inputs.size() == 1 ? read_pair_list(s.inputs[0]) : pair_folders(s.inputs[0], s.inputs[1]);
  // A folder we cannot write into, or an output that would replace an input, should fail before the
  // work, not after.
  tools::MadeFolder made_folder(s.output);  // taken away again if the run fails
  made_folder.made = tools::ensure_writable_folder(s.output);
  const fs::path out(s.output);
  const std::string intrinsics = (out / s.intrinsics).string();
  const std::string extrinsics = (out / s.extrinsics).string();
  const std::string combined = (out / s.calibration).string();
  const std::string check = (out / kCheckImage).string();
  // Needs the pairs, so it follows the reading of the list. It matters when --output names a
  // folder that also holds input images, for example one with a rectification_check.png of its
  // own.
  tools::refuse_replacing_inputs({intrinsics, extrinsics, combined, check}, input_files(s, pairs));

  // The skipped pairs are reported before the count is tested, so a run that stops for too few
  // pairs has already said why each was dropped.
  const Detections found = detect_boards(pairs, s.board);
  for (const SkippedPair& skip : found.skipped)
    std::fprintf(stderr, "velkora-calibrate: skipped pair %d (%s, %s): %s\n", skip.number, skip.pair.left.c_str(),
                 skip.pair.right.c_str(), skip.reason.c_str());
  if (found.used() < kMinimumPairs)
    fail("only " + std::to_string(found.used()) + " of " + std::to_string(pairs.size()) +
         " pairs are usable; a calibration needs at least " + std::to_string(kMinimumPairs));
  const StereoCalibration c = calibrate(found, s.board);
  // A calibration that plainly failed replaces no earlier one.
  char figures[160];
  // snprintf cuts the text to fit the buffer; after a solve that diverged, %.4f can print hundreds
  // of digits.
  std::snprintf(figures, sizeof(figures), "RMS reprojection error %.4f px, average epipolar error %.4f px", c.rms,
                c.epipolar);
  // The limit grows with the image: 640x480 has a diagonal of 800 px and gives 2 px, 1280x960 has
  // 1600 px and gives 4 px.
  const double limit = largest_error(found.image_size);
  // Written as a negated "within the limit" so that a NaN error, for which every comparison is
  // false, counts as a failure too.
  if (!(c.rms <= limit && c.epipolar <= limit)) {
    const cv::Size& board = s.board.inner_corners;
    fail(std::string("the calibration failed: ") + figures + " (more than " + cv::format("%.3g", limit) +
         " px for images of " + tools::size_text(found.image_size) + "); is the board --board " +
         std::to_string(board.width) + "x" + std::to_string(board.height) +
         " as printed, and is each left image paired with its right one?");
  }
  // calibrate has already multiplied T by the square's side, so the smallest baseline, which is in
  // squares, is multiplied as well; the message divides again to report squares. The negated form
  // also catches NaN.
  if (!(cv::norm(c.T) >= kSmallestBaseline * s.board.square))
    fail("the calibration failed: the cameras have no baseline (" +
         cv::format("%.3g", cv::norm(c.T) / s.board.square) + " squares); are the left and right images the same?");

  Extras extras;
  extras.image_size = found.image_size;
  // Fills the rectification matrices that both the extrinsics file and the check image use. Alpha
  // 0 scales the rectified images so that they show only valid pixels, and the output keeps the
  // input's size.
  cv::stereoRectify(c.M1, c.D1, c.M2, c.D2, found.image_size, c.R, c.T, extras.R1, extras.R2, extras.P1, extras.P2,
                    extras.Q, cv::CALIB_ZERO_DISPARITY, 0.0, found.image_size);
  // Finds the index of the first pair not skipped. Skip numbers count from 1 and rise, so each one
  // equal to first_used + 1 moves the index on: skips 1, 2 and 5 give 0, 1, 2, and then 5 is not
  // 3, so pairs[2] is taken. The minimum checked above ensures that such a pair exists.
  std::size_t first_used = 0;
  for (const SkippedPair& skip : found.skipped)
    if (static_cast<std::size_t>(skip.number) == first_used + 1) ++first_used;
  // Everything is made before the first file is put in place, and the four go in together: a run
  // that fails leaves the files of the run before it as they were, never a mix of the two.
  const cv::Mat check_image = rectification_check(pairs[first_used], c, found.image_size, extras);
  // Declared after made_folder and so destroyed before it, which keeps the folder's own cleanup
  // last when the run fails.
  tools::StagedFiles staged;
  // R and T are left empty here, and the extrinsics record below leaves the camera matrices empty;
  // save_record writes all six keys either way.
  save_record(velkora::CalibrationParameters(c.M1, c.D1, c.M2, c.D2, cv::Mat(), cv::Mat()), extras, intrinsics,
              staged);
  // A copy, so that the flag stays off in extras, which the combined file still uses. Copying a
  // cv::Mat shares its data, so this is cheap.
  Extras with_rectification = extras;
  with_rectification.rectification = true;
  save_record(velkora::CalibrationParameters(cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat(), c.R, c.T),
              with_rectification, extrinsics, staged);
  save_record(velkora::CalibrationParameters(c.M1, c.D1, c.M2, c.D2, c.R, c.T), extras, combined, staged);
  staged.add_image(check, check_image);
  staged.commit();

  // The summary follows the commit, so "wrote" is not printed for a run whose files did not get
  // into place.
  std::printf("pairs:                   %d used, %zu skipped, images %s\n", found.used(), found.skipped.size(),
              tools::size_text(found.image_size).c_str());
  std::printf("RMS reprojection error:  %.4f px\n", c.rms);
  std::printf("average epipolar error:  %.4f px\n", c.epipolar);
  // Element (0, 0) of a camera matrix is the horizontal focal length in pixels; calibrateCamera
  // produces matrices of double, as at<double> requires.
  std::printf("focal length:            left %.2f px, right %.2f px\n", c.M1.at<double>(0, 0), c.M2.at<double>(0, 0));
  // The length of T is the distance between the cameras: 2.5 squares with --square 25 print as
  // 62.5000.
  std::printf("baseline:                %.4f (unit of --square)\n", cv::norm(c.T));
  std::printf("wrote:                   %s, %s, %s, %s\n", intrinsics.c_str(), extrinsics.c_str(), combined.c_str(),
              check.c_str());
  return 0;
}

}  // namespace
}  // namespace calibrate_tool

int main(int argc, char** argv) {
  return tools::run_tool("velkora-calibrate", [&] { return calibrate_tool::run(argc, argv); });
}
