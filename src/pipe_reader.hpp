#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velkora {
namespace detail {

// Reads stream to its end in pieces of at most 127 characters (fgets with a 128-character buffer),
// each piece taken up to its first zero byte. A read error other than end of file throws
// std::runtime_error instead of retrying forever; an interrupted read is retried. fgets reports an
// interrupted read as a failure even when it has already taken characters of the piece into the
// buffer, without ending them: the buffer starts zeroed, so those characters are kept.
inline std::string ReadPieces(std::FILE* stream) {
  std::string result;
  char buffer[128];
  while (!std::feof(stream)) {
    std::memset(buffer, 0, sizeof buffer);
    if (std::fgets(buffer, sizeof buffer, stream) != nullptr) {
      result += buffer;
    } else if (std::ferror(stream)) {
      const int error = errno;
      if (error == EINTR) {
        result += buffer;
        std::clearerr(stream);
        continue;
      }
      throw std::runtime_error(std::string("Exec: reading the command's output failed: ") + std::strerror(error));
    }
  }
  return result;
}

}  // namespace detail
}  // namespace velkora
