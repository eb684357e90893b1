/*
 * Prints the library's enumerations by name. Each operator<< passes its value and a name table to
 * WriteName, which uses the value as an index, so a table must keep the numeric order of its
 * enumeration. The static_asserts compare table lengths with the closing enumerators: they stop
 * the build on a missing or extra name, but do not notice two names that changed places.
 */
#include "velkora/velkora.hpp"

#include <cstddef>

namespace {

// Writes the enumerator's name; values outside the table write "UNKNOWN".
template <typename Enum, std::size_t N>
std::ostream& WriteName(std::ostream& os, Enum value, const char* const (&names)[N]) {
  const int index = static_cast<int>(value);
  // N comes from the array itself, so the bound follows the table: with the four mode names, 3
  // writes MODE_LAST and 4 writes UNKNOWN. The range test runs before the lookup, so a bad value
  // does not index the array.
  return os << (index >= 0 && static_cast<std::size_t>(index) < N ? names[index] : "UNKNOWN");
}

const char* const kErrorCodeNames[] = {
    "SUCCESS",
    "ERROR_FAILURE",
    "ERROR_FILE_OPEN_FAILED",
    "ERROR_CAMERA_OPEN_FAILED",
    "ERROR_CAMERA_NOT_OPENED",
    "ERROR_CAMERA_GRAB_FAILED",
    "ERROR_CAMERA_RETRIEVE_FAILED",
    "ERROR_CAMERA_RETRIEVE_NOT_READY",
    "ERROR_FEATURE_NOT_ACTIVATED",
    "ERROR_LAST",
};
const char* const kModeNames[] = {"MODE_AUTO_DETECT", "MODE_CPU", "MODE_GPU", "MODE_LAST"};
const char* const kViewNames[] = {
    "VIEW_LEFT",      "VIEW_RIGHT",
    "VIEW_LEFT_UNRECTIFIED", "VIEW_RIGHT_UNRECTIFIED",
    "VIEW_DEPTH_MAP", "VIEW_DEPTH_MAP_UNNORMALIZED",
    "VIEW_POINT_CLOUD", "VIEW_LAST",
};
const char* const kProcessNames[] = {"PROC_GRAB", "PROC_RECTIFY", "PROC_DEPTH_MAP", "PROC_POINT_CLOUD", "PROC_LAST"};
const char* const kGravityNames[] = {"TOP_LEFT", "TOP_RIGHT", "BOTTOM_LEFT", "BOTTOM_RIGHT", "GRAVITY_LAST"};

// Each table names every enumerator, the closing one included.
static_assert(sizeof kErrorCodeNames / sizeof *kErrorCodeNames == velkora::ERROR_LAST + 1, "ErrorCode names");
static_assert(sizeof kModeNames / sizeof *kModeNames == velkora::MODE_LAST + 1, "Mode names");
static_assert(sizeof kViewNames / sizeof *kViewNames == velkora::VIEW_LAST + 1, "View names");
static_assert(sizeof kProcessNames / sizeof *kProcessNames == velkora::PROC_LAST + 1, "Process names");
static_assert(sizeof kGravityNames / sizeof *kGravityNames == velkora::GRAVITY_LAST + 1, "Gravity names");

}  // namespace

// The operators stand in the global namespace, and the export test lists them there.
// Argument-dependent lookup on a velkora type does not search that namespace, so code inside a
// namespace with its own operator<< can miss them and print the number.
std::ostream& operator<<(std::ostream& os, const velkora::ErrorCode& code) {
  return WriteName(os, code, kErrorCodeNames);
}

std::ostream& operator<<(std::ostream& os, const velkora::Mode& mode) { return WriteName(os, mode, kModeNames); }

std::ostream& operator<<(std::ostream& os, const velkora::View& view) { return WriteName(os, view, kViewNames); }

std::ostream& operator<<(std::ostream& os, const velkora::Process& process) {
  return WriteName(os, process, kProcessNames);
}

std::ostream& operator<<(std::ostream& os, const velkora::Gravity& gravity) {
  return WriteName(os, gravity, kGravityNames);
}
