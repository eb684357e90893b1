#version 450
#extension GL_GOOGLE_include_directive : require
#ifndef EMULATED_LANES
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#extension GL_KHR_shader_subgroup_shuffle : require
#extension GL_KHR_shader_subgroup_shuffle_relative : require
#endif
// Winner-takes-all. One workgroup of one subgroup handles PIXELS consecutive
// pixels of a row, one after the other, its lanes reading the disparity pairs
// as the aggregation wrote them. The left winner is the smallest
// (sum, disparity) key; the right image's winners are the same keys reduced
// with atomicMin per right pixel, which gives the smallest sum and, on ties,
// the smallest disparity whatever the order of the workgroups.

layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 1) const int WORDS = 1;

layout(std430, set = 0, binding = 2) readonly buffer Volume { uint volume[]; };
layout(std430, set = 0, binding = 3) readonly buffer Tables { uint tables[]; };
layout(std430, set = 0, binding = 4) writeonly buffer Disparity { uint disparity[]; };
layout(std430, set = 0, binding = 5) buffer RightKeys { uint right_keys[]; };
layout(std430, set = 0, binding = 7) buffer Status { uint status[]; };

// Unused here; common.glsl reads pixels through it.
layout(std430, set = 0, binding = 0) readonly buffer Images { uint images[]; };

#include "common.glsl"
#include "subgroup.glsl"

const uint LANES = gl_WorkGroupSize.x;
const int PIXELS = 8;

uint sum_at(uint row, uint d) { return (volume[row + (d >> 1)] >> ((d & 1u) * 16u)) & 0xFFFFu; }

void main() {
  const int W = pc.width;
  const int y = int(gl_WorkGroupID.y);
  const uint lane = lane_index();
  const uint pairs = uint(pc.disparities) >> 1;
  if (gl_LocalInvocationIndex == 0u && !one_subgroup()) atomicOr(status[0], 1u);

  for (int k = 0; k < PIXELS; ++k) {
    const int x = int(gl_WorkGroupID.x) * PIXELS + k;
    if (x >= W) break;
    const uint pixel = uint(y * W + x);
    const uint row = pixel * pairs;
    const uint last = uint(min(pc.disparities - 1, x));

    uint S[2 * WORDS];
    uint key = NO_CANDIDATE;
    for (int j = 0; j < WORDS; ++j) {
      const uint w = uint(j) * LANES + lane;
      const uint word = volume[row + w];
      S[2 * j] = word & 0xFFFFu;
      S[2 * j + 1] = word >> 16;
      for (int h = 0; h < 2; ++h) {
        const uint d = 2u * w + uint(h);
        if (d <= last) key = min(key, (S[2 * j + h] << 8) | d);
      }
    }
    key = lanes_min(key);
    const uint best = key & 0xFFu;
    const uint best_sum = key >> 8;

    uint second = NO_CANDIDATE;
    for (int j = 0; j < WORDS; ++j) {
      for (int h = 0; h < 2; ++h) {
        const uint d = 2u * (uint(j) * LANES + lane) + uint(h);
        if (d <= last && abs(int(d) - int(best)) > 1) second = min(second, S[2 * j + h]);
      }
    }
    second = lanes_min(second);

    if (lane == 0u) {
      // tables[65536 + s]: the largest best sum that passes against a second
      // best sum s, computed on the host with the CPU engines' float test.
      const bool unique = second == NO_CANDIDATE || best_sum <= tables[65536u + second];
      uint value = INVALID_MARK;
      if (unique) {
        value = best;
        if (pc.subpixel != 0) {
          value = best * 16u;
          if (best > 0u && best < last) {
            const int a = int(sum_at(row, best - 1u));
            const int b = int(best_sum);
            const int c = int(sum_at(row, best + 1u));
            const int den = a - 2 * b + c;
            if (den > 0) {
              const int num = (a - c) * 16;
              const int frac = num >= 0 ? (num + den) / (2 * den) : -((-num + den) / (2 * den));
              value = uint(int(value) + frac);
            }
          }
        }
        atomicMin(right_keys[uint(y * W) + uint(x) - best], key);
      }
      disparity[pixel] = value;
    }
  }
}
