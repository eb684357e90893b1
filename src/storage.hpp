#pragma once

// File handling shared by the records. A document is read once, whole, into memory (gzip unpacked
// here), checked against the record grammar and handed to cv::FileStorage from memory; a document is
// written in memory first and reaches the disk only through a complete new file renamed over the old.
// A path always names a file: a '?' in it is part of the name, not a storage option.

#include <locale.h>

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace velkora {
namespace detail {

// The largest document the records read or write, compressed or unpacked.
constexpr std::size_t kMaxDocumentBytes = std::size_t{16} << 20;

// While it lives, this thread works in the "C" locale, whatever locale the program chose: OpenCV's
// storage formats and parses numbers through the C library, and a decimal comma or a non-ASCII
// decimal point would give a document that no other program reads back.
class ClassicNumbers {
 public:
  ClassicNumbers();
  ~ClassicNumbers();
  ClassicNumbers(const ClassicNumbers&) = delete;
  ClassicNumbers& operator=(const ClassicNumbers&) = delete;

 private:
  locale_t numbers_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

// Opens fs for reading on the document at path. False when the file cannot be opened: missing,
// unreadable, or not a regular file (a folder, a FIFO, a device). Raises cv::Exception naming the file
// for an empty file, one larger than kMaxDocumentBytes (also once unpacked), a broken gzip stream, and
// a document outside the record grammar (with its line).
// dense_keys: the top-level keys the caller reads as dense matrices (see CheckDocument).
bool OpenForReading(cv::FileStorage& fs, const std::string& path,
                    const std::vector<std::string>& dense_keys = std::vector<std::string>());

// Writes bytes to path so that the old file stays whole until the new one is complete: into a new file
// in the same folder, synced, then renamed over path. Links at path, a chain of them too, keep
// pointing at the replaced file, and the new file keeps the old one's mode, and its owner and group
// as far as the saver may give them. A special file (a device) is written directly, and a descriptor
// of this process (/dev/stdout, /proc/self/fd/N) takes bytes as its next output. False on any
// failure: a loop of links, a folder that takes no new file, a read-only file, a short or failed
// write (a full disk), a failed sync or rename; no temporary file is left behind then, and the old
// file is untouched.
bool WriteFileReplacing(const std::string& path, const std::string& bytes);

// The storage format (cv::FileStorage::FORMAT_*) that a file of this name is written in, and whether
// its name asks for gzip; both as cv::FileStorage decides them from the name.
int FormatForName(const std::string& path);
bool CompressedName(const std::string& path);

// Builds the finished document: checks its size and the record grammar (a Save never writes a file that
// its Load refuses) and packs it with gzip when the name asks for that. Raises cv::Exception naming path.
std::string FinishDocument(const std::string& path, const std::string& text);

// Writes a storage document with write_entries(fs) to path. The document is made in memory, so an
// exception from write_entries (a text the storage refuses) leaves nothing written. False when the
// file cannot be written (see WriteFileReplacing).
template <typename WriteEntries>
bool SaveDocument(const std::string& path, WriteEntries write_entries) {
  const ClassicNumbers numbers;
  cv::FileStorage fs(std::string(), cv::FileStorage::WRITE | cv::FileStorage::MEMORY | FormatForName(path));
  write_entries(fs);
  return WriteFileReplacing(path, FinishDocument(path, fs.releaseAndGetString()));
}

// Writes text as a quoted string value. The storage's own writers read a leading '{' or '[' as the
// start of a structure, pass a text that begins and ends with a quote mark through as if it were
// already quoted, and drop trailing blanks; quoting and escaping here avoid all three. Characters
// that the format cannot hold (a zero byte; in YAML, control characters other than tab, line feed
// and carriage return, whose escapes the reader decodes wrongly) raise cv::Exception before
// anything is written.
void WriteText(cv::FileStorage& fs, const std::string& key, const std::string& text);

// A text node's text; any other node, or none, gives the empty text.
std::string ReadText(const cv::FileNode& node);

// A number node's value as OpenCV reads it (a real to the nearest integer); any other node, or
// none, gives 0, as ReadText gives the empty text. (OpenCV itself reads a text as INT_MAX.)
int ReadInteger(const cv::FileNode& node);

}  // namespace detail
}  // namespace velkora
