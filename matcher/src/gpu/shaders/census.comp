#version 450
#extension GL_GOOGLE_include_directive : require
// Census codes of both images, 64 bits a pixel (x: low word, y: high word).
// Window 9 x 7 walked in raster order; pixels closer than the window's
// radius to the border get code 0.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Images { uint images[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Census { uvec2 census[]; };

#include "common.glsl"

void push_bit(inout uvec2 code, bool bit) {
  code.y = (code.y << 1) | (code.x >> 31);
  code.x = (code.x << 1) | (bit ? 1u : 0u);
}

void main() {
  const int x = int(gl_GlobalInvocationID.x);
  const int y = int(gl_GlobalInvocationID.y);
  const uint image = gl_GlobalInvocationID.z;
  if (x >= pc.width || y >= pc.height) return;
  const uint base = image == 0u ? 0u : uint(pc.right_offset);
  const int W = pc.width;
  uvec2 code = uvec2(0u);
  if (x >= 4 && x < W - 4 && y >= 3 && y < pc.height - 3) {
    if (pc.census_kind == 0) {
      const uint centre = load_pixel(base, uint(y * W + x));
      for (int dy = -3; dy <= 3; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) {
          if (dx == 0 && dy == 0) continue;
          push_bit(code, load_pixel(base, uint((y + dy) * W + x + dx)) < centre);
        }
      }
    } else {
      for (int dy = -3; dy <= 0; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) {
          if (dy == 0 && dx >= 0) break;
          push_bit(code, load_pixel(base, uint((y + dy) * W + x + dx)) <
                             load_pixel(base, uint((y - dy) * W + x - dx)));
        }
      }
    }
  }
  census[image * uint(W * pc.height) + uint(y * W + x)] = code;
}
