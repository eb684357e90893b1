#version 450
#extension GL_GOOGLE_include_directive : require
// 3 x 3 median of the valid (non-zero) disparities, the upper middle one of
// an even count; an invalid pixel stays invalid unless at least 5 of its
// window are valid. The outermost rows and columns, and images narrower or
// lower than 3, are copied. Each invocation writes one packed output word:
// 4 pixels of 8-bit output or 2 of 16-bit output.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 4) readonly buffer Disparity { uint disparity[]; };
layout(std430, set = 0, binding = 6) writeonly buffer Output { uint result[]; };

// Unused here; common.glsl reads pixels through it.
layout(std430, set = 0, binding = 0) readonly buffer Images { uint images[]; };

#include "common.glsl"

uint filtered(uint pixel) {
  const int W = pc.width;
  const int H = pc.height;
  const int x = int(pixel % uint(W));
  const int y = int(pixel / uint(W));
  const uint centre = disparity[pixel];
  if (W < 3 || H < 3 || x == 0 || y == 0 || x == W - 1 || y == H - 1) return centre;
  uint v[9];
  int n = 0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const uint value = disparity[uint((y + dy) * W + x + dx)];
      if (value != 0u) {
        // Insertion into the sorted prefix.
        int i = n;
        while (i > 0 && v[i - 1] > value) {
          v[i] = v[i - 1];
          --i;
        }
        v[i] = value;
        ++n;
      }
    }
  }
  if (centre == 0u && n < 5) return 0u;
  return v[n / 2];
}

void main() {
  const uint word = gl_GlobalInvocationID.x;
  const uint per_word = pc.output_bits == 16 ? 2u : 4u;
  const uint bits = uint(pc.output_bits);
  const uint total = uint(pc.width * pc.height);
  const uint first = word * per_word;
  if (first >= total) return;
  uint packed = 0u;
  for (uint k = 0u; k < per_word; ++k) {
    if (first + k >= total) break;
    packed |= filtered(first + k) << (k * bits);
  }
  result[word] = packed;
}
