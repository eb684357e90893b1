#include "velkora/camera_information.hpp"

#include <algorithm>
#include <iostream>
#include <limits>

#include "logging.hpp"
#include "storage.hpp"

namespace velkora {

namespace {

// Identifiers are stored as plain integers and clamped into 0..65535 when read.
unsigned short ReadIdentifier(const cv::FileNode& node) {
  int value = 0;
  cv::read(node, value, 0);
  return static_cast<unsigned short>(std::clamp(value, 0, int{std::numeric_limits<unsigned short>::max()}));
}

}  // namespace

ErrorCode CameraInformation::Load(const std::string& path) {
  cv::FileStorage fs;
  if (!detail::OpenForReading(fs, path)) {
    log_print(std::cerr, "Failed to open file: %s", path);
    return ERROR_FILE_OPEN_FAILED;
  }
  sn = detail::ReadText(fs["sn"]);
  ver = detail::ReadText(fs["ver"]);
  pro = detail::ReadText(fs["pro"]);
  mfr = detail::ReadText(fs["mfr"]);
  pid = ReadIdentifier(fs["pid"]);
  vid = ReadIdentifier(fs["vid"]);
  fs.release();
  return SUCCESS;
}

ErrorCode CameraInformation::Save(const std::string& path) {
  const bool saved = detail::SaveDocument(path, [this](cv::FileStorage& fs) {
    detail::WriteText(fs, "sn", sn);
    detail::WriteText(fs, "ver", ver);
    detail::WriteText(fs, "pro", pro);
    detail::WriteText(fs, "mfr", mfr);
    fs << "pid" << static_cast<int>(pid);
    fs << "vid" << static_cast<int>(vid);
  });
  if (!saved) {
    log_print(std::cerr, "Failed to open file: %s", path);
    return ERROR_FILE_OPEN_FAILED;
  }
  return SUCCESS;
}

}  // namespace velkora

// The identifiers come out in hexadecimal, and the stream stays in hexadecimal afterwards.
std::ostream& operator<<(std::ostream& os, const velkora::CameraInformation& info) {
  os << "sn: " << info.sn << ", ver: " << info.ver << ", pro: " << info.pro << ", mfr: " << info.mfr;
  os << ", pid: 0x";
  os.setf(std::ios_base::hex, std::ios_base::basefield);
  os << info.pid;
  os << ", vid: 0x";
  os.setf(std::ios_base::hex, std::ios_base::basefield);
  os << info.vid;
  return os;
}
