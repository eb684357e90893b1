#include "storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "document_grammar.hpp"

namespace velkora {
namespace detail {

namespace {

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  CV_Error(cv::Error::StsParseError, "'" + path + "' " + why);
}

// Closes a descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and tells whether the close reported no error (a delayed write error shows here).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool IsGzip(const std::string& bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b;
}

// Unpacks every gzip member of packed, as gzread does, and refuses more than kMaxDocumentBytes.
std::string Gunzip(const std::string& path, const std::string& packed) {
  z_stream stream;
  std::memset(&stream, 0, sizeof(stream));
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) Refuse(path, "cannot be unpacked: zlib failed to start");
  std::string text;
  char chunk[1 << 16];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  int status = Z_OK;
  while (true) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof(chunk);
    status = inflate(&stream, Z_NO_FLUSH);
    text.append(chunk, sizeof(chunk) - stream.avail_out);
    if (text.size() > kMaxDocumentBytes) {
      inflateEnd(&stream);
      Refuse(path, "unpacks to more than " + std::to_string(kMaxDocumentBytes) + " bytes");
    }
    if (status == Z_STREAM_END) {
      if (stream.avail_in == 0) break;
      inflateReset(&stream);  // another member follows
      continue;
    }
    if (status != Z_OK) break;
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) {
    Refuse(path, status == Z_BUF_ERROR ? "is cut short: its gzip stream ends early"
                                       : "cannot be unpacked: its gzip stream is broken");
  }
  return text;
}

// The file's bytes, read once. False when the file cannot be opened or is no regular file.
bool ReadRegularFile(const std::string& path, std::string& bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return false;
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  bytes.clear();
  char chunk[1 << 16];
  while (true) {
    const ssize_t got = ::read(file.get(), chunk, sizeof(chunk));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;  // unreadable, as a file that cannot be opened
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
    if (bytes.size() > kMaxDocumentBytes) Refuse(path, "is larger than " + std::to_string(kMaxDocumentBytes) + " bytes");
  }
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A new, empty file in the folder open as folder_fd, with a short name of its own (a long target
// name would not fit beside a longer temporary one). -1 on failure; name holds the file's name.
int CreateTemporary(int folder_fd, mode_t mode, std::string& name) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    name = ".velkora-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".tmp";
    const int fd = ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes bytes into a device or other special file that exists already; there is no old file to keep.
bool WriteSpecial(const std::string& path, const std::string& bytes) {
  // O_NONBLOCK: a FIFO without a reader fails here at once rather than blocking the caller.
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return false;
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) return false;
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  return WriteAll(file.get(), bytes) && file.close();
}

// Links followed from a path before it counts as a loop (the kernel's own limit).
constexpr int kMaxLinks = 40;

// The descriptor N of this process when real_folder/name is its /proc/PID/fd/N (or a thread's
// /proc/PID/task/TID/fd/N), or -1.
int OwnDescriptor(const std::string& real_folder, const std::string& name) {
  const std::string own = "/proc/" + std::to_string(::getpid());
  const bool fd_folder =
      real_folder == own + "/fd" ||
      (real_folder.compare(0, own.size() + 6, own + "/task/") == 0 && real_folder.size() > 3 &&
       real_folder.compare(real_folder.size() - 3, 3, "/fd") == 0);
  if (!fd_folder || name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoi(name);
}

// Gives the new file fd the old file's owner and group where the saver may (root may; others keep
// their own user, and take the group when they belong to it); otherwise the new file is the saver's,
// as any new file would be. Tells whether the group at least was kept.
bool KeepOwner(int fd, const struct stat& old) {
  return ::fchown(fd, old.st_uid, old.st_gid) == 0 || ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
}

// Writes bytes at the end of a regular file that exists already.
bool WriteAppending(const std::string& path, const std::string& bytes) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return false;
  return WriteAll(file.get(), bytes) && file.close();
}

// OpenCV's parse errors carry "NAME(LINE): what" in the place of the function name, and no file
// name when the document comes from memory; the caller gets the file's name and the line.
std::string ParseErrorText(const std::string& path, const cv::Exception& e) {
  const std::size_t close = e.func.rfind("): ");
  const std::size_t open = close == std::string::npos ? close : e.func.rfind('(', close);
  if (e.code == cv::Error::StsParseError && open != std::string::npos && close > open + 1 &&
      e.func.find_first_not_of("0123456789", open + 1) == close) {
    return "'" + path + "', line " + e.func.substr(open + 1, close - open - 1) + ": " + e.func.substr(close + 3);
  }
  return "'" + path + "' cannot be parsed: " + e.err;
}

}  // namespace

ClassicNumbers::ClassicNumbers() {
  // The whole C locale: glibc hands out its own static object for it, with nothing to allocate (a
  // locale made from the thread's own, with LOCPATH set, would leak glibc's search path each time),
  // and the reader's character classes are then ASCII's too.
  numbers_ = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (numbers_ == static_cast<locale_t>(0)) return;
  previous_ = ::uselocale(numbers_);
}

ClassicNumbers::~ClassicNumbers() {
  if (numbers_ == static_cast<locale_t>(0)) return;
  ::uselocale(previous_);
  ::freelocale(numbers_);
}

bool OpenForReading(cv::FileStorage& fs, const std::string& path, const std::vector<std::string>& dense_keys) {
  std::string bytes;
  if (!ReadRegularFile(path, bytes)) return false;
  if (bytes.empty()) Refuse(path, "is empty: it holds no document to read");
  if (IsGzip(bytes)) {
    bytes = Gunzip(path, bytes);
    if (bytes.empty()) Refuse(path, "is empty: it holds no document to read");
  }
  CheckDocument(path, bytes, dense_keys);
  const ClassicNumbers numbers;
  try {
    fs.open(bytes, cv::FileStorage::READ | cv::FileStorage::MEMORY, std::string());
  } catch (const cv::Exception& e) {
    CV_Error(cv::Error::StsParseError, ParseErrorText(path, e));
  } catch (const std::length_error& e) {
    Refuse(path, std::string("cannot be parsed: ") + e.what());
  }
  if (!fs.isOpened()) Refuse(path, "cannot be parsed: the storage did not open it");
  return true;
}

int FormatForName(const std::string& path) {
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // As OpenCV does: only ".gz" packs the file, but ".GZ" in any case is passed over for the format.
  if (CompressedName(name)) name.resize(name.size() - 3);
  const std::size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  if (extension == ".xml") return cv::FileStorage::FORMAT_XML;
  if (extension == ".json") return cv::FileStorage::FORMAT_JSON;
  return cv::FileStorage::FORMAT_YAML;
}

bool CompressedName(const std::string& path) {
  return path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
}

std::string FinishDocument(const std::string& path, const std::string& text) {
  const std::string too_large = "'" + path + "' is not written: the document would not load back (it is larger than " +
                                std::to_string(kMaxDocumentBytes) + " bytes)";
  if (text.size() > kMaxDocumentBytes) CV_Error(cv::Error::StsBadArg, too_large);
  try {
    CheckDocument(path, text);
  } catch (const cv::Exception& e) {
    CV_Error(cv::Error::StsBadArg, "'" + path + "' is not written: the document would not load back (" + e.err + ")");
  }
  if (!CompressedName(path)) return text;
  z_stream stream;
  std::memset(&stream, 0, sizeof(stream));
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    CV_Error(cv::Error::StsError, "'" + path + "' is not written: zlib failed to start");
  }
  std::string packed(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(&packed[0]);
  stream.avail_out = static_cast<uInt>(packed.size());
  const int status = deflate(&stream, Z_FINISH);
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) CV_Error(cv::Error::StsError, "'" + path + "' is not written: zlib failed to pack it");
  if (packed.size() > kMaxDocumentBytes) CV_Error(cv::Error::StsBadArg, too_large);
  return packed;
}

bool WriteFileReplacing(const std::string& path, const std::string& bytes) {
  if (path.empty()) return false;
  // Replace the file at the end of a chain of links and keep the links; a chain that ends nowhere
  // names the file to create, and a loop names none.
  std::string target = path;
  struct stat st;
  for (int hops = 0; ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++hops) {
    if (hops == kMaxLinks) return false;
    std::error_code ec;
    const std::string folder = std::filesystem::canonical(Folder(target), ec).string();  // empty on failure
    if (folder.compare(0, 6, "/proc/") == 0) {
      // A descriptor that a process holds (/dev/stdout, /proc/self/fd/N): its file is not replaced,
      // or the holder would go on writing into the old one. This process's own descriptor takes the
      // document as its next output; another's file gets it at its end.
      const int fd = OwnDescriptor(folder, target.substr(target.rfind('/') + 1));
      if (fd >= 0) return WriteAll(fd, bytes);
      if (::stat(target.c_str(), &st) != 0) return false;
      return S_ISREG(st.st_mode) ? WriteAppending(target, bytes) : WriteSpecial(target, bytes);
    }
    char link[4096];
    const ssize_t length = ::readlink(target.c_str(), link, sizeof(link) - 1);
    if (length <= 0) return false;
    const std::string pointed(link, static_cast<std::size_t>(length));
    target = pointed[0] == '/' ? pointed : Folder(target) + "/" + pointed;
  }
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return false;
  if (exists && !S_ISREG(st.st_mode)) return WriteSpecial(target, bytes);
  if (exists && ::access(target.c_str(), W_OK) != 0) return false;  // a read-only file is not replaced
  if (target.back() == '/') return false;

  // The temporary file and the rename go through the folder's descriptor, so that a target path
  // near the system's length limit is not refused for the longer path of its temporary file.
  const std::string folder_path = Folder(target);
  const std::string name = target.substr(target.rfind('/') + 1);  // the whole path when it has no '/'
  const Descriptor folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return false;
  std::string temporary;
  Descriptor file(CreateTemporary(folder.get(), exists ? (st.st_mode & 07777) : 0666, temporary));
  if (file.get() < 0) return false;  // the folder takes no new file
  bool written = true;
  if (exists) {
    KeepOwner(file.get(), st);  // as far as the saver may
    written = ::fchmod(file.get(), st.st_mode & 07777) == 0;  // the umask must not narrow it
  }
  written = written && WriteAll(file.get(), bytes) && ::fsync(file.get()) == 0;
  written = file.close() && written;
  if (!written || ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return false;
  }
  // The rename reaches the disk with the folder; a file system that cannot sync folders still
  // holds the complete file. (A descriptor opened for the path alone cannot sync.)
  const Descriptor synced(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (synced.get() >= 0) ::fsync(synced.get());
  return true;
}

void WriteText(cv::FileStorage& fs, const std::string& key, const std::string& text) {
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
  try {
    fs.write(key, quoted);
  } catch (const cv::Exception& e) {  // a text longer than the storage writes
    CV_Error(cv::Error::StsBadArg, "The text for \"" + key + "\" cannot be stored: " + e.err);
  }
}

std::string ReadText(const cv::FileNode& node) {
  std::string text;
  cv::read(node, text, std::string());
  return text;
}

int ReadInteger(const cv::FileNode& node) {
  int value = 0;
  if (node.isReal()) {
    // OpenCV rounds a real beyond int to INT_MIN: clamped to int instead, as the identifiers clamp
    // integers beyond theirs, and NaN reads as 0.
    const double real = node.real();
    if (std::isnan(real)) return 0;
    if (real >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (real <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  }
  if (node.isInt() || node.isReal()) cv::read(node, value, 0);
  return value;
}

}  // namespace detail
}  // namespace velkora
