/*
 * Shared helpers for the record tests: fixtures that give each test its own folder, capture of
 * standard error, and comparisons of files and matrices. SetUp creates the folder and TearDown
 * deletes it with its contents, so Path, File and FolderEntries are only meaningful between the
 * two. The parameterised fixture adds the extension under test to a file's stem.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace records_test {

// A fresh folder per test, removed afterwards.
class TempFolder : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "velkora-records-XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs the writable buffer, and pattern holds
    // the real folder name only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator has no fixed order; sorting lets tests compare the result with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string folder_;
};

// The same, for each file name extension the storage knows.
class TempFolderPerFormat : public TempFolder, public testing::WithParamInterface<std::string> {
 protected:
  std::string File(const std::string& stem) const { return Path(stem + GetParam()); }
};

// Test names cannot hold dots, so ".xml.gz" becomes "_xml_gz" and then "xml_gz". The parameter
// must not be empty, or substr(1) throws.
inline std::string ExtensionName(const testing::TestParamInfo<std::string>& info) {
  std::string name;
  for (const char c : info.param) {
    name += c == '.' ? '_' : c;
  }
  return name.substr(1);
}

// fn has to return normally, because an exception would skip the call that ends the capture.
template <typename Fn>
std::string StderrOf(Fn&& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

inline std::string FailureLine(const std::string& path) { return "Failed to open file: " + path + "\n"; }

inline std::string ReadFile(const std::string& path) {
  // Binary mode keeps line ends and compressed bytes exactly as they are on disk.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Same size, element type and values; all empty matrices count as the same.
inline testing::AssertionResult SameMatrix(const cv::Mat& actual, const cv::Mat& expected) {
  if (actual.empty() && expected.empty()) {
    return testing::AssertionSuccess();
  }
  // cv::norm requires equal sizes and types, so this check has to come before it.
  if (actual.size != expected.size || actual.type() != expected.type()) {
    return testing::AssertionFailure() << "size or type differs: " << actual.rows << "x" << actual.cols << " type "
                                       << actual.type() << " vs " << expected.rows << "x" << expected.cols
                                       << " type " << expected.type();
  }
  if (!expected.empty() && cv::norm(actual, expected, cv::NORM_INF) != 0) {
    return testing::AssertionFailure() << "values differ";
  }
  return testing::AssertionSuccess();
}

// Keys of the document's top-level mapping, in file order, read by OpenCV alone.
inline std::vector<std::string> RootKeys(const std::string& path) {
  cv::FileStorage fs(path, cv::FileStorage::READ);
  return fs.root().keys();
}

}  // namespace records_test
