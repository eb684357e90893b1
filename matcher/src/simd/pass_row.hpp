#pragma once

// The row loop of the aggregation passes (PassArgs in kernels.hpp): pixel by
// pixel in the pass's order, every path steps from its previous vector; the
// first pass over a row stores the sums in the volume, the second adds the
// stored ones and picks the winners. Each disparity count and pass is
// compiled in a file of its own (pass_kernels.cpp.in).

#include <cstring>

#include "matching_cost.hpp"
#include "pass_kernels.hpp"
#include "path_step.hpp"
#include "winners.hpp"

namespace sgm {
namespace simd {
namespace SGM_SIMD_NS {
namespace {

template <typename LT, int D, int NB, bool EIGHT, bool BACKWARD, bool SECOND>
struct PassRow {
  static constexpr bool NARROW = sizeof(LT) == 1;
  using Lane = Lanes<LT>;
  using LV = typename Lane::V;
  static constexpr int NL = Lane::N;          // lanes of a path vector
  static constexpr int KL = D / NL;           // path vectors per pixel
  static constexpr int N8 = v_uint8::nlanes;  // disparities per chunk
  static constexpr int K8 = D / N8;           // chunks per pixel
  static constexpr int SUB = KL / K8;         // path vectors per chunk
  static constexpr int N16 = v_uint16::nlanes;
  static constexpr int NP = EIGHT ? 3 : 1;  // paths kept in row buffers
  static constexpr bool COSTS = !SECOND || !NARROW;
  // Costs first when few chunks: each left plane is broadcast once.
  static constexpr int KC = K8 <= 4 ? K8 : 1;  // cost chunks computed ahead
  static constexpr LT kLaneMax = static_cast<LT>(~LT(0));
  static constexpr int kCostBits = 6;
  // With one path vector a pixel, the horizontal path's chain from one pixel
  // to the next (its minimum, then the step) bounds the loop: the minimum is
  // then taken from the step's parts (path_minimum), which does not wait for
  // the minimum before it. With more vectors the pixel's other work hides
  // the chain, and the instructions this adds cost more than it saves.
  static constexpr bool SPLIT_MIN = KL == 1;

  // Everything the loops need, copied out of the arguments: stores through
  // uint8_t pointers may alias the argument struct, which would make the
  // compiler reload it. The row object is local to pass_block.
  const int W;
  const int path_x0;
  const std::ptrdiff_t PS;
  const std::ptrdiff_t ps;
  const std::uint8_t* const left_planes;
  const std::uint8_t* const right_planes;
  const int left_x0;
  const int right_pos0;
  std::uint16_t* const volume_row;
  const std::uint16_t* const volume_next;
  std::uint16_t* const scratch;
  // per pixel: lane minima, their disparities; no scratch (and no offset
  // into it) in the first pass
  std::uint16_t* const lanes;
  std::uint16_t* const right_min;
  std::uint16_t* const right_arg;
  const std::ptrdiff_t right_stride;
  std::uint16_t* const left_out;
  const bool store_sum;
  const float uniqueness;
  const bool subpixel;

  const LV vP1;
  const void* const image_row;
  const void* const image_prev;
  const bool input16;
  const std::uint32_t* const p2_table;
  const int p2_cap;
  const LV vmax;
  // All ones in the first (last) lane only.
  const LV first_lane;
  const LV last_lane;
  const v_uint8 vcb;
  const IntensityTerm term;
  const v_uint8 idx8;
  // The disparity of each lane of A and B in chunk 0.
  const v_uint16 idxA;
  const v_uint16 idxB;

  const LT* const prev;
  LT* const cur;
  LT* const hstate;
  // The horizontal path's last vectors L' and, per lane, the smallest of
  // their lanes; under SPLIT_MIN instead the smallest C + best of their step,
  // with the smallest cost + P2 of their pixel and the minimum of the
  // vectors before them.
  LV h[KL];
  LV h_run;
  LV h_cost_p2;
  LV h_prev_min;

  SGM_INLINE explicit PassRow(const PassArgs& args)
      : W(args.width),
        path_x0(args.path_x0),
        PS(args.path_stride),
        ps(args.plane_stride),
        left_planes(args.left_planes),
        right_planes(args.right_planes),
        left_x0(args.left_x0),
        right_pos0(args.right_pos0),
        volume_row(args.volume_row),
        volume_next(args.volume_next),
        scratch(args.scratch),
        lanes(args.scratch != nullptr ? args.scratch + kWinnerGroup * D : nullptr),
        right_min(args.right_min),
        right_arg(args.right_arg),
        right_stride(args.right_stride),
        left_out(args.left_out),
        store_sum(args.store_sum),
        uniqueness(args.uniqueness),
        subpixel(args.subpixel),
        vP1(Lane::all(args.P1)),
        image_row(args.image_row),
        image_prev(args.image_prev),
        input16(args.input16),
        p2_table(args.p2_table),
        p2_cap(args.p2_cap),
        vmax(Lane::all(kLaneMax)),
        first_lane(v_extract<NL - 1>(vmax, Lane::all(0))),
        last_lane(v_extract<1>(Lane::all(0), vmax)),
        vcb(vx_setall_u8(static_cast<uchar>(args.census_bits))),
        term{args.intensity_weight, vcb},
        idx8(lane_index<std::uint8_t>(0)),
        idxA(NARROW ? lane_index16(0, 2) : lane_index16(0, 1)),
        idxB(NARROW ? lane_index16(1, 2) : lane_index16(N16, 1)),
        prev(static_cast<const LT*>(args.prev)),
        cur(static_cast<LT*>(args.cur)),
        hstate(static_cast<LT*>(args.horizontal)) {
    // path_minimum() of these gives min L' itself.
    h_run = vmax;
    h_cost_p2 = vmax;
    h_prev_min = Lane::all(0);
    SGM_UNROLL
    for (int k = 0; k < KL; ++k) {
      h[k] = vx_load_aligned(hstate + k * NL);
      h_run = v_min(h_run, h[k]);
    }
  }

  // What the chunks of one pixel share.
  struct Pixel {
    int x;
    const std::uint8_t* lp;  // left planes at x
    const std::uint8_t* rp;  // right planes at x, d = 0
    v_uint8 costs[KC];
    const LT* pv[NP];   // each path's previous vector
    LV mins[1 + NP];    // their minima, the horizontal path's first
    LV p2s[1 + NP];     // their P2
    LT* out;            // this pixel's path vectors
    std::uint16_t* vol;   // its volume entries
    std::uint16_t* sums;  // second: its sums in the scratch
    LV h_prev_chunk;      // the old h[k-1]; all ones before d = 0
    LV new_run;           // per lane the smallest new horizontal lane (SPLIT_MIN: C + best)
    LV new_costs;         // SPLIT_MIN: per lane the smallest cost
    v_uint16 lane_min;    // second: per lane the smallest sum ...
    v_uint16 lane_arg;    // ... and its disparity
  };

  // The minima of every path's previous vector.
  SGM_INLINE void previous_minima(Pixel& px) {
    const int x = px.x;
    LV runs[1 + NP];
    runs[0] = h_run;
    SGM_UNROLL
    for (int p = 0; p < NP; ++p) {
      const int xp = p == 0 ? x : (p == 1 ? x - 1 : x + 1);
      px.pv[p] = prev + static_cast<std::ptrdiff_t>(xp + 1 - path_x0) * PS + path_slot(p, EIGHT) * D;
      LV run = vx_load_aligned(px.pv[p]);
      SGM_UNROLL
      for (int k = 1; k < KL; ++k) run = v_min(run, vx_load_aligned(px.pv[p] + k * NL));
      runs[1 + p] = run;
    }
    lane_minima<1 + NP>(runs, px.mins);
    if constexpr (SPLIT_MIN) {
      px.mins[0] = path_minimum(px.mins[0], h_cost_p2, h_prev_min);
      h_prev_min = px.mins[0];
    }
  }

  // Each path's P2, from the step to its previous pixel: the horizontal one
  // in this row, the others in the previous row at x, x - 1 and x + 1.
  // Outside the image the previous vector is zero and P2 does not matter.
  SGM_INLINE void step_penalties(Pixel& px) const {
    const int x = px.x;
    const int xl = imax(x - 1, 0), xr = imin(x + 1, W - 1);
    const int xh = BACKWARD ? xr : xl;
    const int xs[3] = {x, xl, xr};
    if (input16) {
      auto step = [&](int a, int b) {
        int g = a - b;
        g = g < 0 ? -g : g;
        return Lane::all32(p2_table[g < p2_cap ? g : p2_cap]);
      };
      const std::uint16_t* row = static_cast<const std::uint16_t*>(image_row);
      const std::uint16_t* up = static_cast<const std::uint16_t*>(image_prev);
      const int a = row[x];
      px.p2s[0] = step(a, row[xh]);
      SGM_UNROLL
      for (int p = 0; p < NP; ++p) px.p2s[1 + p] = step(a, up[xs[p]]);
    } else {
      // One load each: the table is indexed by b - a.
      const std::uint8_t* row = static_cast<const std::uint8_t*>(image_row);
      const std::uint8_t* up = static_cast<const std::uint8_t*>(image_prev);
      const std::uint32_t* from_a = p2_table - row[x];
      px.p2s[0] = Lane::all32(from_a[row[xh]]);
      SGM_UNROLL
      for (int p = 0; p < NP; ++p) px.p2s[1 + p] = Lane::all32(from_a[up[xs[p]]]);
    }
  }

  // The costs of chunk k8 (`clipped` where x < D - 1: lanes d > x would
  // match left of the right image and get the largest cost), and in the
  // second pass the first pass's sums s1a, s1b.
  template <bool CLIPPED>
  SGM_INLINE void chunk_input(const Pixel& px, int k8, v_uint8& c8, v_uint16& s1a, v_uint16& s1b) const {
    const std::uint16_t* vd = px.vol + k8 * N8;
    if constexpr (SECOND && NARROW) {
      const v_uint16 pa = vx_load_aligned(vd);
      const v_uint16 pb = vx_load_aligned(vd + N16);
      const v_uint16 mask = vx_setall_u16((1 << kCostBits) - 1);
      c8 = v_reinterpret_as_u8(v_or(v_and(pa, mask), v_shl<8>(v_and(pb, mask))));
      s1a = v_shr<kCostBits>(pa);
      s1b = v_shr<kCostBits>(pb);
    } else {
      if constexpr (KC == K8) {
        c8 = px.costs[k8];
      } else {
        chunk_costs<NB, 1>(px.lp, px.rp, ps, k8, term, &c8);
      }
      if (CLIPPED && k8 * N8 + N8 - 1 > px.x) {
        const v_uint8 d = v_add_wrap(idx8, vx_setall_u8(static_cast<uchar>(k8 * N8)));
        c8 = v_select(v_gt(d, vx_setall_u8(static_cast<uchar>(px.x))), vcb, c8);
      }
      if constexpr (SECOND) {
        s1a = vx_load_aligned(vd);
        s1b = vx_load_aligned(vd + N16);
      }
    }
  }

  // Every path's step over chunk k8 with costs c8; returns their sum.
  SGM_INLINE ChunkSum chunk_paths(Pixel& px, int k8, const v_uint8& c8) {
    ChunkSum sum;
    SGM_UNROLL
    for (int sub = 0; sub < SUB; ++sub) {
      const int k = k8 * SUB + sub;
      const LV c = cost_lanes(c8, sub, LT());

      // Horizontal path, from the last pixel's vector held in registers.
      const LV h_old = h[k];
      const LV h_dm = v_extract<NL - 1>(px.h_prev_chunk, h_old);
      const LV h_dp = v_extract<1>(h_old, k == KL - 1 ? vmax : h[k + 1]);
      const LV best = path_best(h_old, h_dm, h_dp, vP1);
      const LV hn = path_finish(c, best, px.p2s[0], px.mins[0]);
      px.h_prev_chunk = h_old;
      h[k] = hn;
      if constexpr (SPLIT_MIN) {
        px.new_run = v_min(px.new_run, v_add(c, best));
        px.new_costs = v_min(px.new_costs, c);
      } else {
        px.new_run = v_min(px.new_run, hn);
      }
      sum.add(hn, sub);

      // Paths from the previous row.
      SGM_UNROLL
      for (int p = 0; p < NP; ++p) {
        // d - 1 and d + 1 by unaligned loads. Beyond d = 0 and d = D-1
        // they read a lane of the vector beside (see PassArgs), and the
        // sentinel replaces it.
        const LT* src = px.pv[p] + k * NL;
        const LV here = vx_load_aligned(src);
        LV dm = vx_load(src - 1);
        LV dp = vx_load(src + 1);
        if (k == 0) dm = v_or(dm, first_lane);
        if (k == KL - 1) dp = v_or(dp, last_lane);
        const LV L = path_step(c, here, dm, dp, vP1, px.p2s[1 + p], px.mins[1 + p]);
        v_store_aligned(px.out + path_slot(p, EIGHT) * D + k * NL, L);
        sum.add(L, sub);
      }
    }
    sum.finish(LT());
    return sum;
  }

  // First pass over the row: the chunk's sums (narrow: with its costs) into
  // the volume, past the caches.
  SGM_INLINE void store_first(const Pixel& px, int k8, const ChunkSum& sum, const v_uint8& c8) const {
    std::uint16_t* vd = px.vol + k8 * N8;
    if constexpr (NARROW) {
      const v_uint16 c16 = v_reinterpret_as_u16(c8);
      v_store_aligned_nocache(vd, v_or(v_shl<kCostBits>(sum.a), v_and(c16, vx_setall_u16(0xFF))));
      v_store_aligned_nocache(vd + N16, v_or(v_shl<kCostBits>(sum.b), v_shr<8>(c16)));
    } else {
      v_store_aligned_nocache(vd, sum.a);
      v_store_aligned_nocache(vd + N16, sum.b);
    }
  }

  // Second pass over the row: the full sums of the chunk into the scratch,
  // and per lane the smallest sum and its disparity.
  template <bool CLIPPED>
  SGM_INLINE void gather_second(Pixel& px, int k8, const ChunkSum& sum, const v_uint16& s1a,
                                const v_uint16& s1b) const {
    const v_uint16 sa = v_add_wrap(sum.a, s1a);
    const v_uint16 sb = v_add_wrap(sum.b, s1b);
    v_store_aligned(px.sums + k8 * N8, sa);
    v_store_aligned(px.sums + k8 * N8 + N16, sb);
    const v_uint16 base = vx_setall_u16(static_cast<ushort>(k8 * N8));
    const v_uint16 da = v_add_wrap(idxA, base);
    const v_uint16 db = v_add_wrap(idxB, base);
    const bool clip = CLIPPED && k8 * N8 + N8 - 1 > px.x;
    if (k8 == 0) {
      track_lane_minima<true>(sa, sb, da, db, clip, px.x, px.lane_min, px.lane_arg);
    } else {
      track_lane_minima<false>(sa, sb, da, db, clip, px.x, px.lane_min, px.lane_arg);
    }
  }

  // One pixel of a group that starts at g0.
  template <bool CLIPPED>
  SGM_INLINE void pixel(int t, int g0) {
    Pixel px;
    px.x = BACKWARD ? W - 1 - t : t;
    const int x = px.x;
    px.rp = right_planes + (W - 1 - x - right_pos0);
    px.lp = left_planes + (x - left_x0);
    if constexpr (COSTS && KC == K8) chunk_costs<NB, K8>(px.lp, px.rp, ps, 0, term, px.costs);
    previous_minima(px);
    step_penalties(px);

    px.out = cur + static_cast<std::ptrdiff_t>(x + 1 - path_x0) * PS;
    px.vol = volume_row + static_cast<std::ptrdiff_t>(x) * D;
    if (SECOND && volume_next != nullptr) {
      const char* ahead = reinterpret_cast<const char*>(volume_next + static_cast<std::ptrdiff_t>(x) * D);
      SGM_UNROLL
      for (int b = 0; b < D * 2; b += 64) __builtin_prefetch(ahead + b, 0, 3);
    }
    px.sums = scratch != nullptr ? scratch + static_cast<std::ptrdiff_t>(t - g0) * D : nullptr;
    px.h_prev_chunk = vmax;
    px.new_run = vmax;
    px.new_costs = vmax;

    SGM_UNROLL
    for (int k8 = 0; k8 < K8; ++k8) {
      v_uint8 c8;
      v_uint16 s1a, s1b;
      chunk_input<CLIPPED>(px, k8, c8, s1a, s1b);
      const ChunkSum sum = chunk_paths(px, k8, c8);
      if constexpr (!SECOND) {
        store_first(px, k8, sum, c8);
      } else {
        gather_second<CLIPPED>(px, k8, sum, s1a, s1b);
      }
    }
    h_run = px.new_run;
    if constexpr (SPLIT_MIN) {
      // For path_minimum at the next pixel.
      h_cost_p2 = v_add(lane_minimum(px.new_costs), px.p2s[0]);
    }
    if constexpr (SECOND) {
      v_store_aligned(lanes + static_cast<std::ptrdiff_t>(t - g0) * 2 * N16, px.lane_min);
      v_store_aligned(lanes + static_cast<std::ptrdiff_t>(t - g0) * 2 * N16 + N16, px.lane_arg);
    }
  }

  // Second pass: the left winners of the pixels [g0, g1), offered to their
  // right pixels.
  SGM_INLINE void winner_group(int g0, int g1) const {
    if (store_sum) {
      // The full sums back into the volume (for tests), from the scratch,
      // which holds them in the volume's layout.
      for (int t = g0; t < g1; ++t) {
        const int x = BACKWARD ? W - 1 - t : t;
        std::memcpy(volume_row + static_cast<std::ptrdiff_t>(x) * D, scratch + static_cast<std::ptrdiff_t>(t - g0) * D,
                    sizeof(std::uint16_t) * D);
      }
    }
#if SGM_VECTORS_512 || SGM_VECTORS_256
    // A whole group in whole pixels: the winners of all its pixels at once.
    if (!subpixel && g1 - g0 == kWinnerGroup) {
      alignas(64) std::uint32_t values[kWinnerGroup], bests[kWinnerGroup], costs[kWinnerGroup];
      left_winners_16<D>(scratch, lanes, BACKWARD ? W - 1 - g0 : g0, BACKWARD ? -1 : 1, idxA, idxB,
                                 uniqueness, values, bests, costs);
      for (int i = 0; i < kWinnerGroup; ++i) {
        publish(BACKWARD ? W - 1 - g0 - i : g0 + i, static_cast<std::uint16_t>(values[i]),
                static_cast<int>(bests[i]), costs[i]);
      }
      return;
    }
#endif
    for (int t = g0; t < g1; ++t) {
      const int x = BACKWARD ? W - 1 - t : t;
      const std::uint16_t* l = lanes + static_cast<std::ptrdiff_t>(t - g0) * 2 * N16;
      int best = 0;
      unsigned cost = 0;
      const std::uint16_t value =
          left_winner<NARROW, D>(scratch + static_cast<std::ptrdiff_t>(t - g0) * D, vx_load_aligned(l),
                                 vx_load_aligned(l + N16), imin(D - 1, x), idxA, idxB, uniqueness, subpixel, &best,
                                 &cost);
      publish(x, value, best, cost);
    }
  }

  // The left winner of pixel x (or the invalid mark) into the output, and,
  // when valid, offered to its right pixel.
  SGM_INLINE void publish(int x, std::uint16_t value, int best, unsigned cost) const {
    left_out[x] = value;
    if (value == kInvalidMark) return;
    const std::ptrdiff_t j = W - 1 - x + best;
    offer_right_winner<BACKWARD>(right_min, right_arg, right_winner_index(j, right_stride), cost, best);
  }

  SGM_INLINE void run(int t0, int t1) {
    // The second pass over a row aggregates a group of pixels into the
    // scratch, then picks their left winners: the winners of different
    // pixels do not depend on each other, so their latency overlaps.
    for (int g0 = t0; g0 < t1; g0 += kWinnerGroup) {
      const int g1 = imin(t1, g0 + kWinnerGroup);
      // In the pass's order: going right the clipped pixels come first,
      // going left last. The flag is a template argument, so that the
      // pixels of the rest of the row test nothing for it.
      const int edge = BACKWARD ? imax(g0, imin(g1, W - D + 1)) : imax(g0, imin(g1, D - 1));
      for (int t = g0; t < edge; ++t) pixel<!BACKWARD>(t, g0);
      for (int t = edge; t < g1; ++t) pixel<BACKWARD>(t, g0);
      if constexpr (SECOND) winner_group(g0, g1);
    }

    SGM_UNROLL
    for (int k = 0; k < KL; ++k) v_store_aligned(hstate + k * NL, h[k]);
#if CV_SSE2
    if constexpr (!SECOND) _mm_sfence();  // the volume stores bypass the caches
#endif
  }
};

template <typename LT, int D, int NB, bool EIGHT, bool BACKWARD, bool SECOND>
void pass_block(const PassArgs& args, int t0, int t1) {
  PassRow<LT, D, NB, EIGHT, BACKWARD, SECOND> row(args);
  row.run(t0, t1);
}

template <typename LT, int D, int NB, bool EIGHT, bool SECOND>
void pass_dispatch_paths(const PassArgs& a, int t0, int t1) {
  if (a.backward) {
    pass_block<LT, D, NB, EIGHT, true, SECOND>(a, t0, t1);
  } else {
    pass_block<LT, D, NB, EIGHT, false, SECOND>(a, t0, t1);
  }
}

template <typename LT, int D, int NB, bool SECOND>
void pass_dispatch_nb(const PassArgs& a, int t0, int t1) {
  if (a.eight_paths) {
    pass_dispatch_paths<LT, D, NB, true, SECOND>(a, t0, t1);
  } else {
    pass_dispatch_paths<LT, D, NB, false, SECOND>(a, t0, t1);
  }
}

template <int D, bool SECOND>
void pass_dispatch(const PassArgs& a, int t0, int t1) {
  if (a.wide_lanes) {
    if (a.nplanes == 8) {
      pass_dispatch_nb<std::uint16_t, D, 8, SECOND>(a, t0, t1);
    } else {
      pass_dispatch_nb<std::uint16_t, D, 4, SECOND>(a, t0, t1);
    }
  } else {
    if (a.nplanes == 8) {
      pass_dispatch_nb<std::uint8_t, D, 8, SECOND>(a, t0, t1);
    } else {
      pass_dispatch_nb<std::uint8_t, D, 4, SECOND>(a, t0, t1);
    }
  }
  vx_cleanup();
}

}  // namespace

template <int D>
void first_pass_d(const PassArgs& a, int t0, int t1) {
  pass_dispatch<D, false>(a, t0, t1);
}

template <int D>
void second_pass_d(const PassArgs& a, int t0, int t1) {
  pass_dispatch<D, true>(a, t0, t1);
}

}  // namespace SGM_SIMD_NS
}  // namespace simd
}  // namespace sgm
