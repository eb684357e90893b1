#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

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

// A stream whose reads give the pieces in turn; an empty piece is a read interrupted by a signal.
struct Pieces {
  std::vector<std::string> reads;
  std::size_t next = 0;
};

ssize_t ReadPiece(void* cookie, char* buffer, std::size_t size) {
  Pieces& pieces = *static_cast<Pieces*>(cookie);
  if (pieces.next == pieces.reads.size()) return 0;
  const std::string& piece = pieces.reads[pieces.next++];
  if (piece.empty()) {
    errno = EINTR;
    return -1;
  }
  const std::size_t n = std::min(size, piece.size());
  std::memcpy(buffer, piece.data(), n);
  return static_cast<ssize_t>(n);
}

TEST(Exec, AnInterruptedReadLosesNoOutput) {
  // Interrupted in the middle of a line, at a line's end, and twice in a row.
  Pieces pieces{{"abc", "", "def\n", "", "ghi", "", "", "jk\nl"}};
  cookie_io_functions_t io{};
  io.read = ReadPiece;
  std::FILE* stream = fopencookie(&pieces, "r", io);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(velkora::detail::ReadPieces(stream), "abcdef\nghijk\nl");
  std::fclose(stream);
}

}  // namespace
