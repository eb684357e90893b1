#pragma once

// Locked, printf-formatted line writer used by the records to report files that cannot be opened.

#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "velkora/export.hpp"

// The one process-wide lock of the writer. A function-local static with a constexpr constructor is
// constant-initialised, so it is usable before any static constructor has run.
inline std::mutex& __get_mutex() {
  static std::mutex mtx;
  return mtx;
}

namespace velkora {
namespace detail {

// Trailing arguments reach snprintf unchanged, strings as their character data.
inline const char* printf_arg(const std::string& value) { return value.c_str(); }
template <typename T>
const T& printf_arg(const T& value) {
  return value;
}

}  // namespace detail
}  // namespace velkora

// Writes one line, formatted printf-style from format and args, to os and flushes it. Lines written
// from different threads never mix, nor (one write a line) from processes sharing the file. Returns os.
template <typename... Args>
VELKORA_EXPORT std::ostream& log_print(std::ostream& os, const std::string& format, const Args&... args) noexcept {
  std::lock_guard<std::mutex> lock(__get_mutex());
  std::string line;
  const int length = std::snprintf(nullptr, 0, format.c_str(), velkora::detail::printf_arg(args)...);
  if (length < 0) {
    // The formatter rejected the format or an argument: write the format as it stands rather than
    // lose the event or size a buffer from an error code.
    line = format;
  } else {
    // Sized in size_t: length + 1 in int would overflow for a text of INT_MAX characters.
    const std::size_t size = static_cast<std::size_t>(length) + 1;
    std::unique_ptr<char[]> buffer(new char[size]);
    std::snprintf(buffer.get(), size, format.c_str(), velkora::detail::printf_arg(args)...);
    line.assign(buffer.get(), static_cast<std::size_t>(length));
  }
  // The newline goes out with the text, in one write: lines from other processes on the same
  // stderr (or an append-mode file) then cannot fall between a line and its end.
  line.push_back('\n');
  os << line << std::flush;
  return os;
}

// The library's only instance; it lives in logging.cpp, so callers inside the library share it.
extern template std::ostream& log_print<std::string>(std::ostream& os, const std::string& format,
                                                     const std::string& arg) noexcept;
