/*
 * Prints one IMU record as comma-separated "label: value" pairs, with the stream's own number
 * formatting; no newline is added, so the caller ends the line.
 */
#include "velkora/imudata.hpp"

std::ostream& operator<<(std::ostream& os, const velkora::IMUData& data) {
  os << "time: " << data.time << ", time_offset: " << data.time_offset;
  os << ", accel_x: " << static_cast<double>(data.accel_x) << ", accel_y: " << static_cast<double>(data.accel_y)
     << ", accel_z: " << static_cast<double>(data.accel_z);
  os << ", gyro_x: " << static_cast<double>(data.gyro_x) << ", gyro_y: " << static_cast<double>(data.gyro_y)
     << ", gyro_z: " << static_cast<double>(data.gyro_z);
  return os;
}
