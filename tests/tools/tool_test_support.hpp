/*
 * Support code for tests that start the tools as real processes and check what they leave behind.
 * A test typically makes a temporary folder, passes paths inside it to a command, then inspects
 * the exit status, the captured output and the files written. Commands go through the shell, so
 * every path and argument is quoted first. The readers report trouble through their results, such
 * as an empty string, an empty list or an error text, which lets a test assert on it.
 */
#pragma once

// Running the tools as subprocesses, temporary folders, and reading what the
// tools write.

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tool_test {

namespace fs = std::filesystem;

// Owns a fresh folder for the lifetime of the object. Copying is deleted because each copy would
// remove the same folder in its destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "tools") {
    std::string pattern = (fs::temp_directory_path() / ("velkora-" + tag + "-XXXXXX")).string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    // mkdtemp replaces the XXXXXX in place and needs a terminated, writable buffer; the range
    // copied from the string has no terminator.
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
  }
  ~TempDir() {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A file that can't be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each single quote closes the quoted part, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'. An empty string becomes '', which still counts as an argument.
inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct RunResult {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
  // Lines of standard error, without empty ones.
  std::vector<std::string> err_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) lines.push_back(line);
    return lines;
  }
};

// Runs program with args (standard input closed), in folder cwd if given.
inline RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "") {
  // The process id keeps parallel test processes apart, and the counter keeps successive calls
  // within one process apart.
  static int counter = 0;
  const fs::path base = fs::temp_directory_path() / ("velkora-run-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter++));
  const std::string out = base.string() + ".out", err = base.string() + ".err";
  std::string cmd;
  // The && stops the program from running in the wrong folder if cd fails. A relative program path
  // is resolved after the cd.
  if (!cwd.empty()) cmd += "cd " + shell_quote(cwd) + " && ";
  cmd += shell_quote(program);
  for (const auto& a : args) cmd += " " + shell_quote(a);
  cmd += " </dev/null >" + shell_quote(out) + " 2>" + shell_quote(err);
  // system returns only after the shell has finished, so both capture files are complete when they
  // are read below.
  const int raw = std::system(cmd.c_str());
  RunResult r;
  // A shell that outlives a killed program reports 128 + signal itself, as a normal exit; the
  // second branch gives the same number when the shell process is the one killed. Signal 11 yields
  // 139 either way.
  if (WIFEXITED(raw))
    r.status = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw))
    r.status = 128 + WTERMSIG(raw);
  r.out = read_text(out);
  r.err = read_text(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

inline std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  // Directory iteration has no specified order; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// A binary little-endian PLY as velkora-depth writes it.
struct Ply {
  std::string error;  // empty when the file parsed
  std::size_t count = 0;
  std::vector<cv::Vec3f> points;
  std::vector<cv::Vec3b> colors;  // r, g, b
};

inline Ply read_ply(const std::string& path) {
  Ply ply;
  const std::string data = read_text(path);
  const std::string end = "end_header\n";
  const auto header_end = data.find(end);
  // On each error return, points and colors are still empty, so check error before using them.
  if (header_end == std::string::npos) {
    ply.error = "no end_header";
    return ply;
  }
  std::istringstream header(data.substr(0, header_end));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(header, line))
    if (line.rfind("comment", 0) != 0) lines.push_back(line);
  const std::vector<std::string> expected_tail = {"property float x",    "property float y",
                                                  "property float z",    "property uchar red",
                                                  "property uchar green", "property uchar blue"};
  if (lines.size() != 9 || lines[0] != "ply" || lines[1] != "format binary_little_endian 1.0" ||
      lines[2].rfind("element vertex ", 0) != 0 ||
      !std::equal(expected_tail.begin(), expected_tail.end(), lines.begin() + 3)) {
    ply.error = "unexpected header: " + data.substr(0, header_end);
    return ply;
  }
  ply.count = std::stoul(lines[2].substr(std::strlen("element vertex ")));
  const std::size_t body = header_end + end.size();
  // A vertex takes 15 bytes, three 4-byte floats and three color bytes, so 2 vertices need exactly
  // 30. This match is what keeps the loop below inside data.
  if (data.size() - body != ply.count * 15) {
    ply.error = "body holds " + std::to_string(data.size() - body) + " bytes for " + std::to_string(ply.count) +
                " vertices";
    return ply;
  }
  for (std::size_t i = 0; i < ply.count; ++i) {
    const char* v = data.data() + body + i * 15;
    cv::Vec3f p;
    // Records are packed, so the second starts 15 bytes in and its floats may be unaligned; memcpy
    // copes with that.
    std::memcpy(&p[0], v, 12);  // x86-64 is little-endian like the file
    ply.points.push_back(p);
    ply.colors.emplace_back(v[12], v[13], v[14]);
  }
  return ply;
}

}  // namespace tool_test
