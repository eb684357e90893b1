#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "internal.hpp"
#include "reference/reference.hpp"

namespace {

using sgm::CensusType;
using sgm::PathType;
using sgm::detail::Config;
using sgm::detail::INVALID_MARK;

Config make_config(int width, int height, int disparity_size) {
  Config c;
  c.width = width;
  c.height = height;
  c.disparity_size = disparity_size;
  return c;
}

// ---------------------------------------------------------------- census

struct CensusCase {
  int input_bits;
  CensusType type;
  std::uint64_t expected;
};

class Census : public ::testing::TestWithParam<CensusCase> {};

// A 13 x 9 patch, centre (6, 4) at 5, every other pixel 9 except two at 0:
// the window's first pixel (dx -4, dy -3) and the centre's left neighbour.
TEST_P(Census, BitsOfAHandMadePatch) {
  const CensusCase& c = GetParam();
  const int W = 13, H = 9, cx = 6, cy = 4;
  const int scale = c.input_bits == 16 ? 1000 : 1;  // 16-bit values beyond 8 bits
  std::vector<std::uint16_t> pixels(W * H, 9 * scale);
  pixels[cy * W + cx] = 5 * scale;
  pixels[(cy - 3) * W + (cx - 4)] = 0;
  pixels[cy * W + (cx - 1)] = 0;
  std::vector<std::uint8_t> bytes(pixels.begin(), pixels.end());
  const void* src = c.input_bits == 16 ? static_cast<const void*>(pixels.data()) : bytes.data();

  std::vector<std::uint64_t> codes(W * H, ~0ULL);
  sgm::reference::census_transform(src, W, H, c.input_bits, c.type, codes.data());
  EXPECT_EQ(codes[cy * W + cx], c.expected);
  // Pixels whose window leaves the image get code 0.
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      if (x < 4 || x >= W - 4 || y < 3 || y >= H - 3) {
        EXPECT_EQ(codes[y * W + x], 0u) << x << "," << y;
      }
    }
  }
}

// CENSUS_9x7: 62 neighbours, first one is bit 61; the left neighbour is
// neighbour 30, bit 31. SYMMETRIC: pair k (k = 0..30) is bit 30 - k; both 0s
// lie before the centre and their mirrors are 9.
INSTANTIATE_TEST_SUITE_P(
    Table, Census,
    ::testing::Values(CensusCase{8, CensusType::CENSUS_9x7, (1ULL << 61) | (1ULL << 31)},
                      CensusCase{16, CensusType::CENSUS_9x7, (1ULL << 61) | (1ULL << 31)},
                      CensusCase{8, CensusType::SYMMETRIC_CENSUS_9x7, (1ULL << 30) | 1ULL},
                      CensusCase{16, CensusType::SYMMETRIC_CENSUS_9x7, (1ULL << 30) | 1ULL}));

// ----------------------------------------------------- cost and aggregation

// With P1 = P2 = 0 every path reproduces the matching cost, so the sum is
// paths * C: this isolates the cost, including the infeasible d > x.
TEST(Cost, HammingDistanceIntensityTermAndInfeasibleLeftBorder) {
  const int W = 6, D = 64;
  const std::vector<std::uint64_t> left = {0x0, 0xF, 0xFF, 0x1, 0x3, 0x7};
  const std::vector<std::uint64_t> right = {0x0, 0x1, 0xF0, 0x3, 0x0, 0xFFFF};
  // 8-bit units: the pixel, or the high byte of a 16-bit one.
  const std::vector<int> left8 = {10, 200, 0, 7, 30, 255};
  const std::vector<int> right8 = {12, 0, 9, 7, 60, 250};
  for (CensusType type : {CensusType::CENSUS_9x7, CensusType::SYMMETRIC_CENSUS_9x7}) {
    for (int weight : {0, 1, 4}) {
      for (int input_bits : {8, 16}) {
        Config c = make_config(W, 1, D);
        c.input_bits = input_bits;
        c.param.P1 = 0;
        c.param.P2 = 0;
        c.param.path_type = PathType::SCAN_4PATH;
        c.param.census_type = type;
        c.param.intensity_weight = weight;
        std::vector<std::uint8_t> l8(W), r8(W);
        std::vector<std::uint16_t> l16(W), r16(W);
        for (int x = 0; x < W; ++x) {
          l8[x] = static_cast<std::uint8_t>(left8[x]);
          r8[x] = static_cast<std::uint8_t>(right8[x]);
          // the low byte does not count
          l16[x] = static_cast<std::uint16_t>(left8[x] * 256 + 255 * (x & 1));
          r16[x] = static_cast<std::uint16_t>(right8[x] * 256 + 255 * (~x & 1));
        }
        const void* li = input_bits == 8 ? static_cast<const void*>(l8.data()) : l16.data();
        const void* ri = input_bits == 8 ? static_cast<const void*>(r8.data()) : r16.data();
        std::vector<std::uint16_t> volume(W * D);
        sgm::reference::aggregate_costs(li, ri, left.data(), right.data(), c, volume.data());
        const int bits = sgm::detail::census_bits(type);
        for (int x = 0; x < W; ++x) {
          for (int d = 0; d < D; ++d) {
            const int cost = d > x ? bits
                                   : std::min(bits, __builtin_popcountll(left[x] ^ right[x - d]) +
                                                        weight * std::abs(left8[x] - right8[x - d]));
            ASSERT_EQ(volume[x * D + d], 4 * cost)
                << "x " << x << " d " << d << " weight " << weight << " bits " << input_bits;
          }
        }
      }
    }
  }
}

// Two pixels in one row, P1 = 5, P2 = 20. Costs: C(0) = [0, 62, 62, ...]
// (only d = 0 is feasible), C(1) = [2, 3, 62, ...]. The step between the
// two has P2' = max(5, 20 * 15 / (15 + g)) for a left-image step g: 20 at
// g = 0, 12 at g = 10, 5 from g = 45 on.
// Left to right: L(1, d) = C(1, d) + min(L(0, d), L(0, d -+ 1) + 5, 0 + P2')
//   = [2 + 0, 3 + 5, 62 + P2', ...].
// Right to left: L(0, d) = C(0, d) + min(L(1, d), L(1, d -+ 1) + 5, 2 + P2') - 2
//   = [0 + 0, 62 + 1, 62 + min(6, P2'), 62 + P2', ...].
// Every other path starts afresh at each pixel of a one-row image: L = C.
struct OneRowCase {
  int step;  // |I(1) - I(0)| in the left image
  int scale;
  int p2;  // the P2 the step gets
};

class OneRow : public ::testing::TestWithParam<OneRowCase> {};

TEST_P(OneRow, AggregationByHand) {
  const OneRowCase& k = GetParam();
  const int W = 2, D = 64;
  const std::vector<std::uint64_t> left = {0x0, 0x7};
  const std::vector<std::uint64_t> right = {0x0, 0x1};
  const std::vector<std::uint8_t> image = {100, static_cast<std::uint8_t>(100 - k.step)};
  auto expected = [&](int x, int d, int other_paths) {
    const int c0[] = {0, 62, 62, 62}, c1[] = {2, 3, 62, 62};
    const int l0[] = {0, 63, 62 + std::min(6, k.p2), 62 + k.p2}, l1[] = {2, 8, 62 + k.p2, 62 + k.p2};
    const int i = d < 3 ? d : 3;
    // at x = 0 the left-to-right path is C(0) and right-to-left is l0
    return x == 0 ? (other_paths + 1) * c0[i] + l0[i] : (other_paths + 1) * c1[i] + l1[i];
  };
  for (PathType paths : {PathType::SCAN_4PATH, PathType::SCAN_8PATH}) {
    Config c = make_config(W, 1, D);
    c.param.P1 = 5;
    c.param.P2 = 20;
    c.param.P2_intensity_scale = k.scale;
    c.param.intensity_weight = 0;
    c.param.path_type = paths;
    std::vector<std::uint16_t> volume(W * D);
    sgm::reference::aggregate_costs(image.data(), image.data(), left.data(), right.data(), c, volume.data());
    const int others = paths == PathType::SCAN_4PATH ? 2 : 6;
    for (int x = 0; x < W; ++x) {
      for (int d = 0; d < D; ++d) ASSERT_EQ(volume[x * D + d], expected(x, d, others)) << x << " " << d;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OneRow,
                         ::testing::Values(OneRowCase{0, 15, 20}, OneRowCase{10, 15, 12}, OneRowCase{45, 15, 5},
                                           OneRowCase{100, 15, 5}, OneRowCase{100, 0, 20}));

// ------------------------------------------------------- winner takes all

struct WinnerCase {
  const char* name;
  int x;                                  // the pixel of a 70 x 1 image
  std::vector<std::pair<int, int>> cost;  // (d, S) over a background of 200
  float uniqueness;
  bool subpixel;
  int expected;  // output units, or INVALID_MARK
};

class Winner : public ::testing::TestWithParam<WinnerCase> {};

TEST_P(Winner, LeftDisparity) {
  const WinnerCase& c = GetParam();
  const int W = 70, D = 64;
  Config config = make_config(W, 1, D);
  config.param.uniqueness = c.uniqueness;
  config.param.subpixel = c.subpixel;
  std::vector<std::uint16_t> volume(W * D, 200);
  for (const auto& dc : c.cost) volume[c.x * D + dc.first] = static_cast<std::uint16_t>(dc.second);
  std::vector<std::uint16_t> left(W), right(W);
  sgm::reference::select_winner(volume.data(), config, left.data(), right.data());
  EXPECT_EQ(left[c.x], c.expected);
}

const int kInvalid = INVALID_MARK;

INSTANTIATE_TEST_SUITE_P(
    Table, Winner,
    ::testing::Values(
        WinnerCase{"tie_picks_smallest_d", 69, {{7, 10}, {3, 10}}, 1.0f, false, 3},
        WinnerCase{"flat_cost_is_not_unique", 69, {}, 0.95f, false, kInvalid},
        WinnerCase{"flat_cost_passes_uniqueness_one", 69, {}, 1.0f, false, 0},
        WinnerCase{"neighbours_do_not_count_as_second", 69, {{20, 10}, {19, 11}, {21, 11}}, 0.95f, false, 20},
        WinnerCase{"close_second_rejects", 69, {{20, 96}, {30, 100}}, 0.95f, false, kInvalid},
        WinnerCase{"distant_second_accepts", 69, {{20, 96}, {30, 100}}, 0.97f, false, 20},
        WinnerCase{"only_feasible_disparities", 5, {{10, 0}, {4, 20}}, 0.95f, false, 4},
        WinnerCase{"no_second_at_x1", 1, {}, 0.5f, false, 0},
        // a = 30, b = 10, c = 20: 16 * 10 / 60 = 2.67 -> 3
        WinnerCase{"subpixel_up", 69, {{19, 30}, {20, 10}, {21, 20}}, 0.95f, true, 20 * 16 + 3},
        WinnerCase{"subpixel_down", 69, {{19, 20}, {20, 10}, {21, 30}}, 0.95f, true, 20 * 16 - 3},
        // a = 17, b = 0, c = 15: 16 * 2 / 64 = 0.5 -> 1, away from zero
        WinnerCase{"subpixel_half_up", 69, {{19, 17}, {20, 0}, {21, 15}}, 0.95f, true, 20 * 16 + 1},
        WinnerCase{"subpixel_half_down", 69, {{19, 15}, {20, 0}, {21, 17}}, 0.95f, true, 20 * 16 - 1},
        WinnerCase{"subpixel_none_at_zero", 69, {{0, 10}, {1, 100}}, 0.95f, true, 0},
        // d = 5 is the last feasible at x = 5: no neighbour on the right
        WinnerCase{"subpixel_none_at_last_feasible", 5, {{4, 100}, {5, 10}}, 0.95f, true, 5 * 16},
        WinnerCase{"subpixel_none_at_last_disparity", 69, {{62, 100}, {63, 10}}, 0.95f, true, 63 * 16}),
    [](const ::testing::TestParamInfo<WinnerCase>& info) { return info.param.name; });

// A right pixel takes the disparity of the valid left pixel that lands on it
// with the smallest sum, the smallest disparity on ties; flat (non-unique)
// left pixels land nowhere.
TEST(Winner, RightDisparityFromValidLeftWinners) {
  const int W = 70, D = 64;
  Config config = make_config(W, 1, D);  // uniqueness 0.95: a flat pixel is invalid
  std::vector<std::uint16_t> volume(W * D, 200);
  volume[17 * D + 7] = 5;   // left 17 -> right 10, beaten by
  volume[20 * D + 10] = 3;  // left 20 -> right 10
  volume[30 * D + 4] = 5;   // left 30 -> right 26, ties with
  volume[31 * D + 5] = 5;   // left 31 -> right 26
  volume[40 * D + 3] = 100;  // left 40 -> right 37, but
  volume[40 * D + 20] = 101;  // not unique: lands nowhere
  std::vector<std::uint16_t> left(W), right(W);
  sgm::reference::select_winner(volume.data(), config, left.data(), right.data());
  EXPECT_EQ(left[17], 7);
  EXPECT_EQ(left[40], kInvalid);
  EXPECT_EQ(right[10], 10);
  EXPECT_EQ(right[26], 4);
  EXPECT_EQ(right[37], kInvalid);
  EXPECT_EQ(right[50], kInvalid);
}

// ------------------------------------------------------ left-right check

struct ConsistencyCase {
  int left_value;   // at x = 8, output units
  int right_value;  // at x - whole disparity
  int max_diff;
  bool subpixel;
  bool stays_valid;
};

class Consistency : public ::testing::TestWithParam<ConsistencyCase> {};

TEST_P(Consistency, RejectsMismatch) {
  const ConsistencyCase& c = GetParam();
  const int W = 12, x = 8;
  Config config = make_config(W, 1, 64);
  config.param.LR_max_diff = c.max_diff;
  config.param.subpixel = c.subpixel;
  std::vector<std::uint16_t> left(W, INVALID_MARK), right(W, 0);
  left[x] = static_cast<std::uint16_t>(c.left_value);
  const int dl = c.left_value >> (c.subpixel ? 4 : 0);
  right[x - dl] = static_cast<std::uint16_t>(c.right_value);
  sgm::reference::check_consistency(left.data(), right.data(), config);
  EXPECT_EQ(left[x], c.stays_valid ? c.left_value : kInvalid);
  for (int i = 0; i < W; ++i) {
    if (i != x) {
      EXPECT_EQ(left[i], kInvalid);  // invalid stays invalid
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Consistency,
                         ::testing::Values(ConsistencyCase{3, 3, 1, false, true},   //
                                           ConsistencyCase{3, 4, 1, false, true},   //
                                           ConsistencyCase{3, 5, 1, false, false},  //
                                           ConsistencyCase{3, 4, 0, false, false},  //
                                           ConsistencyCase{8, 0, 1, false, false},  //
                                           ConsistencyCase{0, 0, 0, false, true},   //
                                           // 53 = 3 * 16 + 5: whole disparity 3
                                           ConsistencyCase{53, 3, 0, true, true},  //
                                           ConsistencyCase{53, 5, 1, true, false}));

// ---------------------------------------------------------------- median

// The median of the valid (non-zero) values of each window, the upper one of
// an even count; borders copied.
TEST(Median, ThreeByThreeOfValidValuesWithBordersCopied) {
  const int W = 5, H = 4;
  const std::vector<std::uint16_t> src = {
      9, 1, 2, 3, 8,  //
      7, 0, 0, 5, 6,  //
      4, 40, 30, 20, 1,  //
      2, 3, 50, 60, 70,
  };
  std::vector<std::uint16_t> dst(W * H, 0xABCD);
  sgm::reference::median_filter(src.data(), W, H, dst.data());
  const std::vector<std::uint16_t> expected = {
      9, 1, 2, 3, 8,  //
      7, 7, 5, 6, 6,  //
      4, 7, 30, 30, 1,  //
      2, 3, 50, 60, 70,
  };
  EXPECT_EQ(dst, expected);
}

// Invalid neighbours do not pull a valid pixel to invalid; an invalid pixel
// is filled only when at least five of its window are valid.
TEST(Median, InvalidPixelsNeitherSpreadNorGetFilledByAFew) {
  const int W = 5, H = 5;
  const std::vector<std::uint16_t> src = {
      0, 0, 0, 9, 9,  //
      0, 5, 0, 9, 9,  //
      0, 0, 7, 0, 0,  //
      8, 8, 0, 9, 9,  //
      8, 8, 8, 0, 0,
  };
  std::vector<std::uint16_t> dst(W * H, 0xABCD);
  sgm::reference::median_filter(src.data(), W, H, dst.data());
  const std::vector<std::uint16_t> expected = {
      0, 0, 0, 9, 9,  //
      0, 7, 0, 9, 9,  // (x, y) = (1, 1): the upper of {5, 7}; (2, 1): four valid, stays
      0, 0, 8, 9, 0,  // (1, 2): four valid, stays; (2, 2): of {5, 7, 8, 9, 9}; (3, 2): five valid
      8, 8, 8, 9, 9,  // (2, 3): five valid, of {7, 8, 8, 8, 9}
      8, 8, 8, 0, 0,
  };
  EXPECT_EQ(dst, expected);
}

TEST(Median, NarrowImagesAreCopied) {
  for (const cv::Size size : {cv::Size(2, 5), cv::Size(5, 2), cv::Size(1, 1)}) {
    std::vector<std::uint16_t> src(size.area());
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint16_t>(i * 7 % 5);
    std::vector<std::uint16_t> dst(src.size(), 0xABCD);
    sgm::reference::median_filter(src.data(), size.width, size.height, dst.data());
    EXPECT_EQ(dst, src);
  }
}

}  // namespace
