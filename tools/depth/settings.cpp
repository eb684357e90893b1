#include "settings.hpp"

#include "outputs.hpp"
#include "support/tool_support.hpp"

namespace depth_tool {

namespace {

constexpr const char* kDefaultOutput = "velkora-depth-out";
constexpr const char* kDefaultColormap = "turbo";

}  // namespace

using tools::usage_error;

Settings parse_settings(int argc, const char* const* argv) {
  const std::vector<tools::OptionSpec> specs = {
      {"calibration", 'c', true}, {"intrinsics", 'i', true}, {"extrinsics", 'e', true},
      {"focal", 'f', true},       {"baseline", 'b', true},   {"output", 'o', true},
      {"colormap", 'm', true},    {"max-depth", 0, true},    {"no-cloud", 0, false},
      {"max-frames", 'n', true},  {"library", 'l', true},    {"quiet", 'q', false},
      {"help", 'h', false},
  };
  const tools::ParsedArgs args = tools::parse_args(argc, argv, specs);
  Settings s;
  s.help = args.has("help");
  if (s.help) return s;
  s.inputs = args.positional;
  s.calibration = args.value("calibration");
  s.intrinsics = args.value("intrinsics");
  s.extrinsics = args.value("extrinsics");
  if (args.has("focal")) s.focal = tools::parse_positive_number("--focal", args.value("focal"));
  if (args.has("baseline")) s.baseline = tools::parse_positive_number("--baseline", args.value("baseline"));
  if (args.has("max-depth")) s.max_depth = tools::parse_positive_number("--max-depth", args.value("max-depth"));
  if (args.has("max-frames")) s.max_frames = tools::parse_positive_int("--max-frames", args.value("max-frames"));
  s.cloud = !args.has("no-cloud");
  s.quiet = args.has("quiet");
  s.library = args.value("library");
  s.output = args.value("output", kDefaultOutput);
  if (s.output.empty()) usage_error("--output must name a folder");
  // An empty file name would read as "not given" further on and drop a calibration without a word.
  for (const char* option : {"calibration", "intrinsics", "extrinsics", "library"})
    if (args.has(option) && args.value(option).empty()) usage_error(std::string("--") + option + " must name a file");
  const std::string colormap = args.value("colormap", kDefaultColormap);
  s.colormap = colormap_by_name(colormap);
  if (s.colormap < 0) usage_error("--colormap must be one of " + colormap_names() + "; got '" + colormap + "'");

  const bool two_files = args.has("intrinsics") || args.has("extrinsics");
  if (two_files && args.has("calibration"))
    usage_error("give either --calibration or --intrinsics with --extrinsics, not both");
  if (args.has("intrinsics") != args.has("extrinsics"))
    usage_error(std::string(args.has("intrinsics") ? "--intrinsics needs --extrinsics" : "--extrinsics needs --intrinsics"));
  const bool calibrated = two_files || args.has("calibration");
  if (args.has("focal") != args.has("baseline"))
    usage_error("--focal and --baseline go together (both are needed for the point cloud of rectified input)");
  if (calibrated && args.has("focal"))
    usage_error("--focal and --baseline are for rectified input; the calibration already holds them");
  if (s.inputs.size() > 2) usage_error("too many inputs: give LEFT RIGHT, LEFT_DIR RIGHT_DIR or one SIDE_BY_SIDE");
  if (s.inputs.empty() && (calibrated || args.has("focal")))
    usage_error("the built-in rig (no input given) brings its own calibration; give an input with these options");
  if (!s.cloud && args.has("max-depth")) usage_error("--max-depth has no effect with --no-cloud");
  return s;
}

}  // namespace depth_tool
