#pragma once

#include <ostream>

#include "velkora/export.hpp"

namespace velkora {

class VELKORA_EXPORT Resolution {
 public:
  Resolution(const int& width, const int& height);
  ~Resolution();

  // width * height; throws std::overflow_error when the product does not fit in an int.
  int Area() const;
  bool operator==(const Resolution& other) const;
  bool operator!=(const Resolution& other) const;

  int width;
  int height;
};

}  // namespace velkora

VELKORA_EXPORT std::ostream& operator<<(std::ostream& os, const velkora::Resolution& resolution);
