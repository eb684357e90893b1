#pragma once

// Progress of a sequence on standard error: a bar redrawn in place on a
// terminal, plain lines (at most one a second, and the last) otherwise.

#include <chrono>
#include <cstdio>

namespace depth_tool {

class Progress {
 public:
  // total: frame count, or -1 when unknown. enabled false prints nothing.
  Progress(int total, bool enabled, bool terminal, std::FILE* out = stderr);
  // Call after each frame; done counts the frames finished so far.
  void update(int done);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // Ends the bar's line, if not yet ended: a run that fails then gets its message on a line of its own.
  ~Progress() { finish(); }
  // Ends the bar's line on a terminal.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  int total_;
  bool enabled_;
  bool terminal_;
  std::FILE* out_;
  Clock::time_point start_;
  Clock::time_point last_line_;
  bool drawn_ = false;
};

}  // namespace depth_tool
