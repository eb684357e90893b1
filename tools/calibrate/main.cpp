// velkora-calibrate: stereo calibration from chessboard image pairs, written
// as the calibration files the depth-map library reads.

#include <opencv2/core/utils/logger.hpp>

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
                          The file name's extension chooses the format
                          (.yml/.yaml YAML, .xml XML, .json JSON). Every file
                          is written under a temporary name and renamed when
                          complete.
  -h, --help              this text

Each pair is searched for the board (OpenCV's chessboard detection, then
sub-pixel refinement of the corners); pairs that cannot be used are named on
standard error with the reason, and at least 3 usable pairs are needed. Each
camera is calibrated on its own (distortion k1 k2 p1 p2; k3 kept 0), then
both together. Printed: the RMS reprojection error of the stereo calibration
and the average epipolar error (the mean distance, in pixels, of a corner from
the epipolar line of its partner in the other image). Both should be well
under 1 px.

Examples:
  velkora-calibrate --board 9x6 --square 25 -o calib left/ right/
  velkora-calibrate stereo_calib.xml
  velkora-depth -c calib/calibration.yml left.png right.png

Exit status: 0 done; 1 the calibration failed (one line on standard error);
2 the command line is wrong.
)";

struct Settings {
  std::vector<std::string> inputs;
  Board board{{9, 6}, 1.0};
  std::string output = ".";
  std::string intrinsics = "intrinsics.yml";
  std::string extrinsics = "extrinsics.yml";
  std::string calibration = "calibration.yml";
  bool help = false;
};

std::string plain_file_name(const std::string& option, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    usage_error(option + " must be a file name without folders (use --output for the folder), got '" + name + "'");
  return name;
}

Settings parse_settings(int argc, const char* const* argv) {
  const std::vector<tools::OptionSpec> specs = {
      {"board", 'b', true},       {"square", 's', true},      {"output", 'o', true}, {"intrinsics", 0, true},
      {"extrinsics", 0, true},    {"calibration", 0, true},   {"help", 'h', false},
  };
  const tools::ParsedArgs args = tools::parse_args(argc, argv, specs);
  Settings s;
  s.help = args.has("help");
  if (s.help) return s;
  s.inputs = args.positional;
  if (s.inputs.empty() || s.inputs.size() > 2) usage_error("give a LIST file or two folders LEFT_DIR RIGHT_DIR (see --help)");
  if (args.has("board")) s.board.inner_corners = tools::parse_grid("--board", args.value("board"), 2);
  if (s.board.inner_corners.width == s.board.inner_corners.height)
    usage_error("--board must have different column and row counts, got '" + args.value("board") +
                "' (a square board's orientation is ambiguous)");
  if (args.has("square")) s.board.square = tools::parse_positive_number("--square", args.value("square"));
  s.output = args.value("output", ".");
  if (s.output.empty()) usage_error("--output must name a folder");
  s.intrinsics = plain_file_name("--intrinsics", args.value("intrinsics", s.intrinsics));
  s.extrinsics = plain_file_name("--extrinsics", args.value("extrinsics", s.extrinsics));
  s.calibration = plain_file_name("--calibration", args.value("calibration", s.calibration));
  if (s.intrinsics == s.extrinsics || s.intrinsics == s.calibration || s.extrinsics == s.calibration)
    usage_error("--intrinsics, --extrinsics and --calibration must name three different files");
  return s;
}

// Saves through the record's own writer, under a temporary name first. An
// interruption waits for the record's Save, which removes its own temporary
// only when it returns; then the tool's clean-up removes the file. The
// record's own line about a failure (naming the temporary) is replaced by ours.
void save_record(const velkora::CalibrationParameters& record, const std::string& path) {
  tools::write_atomically(path, [&](const std::string& temp) {
    velkora::CalibrationParameters copy = record;
    velkora::ErrorCode result = velkora::SUCCESS;
    tools::with_signals_deferred([&] {
      const tools::QuietStderr quiet;
      result = copy.Save(temp);
    });
    if (result != velkora::SUCCESS) fail("cannot write '" + path + "'");
  });
}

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

  const std::vector<ImagePair> pairs =
      s.inputs.size() == 1 ? read_pair_list(s.inputs[0]) : pair_folders(s.inputs[0], s.inputs[1]);
  // A folder we cannot write into should fail before the work, not after.
  tools::ensure_writable_folder(s.output);

  const Detections found = detect_boards(pairs, s.board);
  for (const SkippedPair& skip : found.skipped)
    std::fprintf(stderr, "velkora-calibrate: skipped pair %d (%s, %s): %s\n", skip.number, skip.pair.left.c_str(),
                 skip.pair.right.c_str(), skip.reason.c_str());
  if (found.used() < kMinimumPairs)
    fail("only " + std::to_string(found.used()) + " of " + std::to_string(pairs.size()) +
         " pairs are usable; a calibration needs at least " + std::to_string(kMinimumPairs));
  const StereoCalibration c = calibrate(found, s.board);

  const fs::path out(s.output);
  const std::string intrinsics = (out / s.intrinsics).string();
  const std::string extrinsics = (out / s.extrinsics).string();
  const std::string combined = (out / s.calibration).string();
  save_record(velkora::CalibrationParameters(c.M1, c.D1, c.M2, c.D2, cv::Mat(), cv::Mat()), intrinsics);
  save_record(velkora::CalibrationParameters(cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat(), c.R, c.T), extrinsics);
  save_record(velkora::CalibrationParameters(c.M1, c.D1, c.M2, c.D2, c.R, c.T), combined);

  std::printf("pairs:                   %d used, %zu skipped, images %s\n", found.used(), found.skipped.size(),
              tools::size_text(found.image_size).c_str());
  std::printf("RMS reprojection error:  %.4f px\n", c.rms);
  std::printf("average epipolar error:  %.4f px\n", c.epipolar);
  std::printf("focal length:            left %.2f px, right %.2f px\n", c.M1.at<double>(0, 0), c.M2.at<double>(0, 0));
  std::printf("baseline:                %.4f (unit of --square)\n", cv::norm(c.T));
  std::printf("wrote:                   %s, %s, %s\n", intrinsics.c_str(), extrinsics.c_str(), combined.c_str());
  return 0;
}

}  // namespace
}  // namespace calibrate_tool

int main(int argc, char** argv) {
  return tools::run_tool("velkora-calibrate", [&] { return calibrate_tool::run(argc, argv); });
}
