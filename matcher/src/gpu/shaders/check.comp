#version 450
#extension GL_GOOGLE_include_directive : require
// Left-right check and invalid marks: a left pixel whose disparity, rounded to
// whole pixels (halves up), disagrees with the right winner it lands on by
// more than lr_max_diff, or
// that failed the uniqueness test, becomes 0.

layout(local_size_x = 16, local_size_y = 8, local_size_z = 1) in;

layout(std430, set = 0, binding = 4) buffer Disparity { uint disparity[]; };
layout(std430, set = 0, binding = 5) readonly buffer RightKeys { uint right_keys[]; };

// Unused here; common.glsl reads pixels through it.
layout(std430, set = 0, binding = 0) readonly buffer Images { uint images[]; };

#include "common.glsl"

void main() {
  const int x = int(gl_GlobalInvocationID.x);
  const int y = int(gl_GlobalInvocationID.y);
  if (x >= pc.width || y >= pc.height) return;
  const uint pixel = uint(y * pc.width + x);
  uint value = disparity[pixel];
  if (value == INVALID_MARK) {
    value = 0u;
  } else if (pc.lr_max_diff >= 0) {
    const int dl = int(pc.subpixel != 0 ? (value + 8u) >> 4u : value);
    const uint key = right_keys[pixel - uint(dl)];
    const int right = key == NO_CANDIDATE ? int(INVALID_MARK) : int(key & 0xFFu);
    if (abs(dl - right) > pc.lr_max_diff) value = 0u;
  }
  disparity[pixel] = value;
}
