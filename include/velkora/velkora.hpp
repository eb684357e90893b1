/*
 * Defines the one-byte enumerations that the library's interface shares and declares stream output
 * for them; each ends in a LAST enumerator that counts the values before it.
 */
#pragma once

#include <cstdint>
#include <ostream>

#include "velkora/export.hpp"

namespace velkora {

// SUCCESS is 0, so a code tested as a condition is true on failure. New codes belong before
// ERROR_LAST, now 9, or it stops being the count.
enum ErrorCode : std::int8_t {
  SUCCESS,
  ERROR_FAILURE,
  ERROR_FILE_OPEN_FAILED,
  ERROR_CAMERA_OPEN_FAILED,
  ERROR_CAMERA_NOT_OPENED,
  ERROR_CAMERA_GRAB_FAILED,
  ERROR_CAMERA_RETRIEVE_FAILED,
  ERROR_CAMERA_RETRIEVE_NOT_READY,
  ERROR_FEATURE_NOT_ACTIVATED,
  ERROR_LAST
};

enum Mode : std::int8_t { MODE_AUTO_DETECT, MODE_CPU, MODE_GPU, MODE_LAST };

enum View : std::int8_t {
  VIEW_LEFT,
  VIEW_RIGHT,
  VIEW_LEFT_UNRECTIFIED,
  VIEW_RIGHT_UNRECTIFIED,
  VIEW_DEPTH_MAP,
  VIEW_DEPTH_MAP_UNNORMALIZED,
  VIEW_POINT_CLOUD,
  VIEW_LAST
};

enum Process : std::int8_t { PROC_GRAB, PROC_RECTIFY, PROC_DEPTH_MAP, PROC_POINT_CLOUD, PROC_LAST };

enum Gravity : std::int8_t { TOP_LEFT, TOP_RIGHT, BOTTOM_LEFT, BOTTOM_RIGHT, GRAVITY_LAST };

}  // namespace velkora

VELKORA_EXPORT std::ostream& operator<<(std::ostream& os, const velkora::ErrorCode& code);
VELKORA_EXPORT std::ostream& operator<<(std::ostream& os, const velkora::Mode& mode);
VELKORA_EXPORT std::ostream& operator<<(std::ostream& os, const velkora::View& view);
VELKORA_EXPORT std::ostream& operator<<(std::ostream& os, const velkora::Process& process);
VELKORA_EXPORT std::ostream& operator<<(std::ostream& os, const velkora::Gravity& gravity);
