#include "velkora/camera_information.hpp"

#include <algorithm>
#include <iostream>
#include <limits>
#include <utility>

#include "logging.hpp"
#include "storage.hpp"

namespace velkora {

namespace {

// Identifiers are stored as plain integers and clamped into 0..65535 when read.
unsigned short ReadIdentifier(const cv::FileNode& node) {
  const int value = detail::ReadInteger(node);
  return static_cast<unsigned short>(std::clamp(value, 0, int{std::numeric_limits<unsigned short>::max()}));
}

}  // namespace

ErrorCode CameraInformation::Load(const std::string& path) {
  cv::FileStorage fs;
  if (!detail::OpenForReading(fs, path)) {
    log_print(std::cerr, "Failed to open file: %s", path);
    return ERROR_FILE_OPEN_FAILED;
  }
  // Read whole, then assigned: a read that throws leaves the record as it was.
  CameraInformation read;
  read.sn = detail::ReadText(fs["sn"]);
  read.ver = detail::ReadText(fs["ver"]);
  read.pro = detail::ReadText(fs["pro"]);
  read.mfr = detail::ReadText(fs["mfr"]);
  read.pid = ReadIdentifier(fs["pid"]);
  read.vid = ReadIdentifier(fs["vid"]);
  fs.release();
  *this = std::move(read);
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
