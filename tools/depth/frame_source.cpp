/*
 * Delivers stereo frames one next() call at a time from an image pair, two folders, a side-by-side
 * image or a side-by-side video. The open functions at the end choose the source; for a single
 * file, an image decoder that accepts it decides for the image source, otherwise the video source
 * may take it. Still images are read at their stored depth and converted to 8 bits before they are
 * handed over, while video frames go straight to the splitter. A false from next() means the input
 * has ended; bad input goes through fail instead.
 */
#include "frame_source.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <vector>

#include "support/tool_support.hpp"

namespace depth_tool {

namespace {

using tools::fail;
using tools::size_text;
using tools::to_8bit;

constexpr int kReadFlags = cv::IMREAD_ANYCOLOR;  // 8-bit grey or BGR, as stored

// An image as stored, 8- or 16-bit; other depths as OpenCV turns them into 8 bits, where its
// decoder can (it cannot for floating-point TIFF, whose range no file states).
cv::Mat read_image(const std::string& path, const std::string& what) {
  const cv::Mat image = tools::read_image(path, cv::IMREAD_ANYCOLOR | cv::IMREAD_ANYDEPTH, what);
  if (image.depth() == CV_8U || image.depth() == CV_16U) return image;
  // Decodes the file a second time without IMREAD_ANYDEPTH, which asks OpenCV itself for 8 bits.
  // An empty result means the decoder could not do that.
  std::string problem;
  const cv::Mat eight = tools::decode_image(path, kReadFlags, problem);
  if (eight.empty()) {
    const int depth = image.depth();
    // Unsigned 8 and 16 bits have returned above, so besides the floating-point depths the signed
    // integer ones are left, such as CV_16S.
    const std::string pixels = depth == CV_32F ? "32-bit floating-point" : depth == CV_64F ? "64-bit floating-point"
                               : depth == CV_16F ? "16-bit floating-point" : "signed";
    fail(what + " '" + path + "' holds " + pixels + " pixels; the tool takes 8- or 16-bit images");
  }
  return eight;
}

// Compares width and height only; channel count and depth may differ between the two sides.
void check_same_size(const cv::Mat& left, const std::string& left_what, const cv::Mat& right,
                     const std::string& right_what) {
  if (left.size() != right.size())
    fail(left_what + " is " + size_text(left.size()) + " but " + right_what + " is " + size_text(right.size()));
}

class PairSource : public FrameSource {
 public:
  PairSource(std::string left, std::string right, std::string name)
      : left_(std::move(left)), right_(std::move(right)), name_(std::move(name)) {
    // Reads the member left_, because the parameter left has already been moved from.
    if (name_.empty()) name_ = tools::file_stem(left_);
  }
  bool next(StereoFrame& frame) override {
    if (done_) return false;
    // Set before the files are read, so a call after a failed read reports the end instead of
    // trying again.
    done_ = true;
    frame.name = name_;
    frame.files = {left_, right_};
    frame.left = read_image(left_, "left image");
    frame.right = read_image(right_, "right image");
    check_same_size(frame.left, "left image '" + left_ + "'", frame.right, "right image '" + right_ + "'");
    // Both images go into one call, so the conversion can treat them as a pair rather than each
    // alone.
    to_8bit({&frame.left, &frame.right}, "images '" + left_ + "' and '" + right_ + "'");
    return true;
  }
  int total() const override { return 1; }
  std::string description() const override { return "pair " + left_ + " " + right_; }
  std::vector<std::string> inputs() const override { return {left_, right_}; }
  std::vector<std::string> names() const override { return {name_}; }

 private:
  std::string left_, right_, name_;
  bool done_ = false;
};

// Checks folders, counts and names up front, but opens each image only when next() reaches it.
// Pairing is by list position, left_[i] with right_[i]; file names are not compared across the
// folders, so both must list their frames in the same order.
class FolderSource : public FrameSource {
 public:
  FolderSource(std::string left, std::string right) : left_folder_(std::move(left)), right_folder_(std::move(right)) {
    for (const auto* f : {&left_folder_, &right_folder_})
      if (!tools::is_folder(*f)) fail("folder '" + *f + "' does not exist");
    left_ = tools::list_images(left_folder_);
    right_ = tools::list_images(right_folder_);
    if (left_.empty()) fail("folder '" + left_folder_ + "' holds no images");
    if (right_.empty()) fail("folder '" + right_folder_ + "' holds no images");
    if (left_.size() != right_.size())
      fail("folder '" + left_folder_ + "' holds " + std::to_string(left_.size()) + " images but '" + right_folder_ +
           "' holds " + std::to_string(right_.size()) + "; frames are paired one to one");
    // Outputs are named after the left frames; two frames of one name would
    // overwrite each other's outputs.
    std::map<std::string, std::string> seen;
    for (const auto& path : left_) {
      // emplace keeps the first entry when the stem is already there and returns it, so the
      // message can name both files, for instance a.png and a.jpg. Right-hand names are not
      // checked, as no frame is named after them.
      const auto [it, fresh] = seen.emplace(tools::file_stem(path), path);
      if (!fresh)
        fail("folder '" + left_folder_ + "' holds two frames named '" + it->first + "' (" + it->second + ", " + path +
             "); their outputs would overwrite each other");
    }
  }
  bool next(StereoFrame& frame) override {
    if (index_ >= left_.size()) return false;
    const std::string& l = left_[index_];
    const std::string& r = right_[index_];
    // Advances before reading, so after a failed read the next call moves on to the following
    // pair. l and r stay valid, as the lists do not change.
    ++index_;
    frame.name = tools::file_stem(l);
    frame.files = {l, r};
    frame.left = read_image(l, "left image");
    frame.right = read_image(r, "right image");
    check_same_size(frame.left, "left image '" + l + "'", frame.right, "right image '" + r + "'");
    to_8bit({&frame.left, &frame.right}, "images '" + l + "' and '" + r + "'");
    return true;
  }
  int total() const override { return static_cast<int>(left_.size()); }
  std::string description() const override { return "folders " + left_folder_ + " " + right_folder_; }
  std::vector<std::string> inputs() const override {
    // All left files come first, then all right ones, not alternating.
    std::vector<std::string> all = left_;
    all.insert(all.end(), right_.begin(), right_.end());
    return all;
  }
  // Uses the same stems in the same order as next(), so a caller can learn the frame names before
  // any image is read.
  std::vector<std::string> names() const override {
    std::vector<std::string> all;
    for (const auto& path : left_) all.push_back(tools::file_stem(path));
    return all;
  }

 private:
  std::string left_folder_, right_folder_;
  std::vector<std::string> left_, right_;
  std::size_t index_ = 0;
};

// Splits a side-by-side frame; the halves are copied so that each is continuous.
void split_halves(const cv::Mat& both, const std::string& what, StereoFrame& frame) {
  if (both.cols % 2 != 0)
    fail(what + " is " + size_text(both.size()) + ": a side-by-side frame needs an even width");
  // colRange excludes its end: a width of 1280 gives columns 0 to 639 on the left and 640 to 1279
  // on the right.
  const int half = both.cols / 2;
  frame.left = both.colRange(0, half).clone();
  frame.right = both.colRange(half, both.cols).clone();
}

class SideBySideImage : public FrameSource {
 public:
  explicit SideBySideImage(std::string path) : path_(std::move(path)) {}
  bool next(StereoFrame& frame) override {
    if (done_) return false;
    done_ = true;
    frame.name = tools::file_stem(path_);
    frame.files = {path_};
    cv::Mat both = read_image(path_, "side-by-side image");
    // Converted before the split, so both halves go through one and the same conversion.
    to_8bit({&both}, "side-by-side image '" + path_ + "'");
    split_halves(both, "side-by-side image '" + path_ + "'", frame);
    return true;
  }
  int total() const override { return 1; }
  std::string description() const override { return "side-by-side image " + path_; }
  std::vector<std::string> inputs() const override { return {path_}; }
  std::vector<std::string> names() const override { return {tools::file_stem(path_)}; }

 private:
  std::string path_;
  bool done_ = false;
};

// True when an AVI file is shorter than its RIFF chunks say (a recording or a
// copy cut short). The top-level chunks (RIFF "AVI " and, past 1 GB, RIFF
// "AVIX") follow one another to the end of the file; anything else is left
// to the reader.
bool avi_cut_short(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  // For a file that cannot be opened this is -1, so the loop below does not run and the answer is
  // false.
  const std::streamoff size = in.tellg();
  std::streamoff offset = 0;
  // A chunk starts with a 4-byte tag, a 4-byte length and a 4-byte type. Fewer than 12 bytes left
  // over at the end do not count as a cut.
  while (in && offset + 12 <= size) {
    unsigned char head[12];
    in.seekg(offset);
    if (!in.read(reinterpret_cast<char*>(head), sizeof(head))) return false;
    if (std::memcmp(head, "RIFF", 4) != 0 || (std::memcmp(head + 8, "AVI ", 4) != 0 && std::memcmp(head + 8, "AVIX", 4) != 0))
      return false;
    // The length is little-endian: bytes 00 10 00 00 mean 4096. Each byte is widened before its
    // shift, so a high top byte cannot overflow an int.
    const std::streamoff length = static_cast<std::streamoff>(head[4]) | static_cast<std::streamoff>(head[5]) << 8 |
                                  static_cast<std::streamoff>(head[6]) << 16 | static_cast<std::streamoff>(head[7]) << 24;
    // The length leaves out the 8 bytes of tag and length. With a length of 4992 the chunk needs
    // 5000 bytes, so a file of 5000 passes and one of 4999 is cut short.
    if (offset + 8 + length > size) return true;
    // Chunks are padded to an even size, so an odd length is followed by one extra byte.
    offset += 8 + length + (length & 1);
  }
  return false;
}

class SideBySideVideo : public FrameSource {
 public:
  explicit SideBySideVideo(std::string path) : path_(std::move(path)), stem_(tools::file_stem(path_)) {
    // Only the file backends: OpenCV's default search also asks camera
    // backends (gphoto2 and the like), which probe USB devices for a file name.
    // Not GStreamer either: when it fails to open a file, its teardown now and
    // then prints "GStreamer-CRITICAL" messages over the tool's one line.
    bool opened = false;
    {
      // The inner block limits this object's life to the open attempts; FFmpeg goes first, and the
      // MJPEG reader is tried only if that fails.
      const tools::QuietStderr quiet;
      for (int api : {cv::CAP_FFMPEG, cv::CAP_OPENCV_MJPEG})
        if (!opened) opened = capture_.open(path_, api);
    }
    if (!opened) fail("cannot open '" + path_ + "' as an image or a video");
    // An image-sequence pattern names no real file, so the check finds nothing to read and lets it
    // through.
    if (avi_cut_short(path_)) fail("video '" + path_ + "' is cut short: the file ends inside its AVI data");
    const double count = capture_.get(cv::CAP_PROP_FRAME_COUNT);
    // Containers may give no count or a nonsensical one; anything outside the range becomes -1,
    // meaning unknown. The upper bound also keeps the cast within int.
    total_ = count >= 1 && count < 1e9 ? static_cast<int>(count) : -1;
  }
  ~SideBySideVideo() override {
    const tools::QuietStderr quiet;
    // Released here by hand while quiet is alive; the member's own destructor would run only after
    // quiet is gone.
    capture_.release();
  }
  bool next(StereoFrame& frame) override {
    cv::Mat both;
    bool got = false;
    {
      const tools::QuietStderr quiet;
      got = capture_.read(both);
    }
    if (!got || both.empty()) {
      // index_ is the number of frames delivered so far, so a failure at 0 means that not even the
      // first frame could be read.
      if (index_ == 0) fail("video '" + path_ + "' holds no frames");
      // A frame that cannot be decoded with frames after it is a broken frame, not the end.
      bool more = false;
      {
        const tools::QuietStderr quiet;
        // grab moves on to the next frame without decoding it, which is enough to tell whether
        // anything follows.
        more = capture_.grab();
      }
      if (more) fail("frame " + std::to_string(index_ + 1) + " of video '" + path_ + "' cannot be read");
      // The container's count may be just an estimate, so a shortfall gives a warning and a normal
      // end.
      if (total_ > 0 && index_ < total_) {
        // Pushes out buffered normal output first, so the warning appears after it when both
        // streams go to one place.
        std::fflush(stdout);
        std::fprintf(stderr, "velkora-depth: warning: video '%s' gave %d of the %d frames its container names\n",
                     tools::printable(path_).c_str(), index_, total_);
      }
      return false;
    }
    char number[16];
    // Names count from 0 and messages from 1: the first frame of clip.avi is clip_000000 but is
    // reported as frame 1. Six digits is a minimum width; even a 10-digit index fits the buffer.
    std::snprintf(number, sizeof(number), "_%06d", index_);
    frame.name = stem_ + number;
    frame.files = {path_};
    ++index_;
    split_halves(both, "frame " + std::to_string(index_) + " of video '" + path_ + "'", frame);
    return true;
  }
  int total() const override { return total_; }
  std::string description() const override { return "side-by-side video " + path_; }
  std::vector<std::string> inputs() const override { return {path_}; }
  // Empty because the number of readable frames is known only after reading them; callers must
  // take each name from the frame itself.
  std::vector<std::string> names() const override { return {}; }

 private:
  std::string path_, stem_;
  cv::VideoCapture capture_;
  int total_ = -1;
  int index_ = 0;
};

}  // namespace

std::unique_ptr<FrameSource> open_pair(const std::string& left_path, const std::string& right_path,
                                       const std::string& name) {
  return std::make_unique<PairSource>(left_path, right_path, name);
}

std::unique_ptr<FrameSource> open_folders(const std::string& left_folder, const std::string& right_folder) {
  return std::make_unique<FolderSource>(left_folder, right_folder);
}

std::unique_ptr<FrameSource> open_side_by_side(const std::string& path) {
  if (tools::is_folder(path)) fail("'" + path + "' is a folder; give two folders (left and right) or one file");
  tools::refuse_special_file(path, "side-by-side input");
  if (!tools::is_file(path)) {
    // A name with a '%' may be an image sequence (side_%03d.png), which OpenCV's video backends open.
    if (path.find('%') != std::string::npos) {
      try {
        // The constructor opens the pattern at once, so a failure surfaces here and is replaced by
        // a message covering both readings of the name.
        return std::make_unique<SideBySideVideo>(path);
      } catch (const tools::ToolError&) {
        fail("side-by-side input '" + path + "' does not exist, and opens as no image sequence");
      }
    }
    fail("side-by-side input '" + path + "' does not exist");
  }
  // haveImageReader goes by the file's content, not its extension, so an image with an unusual
  // name is still taken as an image.
  if (cv::haveImageReader(path)) return std::make_unique<SideBySideImage>(path);
  // A file named as an image that no image decoder takes is no video either.
  if (tools::has_image_extension(path))
    fail("cannot read side-by-side image '" + path + "': not an image OpenCV can decode");
  return std::make_unique<SideBySideVideo>(path);
}

}  // namespace depth_tool
