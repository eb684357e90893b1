#pragma once

// Where the stereo frames come from: a pair of image files, two folders of
// frames, or one side-by-side image or video.

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace depth_tool {

struct StereoFrame {
  std::string name;  // output file names start with it
  cv::Mat left;      // 8 bits per channel, grey or BGR
  cv::Mat right;
  std::vector<std::string> files;  // the files it was read from, which no output may replace
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Reads the next frame; false at the end. Fails with one line on a frame
  // that cannot be read or whose halves differ in size.
  virtual bool next(StereoFrame& frame) = 0;
  // Frame count, or -1 when unknown (some videos).
  virtual int total() const = 0;
  // What the frames come from, for the summary.
  virtual std::string description() const = 0;
  // Every file the frames are read from, and the frames' names where they are
  // known before the frames are read (none for a video), so that no output of
  // one frame replaces the input of a later one.
  virtual std::vector<std::string> inputs() const = 0;
  virtual std::vector<std::string> names() const = 0;
};

// name: output prefix; empty gives the left file's name without extension.
std::unique_ptr<FrameSource> open_pair(const std::string& left_path, const std::string& right_path,
                                       const std::string& name = std::string());
// Images of each folder sorted by file name and paired one to one; fails when
// a folder holds no images or the counts differ.
std::unique_ptr<FrameSource> open_folders(const std::string& left_folder, const std::string& right_folder);
// A side-by-side image (one frame) or video (split every frame); the left
// half is the left camera. Fails on an odd width.
std::unique_ptr<FrameSource> open_side_by_side(const std::string& path);

}  // namespace depth_tool
