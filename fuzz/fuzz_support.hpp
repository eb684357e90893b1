#pragma once

// Shared by the fuzz targets: a private scratch folder for the files they
// load, capture of the library's log lines, and the one way to report a
// broken property (a line on the real standard error, then abort, which
// libFuzzer records as a crash with its input).

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace fuzz {

[[noreturn]] inline void broken(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("fuzz property broken: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

#define FUZZ_CHECK(condition, ...)                     \
  do {                                                 \
    if (!(condition)) ::fuzz::broken(__VA_ARGS__);     \
  } while (0)

// One folder per process, in memory where the system has /dev/shm, removed
// at exit. libFuzzer runs inputs one after another in a process, so one file
// name per role is enough.
class Scratch {
 public:
  static Scratch& get() {
    static Scratch scratch;
    return scratch;
  }
  std::string path(const std::string& name) const { return folder_ + "/" + name; }

  // Writes bytes to the named file, replacing it.
  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string p = path(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) broken("cannot write scratch file %s", p.c_str());
    return p;
  }

  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

 private:
  Scratch() {
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : nullptr;
    if (base == nullptr) base = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
    std::string pattern = std::string(base) + "/velkora-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) broken("cannot create a scratch folder under %s", base);
    folder_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  std::string folder_;
};

// Sends std::cerr (where the records' log lines go) into a string for the
// lifetime of the object, so that a target can check what was logged and the
// fuzzer's own output stays readable.
class CapturedLog {
 public:
  CapturedLog() : old_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  ~CapturedLog() { std::cerr.rdbuf(old_); }
  std::string text() const { return buffer_.str(); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

// OpenCV's own warnings would flood the fuzzer's output.
inline void quiet_opencv() { cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); }

// The document a record loads: the input as it is (OpenCV picks the format
// from the first bytes), and the input behind a YAML and behind an XML
// header, so that every input reaches both parsers.
enum class Framing { AS_GIVEN, YAML, XML };
constexpr Framing kFramings[] = {Framing::AS_GIVEN, Framing::YAML, Framing::XML};

inline std::string framed(Framing framing, const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  switch (framing) {
    case Framing::YAML: return "%YAML:1.0\n" + body;
    case Framing::XML: return "<?xml version=\"1.0\"?>\n" + body;
    case Framing::AS_GIVEN: break;
  }
  return body;
}

inline const char* extension(Framing framing) {
  switch (framing) {
    case Framing::YAML: return ".yml";
    case Framing::XML: return ".xml";
    case Framing::AS_GIVEN: break;
  }
  return ".txt";
}

// A message that says what was wrong: not empty, and one line.
inline bool one_line(const std::string& message) {
  return !message.empty() && message.find_first_of("\r\n") == std::string::npos;
}

}  // namespace fuzz
