/*
 * Checks two small value types: the area, equality and text of a Resolution, and the text of an
 * IMUData record. Areas are tried up to the limits of int and just beyond them, where an exception
 * is expected. The text tests use a stream with default settings, except one that changes the
 * number format to show that the output follows the stream and leaves its settings alone.
 */
#include <gtest/gtest.h>

#include <climits>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "velkora/imudata.hpp"
#include "velkora/resolution.hpp"

namespace {

template <typename T>
std::string Print(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

struct AreaCase {
  int width;
  int height;
  int area;
};

TEST(Resolution, AreaIsTheProduct) {
  // 46340 squared is 2147395600, the largest square that still fits below INT_MAX (2147483647).
  const AreaCase cases[] = {{640, 480, 307200}, {0, 480, 0}, {-3, 5, -15}, {46340, 46340, 2147395600}, {1, INT_MAX, INT_MAX},
                            {-1, INT_MAX, -INT_MAX}, {INT_MIN, 1, INT_MIN}};
  for (const AreaCase& c : cases) {
    EXPECT_EQ(velkora::Resolution(c.width, c.height).Area(), c.area) << c.width << " x " << c.height;
  }
}

TEST(Resolution, AreaOutsideTheRangeOfIntThrows) {
  // The area field is not read here. 46341 squared is 2147488281, so its negative lies below
  // INT_MIN, and INT_MIN times -1 is one above INT_MAX.
  const AreaCase cases[] = {{65536, 65536, 0}, {INT_MAX, 2, 0}, {INT_MIN, -1, 0}, {46341, -46341, 0}};
  for (const AreaCase& c : cases) {
    EXPECT_THROW(velkora::Resolution(c.width, c.height).Area(), std::overflow_error) << c.width << " x " << c.height;
  }
}

TEST(Resolution, EqualityComparesWidthAndHeight) {
  const velkora::Resolution vga(640, 480);
  EXPECT_TRUE(vga == velkora::Resolution(640, 480));
  EXPECT_FALSE(vga != velkora::Resolution(640, 480));
  // 480 x 640 has the same area as 640 x 480, so comparing areas would not tell these two apart.
  for (const velkora::Resolution& other : {velkora::Resolution(480, 640), velkora::Resolution(640, 481),
                                           velkora::Resolution(641, 480)}) {
    EXPECT_FALSE(vga == other) << Print(other);
    EXPECT_TRUE(vga != other) << Print(other);
  }
}

TEST(Resolution, TextForm) {
  EXPECT_EQ(Print(velkora::Resolution(640, 480)), "width: 640, height: 480");
  EXPECT_EQ(Print(velkora::Resolution(-1, 0)), "width: -1, height: 0");
  const velkora::Resolution r(1, 2);
  EXPECT_EQ(Print(r) + Print(r), "width: 1, height: 2width: 1, height: 2");
}

TEST(IMUData, TextFormOnADefaultStream) {
  const velkora::IMUData data{4294967295u, -7, 1.0f, 0.25f, -2.5f, 0.0f, 1e-7f, 123456789.0f};
  EXPECT_EQ(Print(data),
            "time: 4294967295, time_offset: -7, accel_x: 1, accel_y: 0.25, accel_z: -2.5, "
            "gyro_x: 0, gyro_y: 1e-07, gyro_z: 1.23457e+08");
}

TEST(IMUData, NumbersFollowTheStreamAndItsSettingsStay) {
  const velkora::IMUData data{255, 16, 0.5f, 1.0f / 3.0f, 2.0f, -1.0f, 0.0f, 10.0f};
  std::ostringstream os;
  // Hex turns 255 into ff and 16 into 10, while fixed with precision 2 turns 1/3 into 0.33.
  os << std::hex << std::fixed << std::setprecision(2);
  const std::ios_base::fmtflags flags = os.flags();
  std::ostream& returned = os << data;
  EXPECT_EQ(&returned, &os);
  EXPECT_EQ(os.str(),
            "time: ff, time_offset: 10, accel_x: 0.50, accel_y: 0.33, accel_z: 2.00, "
            "gyro_x: -1.00, gyro_y: 0.00, gyro_z: 10.00");
  EXPECT_EQ(os.flags(), flags);
  EXPECT_EQ(os.precision(), 2);
}

}  // namespace
