#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#ifndef EMULATED_LANES
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#extension GL_KHR_shader_subgroup_shuffle : require
#extension GL_KHR_shader_subgroup_shuffle_relative : require
#endif
// Aggregates the matching costs along every path and adds them to the
// volume. One workgroup of one subgroup walks one scanline of one path
// (gl_WorkGroupID.y picks the path, gl_WorkGroupID.x the scanline). Lane l
// holds the disparity pairs w = j * LANES + l (j < WORDS), disparities 2w and
// 2w + 1, so that the lanes of a subgroup touch consecutive volume words. The
// paths of a dispatch run at once: the volume words hold two 16-bit sums that
// are added atomically (a sum never leaves 16 bits, so the halves never
// carry into each other and the order of the additions does not matter).

// The loops over a lane's words are unrolled ([[unroll]]): a CPU driver
// (lavapipe) stops any loop of an invocation once its loops have run 65535
// iterations in all, and a scanline's walk with its word loops would pass
// that at 256 disparities on a few thousand pixels; the walk alone stays
// below it, as a scanline has at most 65535 pixels.

layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 1) const int WORDS = 1;  // disparity pairs a lane

layout(std430, set = 0, binding = 0) readonly buffer Images { uint images[]; };
layout(std430, set = 0, binding = 1) readonly buffer Census { uvec2 census[]; };
layout(std430, set = 0, binding = 2) buffer Volume { uint volume[]; };
layout(std430, set = 0, binding = 3) readonly buffer Tables { uint tables[]; };
layout(std430, set = 0, binding = 7) buffer Status { uint status[]; };

#include "common.glsl"
#include "subgroup.glsl"

const uint LANES = gl_WorkGroupSize.x;
const uint FAR = 0x3FFFFFFFu;  // stands for a missing d - 1 or d + 1 term

const ivec2 DIRECTIONS[8] = ivec2[8](ivec2(1, 0), ivec2(-1, 0), ivec2(0, 1), ivec2(0, -1),
                                     ivec2(1, 1), ivec2(-1, -1), ivec2(1, -1), ivec2(-1, 1));

void main() {
  const int W = pc.width;
  const int H = pc.height;
  const ivec2 r = DIRECTIONS[gl_WorkGroupID.y];
  const int line = int(gl_WorkGroupID.x);
  if (gl_LocalInvocationIndex == 0u && !one_subgroup()) atomicOr(status[0], 1u);

  // The first pixel of the scanline: one whose predecessor lies outside.
  int x;
  int y;
  if (r.y == 0) {
    if (line >= H) return;
    x = r.x > 0 ? 0 : W - 1;
    y = line;
  } else if (r.x == 0) {
    if (line >= W) return;
    x = line;
    y = r.y > 0 ? 0 : H - 1;
  } else {
    if (line >= W + H - 1) return;
    if (line < W) {
      x = line;
      y = r.y > 0 ? 0 : H - 1;
    } else {
      const int k = line - W + 1;
      x = r.x > 0 ? 0 : W - 1;
      y = r.y > 0 ? k : H - 1 - k;
    }
  }

  const uint lane = lane_index();
  const uint pairs = uint(pc.disparities) >> 1;
  const uint plane = uint(W * H);
  const uint right_base = uint(pc.right_offset);
  const uint max_cost = uint(pc.census_bits);
  const uint weight = uint(pc.intensity_weight);
  const uint P1 = uint(pc.P1);
  const uint last_d = uint(pc.disparities - 1);

  uint L[2 * WORDS];  // L[2j]: disparity 2w, L[2j + 1]: disparity 2w + 1
  uint previous_min = 0u;
  bool first = true;
  uint previous_pixel = 0u;

  while (x >= 0 && x < W && y >= 0 && y < H) {
    const uint pixel = uint(y * W + x);
    const uvec2 cl = census[pixel];
    const uint value_left = load_pixel(0u, pixel);
    const uint il = intensity8(value_left);
    uint P2 = 0u;
    if (!first) {
      const int g = abs(int(value_left) - int(load_pixel(0u, previous_pixel)));
      P2 = tables[g];
    }

    uint cost[2 * WORDS];
    [[unroll]] for (int j = 0; j < WORDS; ++j) {
      [[unroll]] for (int h = 0; h < 2; ++h) {
        const uint d = 2u * (uint(j) * LANES + lane) + uint(h);
        uint c = max_cost;
        if (d <= uint(x)) {
          const uint match = pixel - d;
          const uvec2 cr = census[plane + match];
          const uint hamming = uint(bitCount(cl.x ^ cr.x) + bitCount(cl.y ^ cr.y));
          const uint difference = uint(abs(int(il) - int(intensity8(load_pixel(right_base, match)))));
          c = min(max_cost, hamming + weight * difference);
        }
        cost[2 * j + h] = c;
      }
    }

    uint local_min = FAR;
    if (first) {
      [[unroll]] for (int i = 0; i < 2 * WORDS; ++i) {
        L[i] = cost[i];
        local_min = min(local_min, L[i]);
      }
    } else {
      uint next[2 * WORDS];
      [[unroll]] for (int j = 0; j < WORDS; ++j) {
        const uint w = uint(j) * LANES + lane;
        // Disparity 2w - 1 is the upper half of pair w - 1: the lane below,
        // or the last lane's previous pair for lane 0.
        uint below = lanes_shuffle_up(L[2 * j + 1], 1u);
        const uint wrapped_below = lanes_shuffle(j > 0 ? L[max(2 * j - 1, 0)] : FAR, LANES - 1u);
        if (lane == 0u) below = wrapped_below;
        if (w == 0u) below = FAR;
        // Disparity 2w + 2 is the lower half of pair w + 1: the lane above,
        // or lane 0's next pair for the last lane.
        uint above = lanes_shuffle_down(L[2 * j], 1u);
        const uint wrapped_above = lanes_shuffle(j + 1 < WORDS ? L[min(2 * j + 2, 2 * WORDS - 1)] : FAR, 0u);
        if (lane == LANES - 1u) above = wrapped_above;
        if (2u * w + 1u >= last_d) above = FAR;

        const uint base = previous_min + P2;
        const uint lo = L[2 * j];
        const uint hi = L[2 * j + 1];
        const uint best_lo = min(min(lo, base), min(below, hi) + P1);
        const uint best_hi = min(min(hi, base), min(lo, above) + P1);
        next[2 * j] = cost[2 * j] + best_lo - previous_min;
        next[2 * j + 1] = cost[2 * j + 1] + best_hi - previous_min;
      }
      [[unroll]] for (int i = 0; i < 2 * WORDS; ++i) {
        L[i] = next[i];
        local_min = min(local_min, L[i]);
      }
    }
    previous_min = lanes_min(local_min);

    const uint row = pixel * pairs;
    [[unroll]] for (int j = 0; j < WORDS; ++j) {
      const uint w = uint(j) * LANES + lane;
      atomicAdd(volume[row + w], L[2 * j] | (L[2 * j + 1] << 16));
    }

    previous_pixel = pixel;
    first = false;
    x += r.x;
    y += r.y;
  }
}
