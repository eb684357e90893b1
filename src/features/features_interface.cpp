// The factory pair a host looks up by name.
#include "velkora/features.hpp"

extern "C" {

velkora::DepthMap* depthmap_create() { return new velkora::DepthMapImpl(); }

void depthmap_destroy(velkora::DepthMap* depth_map) { delete depth_map; }

}
