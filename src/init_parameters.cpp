/*
 * Builds the record, moves it to and from a file, and prints it. Load and Save carry only name and
 * framerate; calib_params is not stored, so Load leaves it unchanged. A document that the storage
 * helpers refuse raises cv::Exception through both, instead of giving an ErrorCode.
 */
#include "velkora/init_parameters.hpp"

#include <iostream>
#include <utility>

#include "logging.hpp"
#include "storage.hpp"

namespace velkora {

InitParameters::InitParameters() : name("0"), framerate(60), calib_params(nullptr) {}

InitParameters::InitParameters(const std::string& name, const int& framerate,
                               const CalibrationParameters* calib_params)
    : name(name), framerate(framerate), calib_params(calib_params) {}

InitParameters::~InitParameters() = default;

ErrorCode InitParameters::Load(const std::string& path) {
  cv::FileStorage fs;
  if (!detail::OpenForReading(fs, path)) {
    log_print(std::cerr, "Failed to open file: %s", path);
    return ERROR_FILE_OPEN_FAILED;
  }
  // Read whole, then assigned: a read that throws leaves the record as it was.
  std::string read_name = detail::ReadText(fs["name"]);
  // A missing framerate reads as 0, not the default 60, and 29.97 as 30.
  const int read_framerate = detail::ReadInteger(fs["framerate"]);
  fs.release();
  name = std::move(read_name);
  framerate = read_framerate;
  return SUCCESS;
}

ErrorCode InitParameters::Save(const std::string& path) {
  const bool saved = detail::SaveDocument(path, [this](cv::FileStorage& fs) {
    // Quoted, the default name "0" loads back as text; a bare number would read as empty.
    detail::WriteText(fs, "name", name);
    fs << "framerate" << framerate;
  });
  if (!saved) {
    log_print(std::cerr, "Failed to open file: %s", path);
    return ERROR_FILE_OPEN_FAILED;
  }
  return SUCCESS;
}

}  // namespace velkora

std::ostream& operator<<(std::ostream& os, const velkora::InitParameters& params) {
  return os << "name: " << params.name << "framerate: " << params.framerate;
}
