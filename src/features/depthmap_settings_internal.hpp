#pragma once

// Defaults and checks of the depth-map settings, inside the library.

#include "velkora/depthmap_settings.hpp"

namespace velkora {

// The settings of depthmap_create: 64 disparities, 8-bit whole pixels, the
// matcher's own parameters, the AUTO backend.
DepthMapSettings default_depthmap_settings();
// Throws cv::Exception (StsBadArg) naming the first field out of range.
void check_depthmap_settings(const DepthMapSettings& settings);

}  // namespace velkora
