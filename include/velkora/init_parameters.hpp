/*
 * Bundles a name, a frame rate and a pointer to a calibration, with Load and Save reporting
 * through an ErrorCode; whoever passes the calibration in must keep it alive while this object
 * uses it.
 */
#pragma once

#include <ostream>
#include <string>

#include "velkora/calibration_parameters.hpp"
#include "velkora/export.hpp"
#include "velkora/velkora.hpp"

namespace velkora {

class VELKORA_EXPORT InitParameters {
 public:
  InitParameters();
  InitParameters(const std::string& name, const int& framerate, const CalibrationParameters* calib_params);
  ~InitParameters();

  ErrorCode Load(const std::string& path);
  ErrorCode Save(const std::string& path);

  std::string name;
  int framerate;
  const CalibrationParameters* calib_params;  // borrowed, never owned
};

}  // namespace velkora

VELKORA_EXPORT std::ostream& operator<<(std::ostream& os, const velkora::InitParameters& params);
