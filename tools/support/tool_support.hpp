#pragma once

// Pieces shared by the host tools: the error that ends a tool, argument
// scanning, files written through a temporary name, image folders and the
// check that a calibration fits an image size.

#include <opencv2/core.hpp>

#include <functional>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velkora {
class CalibrationParameters;
}

namespace tools {

// Ends a tool with one line on standard error and the given exit code:
// 1 for a failed run, 2 for a bad command line.
class ToolError : public std::runtime_error {
 public:
  ToolError(const std::string& message, int exit_code) : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

// Messages quote arguments and file names, which may hold line breaks or other
// control characters; this shows them escaped, so that a message stays one line.
std::string printable(const std::string& message);

[[noreturn]] void fail(const std::string& message);         // exit code 1
[[noreturn]] void usage_error(const std::string& message);  // exit code 2

// Runs body and turns every exception into one line "program: message" on
// standard error and an exit code. Also installs the signal handlers that
// remove a temporary file when the run is interrupted (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT; one that the tool inherits ignored, as under nohup, stays
// ignored). Whichever thread a signal lands on, the calling thread takes it.
int run_tool(const char* program, const std::function<int()>& body);

// Runs step with those signals held back in the calling thread: one that
// arrives meanwhile is taken when step ends (also by an exception), so that a
// writer that cleans up after itself only on failure (the records' Save) is
// never cut short, and the tool's own clean-up then runs.
void with_signals_deferred(const std::function<void()>& step);

// ---- command line ----

struct OptionSpec {
  std::string name;      // long name without the dashes, e.g. "baseline"
  char short_name;       // 0 for none
  bool takes_value;
};

struct ParsedArgs {
  std::map<std::string, std::string> values;  // options with a value, by long name
  std::vector<std::string> flags;             // options without a value, by long name
  std::vector<std::string> positional;

  bool has(const std::string& name) const;
  std::string value(const std::string& name, const std::string& fallback = std::string()) const;
};

// Accepts "--name value", "--name=value", "-n value" and "--" (the rest is
// positional). Unknown, repeated or value-less options are usage errors.
ParsedArgs parse_args(int argc, const char* const* argv, const std::vector<OptionSpec>& specs);

double parse_positive_number(const std::string& option, const std::string& text);
int parse_positive_int(const std::string& option, const std::string& text);
// "9x6" -> 9 columns, 6 rows; both at least min_each.
cv::Size parse_grid(const std::string& option, const std::string& text, int min_each);

// ---- files ----

// Calls write(temporary_path) and renames the temporary file to path. The
// temporary file sits in the same folder under a hidden name that keeps the
// extensions of path (so format choices by extension still work), and is
// removed when write throws or the process is interrupted by a signal.
void write_atomically(const std::string& path, const std::function<void(const std::string&)>& write);
void write_bytes_atomically(const std::string& path, const std::vector<unsigned char>& bytes);
// Encodes image by the extension of path (cv::imencode) and writes it atomically.
void write_image_atomically(const std::string& path, const cv::Mat& image);

// Outputs written under temporary names (as write_atomically names them) and put in place together by
// commit(), so that a run that fails before then replaces none of them. The temporary files go when
// the object does, or when the process is interrupted by a signal. At most 16 at a time.
class StagedFiles {
 public:
  StagedFiles() = default;
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles();
  void add(const std::string& path, const std::function<void(const std::string&)>& write);
  void add_bytes(const std::string& path, const std::vector<unsigned char>& bytes);
  void add_image(const std::string& path, const cv::Mat& image);
  // Renames every file into place, in the order added.
  void commit();

 private:
  struct Entry {
    std::string path;
    std::string temp;
    int slot;  // -1 once in place
  };
  std::vector<Entry> entries_;
};

// Creates the folder (and its parents) if needed; fails unless it is a folder
// the tool can write into. Returns the outermost folder this call made ("a"
// when it made a/b/c), or "" when the folder was there.
std::string ensure_writable_folder(const std::string& folder);

// An output folder that goes again when the run fails: set made from ensure_writable_folder, and the
// folders it made, from path out to made, are removed if the object goes while an exception is in
// flight, each only while it is an empty folder.
struct MadeFolder {
  explicit MadeFolder(std::string folder) : path(std::move(folder)) {}
  MadeFolder(const MadeFolder&) = delete;
  MadeFolder& operator=(const MadeFolder&) = delete;
  ~MadeFolder();
  std::string path;
  std::string made;
};

// The files a run reads, known by device and inode, so that any number of
// outputs can be checked against any number of inputs.
class InputFiles {
 public:
  explicit InputFiles(const std::vector<std::string>& paths);
  // Fails when an output is one of the inputs (through another name or a link
  // too): writing it would replace that input.
  void refuse_replacing(const std::vector<std::string>& outputs) const;

 private:
  std::map<std::pair<unsigned long long, unsigned long long>, std::string> files_;
};

inline void refuse_replacing_inputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs) {
  InputFiles(inputs).refuse_replacing(outputs);
}

bool is_folder(const std::string& path);
bool is_file(const std::string& path);
// Fails with "WHAT 'PATH' is not a regular file (a pipe or a device); give a file" when path names
// something that is neither a regular file nor a folder.
void refuse_special_file(const std::string& path, const std::string& what);
// True when the name ends in an image extension (png, jpg, jpeg, bmp, tif,
// tiff, pgm, ppm, pnm, webp; any case).
bool has_image_extension(const std::string& path);
// Regular files with an image extension, hidden files left out, sorted by
// file name.
std::vector<std::string> list_images(const std::string& folder);
// File name without folder and last extension.
std::string file_stem(const std::string& path);
// Decodes an image file (8 bits per channel). Empty, with the reason in
// problem (a few words, no file name), when the file cannot be read, is a JPEG cut short (its data end
// before the end-of-image marker; the decoder would fill the rest with grey)
// or cannot be decoded. The image libraries' own messages are kept off
// standard error.
cv::Mat decode_image(const std::string& path, int flags, std::string& problem);
// decode_image that fails with a line naming the file.
cv::Mat read_image(const std::string& path, int flags, const std::string& what);

// While it lives, what the image and video libraries print on standard error
// (libpng's and libjpeg's messages, FFmpeg's log) goes to /dev/null, so that
// the tool's own line stays the only one; standard error comes back when it
// ends. One thread at a time: another thread's waits; one made inside another
// on the same thread (nested) leaves the work to the outer one.
class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

// The images of a pair in 8 bits. 16-bit ones (a 10- or 12-bit camera's, say) are scaled by the bits
// the pair uses, the same for both: OpenCV's own conversion keeps the top 8 of 16 bits and would leave
// 10-bit data 4 grey levels. A pair of one 16-bit and one 8-bit image fails, naming what.
void to_8bit(std::initializer_list<cv::Mat*> images, const std::string& what);
std::string size_text(const cv::Size& size);

// ---- calibration ----

// Empty when the calibration holds usable matrices; otherwise the reason, in
// one line: M1, M2 are 3x3 camera matrices with finite values; D1, D2 hold 0,
// 4, 5, 8, 12 or 14 coefficients; R is 3x3 or a 3-vector, T a non-zero
// 3-vector.
std::string calibration_incomplete(const velkora::CalibrationParameters& calib);

// Empty when a complete calibration fits images of this size; otherwise the
// reason, in one line. Rule: each focal length lies between a tenth of the
// image width and ten widths, and each principal point in the central half of
// the image (at least a quarter of the width or height from every side), so a
// calibration made at twice or half the resolution fails it.
std::string calibration_mismatch(const velkora::CalibrationParameters& calib, const cv::Size& size);

// Keys of the image size a calibration was made for, beside the record's
// own keys (velkora-calibrate writes them into each of its files).
constexpr const char* kImageWidthKey = "image_width";
constexpr const char* kImageHeightKey = "image_height";

// The image size stored in a calibration file: empty when the file holds
// neither key; fails with one line naming the file when it holds only one,
// or a value that is not a positive whole number.
cv::Size stored_image_size(const std::string& path);

}  // namespace tools
