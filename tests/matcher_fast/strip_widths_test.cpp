// The strip widths on their own: threads get slots, slots go back to the
// lanes they held, and strips get columns in proportion to the measured
// speeds of the slots that held them, never fewer than the minimum.

#include "simd/strip_widths.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using sgm::simd::StripWidths;

// Slot k held lane k and measured speeds[k] pixels per ns (0: nothing).
void record(StripWidths& widths, const std::vector<double>& speeds) {
  widths.begin_record(static_cast<int>(speeds.size()));
  for (int k = 0; k < static_cast<int>(speeds.size()); ++k) {
    if (speeds[k] > 0) widths.measured(k, static_cast<std::int64_t>(speeds[k] * 1000000), 1000000);
    widths.held(k, k);
  }
  widths.end_record();
}

std::vector<int> edges_of(const StripWidths& widths, const std::vector<int>& lanes, int width, int min_width) {
  std::vector<int> e(lanes.size() + 1);
  widths.edges(lanes.data(), static_cast<int>(lanes.size()), width, min_width, e.data());
  return e;
}

struct Case {
  const char* name;
  std::vector<double> speeds;  // of slots and lanes 0, 1, ...
  std::vector<int> lanes;      // of the strips, from the left
  int width, min_width;
  std::vector<int> edges;
};

class StripEdges : public ::testing::TestWithParam<Case> {};

TEST_P(StripEdges, FollowTheSpeeds) {
  const Case& c = GetParam();
  StripWidths widths(8);
  record(widths, c.speeds);
  EXPECT_EQ(edges_of(widths, c.lanes, c.width, c.min_width), c.edges) << c.name;
}

const Case kCases[] = {
    {"nothing_measured_equal", {0, 0, 0}, {0, 1, 2}, 100, 24, {0, 33, 67, 100}},
    {"in_proportion", {1, 2, 1}, {0, 1, 2}, 100, 10, {0, 25, 75, 100}},
    {"lanes_in_any_order", {1, 2, 1, 4}, {3, 0, 1}, 70, 10, {0, 40, 50, 70}},
    {"slow_strip_kept_at_the_minimum", {1, 100, 1}, {0, 1, 2}, 100, 24, {0, 24, 76, 100}},
    {"unknown_at_the_mean_of_the_others", {2, 0, 4}, {0, 1, 2}, 90, 10, {0, 20, 50, 90}},
    {"all_at_the_minimum", {5, 1, 9}, {0, 1, 2}, 72, 24, {0, 24, 48, 72}},
    {"one_strip", {3}, {0}, 50, 24, {0, 50}},
    {"one_strip_narrower_than_the_minimum", {3}, {0}, 9, 24, {0, 9}},
};

INSTANTIATE_TEST_SUITE_P(Table, StripEdges, ::testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(StripWidths, SpeedsAreSmoothedFromFrameToFrame) {
  StripWidths widths(2);
  record(widths, {1, 1});
  record(widths, {3, 1});  // slot 0 now (1 + 3) / 2 = 2
  EXPECT_EQ(edges_of(widths, {0, 1}, 90, 10), (std::vector<int>{0, 60, 90}));
}

TEST(StripWidths, SlotsGoBackToTheirLanes) {
  StripWidths widths(4);
  EXPECT_EQ(widths.lane_of(2, 7), 7);  // nothing held yet
  widths.begin_record(4);
  widths.held(0, 2);
  widths.held(1, -1);
  widths.held(3, 0);
  widths.end_record();
  EXPECT_EQ(widths.lane_of(2, 7), 0);
  EXPECT_EQ(widths.lane_of(0, 7), 3);
  EXPECT_EQ(widths.lane_of(1, 7), 7);
  EXPECT_EQ(widths.lane_of(-1, 7), 7);
  // Another number of lanes: who held which is forgotten.
  widths.begin_record(2);
  widths.end_record();
  EXPECT_EQ(widths.lane_of(2, 7), 7);
}

// Threads at once get distinct slots, keep them, and a thread beyond the
// slots gets none; a frame with such a worker frees them all.
TEST(StripWidths, EachThreadHasItsOwnSlot) {
  constexpr int kSlots = 6;
  StripWidths widths(kSlots);
  std::vector<int> first(kSlots), again(kSlots);
  std::vector<std::thread> threads;
  for (int t = 0; t < kSlots; ++t) {
    threads.emplace_back([&, t] {
      first[t] = widths.slot_of_this_thread();
      again[t] = widths.slot_of_this_thread();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(first, again);
  EXPECT_EQ(std::set<int>(first.begin(), first.end()).size(), static_cast<std::size_t>(kSlots));
  for (int s : first) EXPECT_TRUE(s >= 0 && s < kSlots) << s;

  int late = 0;
  std::thread([&] { late = widths.slot_of_this_thread(); }).join();
  EXPECT_EQ(late, -1);
  record(widths, {1, 2});
  widths.begin_record(2);
  widths.measured(late, 100, 100);
  widths.end_record();
  EXPECT_EQ(edges_of(widths, {0, 1}, 100, 10), (std::vector<int>{0, 50, 100}));  // speeds forgotten
  std::thread([&] { late = widths.slot_of_this_thread(); }).join();
  EXPECT_EQ(late, 0);
}

}  // namespace
