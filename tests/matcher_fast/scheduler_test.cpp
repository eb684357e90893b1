// The lane scheduler on its own, with fake units on plain std::threads, so
// that ThreadSanitizer (ctest label "threads") sees every hand-over of a
// lane and of the units' results: a wavefront of lanes, each unit depending
// on the unit beside it in the lane before and on what the lane after has
// published halfway through its unit of the row before, as the matcher's
// strips do. Whatever the number of threads, every unit runs once, in order,
// never two at a time on a lane, and the values equal a sequential run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "simd/scheduler.hpp"

namespace {

using sgm::simd::LaneWork;
using sgm::simd::Scheduler;

// Lane l, row i: half(l, i) = value(l, i-1) + 1, which the unit publishes
// first, then value(l, i) = 31 value(l-1, i) + 7 half(l+1, i-1) + value(l, i-1) + l + i,
// with values outside the grid 0 (and halves of lanes outside 0).
class Grid final : public LaneWork {
 public:
  Grid(Scheduler& scheduler, int lanes, int rows, int slow_every)
      : scheduler_(scheduler),
        lanes_(lanes),
        rows_(rows),
        slow_every_(slow_every),
        value_(static_cast<std::size_t>(lanes) * rows, 0),
        half_(static_cast<std::size_t>(lanes) * rows, 0),
        next_(static_cast<std::size_t>(lanes), 0),
        done_(static_cast<std::size_t>(lanes)),
        published_(static_cast<std::size_t>(lanes)),
        inside_(static_cast<std::size_t>(lanes)) {
    for (int l = 0; l < lanes; ++l) {
      done_[l].store(0);
      published_[l].store(0);
      inside_[l].store(0);
    }
  }

  Step step(int lane, int /*worker*/) override {
    if (inside_[lane].fetch_add(1) != 0) overlap_.store(true);
    const Step result = run(lane);
    inside_[lane].fetch_sub(1);
    return result;
  }

  std::uint32_t value(int l, int i) const { return value_[index(l, i)]; }
  bool overlapped() const { return overlap_.load(); }
  int steps() const { return steps_.load(); }

  // The same values, one unit after the other.
  static std::vector<std::uint32_t> sequential(int lanes, int rows) {
    std::vector<std::uint32_t> v(static_cast<std::size_t>(lanes) * rows, 0);
    auto at = [&](int l, int i) -> std::uint32_t {
      return l < 0 || l >= lanes || i < 0 ? 0 : v[static_cast<std::size_t>(i) * lanes + l];
    };
    auto half = [&](int l, int i) -> std::uint32_t { return l >= lanes || i < 0 ? 0 : at(l, i - 1) + 1; };
    for (int i = 0; i < rows; ++i) {
      for (int l = 0; l < lanes; ++l) {
        v[static_cast<std::size_t>(i) * lanes + l] =
            31 * at(l - 1, i) + 7 * half(l + 1, i - 1) + at(l, i - 1) + static_cast<std::uint32_t>(l + i);
      }
    }
    return v;
  }

 private:
  std::size_t index(int l, int i) const { return static_cast<std::size_t>(i) * lanes_ + l; }

  Step run(int lane) {
    int& i = next_[lane];  // the lane's own state, handed over by the scheduler
    if (i == rows_) return Step::kDone;
    // Lane l-1 has finished row i; lane l+1 has published its half of row i-1.
    if (lane > 0 && done_[lane - 1].load(std::memory_order_acquire) <= i) return Step::kWait;
    if (lane + 1 < lanes_ && i > 0 && published_[lane + 1].load(std::memory_order_acquire) < i) return Step::kWait;
    const std::uint32_t before = lane > 0 ? value_[index(lane - 1, i)] : 0;
    const std::uint32_t after = lane + 1 < lanes_ && i > 0 ? half_[index(lane + 1, i - 1)] : 0;
    const std::uint32_t own = i > 0 ? value_[index(lane, i - 1)] : 0;
    half_[index(lane, i)] = own + 1;
    published_[lane].store(i + 1, std::memory_order_release);
    scheduler_.publish(lane);
    const int n = steps_.fetch_add(1);
    if (slow_every_ > 0 && n % slow_every_ == slow_every_ - 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    value_[index(lane, i)] = 31 * before + 7 * after + own + static_cast<std::uint32_t>(lane + i);
    ++i;
    done_[lane].store(i, std::memory_order_release);
    return Step::kRan;
  }

  Scheduler& scheduler_;
  int lanes_, rows_, slow_every_;
  std::vector<std::uint32_t> value_, half_;
  std::vector<int> next_;
  std::vector<std::atomic<int>> done_, published_, inside_;
  std::atomic<bool> overlap_{false};
  std::atomic<int> steps_{0};
};

struct Case {
  const char* name;
  int lanes, rows;
  int threads;     // each runs one worker, worker w preferring lane w
  int slow_every;  // every so many units sleep 3 ms (0: none)
};

class SchedulerGrid : public ::testing::TestWithParam<Case> {};

TEST_P(SchedulerGrid, RunsEveryUnitOnceInOrder) {
  const Case& c = GetParam();
  Scheduler scheduler(c.lanes + 3, c.threads);
  const std::vector<std::uint32_t> expected = Grid::sequential(c.lanes, c.rows);
  // The scheduler is reused from run to run, as from frame to frame.
  for (int run = 0; run < 3; ++run) {
    Grid grid(scheduler, c.lanes, c.rows, c.slow_every);
    const int groups[1] = {c.lanes};
    scheduler.reset(groups, 1);
    std::vector<std::thread> threads;
    for (int w = 0; w < c.threads; ++w) {
      threads.emplace_back([&, w] { scheduler.work(grid, w, w, 0, 1); });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_FALSE(grid.overlapped()) << c.name;
    ASSERT_EQ(grid.steps(), c.lanes * c.rows) << c.name;
    for (int i = 0; i < c.rows; ++i) {
      for (int l = 0; l < c.lanes; ++l) {
        ASSERT_EQ(grid.value(l, i), expected[static_cast<std::size_t>(i) * c.lanes + l])
            << c.name << ": lane " << l << ", row " << i;
      }
    }
  }
}

const Case kCases[] = {
    {"a_thread_per_lane", 6, 40, 6, 0},
    {"fewer_threads_than_lanes", 7, 30, 3, 0},
    {"one_thread", 5, 20, 1, 0},
    {"more_threads_than_lanes", 3, 30, 6, 0},
    {"slow_units_put_workers_to_sleep", 4, 12, 4, 7},
};

INSTANTIATE_TEST_SUITE_P(Table, SchedulerGrid, ::testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Two groups: workers that run only the first, only the second, or both.
// A lane of the second group needs the lane of the first with the same
// index to be done with that row.
class TwoGroups final : public LaneWork {
 public:
  explicit TwoGroups(int per_group, int rows)
      : per_group_(per_group), rows_(rows), next_(static_cast<std::size_t>(2 * per_group), 0),
        done_(static_cast<std::size_t>(2 * per_group)) {
    for (auto& d : done_) d.store(0);
  }
  Step step(int lane, int /*worker*/) override {
    int& i = next_[lane];
    if (i == rows_) return Step::kDone;
    if (lane >= per_group_ && done_[lane - per_group_].load(std::memory_order_acquire) <= i) return Step::kWait;
    ++i;
    done_[lane].store(i, std::memory_order_release);
    return Step::kRan;
  }
  int done(int lane) const { return done_[lane].load(); }

 private:
  int per_group_, rows_;
  std::vector<int> next_;
  std::vector<std::atomic<int>> done_;
};

TEST(SchedulerGroups, WorkersFinishTheGroupsTheyAreGiven) {
  const int per_group = 3, rows = 50;
  Scheduler scheduler(2 * per_group, 4);
  TwoGroups units(per_group, rows);
  const int groups[2] = {per_group, per_group};
  scheduler.reset(groups, 2);
  EXPECT_EQ(scheduler.first_lane(1), per_group);
  EXPECT_EQ(scheduler.lanes(), 2 * per_group);
  // {home, first group, end group}
  const int plan[4][3] = {{0, 0, 1}, {per_group, 1, 2}, {1, 0, 2}, {-1, 0, 2}};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] { scheduler.work(units, w, plan[w][0], plan[w][1], plan[w][2]); });
  }
  for (std::thread& t : threads) t.join();
  for (int lane = 0; lane < 2 * per_group; ++lane) EXPECT_EQ(units.done(lane), rows) << "lane " << lane;
}

// Workers whose lane is taken, or who prefer none inside the groups, take
// a lane no one has taken: with as many workers as lanes every lane has a
// worker of its own.
TEST(SchedulerHomes, AWorkerWithoutItsLaneTakesAFreeOne) {
  const int lanes = 4, rows = 200;
  Scheduler scheduler(lanes, lanes);
  for (int run = 0; run < 5; ++run) {
    Grid grid(scheduler, lanes, rows, 0);
    const int groups[1] = {lanes};
    scheduler.reset(groups, 1);
    const int prefers[lanes] = {2, 2, 9, -1};
    std::vector<std::thread> threads;
    for (int w = 0; w < lanes; ++w) {
      threads.emplace_back([&, w] { scheduler.work(grid, w, prefers[w], 0, 1); });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(grid.steps(), lanes * rows);
    std::vector<int> seen;
    for (int l = 0; l < lanes; ++l) {
      const int w = scheduler.home_of(l);
      EXPECT_TRUE(w >= 0 && w < lanes) << "lane " << l << " had no worker of its own";
      seen.push_back(w);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "a worker took two lanes";
  }
}

}  // namespace
