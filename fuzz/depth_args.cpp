// velkora-depth's command line: the input, split at zero bytes, is the list
// of arguments. The parser either gives settings that keep its own rules or
// throws tools::ToolError with exit code 2 and a one-line message; nothing
// else escapes.

#include <cmath>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "settings.hpp"
#include "support/tool_support.hpp"

namespace {

// The program name takes one of these places, so at most 23 arguments come from the input and any
// bytes after them are ignored.
constexpr std::size_t kMaxArguments = 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"velkora-depth"};
  std::string word;
  for (std::size_t i = 0; i < size && words.size() < kMaxArguments; ++i) {
    if (data[i] == 0) {
      // Two zero bytes in a row push an empty word, so the parser also meets empty arguments: a,
      // 0, 0, b gives "a", "" and "b".
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  // The last argument needs no closing zero byte.
  if (!word.empty() && words.size() < kMaxArguments) words.push_back(word);
  // These pointers borrow from the strings in words, which must stay unchanged until parsing is
  // done.
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  // As in main, a null pointer ends the list and argc does not count it.
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  depth_tool::Settings s;
  try {
    s = depth_tool::parse_settings(argc, argv.data());
  } catch (const tools::ToolError& e) {
    FUZZ_CHECK(e.exit_code() == 2, "depth_args: a command-line error has exit code %d", e.exit_code());
    FUZZ_CHECK(fuzz::one_line(e.what()), "depth_args: message is not one line: '%s'", e.what());
    return 0;
  }
  // A help request skips the rules below.
  if (s.help) return 0;
  FUZZ_CHECK(s.inputs.size() <= 2, "depth_args: %zu inputs accepted", s.inputs.size());
  FUZZ_CHECK(!s.output.empty(), "depth_args: empty output folder accepted");
  FUZZ_CHECK(s.colormap >= 0, "depth_args: colour map %d", s.colormap);
  FUZZ_CHECK((s.focal > 0) == (s.baseline > 0), "depth_args: focal without baseline or the other way round");
  // The comparison above lets two NaNs or two negative numbers through, since neither is greater
  // than 0; this loop stops them.
  for (const double v : {s.focal, s.baseline, s.max_depth})
    FUZZ_CHECK(std::isfinite(v) && v >= 0, "depth_args: number %g accepted", v);
  FUZZ_CHECK(s.max_frames >= 0, "depth_args: max frames %d", s.max_frames);
  FUZZ_CHECK(s.intrinsics.empty() == s.extrinsics.empty(), "depth_args: only one of the two calibration files kept");
  const bool calibrated = !s.calibration.empty() || !s.intrinsics.empty() || !s.extrinsics.empty();
  FUZZ_CHECK(!(calibrated && s.focal > 0), "depth_args: calibration and focal accepted together");
  FUZZ_CHECK(!(s.inputs.empty() && (calibrated || s.focal > 0)), "depth_args: built-in rig with calibration");
  return 0;
}
