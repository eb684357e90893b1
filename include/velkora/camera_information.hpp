/*
 * A plain record of four strings and two 16-bit numbers, the numbers 0 until set; Load and Save
 * take a path and report through an ErrorCode.
 */
#pragma once

#include <ostream>
#include <string>

#include "velkora/export.hpp"
#include "velkora/velkora.hpp"

namespace velkora {

class VELKORA_EXPORT CameraInformation {
 public:
  ErrorCode Load(const std::string& path);
  ErrorCode Save(const std::string& path);

  std::string sn;
  std::string ver;
  std::string pro;
  std::string mfr;
  unsigned short pid = 0;
  unsigned short vid = 0;
};

}  // namespace velkora

// Leaves the stream's integer base in hexadecimal.
VELKORA_EXPORT std::ostream& operator<<(std::ostream& os, const velkora::CameraInformation& info);
