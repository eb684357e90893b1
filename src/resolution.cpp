/*
 * Keeps a width and height pair as given, with no range check, and compares, multiplies and prints
 * it; Area alone rejects a pair, by throwing.
 */
#include "velkora/resolution.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace velkora {

Resolution::Resolution(const int& width, const int& height) : width(width), height(height) {}

Resolution::~Resolution() {}

int Resolution::Area() const {
  // Widened before multiplying, since an int product could overflow ahead of the check: 50000 x
  // 50000 gives 2500000000, above 2147483647, and throws.
  const std::int64_t area = static_cast<std::int64_t>(width) * height;
  if (area > std::numeric_limits<int>::max() || area < std::numeric_limits<int>::min()) {
    throw std::overflow_error("Resolution::Area: " + std::to_string(width) + " x " + std::to_string(height) +
                              " does not fit in an int");
  }
  return static_cast<int>(area);
}

bool Resolution::operator==(const Resolution& other) const { return width == other.width && height == other.height; }

bool Resolution::operator!=(const Resolution& other) const { return !(*this == other); }

}  // namespace velkora

std::ostream& operator<<(std::ostream& os, const velkora::Resolution& resolution) {
  return os << "width: " << resolution.width << ", height: " << resolution.height;
}
