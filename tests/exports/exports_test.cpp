/*
 * Compares the symbols a built library exports with a fixed list, and checks its soname.
 * ExportedSymbols runs nm through CommandOutput and reduces the listing to a set of demangled
 * names; one test looks for names outside the two lists, the other for interface names that are
 * absent. Names are compared as exact text, so a changed signature shows up in both: the new form
 * as a leak, the old one as missing. The tool paths, the library file and the soname come from
 * VELKORA_ macros that must be defined when this is compiled.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// Output of a command, read without the library under test.
std::string CommandOutput(const std::string& command) {
  // A pipe that cannot be opened gives an empty string, and the exit status of the command is
  // dropped, so callers must judge a run by its text alone.
  std::string output;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return output;
  }
  char buffer[4096];
  std::size_t n;
  // fread fills the buffer unless the output ends, so 5000 bytes arrive as 4096 and then 904, and
  // the next call returns 0. The count goes to append because the buffer has no terminating zero.
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, n);
  }
  pclose(pipe);
  return output;
}

// Works from left to right in place. The search resumes behind the inserted text, so a replacement
// that contains the searched text is not replaced again. The searched text must not be empty: find
// would match at each position and the loop would not end.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Demangled names of the library's defined dynamic symbols, with std::string spelled short.
std::set<std::string> ExportedSymbols() {
  // -D reads the dynamic symbol table, and --defined-only leaves out symbols the library merely
  // imports. The single quotes keep a path with spaces one shell word.
  const std::string listing =
      CommandOutput(std::string("'") + VELKORA_NM + "' -D --defined-only --demangle '" + VELKORA_LIBRARY_FILE + "'");
  // A line is a hexadecimal address, one type letter and the name. The last group takes the whole
  // rest because demangled names contain spaces: "0000000000001139 T velkora::Resolution::Area()
  // const" gives "velkora::Resolution::Area() const". Lines of another shape are skipped.
  const std::regex line_pattern("^[0-9a-fA-F]+ [A-Za-z] (.+)$");
  std::set<std::string> symbols;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, line_pattern)) {
      std::string name = match[1];
      // This replacement must come first: its search text contains " >" itself and would no longer
      // match after the next one. Together they turn "log_print<" plus the long string type plus "
      // >(" into "log_print<std::string>(", the spelling used in kInterface.
      ReplaceAll(name, "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string");
      ReplaceAll(name, " >", ">");
      // Different symbols can demangle to the same text, as the complete-object and base-object
      // variants of a constructor do; the set keeps one entry for them.
      symbols.insert(name);
    }
  }
  return symbols;
}

// The interface: every symbol here must be exported.
const std::set<std::string> kInterface = {
    // Calibration record
    "velkora::CalibrationParameters::CalibrationParameters()",
    "velkora::CalibrationParameters::CalibrationParameters(cv::Mat const&, cv::Mat const&, cv::Mat const&, "
    "cv::Mat const&, cv::Mat const&, cv::Mat const&)",
    "velkora::CalibrationParameters::CalibrationParameters(velkora::CalibrationParameters const&)",
    "velkora::CalibrationParameters::operator=(velkora::CalibrationParameters const&)",
    "velkora::CalibrationParameters::~CalibrationParameters()",
    "velkora::CalibrationParameters::Load(std::string const&)",
    "velkora::CalibrationParameters::Load(std::string const&, std::string const&)",
    "velkora::CalibrationParameters::Save(std::string const&)",
    "operator<<(std::ostream&, velkora::CalibrationParameters const&)",
    // Camera information
    "velkora::CameraInformation::Load(std::string const&)",
    "velkora::CameraInformation::Save(std::string const&)",
    "operator<<(std::ostream&, velkora::CameraInformation const&)",
    // Initialization parameters
    "velkora::InitParameters::InitParameters()",
    "velkora::InitParameters::InitParameters(std::string const&, int const&, velkora::CalibrationParameters const*)",
    "velkora::InitParameters::~InitParameters()",
    "velkora::InitParameters::Load(std::string const&)",
    "velkora::InitParameters::Save(std::string const&)",
    "operator<<(std::ostream&, velkora::InitParameters const&)",
    // Enumerations and small records
    "operator<<(std::ostream&, velkora::ErrorCode const&)",
    "operator<<(std::ostream&, velkora::Mode const&)",
    "operator<<(std::ostream&, velkora::View const&)",
    "operator<<(std::ostream&, velkora::Process const&)",
    "operator<<(std::ostream&, velkora::Gravity const&)",
    "operator<<(std::ostream&, velkora::Resolution const&)",
    "operator<<(std::ostream&, velkora::IMUData const&)",
    "velkora::Resolution::Resolution(int const&, int const&)",
    "velkora::Resolution::~Resolution()",
    "velkora::Resolution::Area() const",
    "velkora::Resolution::operator==(velkora::Resolution const&) const",
    "velkora::Resolution::operator!=(velkora::Resolution const&) const",
    // Log writer, overlay, shell capture
    "std::ostream& log_print<std::string>(std::ostream&, std::string const&, std::string const&)",
    "velkora::DrawInfo(cv::Mat const&, std::string const&, velkora::Gravity const&, int const&, int const&, int const&)",
    "velkora::Exec[abi:cxx11](char const*)",
    // Depth-map feature: the factory pair under plain names, the implementation's members, the classes' type data
    "depthmap_create",
    "depthmap_destroy",
    // The settings extension and the version, under plain names too
    "depthmap_default_settings",
    "depthmap_create_with_settings",
    "depthmap_engine_name",
    "depthmap_device_name",
    "velkora_version",
    "velkora::DepthMapImpl::DepthMapImpl()",
    "velkora::DepthMapImpl::DepthMapImpl(velkora::DepthMapSettings const&)",
    "velkora::DepthMapImpl::Settings() const",
    "velkora::DepthMapImpl::EngineName() const",
    "velkora::DepthMapImpl::DeviceName[abi:cxx11]() const",
    "velkora::DepthMapImpl::~DepthMapImpl()",
    "velkora::DepthMapImpl::InitParams(velkora::CalibrationParameters const&, cv::Size_<int> const&)",
    "velkora::DepthMapImpl::InitParams(std::string const&, std::string const&, cv::Size_<int> const&)",
    "velkora::DepthMapImpl::InitParams(cv::Size_<int> const&)",
    "velkora::DepthMapImpl::RemapLeft(cv::Mat const&, cv::Mat&)",
    "velkora::DepthMapImpl::RemapRight(cv::Mat const&, cv::Mat&)",
    "velkora::DepthMapImpl::ComputeDisparity(cv::Mat const&, cv::Mat const&, cv::Mat&)",
    "velkora::DepthMapImpl::DisparityNormalized(cv::Mat const&, cv::Mat&)",
    "velkora::DepthMapImpl::Disparity2PointCloud(cv::Mat const&, cv::Mat&)",
    "velkora::DepthMapImpl::SetMatcherMemoryLimit(unsigned long)",
    "velkora::DepthMapImpl::MatcherMemoryLimit() const",
    "typeinfo for velkora::Feature",
    "typeinfo for velkora::DepthMap",
    "typeinfo for velkora::DepthMapImpl",
    "typeinfo name for velkora::Feature",
    "typeinfo name for velkora::DepthMap",
    "typeinfo name for velkora::DepthMapImpl",
    "vtable for velkora::DepthMapImpl",
};

// Allowed beside the interface: data of the abstract classes that a compiler may emit, and the
// symbols the linker defines itself.
const std::set<std::string> kAlsoAllowed = {
    "vtable for velkora::Feature", "vtable for velkora::DepthMap", "velkora::Feature::~Feature()",
    "velkora::DepthMap::~DepthMap()", "_init", "_fini", "__bss_start", "_edata", "_end",
};

TEST(Exports, NothingBeyondTheInterface) {
  const std::set<std::string> exported = ExportedSymbols();
  // With an empty set the loop below would compare nothing and the test would pass, so a failed nm
  // run has to stop it here.
  ASSERT_FALSE(exported.empty()) << "no symbols read from " << VELKORA_LIBRARY_FILE;
  std::string leaks;
  for (const std::string& symbol : exported) {
    // Names in kAlsoAllowed are tolerated but not required: the other test does not look at them.
    if (kInterface.count(symbol) == 0 && kAlsoAllowed.count(symbol) == 0) {
      leaks += "\n  " + symbol;
    }
  }
  EXPECT_TRUE(leaks.empty()) << "exported but not part of the interface:" << leaks;
}

// An empty listing needs no separate guard here, since the whole interface would then be reported
// as missing.
TEST(Exports, TheWholeInterface) {
  const std::set<std::string> exported = ExportedSymbols();
  std::string missing;
  for (const std::string& symbol : kInterface) {
    if (exported.count(symbol) == 0) {
      missing += "\n  " + symbol;
    }
  }
  EXPECT_TRUE(missing.empty()) << "part of the interface but not exported:" << missing;
}

TEST(Exports, VersionedSoname) {
  const std::string dynamic = CommandOutput(std::string("'") + VELKORA_READELF + "' -d '" + VELKORA_LIBRARY_FILE + "'");
  // The closing bracket is part of the searched text, so a soname ending in .so.1 is not found
  // inside one ending in .so.10.
  EXPECT_NE(dynamic.find(std::string("Library soname: [") + VELKORA_SONAME + "]"), std::string::npos) << dynamic;
  // regex_match must cover the whole name, so exactly one number follows ".so.": a bare ".so" or a
  // ".so.1.2" fails.
  EXPECT_TRUE(std::regex_match(std::string(VELKORA_SONAME), std::regex("libvelkora_cudafeatures\\.so\\.[0-9]+")))
      << VELKORA_SONAME;
}

}  // namespace
