#pragma once

// The properties every record's Load keeps on any document, checked by the
// three record targets:
// - Load returns SUCCESS, or ERROR_FILE_OPEN_FAILED with exactly the line
//   "Failed to open file: <path>" logged and the record unchanged, or throws
//   cv::Exception with a description; nothing else escapes.
// - A successful Load logs nothing. What it read saves (as YAML and as XML)
//   and loads back equal; a Save that refuses a value throws cv::Exception and
//   leaves no file behind.

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fuzz_support.hpp"
#include "velkora/velkora.hpp"

namespace fuzz {

inline bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Record: default-constructible, copyable, with Load(path) and Save(path).
// prime(record) gives the record known contents before each Load;
// equal(a, b) compares two records; extra(record, path) checks anything
// further about a successful Load.
template <typename Record, typename Prime, typename Equal, typename Extra>
void check_record_load(const char* stem, const std::uint8_t* data, std::size_t size, Prime prime, Equal equal,
                       Extra extra) {
  const Scratch& scratch = Scratch::get();
  for (const Framing framing : kFramings) {
    const std::string path = scratch.write(std::string(stem) + extension(framing), framed(framing, data, size));
    Record record;
    prime(record);
    velkora::ErrorCode result = velkora::SUCCESS;
    {
      CapturedLog log;
      try {
        result = record.Load(path);
      } catch (const cv::Exception& e) {
        FUZZ_CHECK(!e.err.empty(), "%s: Load threw cv::Exception without a description", stem);
        continue;
      }
      if (result == velkora::ERROR_FILE_OPEN_FAILED) {
        FUZZ_CHECK(log.text() == "Failed to open file: " + path + "\n", "%s: open failure logged as '%s'", stem,
                   log.text().c_str());
        Record expected;  // primed afresh: a copy of a calibration would share its matrices
        prime(expected);
        FUZZ_CHECK(equal(record, expected), "%s: a Load that failed to open changed the record", stem);
        continue;
      }
      FUZZ_CHECK(result == velkora::SUCCESS, "%s: Load returned %d", stem, static_cast<int>(result));
      FUZZ_CHECK(log.text().empty(), "%s: a successful Load logged '%s'", stem, log.text().c_str());
    }
    extra(record, path);

    for (const char* ext : {".yml", ".xml"}) {
      const std::string copy = scratch.path(std::string(stem) + "-copy" + ext);
      ::unlink(copy.c_str());
      Record saved = record;
      try {
        CapturedLog log;
        result = saved.Save(copy);
        FUZZ_CHECK(result == velkora::SUCCESS, "%s: Save into the scratch folder returned %d (log '%s')", stem,
                   static_cast<int>(result), log.text().c_str());
      } catch (const cv::Exception& e) {
        FUZZ_CHECK(!e.err.empty(), "%s: Save threw cv::Exception without a description", stem);
        FUZZ_CHECK(!exists(copy), "%s: a Save that threw left %s behind", stem, copy.c_str());
        continue;
      }
      Record reloaded;
      prime(reloaded);  // Load replaces what the file holds; the rest stays as primed
      try {
        result = reloaded.Load(copy);
      } catch (const cv::Exception& e) {
        broken("%s: the %s file that Save wrote does not load: %s", stem, ext, e.err.c_str());
      }
      FUZZ_CHECK(result == velkora::SUCCESS, "%s: the %s file that Save wrote does not open", stem, ext);
      FUZZ_CHECK(equal(reloaded, record), "%s: saved as %s and loaded back, the record differs", stem, ext);
    }
  }
}

}  // namespace fuzz
