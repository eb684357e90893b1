/*
 * Supports a command-line tool from argument scanning to finished output files, with image reading
 * and calibration checks between. run_tool wraps the tool's body: it installs the signal handler,
 * then turns what the body throws into one line and an exit code, so helpers report a problem
 * simply by throwing through fail or usage_error. Output goes through StagedFiles, which registers
 * each temporary name in a fixed global table before the file is written and renames the files
 * only in commit. That table is shared with the signal handler, which unlinks whatever is still
 * active. Reading goes the other way: bytes are loaded, checked for truncation and decoded with
 * standard error muted.
 */
#include "tool_support.hpp"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include "storage.hpp"
#include "velkora/calibration_parameters.hpp"

namespace fs = std::filesystem;

namespace tools {

// Bytes from 0x80 up pass through, so UTF-8 names stay readable, and so does a tab. Other control
// bytes become hex: 0x1b gives digits[1] and digits[11], shown as \x1b.
std::string printable(const std::string& message) {
  std::string text;
  for (const char ch : message) {
    // Where char is signed, a byte from 0x80 up would be negative and pass the c < 0x20 test, so
    // the comparison needs the unsigned value.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      static const char digits[] = "0123456789abcdef";
      text += "\\x";
      text += digits[c >> 4];
      text += digits[c & 15];
    } else {
      text += ch;
    }
  }
  return text;
}

void fail(const std::string& message) { throw ToolError(printable(message), 1); }
void usage_error(const std::string& message) { throw ToolError(printable(message), 2); }

// ---- interruption: remove the temporary file in flight ----

namespace {

// The temporary files in flight: one for each output a run stages before it puts them in place.
constexpr int kTempSlots = 16;
// Fixed arrays rather than strings, because a signal handler may neither allocate nor walk a
// container that is being changed.
char g_temp_paths[kTempSlots][PATH_MAX];
// A slot's flag is set after its path is complete and cleared after its file is gone or renamed,
// so the handler never reads a half-written path from an active slot.
volatile std::sig_atomic_t g_temp_active[kTempSlots] = {};
// The signals the tools handle (those not ignored when the tool started), and
// the thread that takes them: the one that writes the files.
sigset_t g_handled;
pthread_t g_main_thread;

// Keeps to calls that may be made inside a signal handler: no allocation, no streams, no locks.
extern "C" void remove_temp_and_reraise(int sig) {
  // A process signal may land on a worker thread (OpenCV's pool); the thread
  // that writes the files takes it, once it no longer blocks it.
  if (!pthread_equal(pthread_self(), g_main_thread)) {
    // If the writing thread has the signal blocked, it stays pending there until SignalsDeferred
    // restores the mask. Handling it here instead would remove files in the middle of a deferred
    // step.
    pthread_kill(g_main_thread, sig);
    return;
  }
  for (int i = 0; i < kTempSlots; ++i)
    if (g_temp_active[i]) ::unlink(g_temp_paths[i]);
  // The default action is put back and the signals unblocked before the raise, so the process ends
  // by the signal itself and its parent sees that instead of an ordinary exit code.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::pthread_sigmask(SIG_UNBLOCK, &g_handled, nullptr);
  std::raise(sig);
}

// A signal ignored by the parent (nohup, a shell's background job) stays
// ignored, as for any program.
void install_signal_cleanup() {
  // Must run on the thread that will write the files, since the handler sends signals to this one.
  g_main_thread = pthread_self();
  sigemptyset(&g_handled);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction old;
    // An ignored signal also stays out of g_handled, so SignalsDeferred does not touch it.
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction act;
    std::memset(&act, 0, sizeof(act));
    act.sa_handler = remove_temp_and_reraise;
    sigemptyset(&act.sa_mask);
    // A worker thread only forwards the signal and carries on, so its interrupted system calls
    // should resume where they can instead of failing with EINTR.
    act.sa_flags = SA_RESTART;
    if (::sigaction(sig, &act, nullptr) == 0) sigaddset(&g_handled, sig);
  }
}

// Blocks the handled signals for its lifetime in the constructing thread alone. The previous mask
// is saved and restored rather than the signals simply unblocked, so nested uses keep them blocked
// until the outermost one ends.
class SignalsDeferred {
 public:
  SignalsDeferred() { ::pthread_sigmask(SIG_BLOCK, &g_handled, &old_); }
  ~SignalsDeferred() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsDeferred(const SignalsDeferred&) = delete;
  SignalsDeferred& operator=(const SignalsDeferred&) = delete;

 private:
  sigset_t old_;
};

// Keeps an OpenCV error to one line: its description and the function.
std::string opencv_error_line(const cv::Exception& e) {
  std::string line = e.err.empty() ? std::string(e.what()) : e.err;
  if (!e.func.empty()) line += " (in " + e.func + ")";
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

}  // namespace

// Catching here also guarantees that the stack unwinds, and the destructors of StagedFiles and
// MadeFolder depend on that to remove their leftovers after a failure. By the time a message is
// printed, they have run. ToolError and cv::Exception both derive from std::exception, so the
// general handler has to come last.
int run_tool(const char* program, const std::function<int()>& body) {
  install_signal_cleanup();
  try {
    const int status = body();
    // A report that did not reach its reader (a full disk, a closed pipe) is a failure too.
    std::cout.flush();
    // Checked only when the body reports success; a failing status is returned unchanged. Both the
    // C++ stream and C stdout are tested, as output may have gone through either.
    if (status == 0 && (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout))) {
      std::cerr << program << ": cannot write to standard output: " << std::strerror(errno) << std::endl;
      return 1;
    }
    return status;
  } catch (const ToolError& e) {
    std::cerr << program << ": " << e.what() << std::endl;
    return e.exit_code();
  } catch (const cv::Exception& e) {
    std::cerr << program << ": OpenCV error: " << opencv_error_line(e) << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::string line = e.what();
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::cerr << program << ": " << line << std::endl;
    return 1;
  }
}

void with_signals_deferred(const std::function<void()>& step) {
  const SignalsDeferred deferred;
  step();
}

// ---- command line ----

bool ParsedArgs::has(const std::string& name) const {
  return values.count(name) > 0 || std::find(flags.begin(), flags.end(), name) != flags.end();
}

// An option given with an empty value, as in "--name=", returns that empty string; the fallback is
// for one that was not given.
std::string ParsedArgs::value(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

// Values and flags are stored under the long name even when the short form was used, so "-n 1
// --name 2" counts as a repetition.
ParsedArgs parse_args(int argc, const char* const* argv, const std::vector<OptionSpec>& specs) {
  ParsedArgs args;
  bool only_positional = false;
  for (int i = 1; i < argc; ++i) {
    const std::string token = argv[i];
    // A lone "-" is shorter than two characters and therefore counts as positional.
    if (only_positional || token.size() < 2 || token[0] != '-') {
      args.positional.push_back(token);
      continue;
    }
    if (token == "--") {
      only_positional = true;
      continue;
    }
    const OptionSpec* spec = nullptr;
    std::string inline_value;
    // Kept apart from the text, because "--name=" gives an empty value that must not make the
    // parser take the next argument.
    bool has_inline_value = false;
    if (token[1] == '-') {
      std::string name = token.substr(2);
      const auto eq = name.find('=');
      if (eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        has_inline_value = true;
        name = name.substr(0, eq);
      }
      for (const auto& s : specs)
        if (s.name == name) spec = &s;
    } else if (token.size() == 2) {
      for (const auto& s : specs)
        if (s.short_name != 0 && s.short_name == token[1]) spec = &s;
    }
    if (spec == nullptr) usage_error("unknown option '" + token + "' (see --help)");
    const std::string shown = "--" + spec->name;
    if (args.has(spec->name)) usage_error(shown + " is given more than once");
    if (!spec->takes_value) {
      if (has_inline_value) usage_error(shown + " takes no value");
      args.flags.push_back(spec->name);
      continue;
    }
    if (!has_inline_value) {
      if (i + 1 >= argc) usage_error(shown + " needs a value");
      // The next argument is taken whatever it looks like, so a value may begin with a dash:
      // "--name -5" yields "-5", and the range check is left to the option's own parser.
      inline_value = argv[++i];
    }
    args.values[spec->name] = inline_value;
  }
  return args;
}

double parse_positive_number(const std::string& option, const std::string& text) {
  try {
    std::size_t used = 0;
    const double v = std::stod(text, &used);
    // Comparing used with the length refuses trailing text: "12px" converts to 12 with used at 2
    // of 4. std::stod also accepts "inf" and "nan", which isfinite rejects. Text that is no
    // number, or is out of range, throws and reaches the same usage error below.
    if (used == text.size() && std::isfinite(v) && v > 0) return v;
  } catch (const std::exception&) {
  }
  usage_error(option + " must be a positive number, got '" + text + "'");
}

int parse_positive_int(const std::string& option, const std::string& text) {
  try {
    std::size_t used = 0;
    const long v = std::stol(text, &used);
    // long may be wider than int: 3000000000 then converts without an exception, and the INT_MAX
    // test keeps the cast from changing it.
    if (used == text.size() && v > 0 && v <= INT_MAX) return static_cast<int>(v);
  } catch (const std::exception&) {
  }
  usage_error(option + " must be a positive whole number, got '" + text + "'");
}

// Splits at the first x and requires both halves to be used up: "9x6" gives 9 and 6, while "9x6x2"
// leaves "6x2" as the second half, of which only one character converts, so it is refused.
cv::Size parse_grid(const std::string& option, const std::string& text, int min_each) {
  const auto x = text.find_first_of("xX");
  if (x != std::string::npos) {
    try {
      std::size_t used_w = 0, used_h = 0;
      const std::string ws = text.substr(0, x), hs = text.substr(x + 1);
      const int w = std::stoi(ws, &used_w), h = std::stoi(hs, &used_h);
      // std::stoi skips leading spaces and accepts a sign; the digit tests rule out both. Reading
      // the first characters is valid because std::stoi has already thrown for an empty half.
      if (used_w == ws.size() && used_h == hs.size() && w >= min_each && h >= min_each &&
          std::isdigit(static_cast<unsigned char>(ws[0])) && std::isdigit(static_cast<unsigned char>(hs[0])))
        return {w, h};
    } catch (const std::exception&) {
    }
  }
  usage_error(option + " must be COLUMNSxROWS with each at least " + std::to_string(min_each) + ", got '" +
              text + "'");
}

// ---- files ----

namespace {

std::string errno_text() { return std::strerror(errno); }

// Beside path, named after it as far as a file name's 255 bytes allow (its end kept, so that the
// extension still chooses the format), and numbered, so that the outputs a run stages at once never
// share one temporary file, however long and alike their names.
std::string temporary_path_for(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const fs::path p(path);
  const std::string prefix = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-";
  const std::string file = p.filename().string();
  // For example, the prefix ".tmp-1234-0-" has 12 bytes, which leaves 243 for the name; a 250-byte
  // name loses its first 7 bytes and keeps its extension.
  const std::size_t room = 255 - prefix.size();
  const std::string name = prefix + (file.size() > room ? file.substr(file.size() - room) : file);
  return (p.parent_path() / name).string();
}

// The slot that now names temp, for the signal handler to remove.
int register_temp(const std::string& temp) {
  for (int i = 0; i < kTempSlots; ++i) {
    if (g_temp_active[i]) continue;
    const std::size_t n = std::min(temp.size(), sizeof(g_temp_paths[i]) - 1);
    std::memcpy(g_temp_paths[i], temp.data(), n);
    g_temp_paths[i][n] = '\0';
    // Set last: a signal that arrives during the copy finds the slot still inactive and skips it.
    // At that point the file does not exist yet, so nothing is left behind.
    g_temp_active[i] = 1;
    return i;
  }
  fail("cannot write '" + temp + "': too many files in flight");
}

// Errors name path, the file the user asked for, and not the temporary one that is really being
// written.
void write_bytes(const std::string& path, const std::string& temp, const std::vector<unsigned char>& bytes) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot write '" + path + "': " + errno_text());
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked, so the loop continues from done. An interruption
    // before any byte was written is simply retried.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The reason is saved first, since close may change errno.
      const std::string why = errno_text();
      ::close(fd);
      fail("cannot write '" + path + "': " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result decides whether the file
  // may be put in place.
  if (::close(fd) != 0) fail("cannot write '" + path + "': " + errno_text());
}

std::vector<unsigned char> encode_image(const std::string& path, const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  const std::string ext = fs::path(path).extension().string();
  if (!cv::imencode(ext, image, bytes)) fail("cannot encode '" + path + "'");
  return bytes;
}

}  // namespace

// Handles the entries that commit did not put in place. The file is unlinked before its slot is
// freed, so a signal between the two at worst unlinks a name that is already gone.
StagedFiles::~StagedFiles() {
  for (const Entry& entry : entries_) {
    if (entry.slot < 0) continue;
    ::unlink(entry.temp.c_str());
    g_temp_active[entry.slot] = 0;
  }
}

void StagedFiles::add(const std::string& path, const std::function<void(const std::string&)>& write) {
  const std::string temp = temporary_path_for(path);
  // The entry and its slot exist before write runs. If write throws or a signal arrives, the
  // partly written file is already known to the destructor and the handler.
  entries_.push_back({path, temp, register_temp(temp)});
  write(temp);
  // Catches a writer that returns normally without having produced a file.
  if (!is_file(temp)) fail("cannot write '" + path + "'");
}

void StagedFiles::add_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  add(path, [&](const std::string& temp) { write_bytes(path, temp, bytes); });
}

void StagedFiles::add_image(const std::string& path, const cv::Mat& image) {
  // Encoding comes first, so an image that cannot be encoded takes no slot and creates no
  // temporary file.
  const std::vector<unsigned char> bytes = encode_image(path, image);
  add_bytes(path, bytes);
}

void StagedFiles::commit() {
  // What would refuse a rename is refused before the first: a folder where a file goes.
  for (const Entry& entry : entries_) {
    // lstat does not follow links: a link to a folder passes, because rename replaces the link
    // itself.
    struct stat st;
    if (::lstat(entry.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      fail("cannot write '" + entry.path + "': " + std::strerror(EISDIR));
  }
  for (Entry& entry : entries_) {
    if (std::rename(entry.temp.c_str(), entry.path.c_str()) != 0)
      fail("cannot write '" + entry.path + "': " + errno_text());
    // The slot is freed only after the rename, and -1 tells the destructor to leave this entry
    // alone. If a later rename fails, the files already moved stay in place and the remaining
    // temporary ones are removed by the destructor.
    g_temp_active[entry.slot] = 0;
    entry.slot = -1;
  }
}

void write_atomically(const std::string& path, const std::function<void(const std::string&)>& write) {
  StagedFiles staged;
  staged.add(path, write);
  staged.commit();
}

void write_bytes_atomically(const std::string& path, const std::vector<unsigned char>& bytes) {
  StagedFiles staged;
  staged.add_bytes(path, bytes);
  staged.commit();
}

void write_image_atomically(const std::string& path, const cv::Mat& image) {
  write_bytes_atomically(path, encode_image(path, image));
}

std::string ensure_writable_folder(const std::string& folder) {
  std::error_code ec;
  std::string made;
  // symlink_status does not follow links, so a dangling link counts as present and is then refused
  // below as not being a folder.
  if (!fs::exists(fs::symlink_status(folder, ec))) {
    // The outermost folder that is missing: create_directories makes it and those inside it.
    fs::path outermost = fs::path(folder).lexically_normal();
    if (!outermost.has_filename()) outermost = outermost.parent_path();  // "a/b/" names a/b
    // Climbs while the parent is missing too. For "out/x/y" with only "out" present, it moves from
    // "out/x/y" to "out/x" and stops there, because the parent "out" exists.
    while (outermost.has_parent_path() && !outermost.parent_path().empty() &&
           !fs::exists(fs::symlink_status(outermost.parent_path(), ec)))
      outermost = outermost.parent_path();
    if (fs::create_directories(folder, ec)) made = outermost.string();
    if (ec) fail("cannot create folder '" + folder + "': " + ec.message());
  }
  if (!fs::is_directory(folder, ec)) fail("'" + folder + "' is not a folder");
  // Creating or renaming an entry in a folder needs search permission as well as write permission.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) fail("cannot write into folder '" + folder + "': " + errno_text());
  return made;
}

MadeFolder::~MadeFolder() {
  // Without an exception in flight the run ended normally and the folder stays, even if it is
  // empty.
  if (made.empty() || std::uncaught_exceptions() == 0) return;
  // From the output folder out to the outermost one the run made, each while it is empty (rmdir
  // refuses any other).
  std::error_code ec;
  const fs::path outermost(made);
  for (fs::path p = fs::path(path).lexically_normal(); !p.empty(); p = p.parent_path()) {
    if (!p.has_filename()) continue;  // the trailing "" of "a/b/"
    // The first folder that is not empty, or is a link rather than a real folder, ends the walk,
    // since its parents cannot be empty either. The error_code overloads keep a file system error
    // from throwing during unwinding.
    if (!fs::is_directory(fs::symlink_status(p, ec)) || !fs::remove(p, ec)) break;
    if (p == outermost) break;
  }
}

InputFiles::InputFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    struct stat st {};
    // A path that cannot be examined is left out here, and reading it later reports the problem.
    // When two inputs are the same file, emplace keeps the first name.
    if (::stat(path.c_str(), &st) == 0) files_.emplace(std::make_pair(st.st_dev, st.st_ino), path);
  }
}

void InputFiles::refuse_replacing(const std::vector<std::string>& outputs) const {
  for (const std::string& output : outputs) {
    struct stat st {};
    if (::stat(output.c_str(), &st) != 0) continue;  // not there yet: it replaces nothing
    const auto it = files_.find(std::make_pair(st.st_dev, st.st_ino));
    if (it != files_.end()) fail("output '" + output + "' would replace the input '" + it->second + "'");
  }
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

void refuse_special_file(const std::string& path, const std::string& what) {
  std::error_code ec;
  // A path that does not exist passes, so the caller's own reading reports it.
  if (fs::exists(path, ec) && !is_file(path) && !is_folder(path))
    fail(what + " '" + path + "' is not a regular file (a pipe or a device); give a file");
}

bool has_image_extension(const std::string& path) {
  static const char* const extensions[] = {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff",
                                           ".pgm", ".ppm", ".pnm", ".webp"};
  std::string ext = fs::path(path).extension().string();
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(std::begin(extensions), std::end(extensions), ext) != std::end(extensions);
}

std::vector<std::string> list_images(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) fail("cannot read folder '" + folder + "': " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) fail("cannot read folder '" + folder + "': " + ec.message());
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code type_ec;
    // Follows links, so a link to an image is listed. An entry whose type cannot be determined is
    // skipped without ending the listing.
    if (!it->is_regular_file(type_ec)) continue;
    if (has_image_extension(name)) names.push_back(name);
  }
  // Names are compared byte by byte, without regard to numbers: "img10.png" comes before
  // "img2.png".
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  for (const auto& n : names) paths.push_back((fs::path(folder) / n).string());
  return paths;
}

std::string file_stem(const std::string& path) { return fs::path(path).stem().string(); }

namespace {

// QuietStderr: one thread at a time; nested ones (a quiet step calling another)
// leave standard error to the outermost, which restores it.
std::recursive_mutex g_quiet_mutex;
int g_quiet_depth = 0;  // guarded by g_quiet_mutex

// Reads a whole file, or a pipe to its end (process substitution gives one); false with problem
// set when it cannot. A device is refused before any read: it holds no image, and one such as
// /dev/zero never ends.
bool read_file(const std::string& path, std::vector<unsigned char>& bytes, std::string& problem) {
  // O_NONBLOCK: a FIFO without a writer opens at once (and reads as empty) instead of waiting for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    problem = errno_text();
    return false;
  }
  struct stat st;
  // Asks about the open descriptor, not the path, so the answer holds for the very file that is
  // read below.
  if (::fstat(fd, &st) != 0 || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    ::close(fd);
    problem = "a device, not an image file";
    return false;
  }
  // Blocking mode is restored for the reads. Otherwise a pipe whose writer is connected but has
  // nothing ready would fail with EAGAIN instead of waiting.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    problem = errno_text();
    ::close(fd);
    return false;
  }
  unsigned char chunk[1 << 16];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      problem = errno_text();
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  return true;
}

// True when a JPEG's data end before its end-of-image marker. The segments are
// walked up to the first scan; the entropy-coded data after it hold no
// 0xFF 0xD9 (a 0xFF there is followed by 0 or a restart marker), so the first
// one is the end marker. An unexpected structure is left to the decoder.
bool jpeg_cut_short(const std::vector<unsigned char>& b) {
  std::size_t i = 2;  // after the start-of-image marker
  while (true) {
    if (i >= b.size()) return true;
    if (b[i] != 0xFF) return false;
    while (i < b.size() && b[i] == 0xFF) ++i;  // fill bytes
    if (i >= b.size()) return true;
    const unsigned char marker = b[i++];
    if (marker == 0xD9) return false;                                      // end of image
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (i + 2 > b.size()) return true;
    // The length is big-endian and counts its own two bytes but not the marker. Bytes 00 10 give
    // 16, and adding 16 from here lands on the next marker. A value below 2 is therefore
    // malformed.
    const std::size_t length = (static_cast<std::size_t>(b[i]) << 8) | b[i + 1];
    if (length < 2) return false;
    if (i + length > b.size()) return true;
    i += length;
    if (marker == 0xDA) break;  // start of scan
  }
  for (; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xD9) return false;
  return true;
}

}  // namespace

// The mutex stays locked until the destructor, so an object must end on the thread that created
// it.
QuietStderr::QuietStderr() {
  g_quiet_mutex.lock();
  if (g_quiet_depth++ > 0) return;
  // Text already buffered is sent to the real standard error before the switch; otherwise it would
  // be lost in /dev/null.
  std::fflush(stderr);
  std::cerr.flush();
  // The copy is numbered 3 or higher, so it cannot take the place of a closed standard stream. If
  // copying fails, nothing is redirected, as there would be no way back.
  saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
  if (null >= 0) ::close(null);
}

QuietStderr::~QuietStderr() {
  if (--g_quiet_depth == 0) {
    // What the libraries left in the buffer is flushed while the descriptor still points at
    // /dev/null, so it does not appear after the restore.
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  g_quiet_mutex.unlock();
}

cv::Mat decode_image(const std::string& path, int flags, std::string& problem) {
  problem.clear();
  std::vector<unsigned char> bytes;
  if (!read_file(path, bytes, problem)) return cv::Mat();
  if (bytes.empty()) {
    problem = "empty: the file holds no data";
    return cv::Mat();
  }
  // The truncation test runs only on data that begin like a JPEG; other formats go straight to the
  // decoder.
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF && jpeg_cut_short(bytes)) {
    problem = "cut short: its JPEG data end before the end-of-image marker";
    return cv::Mat();
  }
  cv::Mat image;
  {
    const QuietStderr quiet;
    // The pixels as the sensor gave them: a calibration and its rectification
    // hold for those, whatever orientation a JPEG's EXIF data name.
    image = cv::imdecode(bytes, flags | cv::IMREAD_IGNORE_ORIENTATION);
  }
  if (image.empty()) problem = "not an image OpenCV can decode";
  return image;
}

// The checks before decoding only give common mistakes a clearer message. decode_image still
// reports its own failure if the file changes in between.
cv::Mat read_image(const std::string& path, int flags, const std::string& what) {
  std::error_code ec;
  if (!fs::exists(path, ec)) fail(what + " '" + path + "' does not exist");
  if (fs::is_directory(path, ec)) fail(what + " '" + path + "' is a folder, not an image");
  if (::access(path.c_str(), R_OK) != 0) fail("cannot read " + what + " '" + path + "': " + errno_text());
  std::string problem;
  cv::Mat image = decode_image(path, flags, problem);
  if (image.empty()) fail("cannot read " + what + " '" + path + "': " + problem);
  return image;
}

std::string size_text(const cv::Size& size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

// Takes one maximum over both images, so that they get the same factor and their brightness stays
// comparable. Images are converted in place, and a pair without 16-bit data is left untouched.
void to_8bit(std::initializer_list<cv::Mat*> images, const std::string& what) {
  double top = 0;
  std::size_t wide = 0;
  for (const cv::Mat* image : images) {
    if (image->depth() != CV_16U) continue;
    double most = 0;
    // reshape(1) lays the channels out as one, so the maximum covers all of them.
    cv::minMaxLoc(image->reshape(1), nullptr, &most);
    top = std::max(top, most);
    ++wide;
  }
  if (wide == 0) return;
  if (wide != images.size()) fail(what + ": one image is 16-bit and the other 8-bit; a pair has one depth");
  // Finds the smallest depth from 8 to 16 bits that holds top. With top 1000, 256 and 512 are
  // passed and 1024 is not, so bits is 10 and the factor 255/1023 maps 1000 to about 249.
  int bits = 8;
  while (bits < 16 && top >= static_cast<double>(1 << bits)) ++bits;
  for (cv::Mat* image : images) image->convertTo(*image, CV_8U, 255.0 / ((1 << bits) - 1));
}

// ---- calibration ----

namespace {

// The bounds also refuse finite values of a magnitude beyond 1e12, along with NaN and infinity.
bool all_finite(const cv::Mat& m) { return cv::checkRange(m, true, nullptr, -1e12, 1e12); }

// Empty when m is a numeric matrix that converts to double.
std::string as_double(const cv::Mat& m, const char* name, cv::Mat& out) {
  if (m.empty()) return std::string(name) + " is missing";
  if (m.channels() != 1) return std::string(name) + " has " + std::to_string(m.channels()) + " channels";
  m.convertTo(out, CV_64F);
  if (!all_finite(out)) return std::string(name) + " holds values that are not finite";
  return std::string();
}

std::string shape_text(const cv::Mat& m) { return std::to_string(m.rows) + "x" + std::to_string(m.cols); }

}  // namespace

// Returns the first problem found, in the order M1, D1, M2, D2, R, T. Empty distortion is
// accepted, while the other matrices must be present.
std::string calibration_incomplete(const velkora::CalibrationParameters& calib) {
  const char* m_names[2] = {"M1", "M2"};
  const char* d_names[2] = {"D1", "D2"};
  const cv::Mat* m_in[2] = {&calib.M1, &calib.M2};
  const cv::Mat* d_in[2] = {&calib.D1, &calib.D2};
  cv::Mat m, R, T;
  for (int i = 0; i < 2; ++i) {
    std::string why = as_double(*m_in[i], m_names[i], m);
    if (!why.empty()) return why;
    if (m.rows != 3 || m.cols != 3) return std::string(m_names[i]) + " is " + shape_text(m) + ", not a 3x3 camera matrix";
    if (!d_in[i]->empty()) {
      cv::Mat d;
      why = as_double(*d_in[i], d_names[i], d);
      if (!why.empty()) return why;
      // The count alone is not enough: a 2x4 matrix holds 8 values but is neither a row nor a
      // column, so it is refused.
      const int n = static_cast<int>(d.total());
      if ((d.rows != 1 && d.cols != 1) || (n != 4 && n != 5 && n != 8 && n != 12 && n != 14))
        return std::string(d_names[i]) + " is " + shape_text(d) + ", not 4, 5, 8, 12 or 14 distortion coefficients";
    }
  }
  std::string why = as_double(calib.R, "R", R);
  if (!why.empty()) return why;
  if (!((R.rows == 3 && R.cols == 3) || (R.total() == 3 && (R.rows == 1 || R.cols == 1))))
    return "R is " + shape_text(R) + ", not a 3x3 rotation or a rotation vector";
  why = as_double(calib.T, "T", T);
  if (!why.empty()) return why;
  if (T.total() != 3 || (T.rows != 1 && T.cols != 1)) return "T is " + shape_text(T) + ", not a 3-vector";
  if (cv::norm(T) <= 0) return "T is zero: the cameras have no baseline";
  return std::string();
}

std::string calibration_mismatch(const velkora::CalibrationParameters& calib, const cv::Size& size) {
  // Must come first: the element reads below rely on both matrices being single-channel and 3x3.
  const std::string incomplete = calibration_incomplete(calib);
  if (!incomplete.empty()) return incomplete;
  const char* names[2] = {"M1", "M2"};
  const cv::Mat* in[2] = {&calib.M1, &calib.M2};
  const double w = size.width, h = size.height;
  for (int i = 0; i < 2; ++i) {
    cv::Mat m;
    in[i]->convertTo(m, CV_64F);
    const double fx = m.at<double>(0, 0), fy = m.at<double>(1, 1);
    const double cx = m.at<double>(0, 2), cy = m.at<double>(1, 2);
    std::ostringstream os;
    os.precision(6);
    // Both focal lengths are measured against the width. For 640x480 images, each must lie between
    // 64 and 6400 px.
    if (!(fx >= w / 10 && fx <= w * 10 && fy >= w / 10 && fy <= w * 10)) {
      os << "the focal length of " << names[i] << " (" << fx << ", " << fy << " px) does not fit images "
         << size_text(size) << " (expected between " << w / 10 << " and " << w * 10 << " px)";
      return os.str();
    }
    // For 640x480 images this accepts cx from 160 to 480 and cy from 120 to 360. A calibration
    // made at 1280x960 with its centre near (640, 480) fails on both.
    if (!(cx >= w / 4 && cx <= 3 * w / 4 && cy >= h / 4 && cy <= 3 * h / 4)) {
      os << "the principal point of " << names[i] << " (" << cx << ", " << cy << ") lies outside the central half ("
         << w / 4 << ".." << 3 * w / 4 << ", " << h / 4 << ".." << 3 * h / 4 << ") of images " << size_text(size)
         << "; was the calibration made at another resolution?";
      return os.str();
    }
  }
  return std::string();
}

cv::Size stored_image_size(const std::string& path) {
  // The same reading as the records' Load: the file read once, unpacked, checked against the
  // document grammar and parsed from memory (the path is a file name, never storage options).
  cv::FileStorage fs;
  bool opened = false;
  try {
    const QuietStderr quiet;
    opened = velkora::detail::OpenForReading(fs, path);
  } catch (const cv::Exception& e) {
    fail("cannot parse calibration '" + path + "': " + e.err);
  }
  if (!opened) fail("cannot open calibration '" + path + "'");
  const cv::FileNode w = fs[kImageWidthKey], h = fs[kImageHeightKey];
  // Neither key is a valid state, reported as an empty size; one key without the other is an
  // error.
  if (w.empty() && h.empty()) return cv::Size();
  if (w.empty() || h.empty())
    fail("calibration '" + path + "' holds " + (w.empty() ? kImageHeightKey : kImageWidthKey) + " but not " +
         (w.empty() ? kImageWidthKey : kImageHeightKey));
  const auto whole = [&](const cv::FileNode& n, const char* key) {
    // A value that is not a number becomes -1 and fails the range test. That test comes before the
    // cast, so the cast stays within int, and comparing with the result refuses fractions: 640.5
    // becomes 640 and differs.
    const double v = n.isInt() || n.isReal() ? n.real() : -1;
    if (!(v >= 1 && v <= 1e6 && v == static_cast<int>(v)))
      fail("calibration '" + path + "': " + key + " must be a positive whole number");
    return static_cast<int>(v);
  };
  return cv::Size(whole(w, kImageWidthKey), whole(h, kImageHeightKey));
}

}  // namespace tools
