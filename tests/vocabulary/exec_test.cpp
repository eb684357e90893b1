#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "pipe_reader.hpp"
#include "velkora/utility.hpp"

namespace {

struct OutputCase {
  const char* what;
  const char* command;
  std::string expected;
};

std::string Numbers(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += std::to_string(i) + "\n";
  }
  return text;
}

TEST(Exec, ReturnsTheCommandsStandardOutput) {
  const OutputCase cases[] = {
      {"no output", "true", ""},
      {"several lines, last without a newline", "printf 'one\\ntwo\\n\\nthree'", "one\ntwo\n\nthree"},
      {"a line longer than one 127-character piece", "printf '%0300d\\n' 7", std::string(299, '0') + "7\n"},
      {"non-zero exit status", "echo out; echo err >&2; exit 3", "out\n"},
      {"command that the shell cannot find", "velkora-no-such-command 2>/dev/null", ""},
      {"a zero byte drops the rest of its piece", "printf 'ab\\000cd\\nef'", "abef"},
      {"long output", "seq 1 20000", Numbers(20000)},
  };
  for (const OutputCase& c : cases) {
    EXPECT_EQ(velkora::Exec(c.command), c.expected) << c.what;
  }
}

TEST(Exec, NullCommandThrows) { EXPECT_THROW(velkora::Exec(nullptr), std::runtime_error); }

// Runs in a child process: without free file descriptors popen cannot make its pipe. The limit is
// lifted again before the message is read, so that nothing else runs short of descriptors.
void ExecWithoutFileDescriptors() {
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = 0;
  setrlimit(RLIMIT_NOFILE, &limit);
  std::string message = "no exception";
  try {
    velkora::Exec("true");
  } catch (const std::runtime_error& error) {
    limit.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &limit);
    message = error.what();
  }
  std::_Exit(message == "popen() failed!" ? 0 : 1);
}

TEST(ExecDeathTest, PipeThatCannotBeOpenedThrowsTheFixedMessage) {
  EXPECT_EXIT(ExecWithoutFileDescriptors(), testing::ExitedWithCode(0), "");
}

TEST(Exec, AReadErrorEndsTheLoopWithAnException) {
  // fgets on a stream opened only for writing fails with an error that is not end of file.
  std::FILE* write_only = std::fopen("/dev/null", "w");
  ASSERT_NE(write_only, nullptr);
  EXPECT_THROW(velkora::detail::ReadPieces(write_only), std::runtime_error);
  std::fclose(write_only);
}

}  // namespace
