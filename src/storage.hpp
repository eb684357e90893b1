#pragma once

// File handling shared by the records: opening a storage for reading, replacing a file only by a
// complete document, and storing texts so that every text reads back unchanged.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "document_check.hpp"

namespace velkora {
namespace detail {

// Opens fs on path for reading. False when the file cannot be opened: missing, unreadable or a
// directory. The file is tried with fopen first so that a missing file costs no storage error line
// of OpenCV's own beside the record's line. An empty file raises cv::Exception, as a document
// that cannot be parsed does. Names with '?' carry storage options, and go straight to the storage.
inline bool OpenForReading(cv::FileStorage& fs, const std::string& path) {
  if (path.find('?') == std::string::npos) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
      return false;
    }
    struct stat st;
    const bool known = ::fstat(::fileno(file), &st) == 0;
    if (known && S_ISDIR(st.st_mode)) {
      std::fclose(file);
      return false;
    }
    // OpenCV reports an empty file only as the failed assertion "buf".
    if (known && S_ISREG(st.st_mode) && st.st_size == 0) {
      std::fclose(file);
      CV_Error(cv::Error::StsParseError, "'" + path + "' is empty: it holds no document to read");
    }
    // Regular files are looked at before OpenCV parses them (see document_check.hpp); compressed
    // ones (".gz", which OpenCV unpacks itself) and special files, which can be read only once, are not.
    const bool compressed = path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
    std::string text;
    if (known && S_ISREG(st.st_mode) && !compressed) {
      text.resize(static_cast<std::size_t>(st.st_size));
      text.resize(std::fread(&text[0], 1, text.size(), file));
    }
    std::fclose(file);
    if (!text.empty()) {
      CheckDocument(path, text);
    }
  }
  try {
    fs.open(path, cv::FileStorage::READ, std::string());
  } catch (const std::length_error& e) {
    // OpenCV's YAML reader (4.6) sizes the key of a nested entry without a name ("   : 1") from the
    // wrong end and fails with std::length_error instead of its parse error. The caller gets the
    // parse error, with the file's name.
    CV_Error(cv::Error::StsParseError, "'" + path + "' cannot be parsed: a key without a name (" + e.what() + ")");
  }
  return fs.isOpened();
}

// Removes a temporary file unless it was committed.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!committed_) {
      ::unlink(path_.c_str());
    }
  }
  const std::string& path() const { return path_; }
  void commit() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};

// Creates an empty, new file beside target whose name ends in target's own name, so that the
// storage picks the same format (YAML, XML, JSON, compressed) for it. Empty on failure.
inline std::string CreateSibling(const std::string& directory, const std::string& base) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string candidate = directory + "/.tmp-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(counter.fetch_add(1)) + "-" + base;
    // Mode 0666 lets the process umask decide, as for a file that the storage creates itself.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  return std::string();
}

inline bool SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

template <typename WriteEntries>
bool WriteInPlace(const std::string& path, WriteEntries& write_entries) {
  cv::FileStorage fs(path, cv::FileStorage::WRITE, std::string());
  if (!fs.isOpened()) {
    return false;
  }
  write_entries(fs);
  fs.release();
  return true;
}

// Writes a storage document to path with write_entries(fs). A regular file at path is replaced only
// once the new document is complete: the document goes to a new file in the same folder, which is
// then renamed over path. So an exception while writing (a text the storage refuses, for instance)
// leaves the old file as it was and no partial document behind. False when the file cannot be
// created; nothing is written then. Exceptions from write_entries propagate.
template <typename WriteEntries>
bool SaveDocument(const std::string& path, WriteEntries write_entries) {
  std::string target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Replace the file that the link names and keep the link.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
      return WriteInPlace(path, write_entries);  // dangling link: writing creates its target
    }
    target = resolved;
    std::free(resolved);
  }
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    return false;
  }
  // Storage options after '?' and special files (devices, pipes) are written as they are.
  if (path.find('?') != std::string::npos || (exists && !S_ISREG(st.st_mode))) {
    return WriteInPlace(path, write_entries);
  }
  if (exists && ::access(target.c_str(), W_OK) != 0) {
    return false;  // a read-only file is not replaced
  }
  const std::size_t slash = target.rfind('/');
  const std::string directory =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : target.substr(0, slash));
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty()) {
    return false;
  }
  const std::string sibling = CreateSibling(directory, base);
  if (sibling.empty()) {
    // The folder takes no new file (a writable file in it can still be overwritten), or the
    // temporary name would be too long for the file system.
    return (exists || base.size() > 200) && WriteInPlace(target, write_entries);
  }
  TemporaryFile temporary(sibling);
  if (exists) {
    ::chmod(sibling.c_str(), st.st_mode & 07777);  // the new file keeps the old one's permissions
  }
  {
    cv::FileStorage fs(sibling, cv::FileStorage::WRITE, std::string());
    if (!fs.isOpened()) {
      return false;
    }
    write_entries(fs);
    fs.release();
  }
  if (!SyncFile(sibling) || std::rename(sibling.c_str(), target.c_str()) != 0) {
    return false;
  }
  temporary.commit();
  return true;
}

// Writes text as a quoted string value. The storage's own writers read a leading '{' or '[' as the
// start of a structure, pass a text that begins and ends with a quote mark through as if it were
// already quoted, and drop trailing blanks; quoting and escaping here avoid all three. Characters
// that the format cannot hold (a zero byte; in YAML, control characters other than tab, line feed
// and carriage return, whose escapes the reader decodes wrongly) raise cv::Exception before
// anything is written.
inline void WriteText(cv::FileStorage& fs, const std::string& key, const std::string& text) {
  const int format = fs.getFormat();
  std::string quoted = "\"";
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == 0) {
      CV_Error(cv::Error::StsBadArg, "The text for \"" + key + "\" holds a zero byte, which cannot be stored");
    }
    if (format == cv::FileStorage::FORMAT_XML) {
      switch (c) {
        case '<': quoted += "&lt;"; break;
        case '>': quoted += "&gt;"; break;
        case '&': quoted += "&amp;"; break;
        case '\'': quoted += "&apos;"; break;
        case '"': quoted += "&quot;"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            static const char digits[] = "0123456789abcdef";
            quoted += "&#x";
            quoted += digits[c >> 4];
            quoted += digits[c & 15];
            quoted += ';';
          } else {
            quoted += ch;
          }
      }
    } else {  // YAML and JSON share backslash escapes
      switch (c) {
        case '\\': quoted += "\\\\"; break;
        case '"': quoted += "\\\""; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        default:
          if (c < 0x20 && format == cv::FileStorage::FORMAT_YAML) {
            CV_Error(cv::Error::StsBadArg, "The text for \"" + key + "\" holds control character " +
                                               std::to_string(c) + ", which a YAML file cannot store");
          }
          quoted += ch;
      }
    }
  }
  quoted += '"';
  fs.write(key, quoted);
}

// A text node's text; any other node, or none, gives the empty text.
inline std::string ReadText(const cv::FileNode& node) {
  std::string text;
  cv::read(node, text, std::string());
  return text;
}

}  // namespace detail
}  // namespace velkora
