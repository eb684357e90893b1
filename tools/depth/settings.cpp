/*
 * Turns the command line into a Settings value, or reports the first problem found through
 * usage_error. Single options are converted and range-checked first, then the combinations are
 * checked, so later tests can rely on the values and pairings established by earlier ones. Matcher
 * options that were not given keep a recognisable unset state, which default_object reads to tell
 * whether the matcher settings are all at their defaults.
 */
#include "settings.hpp"

#include <cerrno>
#include <cstdlib>

#include "outputs.hpp"
#include "support/tool_support.hpp"

namespace depth_tool {

namespace {

constexpr const char* kDefaultOutput = "velkora-depth-out";
constexpr const char* kDefaultColormap = "turbo";

}  // namespace

using tools::usage_error;

namespace {

// Accepts a decimal number only if it uses up the whole text and lies in lo .. hi, both included:
// "12x" and "12 " are refused. usage_error must not come back here, as the return below would hand
// on the rejected value.
long parse_int(const std::string& option, const std::string& text, long lo, long hi) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise make a good number fail.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || end == text.c_str() || *end != '\0' || errno != 0 || v < lo || v > hi)
    usage_error(option + " must be a whole number in " + std::to_string(lo) + " .. " + std::to_string(hi) + ", got '" +
                text + "'");
  return v;
}

}  // namespace

// Negative numbers stand for options not given, which works because the parser refuses negative
// input for them. The left-right check needs its own flag, since "off" is stored as -1. The test
// is on values: an explicit --disparities 64 still counts as default.
bool MatcherOptions::default_object() const {
  return disparities == 64 && !subpixel && p1 < 0 && p2 < 0 && intensity_weight < 0 && uniqueness < 0 && !lr_given &&
         paths == 8 && backend == "auto";
}

Settings parse_settings(int argc, const char* const* argv) {
  const std::vector<tools::OptionSpec> specs = {
      {"calibration", 'c', true}, {"intrinsics", 'i', true}, {"extrinsics", 'e', true},
      {"focal", 'f', true},       {"baseline", 'b', true},   {"output", 'o', true},
      {"colormap", 'm', true},    {"max-depth", 0, true},    {"no-cloud", 0, false},
      {"max-frames", 'n', true},  {"library", 'l', true},    {"quiet", 'q', false},
      {"help", 'h', false},       {"disparities", 'd', true}, {"subpixel", 0, false},
      {"p1", 0, true},            {"p2", 0, true},            {"uniqueness", 0, true},
      {"lr-check", 0, true},      {"paths", 0, true},         {"intensity-weight", 0, true},
      {"backend", 0, true},       {"min-disparity", 0, true}, {"depth-tiff", 0, false},
  };
  const tools::ParsedArgs args = tools::parse_args(argc, argv, specs);
  Settings s;
  s.help = args.has("help");
  // Leaves before any value is checked, so help is available even beside a bad value. Only help is
  // filled in on this path.
  if (s.help) return s;
  s.inputs = args.positional;
  s.calibration = args.value("calibration");
  s.intrinsics = args.value("intrinsics");
  s.extrinsics = args.value("extrinsics");
  if (args.has("focal")) s.focal = tools::parse_positive_number("--focal", args.value("focal"));
  if (args.has("baseline")) {
    s.baseline = tools::parse_positive_number("--baseline", args.value("baseline"));
    // Beyond these the rectification's arithmetic (squares of the baseline) leaves the doubles' range.
    if (!(s.baseline >= 1e-9 && s.baseline <= 1e9))
      usage_error("--baseline must lie between 1e-9 and 1e9, got '" + args.value("baseline") + "'");
  }
  if (args.has("max-depth")) s.max_depth = tools::parse_positive_number("--max-depth", args.value("max-depth"));
  if (args.has("max-frames")) s.max_frames = tools::parse_positive_int("--max-frames", args.value("max-frames"));
  if (args.has("min-disparity"))
    s.min_disparity = tools::parse_positive_number("--min-disparity", args.value("min-disparity"));
  s.depth_tiff = args.has("depth-tiff");
  s.cloud = !args.has("no-cloud");
  MatcherOptions& m = s.matcher;
  if (args.has("disparities")) {
    // The wide range here only catches text that is no sensible number and keeps the cast to int
    // within bounds. A value such as 100 gets through and meets the message below, which names the
    // three choices.
    m.disparities = static_cast<int>(parse_int("--disparities", args.value("disparities"), 0, 1 << 20));
    if (m.disparities != 64 && m.disparities != 128 && m.disparities != 256)
      usage_error("--disparities must be 64, 128 or 256, got '" + args.value("disparities") + "'");
  }
  m.subpixel = args.has("subpixel");
  if (args.has("p1")) m.p1 = static_cast<int>(parse_int("--p1", args.value("p1"), 0, 16321));
  if (args.has("p2")) m.p2 = static_cast<int>(parse_int("--p2", args.value("p2"), 0, 16321));
  if (args.has("intensity-weight"))
    m.intensity_weight = static_cast<int>(parse_int("--intensity-weight", args.value("intensity-weight"), 0, 4));
  if (args.has("uniqueness")) {
    const double u = tools::parse_positive_number("--uniqueness", args.value("uniqueness"));
    // Both forms are checked: the upper limit on the double as typed, the lower one on the float.
    // 1e-60 is positive as a double but becomes 0 as a float and is refused.
    m.uniqueness = static_cast<float>(u);
    // The matcher takes a float: a value that rounds to 0 there would be no value at all.
    if (u > 1 || !(m.uniqueness > 0))
      usage_error("--uniqueness must lie in (0, 1], got '" + args.value("uniqueness") + "'");
  }
  if (args.has("lr-check")) {
    // Set for any given value, even one equal to the default, so default_object then returns
    // false.
    m.lr_given = true;
    const std::string v = args.value("lr-check");
    // "off" is translated before parsing because -1 lies outside the range parse_int accepts. A
    // given 0 is a real limit and differs from off.
    m.lr_max_diff = v == "off" ? -1 : static_cast<int>(parse_int("--lr-check", v, 0, 1 << 20));
  }
  if (args.has("paths")) {
    m.paths = static_cast<int>(parse_int("--paths", args.value("paths"), 0, 64));
    if (m.paths != 4 && m.paths != 8) usage_error("--paths must be 4 or 8, got '" + args.value("paths") + "'");
  }
  if (args.has("backend")) {
    m.backend = args.value("backend");
    if (m.backend != "auto" && m.backend != "cpu" && m.backend != "gpu")
      usage_error("--backend must be auto, cpu or gpu, got '" + m.backend + "'");
  }
  s.quiet = args.has("quiet");
  s.library = args.value("library");
  s.output = args.value("output", kDefaultOutput);
  // The default covers only a missing option; an empty text given on purpose still arrives here.
  if (s.output.empty()) usage_error("--output must name a folder");
  // An empty file name would read as "not given" further on and drop a calibration without a word.
  for (const char* option : {"calibration", "intrinsics", "extrinsics", "library"})
    if (args.has(option) && args.value(option).empty()) usage_error(std::string("--") + option + " must name a file");
  const std::string colormap = args.value("colormap", kDefaultColormap);
  // The name is resolved now, so a misspelt map stops the run during parsing and the message can
  // list the valid names.
  s.colormap = colormap_by_name(colormap);
  if (s.colormap < 0) usage_error("--colormap must be one of " + colormap_names() + "; got '" + colormap + "'");

  // True with either file, so that --calibration beside just one of them is reported as a conflict
  // before the missing partner is.
  const bool two_files = args.has("intrinsics") || args.has("extrinsics");
  if (two_files && args.has("calibration"))
    usage_error("give either --calibration or --intrinsics with --extrinsics, not both");
  if (args.has("intrinsics") != args.has("extrinsics"))
    usage_error(std::string(args.has("intrinsics") ? "--intrinsics needs --extrinsics" : "--extrinsics needs --intrinsics"));
  // The pair is known to be complete by now, so this means a full calibration was named, in one
  // file or two.
  const bool calibrated = two_files || args.has("calibration");
  // After this test the two options are both present or both absent, which is why the checks below
  // look at --focal alone.
  if (args.has("focal") != args.has("baseline"))
    usage_error("--focal and --baseline go together (both are needed for the point cloud of rectified input)");
  if (calibrated && args.has("focal"))
    usage_error("--focal and --baseline are for rectified input; the calibration already holds them");
  // No input selects the built-in rig, one is a side-by-side source, and two are a left and right
  // pair.
  if (s.inputs.size() > 2) usage_error("too many inputs: give LEFT RIGHT, LEFT_DIR RIGHT_DIR or one SIDE_BY_SIDE");
  if (s.inputs.empty() && (calibrated || args.has("focal")))
    usage_error("the built-in rig (no input given) brings its own calibration; give an input with these options");
  // Both limits filter only the point cloud. Without one they are refused, so that a user does not
  // believe they also cut the depth images.
  if (!s.cloud && args.has("max-depth")) usage_error("--max-depth has no effect with --no-cloud");
  if (!s.cloud && args.has("min-disparity")) usage_error("--min-disparity has no effect with --no-cloud");
  return s;
}

}  // namespace depth_tool
