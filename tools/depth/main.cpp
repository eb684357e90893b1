// velkora-depth: runs the depth pipeline of libvelkora_cudafeatures on stereo
// images, loading the library at run time as a camera runtime does.

#include <opencv2/calib3d.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "depthmap_library.hpp"
#include "frame_source.hpp"
#include "outputs.hpp"
#include "progress.hpp"
#include "settings.hpp"
#include "rig/synthetic_rig.hpp"
#include "support/tool_support.hpp"
#include "velkora/calibration_parameters.hpp"
#include "velkora/depthmap_settings.hpp"
#include "velkora/features.hpp"

namespace fs = std::filesystem;
using tools::fail;

namespace depth_tool {
namespace {

// Share of the valid pixels at the top of the range above which the summary
// warns that nearer objects are cut off.
constexpr double kTopOfRangeWarning = 0.03;

// The help is split in two so that the colour map names can be put between the halves at run time.
// This half ends without a line break because wrapped() begins each of its lines with one. The
// defaults and limits quoted here are plain text: nothing ties them to the code, so a changed
// default or output name has to be changed here too.
const char* const kHelp =
    R"(Usage: velkora-depth [OPTIONS] [INPUT...]

Runs the depth pipeline of libvelkora_cudafeatures on stereo images: rectify,
disparity, normalised disparity, point cloud. The library is loaded at run time
(dlopen, then depthmap_create / depthmap_destroy), as a camera runtime loads it.

Input, one of these forms (with none, the built-in synthetic rig is used):
  LEFT RIGHT              two image files: the left and the right camera
  LEFT_DIR RIGHT_DIR      two folders of frames; each folder's images are
                          sorted by file name and paired one to one
  SIDE_BY_SIDE            one image or video (anything OpenCV's videoio opens)
                          whose frames hold the left camera in the left half
                          and the right camera in the right half
  Images may be grey or colour, 8- or 16-bit; 16-bit ones (a 10- or 12-bit
  camera's) are scaled to 8 bits by the bits the pair uses.

Calibration, for raw camera images:
  -c, --calibration FILE  combined calibration file (M1 D1 M2 D2 R T), as
                          velkora-calibrate writes it
  -i, --intrinsics FILE   intrinsics file (M1 D1 M2 D2); needs --extrinsics
  -e, --extrinsics FILE   extrinsics file (R T); needs --intrinsics
                          A calibration must fit the image size: the focal
                          lengths of M1 and M2 lie between a tenth of the
                          image width and ten widths, and their principal
                          points in the central half of the image (a quarter
                          of the width and height away from every side).
  Without a calibration the input is taken as already rectified: the remaps
  are skipped. For its point clouds give both of:
  -f, --focal PIXELS      focal length of the rectified images, in pixels,
                          between a tenth of the image width and ten widths
                          (the principal point is taken at the image centre)
  -b, --baseline LENGTH   distance between the two cameras, 1e-9 to 1e9; the
                          points come out in its unit
                          Without them rectified input gets no point cloud.

Output:
  -o, --output DIR        folder for the outputs, created if missing (default
                          velkora-depth-out). For each frame NAME (the left
                          file's name, or the video's name and frame number):
                            NAME_disparity.png   disparity as computed: 8-bit
                                                 whole pixels (0..D-1), or
                                                 with --subpixel 16-bit
                                                 pixels x 16; 0 = invalid
                            NAME_normalized.png  disparity x 256 / D, for
                                                 viewing
                            NAME_colormap.png    colour-mapped disparity,
                                                 invalid pixels black, with a
                                                 legend bar of disparities
                                                 and depths
                            NAME_rectified_left.png, NAME_rectified_right.png
                                                 the rectified pair, whenever
                                                 the remaps run
                            NAME_depth.png       metric depth Z, 16-bit, in
                                                 the calibration's length
                                                 unit (mm for a board or
                                                 baseline in mm); 0 = invalid,
                                                 below 0.5 or beyond 65535
                            NAME_cloud.ply       point cloud, binary little-
                                                 endian PLY, x right, y down,
                                                 z forward, float, and the
                                                 colour of the rectified left
                                                 pixel; invalid points left
                                                 out
                          Depth and cloud need a calibration, or --focal and
                          --baseline.
                          Every file is written under a temporary name and
                          renamed when complete.
  -m, --colormap NAME     OpenCV colour map (default turbo), one of:)" /* names follow */;

// Starts with a line break to end the last line of colour map names. The rest is printed exactly
// as laid out, so new options must keep to the same columns by hand.
const char* const kHelpEnd = R"(
      --depth-tiff        also write NAME_depth.tiff, depth as 32-bit float
      --max-depth Z       leave out points farther than Z (unit of the
                          calibration's T, or of --baseline)
      --min-disparity D   leave out points of a disparity below D pixels (the
                          far ones: at d = 1 a point lies focal x baseline
                          away)
      --no-cloud          write no point clouds

  -n, --max-frames N      stop after N frames
  -l, --library PATH      depth-map library to load (default: the one beside
                          the program, else the one in ../lib)
  -q, --quiet             no progress on standard error
  -h, --help              this text

Matcher:
  -d, --disparities D     disparities searched: 64 (default), 128 or 256. The
                          nearest depth seen is focal x baseline / (D - 1);
                          the summary warns when many pixels sit at D - 1.
      --subpixel          16-bit disparity in sixteenths of a pixel
      --backend NAME      auto (default: a GPU if there is one, else the
                          CPU), cpu or gpu (Vulkan; a CPU driver too)
      --p1 N, --p2 N      penalties for a disparity change of one pixel and
                          of more (P2 >= P1)
      --uniqueness U      best cost at most U x the second best, in (0, 1]
      --lr-check N|off    left-right check: largest difference in pixels
      --paths 4|8         aggregation paths (default 8)
      --intensity-weight N
                          weight of the intensity difference in the cost,
                          0..4
                          At 64 disparities the defaults are the library's
                          (P1 25, P2 190, uniqueness 0.95, lr-check 1,
                          intensity weight 2); at 128 and 256 they are P1 40,
                          P2 400, uniqueness 1, lr-check off, intensity
                          weight 1, measured on wide-range scenes.

On sequences (folders, videos) a progress bar goes to standard error when it is
a terminal, plain lines otherwise. At the end a summary: the engine, frames,
the first frame's milliseconds per stage (it sets the matcher up) apart from
the median of the frames after it, and frames per second. With no input the
rig's raw images and calibration files are written to DIR/rig-input, run
through the pipeline, and the results compared with the rig's ground truth.

Examples:
  velkora-depth
  velkora-depth -i intrinsics.yml -e extrinsics.yml left.png right.png
  velkora-depth -c calibration.yml -o run1 frames/left frames/right
  velkora-depth --focal 700 --baseline 120 --colormap jet rectified_sbs.mp4
  velkora-depth -c calib/calibration.yml -d 256 --subpixel left.png right.png

Exit status: 0 done; 1 the run failed (one line on standard error); 2 the
command line is wrong. The calibration and the first frame are checked before
anything is written (a calibration that stores its image size, as
velkora-calibrate's files do, must match the images exactly); a sequence that
fails later, on a frame that cannot be read (a file cut short, say) or that
changes size, stops there and keeps the complete
outputs of the frames before it.
)";

// Wraps words onto indented lines of at most width characters.
std::string wrapped(const std::string& words, std::size_t indent, std::size_t width) {
  // Greedy filling: text holds the finished lines, line the one being filled. Each finished line
  // is preceded by a line break, so the result starts with one and ends without one; empty words
  // give an empty string.
  std::string text, line;
  std::istringstream in(words);
  std::string word;
  while (in >> word) {
    // The 1 is the space before the word. With indent 26 and width 79 there is room for 53
    // characters: a line of 50 still takes a word of 2 (26 + 50 + 1 + 2 = 79), while one of 3
    // makes 80 and starts a new line. A word longer than the room is not broken; the check for an
    // empty line keeps it from leaving a blank line before it.
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      text += "\n" + std::string(indent, ' ') + line;
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  // The last line has no following word to push it out, so it is added here.
  if (!line.empty()) text += "\n" + std::string(indent, ' ') + line;
  return text;
}

// Picks the source by the number and kind of the inputs. The list must not be empty, which run()
// sees to by sending that case to the built-in rig; anything but a single entry is read as a left
// and a right path, in that order.
std::unique_ptr<FrameSource> open_input(const std::vector<std::string>& inputs) {
  if (inputs.size() == 1) return open_side_by_side(inputs[0]);
  const bool first_folder = tools::is_folder(inputs[0]);
  const bool second_folder = tools::is_folder(inputs[1]);
  if (first_folder && second_folder) return open_folders(inputs[0], inputs[1]);
  // One folder and one file cannot be paired. The two index choices put the folder first in the
  // message, whichever side it was given on.
  if (first_folder != second_folder)
    fail("'" + inputs[first_folder ? 0 : 1] + "' is a folder but '" + inputs[first_folder ? 1 : 0] +
         "' is not; give two image files or two folders");
  // Neither path is a folder here. No name is passed, so the outputs take the left file's name.
  return open_pair(inputs[0], inputs[1]);
}

// 'a', 'b': the names for a message.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string text;
  // The separator depends on whether text is still empty, so one name gives 'a', two give 'a',
  // 'b', and an empty list gives an empty string.
  for (const std::string& name : names) text += (text.empty() ? "'" : ", '") + name + "'";
  return text;
}

// Checks a path before a loader opens it, so that each cause gets its own message. The order
// matters: access() also fails on a missing file, so existence is tested first, or a mistyped name
// would be reported as a file that cannot be read.
void require_readable(const std::string& path, const char* what) {
  tools::refuse_special_file(path, what);
  if (!tools::is_file(path)) fail(std::string(what) + " '" + path + "' does not exist");
  if (::access(path.c_str(), R_OK) != 0) fail(std::string("cannot read ") + what + " '" + path + "'");
}

// Loads the calibration through the record's own loaders; the label names the
// file(s) for messages. A file the loader refuses (one it cannot parse, or
// nested deeper than its grammar allows) gives our one line; the record's
// own line about a file it cannot open is kept off standard error.
velkora::CalibrationParameters load_calibration(const Settings& s, std::string& label, cv::Size& stored_size) {
  // Both forms of calibration end in the same record: one combined file if s.calibration is set,
  // else the intrinsics and extrinsics pair. label is set before loading because every failure
  // below quotes it.
  velkora::CalibrationParameters calib;
  velkora::ErrorCode result = velkora::SUCCESS;
  if (!s.calibration.empty()) {
    require_readable(s.calibration, "calibration file");
    label = "'" + s.calibration + "'";
  } else {
    require_readable(s.intrinsics, "intrinsics file");
    require_readable(s.extrinsics, "extrinsics file");
    label = "'" + s.intrinsics + "' and '" + s.extrinsics + "'";
  }
  try {
    // Lives only inside the try block. When the loader throws, it is destroyed before the handler
    // runs, so standard error is back in place by the time fail() reports the error.
    const tools::QuietStderr quiet;
    result = s.calibration.empty() ? calib.Load(s.intrinsics, s.extrinsics) : calib.Load(s.calibration);
  } catch (const cv::Exception& e) {
    fail("cannot parse calibration " + label + ": " + e.err);
  }
  if (result != velkora::SUCCESS) fail("cannot open calibration " + label);
  // A load that succeeds may still leave a record that cannot be used; the check returns the
  // reason as text, empty when there is none.
  const std::string incomplete = tools::calibration_incomplete(calib);
  if (!incomplete.empty()) fail("calibration " + label + " is not usable: " + incomplete);
  // The image size the calibration was made for, in whichever file holds it.
  stored_size = cv::Size();
  // Goes through all three paths, since either form leaves some of them empty and the size may
  // stand in any file. A file without a size is passed over; two files with different sizes are
  // refused, as neither could be preferred. If none holds a size, stored_size stays empty and
  // run_pipeline leaves out the exact comparison.
  for (const std::string* path : {&s.calibration, &s.intrinsics, &s.extrinsics}) {
    if (path->empty()) continue;
    const cv::Size size = tools::stored_image_size(*path);
    if (size.empty()) continue;
    if (!stored_size.empty() && size != stored_size)
      fail("calibration " + label + " names two image sizes: " + tools::size_text(stored_size) + " and " +
           tools::size_text(size));
    stored_size = size;
  }
  return calib;
}

// The calibration of an ideal rectified pair: both cameras f, principal point
// at the image centre, no distortion, no rotation, the right camera baseline
// to the right. Its rectification is the identity, and its Q reprojects with
// f and the baseline.
velkora::CalibrationParameters pinhole_calibration(double focal, double baseline, const cv::Size& size) {
  // Pixel centres have whole coordinates from 0 to width - 1, so the centre of the image is (width
  // - 1) / 2: for 640 x 480 that is (319.5, 239.5).
  const cv::Mat M = (cv::Mat_<double>(3, 3) << focal, 0, (size.width - 1) / 2.0, 0, focal, (size.height - 1) / 2.0,
                     0, 0, 1);
  // T takes a point from the left camera's coordinates to the right's. A camera standing baseline
  // to the right sees the point shifted by -baseline, hence the sign; a positive one would
  // describe a second camera to the left, which focal_baseline() refuses for calibrations from
  // files.
  const cv::Mat T = (cv::Mat_<double>(3, 1) << -baseline, 0, 0);
  return velkora::CalibrationParameters(M, cv::Mat::zeros(1, 5, CV_64F), M.clone(), cv::Mat::zeros(1, 5, CV_64F),
                                        cv::Mat::eye(3, 3, CV_64F), T);
}

// Returns one channel with its rows stored without gaps. A grey image that is already so is
// returned as it is, sharing its pixels with the input; a view into a wider image, such as one
// half of a side-by-side frame, has gaps between its rows and is copied.
cv::Mat to_grey(const cv::Mat& image) {
  if (image.channels() == 1) return image.isContinuous() ? image : image.clone();
  cv::Mat grey;
  cv::cvtColor(image, grey, image.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  return grey;
}

// Drops the alpha channel, so the result has one or three channels. Grey and BGR images are
// returned without a copy and share their pixels with the input.
cv::Mat to_bgr_or_grey(const cv::Mat& image) {
  if (image.channels() != 4) return image;
  cv::Mat bgr;
  cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
  return bgr;
}

// Takes the times by value, so the sorting does not disturb the caller's frame order. An even
// count gives the mean of the middle two: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives 2.5. An empty
// list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median with two decimals. For a list of one time, as used for the first frame, that is the
// time itself.
std::string ms_text(const std::vector<double>& times) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", median(times));
  return text;
}

// Measures consecutive stages with one clock: each lap starts where the one before it ended, so
// work done between two calls of lap() is counted in the second.
class Stopwatch {
 public:
  // Uses the steady clock, which does not jump when the system time is set, so a lap cannot come
  // out negative.
  Stopwatch() : last_(std::chrono::steady_clock::now()) {}
  // Milliseconds since construction or the previous lap.
  double lap() {
    const auto now = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - last_).count();
    last_ = now;
    return ms;
  }

 private:
  std::chrono::steady_clock::time_point last_;
};

// What run_pipeline hands back, for the rig's comparison with its ground truth. The disparity is
// in the matcher's own units: whole pixels, or sixteenths with subpixel.
struct RunResult {
  int frames = 0;
  cv::Size size;
  // A matrix header that shares its pixels with the pipeline's buffer and keeps them alive after
  // the pipeline has returned.
  cv::Mat disparity;  // of the last frame
  cv::Mat cloud;      // of the last frame; empty when no cloud was made
};

// Focal length (pixels) times baseline of the rectified pair, for depths of
// disparities: from the same rectification the library computes, in doubles
// as the library takes a calibration of floats. The matcher searches along
// the rows, each match to the left in the right image, so a rig whose
// rectified baseline runs along the columns, or whose second camera stands
// left of the first, would give only wrong matches: why then says so.
double focal_baseline(const velkora::CalibrationParameters& calib, const cv::Size& size, std::string& why) {
  // stereoRectify wants its matrices in one floating-point type, so all six are converted to
  // double copies and calib is left as it was.
  cv::Mat m[6];
  const cv::Mat* in[6] = {&calib.M1, &calib.D1, &calib.M2, &calib.D2, &calib.R, &calib.T};
  for (int i = 0; i < 6; ++i) in[i]->convertTo(m[i], CV_64F);
  cv::Mat R1, R2, P1, P2, Q;
  cv::stereoRectify(m[0], m[1], m[2], m[3], size, m[4], m[5], R1, R2, P1, P2, Q, cv::CALIB_ZERO_DISPARITY, 0.0,
                    size);
  // The fourth column of the second projection matrix holds focal length times the shift between
  // the cameras: in row 0 for a pair side by side, in row 1 for one stacked. Whichever is larger
  // in size tells the arrangement, and a negative value in row 0 means a second camera to the
  // right. why is written only for a rig that does not suit, so the caller must pass it in empty.
  const double along_rows = P2.at<double>(0, 3), along_columns = P2.at<double>(1, 3);
  if (std::abs(along_columns) > std::abs(along_rows)) {
    why = "its cameras stand one above the other, but the matcher pairs pixels along the rows; turn both "
          "images a quarter turn, and calibrate the pair turned";
  } else if (along_rows > 0) {
    why = "its second camera stands to the left of the first, but the right image comes second; give the "
          "images in the order of the calibration's cameras";
  }
  // Q holds the focal length at (2, 3) and one over the baseline, up to sign, at (3, 2), so the
  // quotient is focal length times baseline. With 700 px and 120 mm it is 700 / (1 / 120) = 84000,
  // and a disparity of 42 px then means a depth of 2000 mm. A zero divisor gives 0 instead of
  // infinity.
  return Q.at<double>(3, 2) != 0 ? std::abs(Q.at<double>(2, 3) / Q.at<double>(3, 2)) : 0.0;
}

// A stage that did not run is shown by a word such as "skipped". The rectify list needs this, as
// it gets a time for every frame even when no remap ran.
std::string stage_text(const std::vector<double>& times, bool done, const char* otherwise) {
  return done ? ms_text(times) : otherwise;
}

// The matcher's settings from the command line: the library's defaults,
// the wide-range parameters at 128 and 256, then what was given.
velkora::DepthMapSettings matcher_settings(const MatcherOptions& m, const DepthMapLibrary& library) {
  // The values are laid in three layers, each over the one before, and the result is checked only
  // at the end. So a single option given on the command line leaves the other defaults of its
  // range in place.
  velkora::DepthMapSettings d{};
  // The size is filled in before the library is handed the structure.
  d.size = sizeof(d);
  if (!library.default_settings(d))
    fail("depth-map library '" + library.path() + "' takes no settings (it has no depthmap_create_with_settings)" +
         "; it runs only the default 64 disparities");
  d.disparities = m.disparities;
  d.subpixel = m.subpixel ? 1 : 0;
  // Applied before the command line's own values below; the other way round these would overwrite
  // what the user gave.
  if (m.disparities > 64) {
    const WideParameters w;
    d.p1 = w.p1;
    d.p2 = w.p2;
    d.p2_intensity_scale = w.p2_intensity_scale;
    d.intensity_weight = w.intensity_weight;
    d.uniqueness = w.uniqueness;
    d.lr_max_diff = w.lr_max_diff;
  }
  // A negative penalty or weight stands for "not given", so 0 can still be asked for. The
  // uniqueness uses 0 as its mark, which is outside its range.
  if (m.p1 >= 0) d.p1 = m.p1;
  if (m.p2 >= 0) d.p2 = m.p2;
  if (m.intensity_weight >= 0) d.intensity_weight = m.intensity_weight;
  if (m.uniqueness > 0) d.uniqueness = m.uniqueness;
  // Needs its own flag: a negative difference means that the check is off, so it cannot also stand
  // for "not given".
  if (m.lr_given) d.lr_max_diff = m.lr_max_diff;
  d.paths = m.paths;
  d.backend = m.backend == "cpu"   ? velkora::DEPTHMAP_BACKEND_CPU
              : m.backend == "gpu" ? velkora::DEPTHMAP_BACKEND_GPU
                                   : velkora::DEPTHMAP_BACKEND_AUTO;
  // Compares the final values, so an option can clash with a default: --p1 500 alone at 128
  // disparities meets the default P2 of 400 and is refused. The message gives both numbers because
  // the user may have typed only one of them.
  if (d.p2 < d.p1)
    tools::usage_error("--p2 must be at least --p1, got P1 " + std::to_string(d.p1) + " and P2 " + std::to_string(d.p2));
  // Uses d.paths, so it must come after that is set. The division drops the remainder: 8 paths
  // give 8191 - 62 = 8129, and 4 paths give 16383 - 62 = 16321.
  const int largest_p2 = 0xFFFF / d.paths - 62;
  if (d.p2 > largest_p2)
    tools::usage_error("--p2 must be at most " + std::to_string(largest_p2) + " with " + std::to_string(d.paths) +
                       " paths, got " + std::to_string(d.p2));
  return d;
}

// Reports the settings as merged, not as typed, so the summary shows which defaults were in force.
// A negative left-right difference is printed as "off".
std::string parameters_text(const velkora::DepthMapSettings& d) {
  char text[200];
  std::snprintf(text, sizeof(text), "P1 %d, P2 %d, uniqueness %.3g, lr-check %s, %d paths, intensity weight %d",
                d.p1, d.p2, static_cast<double>(d.uniqueness),
                d.lr_max_diff < 0 ? "off" : std::to_string(d.lr_max_diff).c_str(), d.paths, d.intensity_weight);
  return text;
}

// What one run works with. The references and pointers are borrowed: the settings, library, object
// and calibration must outlive the run_pipeline call. Which pointers are null selects the mode,
// and the members are filled by position in both callers, so their order matters.
struct Pipeline {
  const Settings& s;
  const DepthMapLibrary& library;
  velkora::DepthMap& depth_map;
  const velkora::DepthMapSettings* matcher;  // null: the default object
  const velkora::CalibrationParameters* calibration;  // null for rectified input
  std::string calibration_label;
  cv::Size calibration_size;  // stored with the calibration; empty when it holds none
};

// The files of one frame; an empty name is a file this run does not write.
struct FrameOutputs {
  std::string rectified_left, rectified_right, disparity, normalized, colormap, depth, depth_tiff, cloud;
  // The names that are set, for checking them against the inputs. A new kind of output must be
  // added to this list as well, or it escapes the check.
  std::vector<std::string> paths() const {
    std::vector<std::string> all;
    for (const std::string* p : {&rectified_left, &rectified_right, &disparity, &normalized, &colormap, &depth,
                                 &depth_tiff, &cloud})
      if (!p->empty()) all.push_back(*p);
    return all;
  }
};

// The single place where output names are made: folder "out" and name "rig" give
// "out/rig_disparity.png" and so on. run_pipeline calls it once for the early check and again for
// writing, and must pass the same flags both times so that the names checked are those written.
FrameOutputs frame_outputs(const std::string& folder, const std::string& name, bool rectify, bool reproject,
                           bool depth_tiff, bool cloud) {
  const std::string base = (fs::path(folder) / name).string();
  FrameOutputs out;
  if (rectify) {
    out.rectified_left = base + "_rectified_left.png";
    out.rectified_right = base + "_rectified_right.png";
  }
  out.disparity = base + "_disparity.png";
  out.normalized = base + "_normalized.png";
  out.colormap = base + "_colormap.png";
  if (reproject) {
    out.depth = base + "_depth.png";
    if (depth_tiff) out.depth_tiff = base + "_depth.tiff";
  }
  if (cloud) out.cloud = base + "_cloud.ply";
  return out;
}

// Drives one depth-map object over every frame of source and writes the
// outputs.
RunResult run_pipeline(const Pipeline& pl, FrameSource& source) {
  const Settings& s = pl.s;
  velkora::DepthMap& depth_map = pl.depth_map;
  // The mode follows from these flags. A calibration means remaps and depth; a focal length
  // without one means depth only; neither means disparity images alone. A calibration takes
  // precedence over a focal length.
  const bool rectify = pl.calibration != nullptr;
  const bool pinhole = !rectify && s.focal > 0;
  const bool reproject = rectify || pinhole;
  // Turning clouds off only stops the PLY file. The cloud is still computed whenever reproject is
  // set, because the depth images are made from it.
  const bool write_cloud = s.cloud && reproject;
  // An unknown count is -1 and so counts as a sequence.
  const bool sequence = source.total() != 1;
  const int disparities = pl.matcher ? pl.matcher->disparities : 64;
  const bool subpixel = pl.matcher && pl.matcher->subpixel;
  // Stored disparity units per pixel: with subpixel, 520 stands for 520 / 16 = 32.5 px. The filter
  // and the top-of-range test need it to read the matrix.
  const double scale = subpixel ? 16.0 : 1.0;
  CloudFilter filter;
  filter.disparity_scale = scale;
  filter.min_disparity = s.min_disparity;
  filter.max_depth = s.max_depth;
  // The total shown is the smaller of the source's count and the limit: 100 frames with a limit of
  // 10 give 10. An unknown count with a limit gives the limit, and without one stays -1.
  Progress progress(s.max_frames > 0 && source.total() > 0 ? std::min(source.total(), s.max_frames)
                                                           : (s.max_frames > 0 ? s.max_frames : source.total()),
                    sequence && !s.quiet, ::isatty(STDERR_FILENO) == 1);

  std::vector<double> t_rectify, t_disparity, t_normalise, t_cloud;
  RunResult result;
  StereoFrame frame;
  cv::Mat grey_left, grey_right, rect_left, rect_right, rect_color, disparity, normalized, cloud;
  // Focal length times baseline for the legend; it stays 0 when nothing gives a depth scale.
  double fb = 0;
  double top_share_max = 0;
  int top_frames = 0;
  int empty_frames = 0;  // frames without a single valid pixel
  int shallow_frames = 0;  // frames most of whose valid depths are below half a unit
  tools::MadeFolder made_folder(s.output);  // taken away again if the run fails
  std::unique_ptr<tools::InputFiles> inputs;
  const auto start = std::chrono::steady_clock::now();
  // The limit is tested before next(), so no frame is read beyond it: a bad frame after the limit
  // cannot fail the run. A limit of 0 means none.
  while ((s.max_frames == 0 || result.frames < s.max_frames) && source.next(frame)) {
    if (result.frames == 0) {
      result.size = frame.left.size();
      // Everything is checked before the first output is written.
      if (rectify) {
        // An exact comparison when the files store a size. Without one, only the plausibility test
        // below stands between a wrong calibration and the images.
        if (!pl.calibration_size.empty() && pl.calibration_size != result.size)
          fail("calibration " + pl.calibration_label + " was made for images of " +
               tools::size_text(pl.calibration_size) + ", but the images are " + tools::size_text(result.size) +
               " (the first frame: " + quoted_list(frame.files) + ")");
        const std::string why = tools::calibration_mismatch(*pl.calibration, result.size);
        if (!why.empty()) fail("calibration " + pl.calibration_label + " does not fit the images: " + why);
        depth_map.InitParams(*pl.calibration, result.size);  // names what is broken in a calibration first
        std::string rig;
        fb = focal_baseline(*pl.calibration, result.size, rig);
        if (!rig.empty()) fail("calibration " + pl.calibration_label + " does not suit the matcher: " + rig);
      } else if (pinhole) {
        const double w = result.size.width;
        // Written as a negated range so that a value that is not a number, for which every
        // comparison is false, is refused too. For images 640 wide the range is 64 to 6400.
        if (!(s.focal >= w / 10 && s.focal <= w * 10)) {
          std::ostringstream os;
          os << "--focal " << s.focal << " does not fit images " << tools::size_text(result.size)
             << ": a focal length lies between a tenth of the width and ten widths (" << w / 10 << " to " << w * 10
             << " px)";
          fail(os.str());
        }
        try {
          // Gives the object an ideal pair's calibration so that its point cloud uses the given
          // focal length and baseline; the remaps are still skipped. With neither a calibration
          // nor a focal length InitParams is not called at all.
          depth_map.InitParams(pinhole_calibration(s.focal, s.baseline, result.size), result.size);
        } catch (const cv::Exception& e) {  // the user gave no calibration: name the options instead
          fail("images " + tools::size_text(result.size) + " taken as rectified with --focal and --baseline: " + e.err);
        }
        // For a rectified pair the depth is this product divided by the disparity, the same
        // quantity focal_baseline() derives from a calibration.
        fb = s.focal * s.baseline;
      }
      // Comes after all the checks on the calibration and image size, so a run refused by them
      // leaves no new folder behind.
      made_folder.made = tools::ensure_writable_folder(s.output);
      // No frame's output may replace any frame's input, a later frame's too.
      inputs = std::make_unique<tools::InputFiles>(source.inputs());
      std::vector<std::string> names = source.names();
      // Frames past the limit write nothing, so their names must not cause a refusal.
      if (s.max_frames > 0 && names.size() > static_cast<std::size_t>(s.max_frames)) names.resize(s.max_frames);
      // Finds a clash on a late frame before the first output is written. A video gives no names
      // in advance, so for it this loop does nothing and the check on each frame further down does
      // the work.
      for (const std::string& name : names)
        inputs->refuse_replacing(frame_outputs(s.output, name, rectify, reproject, s.depth_tiff, write_cloud).paths());
    } else if (frame.left.size() != result.size) {
      // The calibration was set up for the first frame's size, and the checks above were made for
      // it alone.
      fail("frame " + frame.name + " is " + tools::size_text(frame.left.size()) + " but the first frame is " +
           tools::size_text(result.size) + "; a sequence keeps one size");
    }

    // Starts after the checks and InitParams, so these are not part of the first frame's rectify
    // time.
    Stopwatch watch;
    grey_left = to_grey(frame.left);
    grey_right = to_grey(frame.right);
    const cv::Mat color = to_bgr_or_grey(frame.left);
    if (rectify) {
      // The matcher gets grey images. The colour image goes through the left remap as well, since
      // the disparity belongs to the rectified left pixels and the cloud takes its colours at the
      // same places. For a grey input the remapped grey image serves as both.
      depth_map.RemapLeft(grey_left, rect_left);
      depth_map.RemapRight(grey_right, rect_right);
      if (reproject) {
        if (color.channels() == 1)
          rect_color = rect_left;
        else
          depth_map.RemapLeft(color, rect_color);
      }
    } else {
      rect_left = grey_left;
      rect_right = grey_right;
      rect_color = color;
    }
    // Pushed for rectified input too, where it measures only the grey conversion; the summary
    // prints "skipped" in that case.
    t_rectify.push_back(watch.lap());
    depth_map.ComputeDisparity(rect_left, rect_right, disparity);
    t_disparity.push_back(watch.lap());
    depth_map.DisparityNormalized(disparity, normalized);
    t_normalise.push_back(watch.lap());
    if (reproject) {
      depth_map.Disparity2PointCloud(disparity, cloud);
      t_cloud.push_back(watch.lap());
    }

    // Comes after the last lap, so this and the file writing below are left out of the stage
    // times.
    const double top_share = top_of_range_share(disparity, disparities, scale);
    if (top_share > kTopOfRangeWarning) ++top_frames;
    if (cv::countNonZero(disparity) == 0) ++empty_frames;
    top_share_max = std::max(top_share_max, top_share);

    // The frame's outputs, all made before any is written, and all written or none: a frame that
    // fails midway (a full disk, say) takes away the files it had written.
    const FrameOutputs out = frame_outputs(s.output, frame.name, rectify, reproject, s.depth_tiff, write_cloud);
    // Pairs of target path and image. The matrices share their pixels with the buffers above,
    // which the next frame uses again, so the list has to be staged within the same pass.
    std::vector<std::pair<std::string, cv::Mat>> images;
    if (rectify) {
      images.emplace_back(out.rectified_left, rect_left);
      images.emplace_back(out.rectified_right, rect_right);
    }
    images.emplace_back(out.disparity, disparity);
    images.emplace_back(out.normalized, normalized);
    images.emplace_back(out.colormap,
                        with_legend(colorize(normalized, disparity, s.colormap), s.colormap, disparities, fb));
    if (reproject) {
      // The depth is taken from the cloud, so this must come after Disparity2PointCloud. The
      // 16-bit image and the TIFF are both made from this one matrix.
      const cv::Mat depth = depth_float(cloud, disparity);
      // Depths below 0.5 become 0 in the 16-bit image, which reads as invalid. When that is more
      // than half of the valid ones, the unit is probably too large, such as metres where
      // millimetres were meant, and the frame is counted for the warning.
      if (depth_below_half_unit_share(depth) > 0.5) ++shallow_frames;
      images.emplace_back(out.depth, depth_16bit(depth));
      if (s.depth_tiff) images.emplace_back(out.depth_tiff, depth);
    }
    // Repeated for every frame because names not known in advance, as with a video, can be tested
    // only now.
    inputs->refuse_replacing(out.paths());
    // The frame's files go into place together once all are written: a frame that fails replaces
    // none of them, not even the files of an earlier run under the same names.
    tools::StagedFiles staged;
    for (const auto& [path, image] : images) staged.add_image(path, image);
    if (write_cloud) staged.add_bytes(out.cloud, encode_ply(cloud, disparity, rect_color, filter));
    staged.commit();
    // Counted only after the commit, so the number in the summary is that of frames whose files
    // are all in place. It also ends the special treatment of the first frame.
    ++result.frames;
    progress.update(result.frames);
  }
  progress.finish();
  // Covers reading, checking and writing as well, so the frames per second come out lower than the
  // stage times alone suggest.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  result.disparity = disparity;
  if (reproject) result.cloud = cloud;
  std::printf("input:             %s (%s)\n", source.description().c_str(), tools::size_text(result.size).c_str());
  const std::string unsized = pl.calibration_size.empty()
                                  ? " (it stores no image size: only its focal lengths and principal points were "
                                    "checked against the images)"
                                  : "";
  // The temporary string behind c_str() lives until the end of the full expression, that is until
  // printf has returned; taking the pointer out into a variable would leave it dangling.
  std::printf("calibration:       %s\n", rectify  ? (pl.calibration_label + ", rectified by the library" + unsized).c_str()
                                         : pinhole ? "none, input taken as rectified (focal and baseline given)"
                                                   : "none, input taken as rectified");
  const std::string version = pl.library.version();
  std::string engine = pl.library.engine_name(depth_map);
  const std::string device = pl.library.device_name(depth_map);
  if (engine.empty()) engine = "not reported by the library";
  if (!device.empty()) engine += ", device " + device;
  std::printf("library:           %s%s\n", pl.library.path().c_str(),
              version.empty() ? "" : (" (version " + version + ")").c_str());
  std::printf("matcher:           %d disparities, %s; engine %s\n", disparities,
              subpixel ? "subpixel (16-bit, x 16)" : "whole pixels (8-bit)", engine.c_str());
  if (pl.matcher) std::printf("parameters:        %s\n", parameters_text(*pl.matcher).c_str());
  std::printf("frames:            %d\n", result.frames);
  // Splits the times into the first frame, which includes setting the matcher up, and the rest.
  // Both accept an empty list, as the cloud times are when no cloud was made, by not moving past
  // its begin.
  const auto first = [](const std::vector<double>& v) { return std::vector<double>(v.begin(), v.begin() + (v.empty() ? 0 : 1)); };
  const auto rest = [](const std::vector<double>& v) { return std::vector<double>(v.begin() + (v.empty() ? 0 : 1), v.end()); };
  std::printf("first frame ms:    rectify %s, disparity %s, normalise %s, point cloud %s (sets the matcher up)\n",
              stage_text(first(t_rectify), rectify, "skipped").c_str(), ms_text(first(t_disparity)).c_str(),
              ms_text(first(t_normalise)).c_str(), stage_text(first(t_cloud), reproject, "not made").c_str());
  if (result.frames > 1)
    std::printf("median ms:         rectify %s, disparity %s, normalise %s, point cloud %s (frames 2 to %d)\n",
                stage_text(rest(t_rectify), rectify, "skipped").c_str(), ms_text(rest(t_disparity)).c_str(),
                ms_text(rest(t_normalise)).c_str(), stage_text(rest(t_cloud), reproject, "not made").c_str(),
                result.frames);
  std::printf("frames per second: %.1f (whole run, files included)\n", seconds > 0 ? result.frames / seconds : 0.0);
  std::printf("outputs:           %s/\n", s.output.c_str());
  if (!reproject && s.cloud)
    std::printf("note:              no point clouds or depth: rectified input needs --focal and --baseline\n");
  // Objects nearer than the range cannot get their true disparity, so many pixels at the top value
  // suggest a cut-off. The advice doubles the range, 64 to 128 or 128 to 256, and at 256 there is
  // nothing wider to offer.
  if (top_frames > 0) {
    const std::string advice = disparities < 256 ? "; give --disparities " + std::to_string(disparities * 2) +
                                                       " to see nearer"
                                                 : "; 256 is the widest range (--disparities), move the camera back";
    // Standard output may be buffered and standard error is not, so without the flush the warning
    // could appear in the middle of the summary.
    std::fflush(stdout);
    std::fprintf(stderr, "velkora-depth: warning: up to %.1f%% of the valid pixels sit at the top of the range "
                "(disparity %d) in %d frame%s: nearer objects are cut off%s\n",
                100.0 * top_share_max, disparities - 1, top_frames, top_frames == 1 ? "" : "s", advice.c_str());
  }
  if (shallow_frames > 0) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "velkora-depth: warning: in %d frame%s most valid depths are below 0.5 in the calibration's unit "
                 "(of T or --baseline), and the 16-bit depth image holds them as 0 (invalid): give T or the "
                 "baseline in a smaller unit (mm), or write --depth-tiff\n",
                 shallow_frames, shallow_frames == 1 ? "" : "s");
  }
  if (empty_frames > 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "velkora-depth: warning: %d frame%s without a single valid disparity: %s\n", empty_frames,
                 empty_frames == 1 ? "" : "s",
                 rectify ? "the calibration may not fit the camera (its R and T), or the images hold no texture"
                         : "the images may not be rectified, or hold no texture");
  }
  std::fflush(stdout);
  return result;
}

// The rig's run: its raw images and calibration files go to
// OUTPUT/rig-input, from where the pipeline reads them like any other pair.
int run_builtin_rig(const Settings& settings, const DepthMapLibrary& library) {
  // A copy, so that the calibration paths of the rig can be filled in; from there on the run looks
  // like one with -i and -e given.
  Settings s = settings;
  const rig::SyntheticRig rig;
  const fs::path input = fs::path(s.output) / "rig-input";
  // Made before run_pipeline, which creates the output folder only at its first frame, because the
  // rig's files must exist before they can be loaded.
  tools::ensure_writable_folder(input.string());
  const std::string left = (input / "left.png").string(), right = (input / "right.png").string();
  s.intrinsics = (input / "intrinsics.yml").string();
  s.extrinsics = (input / "extrinsics.yml").string();
  tools::write_image_atomically(left, rig.raw_left());
  tools::write_image_atomically(right, rig.raw_right());
  rig.write_calibration(s.intrinsics, s.extrinsics);
  std::printf("built-in synthetic rig: raw images and calibration written to %s/\n", input.string().c_str());

  std::string label;
  cv::Size stored_size;
  // Reads back the files just written instead of using the rig's own record, so the run also
  // exercises the writing and loading of a calibration.
  const velkora::CalibrationParameters calib = load_calibration(s, label, stored_size);
  const auto source = open_pair(left, right, "rig");
  const bool defaults = s.matcher.default_object();
  velkora::DepthMapSettings chosen{};
  if (!defaults) chosen = matcher_settings(s.matcher, library);
  auto depth_map = defaults ? library.create() : library.create(chosen);
  const RunResult r =
      run_pipeline({s, library, *depth_map, defaults ? nullptr : &chosen, &calib, label, stored_size}, *source);
  const int disparities = s.matcher.disparities;
  // In pixels, invalid 0, whatever the output's depth.
  cv::Mat disparity_px;
  // With subpixel a stored 520 becomes 32.5 px. chosen is zeroed at its definition, so when the
  // default object is used the factor is 1.
  r.disparity.convertTo(disparity_px, CV_32F, chosen.subpixel ? 1.0 / 16 : 1.0);
  // A mask that is 255 where the matcher found a disparity and 0 elsewhere. It is taken from the
  // stored values, where 0 means invalid.
  cv::Mat valid = r.disparity != 0;

  // The same rectification the library computes, for the rig's ground truth.
  const velkora::CalibrationParameters truth = rig.calibration();
  cv::Mat R1, R2, P1, P2, Q;
  // Uses the same flag, alpha and output size as focal_baseline(). The truth must lie in the same
  // rectified view as the measured disparity, or every pixel would be compared with a different
  // point of the scene.
  cv::stereoRectify(truth.M1, truth.D1, truth.M2, truth.D2, r.size, truth.R, truth.T, R1, R2, P1, P2, Q,
                    cv::CALIB_ZERO_DISPARITY, 0.0, r.size);
  const rig::GroundTruth gt = rig.ground_truth(R1, P1, P2);
  // Counts a pixel as good within 1 px of the truth. The last argument is the largest disparity
  // the search can give, 63 at the default 64.
  const rig::DisparityStats ds = rig::evaluate_disparity(disparity_px, gt.disparity, 1.0, disparities - 1);
  std::printf("disparity vs truth: %.1f%% of %d pixels within 1 px (%.1f%% invalid, %.1f%% of the valid ones off)\n",
              100.0 * (1.0 - ds.bad), ds.known, 100.0 * ds.invalid, 100.0 * ds.bad_valid);
  // The cloud is there even with --no-cloud, which stops only the file.
  if (!r.cloud.empty()) {
    const rig::DepthStats dd = rig::evaluate_depth(r.cloud, valid, gt.depth, disparities - 1);
    std::printf("depth vs truth:     median error %.1f mm (%.2f%%), 90%% within %.1f mm (%.2f%%), %d points\n",
                dd.median_abs_mm, 100.0 * dd.median_rel, dd.p90_abs_mm, 100.0 * dd.p90_rel, dd.count);
  }
  return 0;
}

// The order decides which mistake is reported first: the command line, then the library, the
// calibration, the matcher's settings and last the input. Help returns before the library is
// loaded, so it works without one.
int run(int argc, const char* const* argv) {
  const Settings s = parse_settings(argc, argv);
  if (s.help) {
    // 26 is the column in which the help's option texts start and 79 the widest line, so the names
    // line up with the text around them.
    std::cout << kHelp << wrapped(colormap_names() + ".", 26, 79) << kHelpEnd;
    return 0;
  }
  // OpenCV's own warnings (a video it cannot open, say) would add lines to
  // ours; we report failures ourselves.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);

  // Declared before the depth-map object in this function, so it is destroyed after it. The
  // object's code lives in the loaded library, so this order must be kept.
  const DepthMapLibrary library(s.library.empty() ? default_library_path() : s.library);
  if (s.inputs.empty()) return run_builtin_rig(s, library);

  std::string label;
  cv::Size stored_size;
  velkora::CalibrationParameters calib;
  // Testing the intrinsics is enough to detect the two-file form, since the help allows neither
  // file without the other.
  const bool calibrated = !s.calibration.empty() || !s.intrinsics.empty();
  if (calibrated) calib = load_calibration(s, label, stored_size);
  const bool defaults = s.matcher.default_object();
  velkora::DepthMapSettings settings{};
  if (!defaults) settings = matcher_settings(s.matcher, library);
  const auto source = open_input(s.inputs);
  auto depth_map = defaults ? library.create() : library.create(settings);
  // A null matcher tells the pipeline that the default object is in use: 64 disparities in whole
  // pixels and no parameters line in the summary. The record and settings pointed to are locals
  // here and outlive the call.
  run_pipeline({s, library, *depth_map, defaults ? nullptr : &settings, calibrated ? &calib : nullptr, label,
                stored_size},
               *source);
  return 0;
}

}  // namespace
}  // namespace depth_tool

int main(int argc, char** argv) {
  // The lambda hands the arguments to run(), whose return value is the status for a run that
  // completes; the name is the one the tool reports itself under.
  return tools::run_tool("velkora-depth", [&] { return depth_tool::run(argc, argv); });
}
