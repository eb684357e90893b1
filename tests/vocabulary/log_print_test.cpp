/*
 * Checks that log_print formats one printf-style line, adds a newline, flushes once and returns
 * the stream it was given. In-memory streams serve for the text itself, chained calls, a failed
 * stream and a conversion error. Two further tests let several threads, then several processes,
 * write lines made of one repeated letter, so that a line with two letters or a wrong length gives
 * away mixed output, and a count per letter gives away lost lines.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "logging.hpp"

namespace {

// Counts flushes, to show that every line is flushed at once.
class CountingBuffer : public std::stringbuf {
 public:
  int syncs = 0;

 protected:
  // std::ostream::flush reaches this through pubsync, so syncs counts the flushes while the base
  // class keeps the text.
  int sync() override {
    ++syncs;
    return std::stringbuf::sync();
  }
};

struct LineCase {
  const char* what;
  std::string format;
  std::string arg;
  std::string expected;
};

TEST(LogPrint, WritesOneFormattedLineAndFlushes) {
  const LineCase cases[] = {
      {"path", "Failed to open file: %s", "/tmp/calib.yml", "Failed to open file: /tmp/calib.yml\n"},
      {"no conversion", "plain text", "unused", "plain text\n"},
      {"empty text", "%s", "", "\n"},
      {"format ends in a newline", "line\n", "unused", "line\n\n"},
      {"percent signs in the argument stay", "Failed to open file: %s", "/a/100%s%d%%.yml",
       "Failed to open file: /a/100%s%d%%.yml\n"},
      {"argument of several thousand characters", "<%s>", std::string(6000, 'p'), "<" + std::string(6000, 'p') + ">\n"},
  };
  for (const LineCase& c : cases) {
    // A new buffer for each case starts the flush count at zero, so the expected count of 1
    // belongs to this line alone.
    CountingBuffer buffer;
    std::ostream os(&buffer);
    std::ostream& returned = log_print(os, c.format, c.arg);
    EXPECT_EQ(&returned, &os) << c.what;
    EXPECT_EQ(buffer.str(), c.expected) << c.what;
    EXPECT_EQ(buffer.syncs, 1) << c.what;
  }
}

TEST(LogPrint, CallsChain) {
  std::ostringstream os;
  log_print(log_print(os, "first %s", std::string("a")), "second %s", std::string("b"));
  EXPECT_EQ(os.str(), "first a\nsecond b\n");
}

TEST(LogPrint, AFailedStreamIgnoresTheLine) {
  std::ostringstream os;
  // With badbit set the stream refuses output, yet the call still has to hand back the same
  // stream.
  os.setstate(std::ios_base::badbit);
  EXPECT_EQ(&log_print(os, "lost %s", std::string("line")), &os);
  EXPECT_EQ(os.str(), "");
}

TEST(LogPrint, AFormatterErrorWritesTheFormatInsteadOfSizingABufferFromIt) {
  // A wide character beyond Unicode cannot be converted: snprintf reports a negative length.
  const wchar_t unconvertible[] = {static_cast<wchar_t>(0x110000), 0};
  const wchar_t* arg = unconvertible;
  std::ostringstream os;
  log_print(os, "cannot convert %ls", arg);
  EXPECT_EQ(os.str(), "cannot convert %ls\n");
}

TEST(LogPrint, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 300;
  constexpr std::size_t kLength = 1500;
  std::ostringstream os;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&os, t] {
      const std::string text(kLength, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesPerThread; ++i) {
        log_print(os, "%s", text);
      }
    });
  }
  // All writers have to finish before os.str() is read; 8 threads with 300 lines each should leave
  // 2400 lines.
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::map<char, int> lines_per_letter;
  std::istringstream lines(os.str());
  std::string line;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.size(), kLength);
    ASSERT_EQ(line, std::string(kLength, line[0])) << "a line mixes the text of two threads";
    ++lines_per_letter[line[0]];
  }
  // A thread whose lines were all lost would have no entry in the map, and the loop below could
  // not notice it.
  ASSERT_EQ(lines_per_letter.size(), static_cast<std::size_t>(kThreads));
  for (const auto& entry : lines_per_letter) {
    EXPECT_EQ(entry.second, kLinesPerThread) << entry.first;
  }
}

// Processes that share one stderr (here an append-mode file) keep their lines whole too: each line
// reaches the file in one write, its newline included.
TEST(LogPrint, LinesFromManyProcessesOnOneStderrStayWhole) {
  constexpr int kProcesses = 4;
  constexpr int kLinesPerProcess = 2000;
  constexpr std::size_t kLength = 60;
  char path[] = "/tmp/log_print_processes_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens the file itself, and O_APPEND puts every write at the current end, so the
      // children do not overwrite each other's lines.
      const int out = open(path, O_WRONLY | O_APPEND);
      if (out < 0 || dup2(out, 2) < 0) _exit(2);
      const std::string text(kLength, static_cast<char>('a' + p));
      for (int i = 0; i < kLinesPerProcess; ++i) log_print(std::cerr, "%s", text);
      // _exit skips the exit handlers and buffer flushes inherited from the test process, which
      // would otherwise run a second time here.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::ifstream in(path);
  std::map<char, int> lines_per_letter;
  std::string line;
  // Broken lines are counted rather than asserted on, so that the temporary file is removed below
  // before a check can end the test.
  int broken = 0;
  while (std::getline(in, line)) {
    if (line.size() != kLength || line != std::string(kLength, line[0])) {
      ++broken;
    } else {
      ++lines_per_letter[line[0]];
    }
  }
  std::remove(path);
  EXPECT_EQ(broken, 0) << "lines mixed with another process's";
  ASSERT_EQ(lines_per_letter.size(), static_cast<std::size_t>(kProcesses));
  for (const auto& entry : lines_per_letter) EXPECT_EQ(entry.second, kLinesPerProcess) << entry.first;
}

}  // namespace
