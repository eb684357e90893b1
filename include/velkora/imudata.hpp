/*
 * One plain sample record that initialises none of its fields, so a writer must fill each before
 * it is read.
 */
#pragma once

#include <cstdint>
#include <ostream>

#include "velkora/export.hpp"

namespace velkora {

struct IMUData {
  std::uint32_t time;
  std::int16_t time_offset;
  float accel_x;
  float accel_y;
  float accel_z;
  float gyro_x;
  float gyro_y;
  float gyro_z;
};

}  // namespace velkora

VELKORA_EXPORT std::ostream& operator<<(std::ostream& os, const velkora::IMUData& data);
