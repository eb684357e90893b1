// The fast engine's strip-count policy on its own, driven by a fake machine
// instead of frames: the workers have `cores` cores between them, so a frame
// of n strips is on its cores for min(1, cores / n) of its time and takes
// 100 ms spread over min(n, cores) cores, plus 20 ms of stalls when there are
// more strips than cores. Each scenario lists the strip count of every frame,
// as stretches of frames at one count.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "simd/strip_count.hpp"

namespace {

using sgm::simd::StripCount;

constexpr int kPool = 16;

// From frame `from` on, `requested` workers with `cores` free cores.
struct Phase {
  int from;
  int requested;
  double cores;
};

struct Stretch {
  int count;
  int frames;
};

struct Scenario {
  const char* name;
  int probed;  // cores found when the pool was timed
  std::vector<Phase> phases;
  int frames;
  std::vector<Stretch> counts;
};

void PrintTo(const Scenario& c, std::ostream* out) { *out << c.name; }

double frame_ms(int n, double cores) { return 100.0 / std::min<double>(n, cores) + (n > cores ? 20.0 : 0.0); }
double on_core_share(int n, double cores) { return std::min(1.0, cores / n); }

std::vector<Stretch> simulate(const Scenario& c) {
  StripCount strips(kPool);
  strips.start(c.phases.front().requested, c.probed);
  std::vector<Stretch> stretches;
  std::size_t phase = 0;
  for (int f = 0; f < c.frames; ++f) {
    while (phase + 1 < c.phases.size() && c.phases[phase + 1].from <= f) ++phase;
    const Phase& p = c.phases[phase];
    const int n = strips.limit(p.requested);
    EXPECT_GE(n, 1) << "frame " << f;
    EXPECT_LE(n, p.requested) << "frame " << f;
    strips.record(n, on_core_share(n, p.cores), frame_ms(n, p.cores));
    if (stretches.empty() || stretches.back().count != n) stretches.push_back({n, 0});
    ++stretches.back().frames;
  }
  return stretches;
}

std::string text(const std::vector<Stretch>& stretches) {
  std::ostringstream out;
  for (const Stretch& r : stretches) out << r.count << "x" << r.frames << " ";
  return out.str();
}

const Scenario kScenarios[] = {
    // Cores to spare: the requested count throughout, and no other is tried.
    {"idle", 8, {{0, 8, 16.0}}, 400, {{8, 400}}},
    // 15 workers requested, 16 cores: 14 strips, the even count below 15.
    {"idle_odd", 15, {{0, 15, 16.0}}, 100, {{14, 100}}},
    // One frame with 2 cores among idle ones, as when the machine is busy
    // for a moment: one frame off the cores does not shrink the count.
    {"blip", 8, {{0, 8, 16.0}, {10, 8, 2.0}, {11, 8, 16.0}}, 40, {{8, 40}}},
    // 4.6 cores for 8 workers: after two frames off their cores 4 strips
    // (round(8 x 0.575) = 5, and the even count below it). The tries of 6
    // and 2 are slower and go back, and each doubles the wait before that
    // count is tried again, up to 64 frames.
    {"shared",
     8,
     {{0, 8, 4.6}},
     209,
     {{8, 2}, {4, 2}, {6, 1}, {4, 2}, {2, 1}, {4, 2}, {6, 1}, {4, 2}, {2, 1}, {4, 6}, {6, 1}, {4, 2}, {2, 1},
      {4, 14}, {6, 1}, {4, 2}, {2, 1}, {4, 30}, {6, 1}, {4, 2}, {2, 1}, {4, 62}, {6, 1}, {4, 2}, {2, 1}, {4, 62},
      {6, 1}, {4, 2}, {2, 1}, {4, 1}}},
    // The probe found 2 cores for 8 workers; while the machine stays that
    // busy the tries of 1 and 4 are slower and go back. After the load ends
    // (frame 40) the next try of 4 is faster and stays, and through kept
    // tries up and reverted tries down the count climbs to the requested 8,
    // where no other is tried.
    {"load_ending",
     2,
     {{0, 8, 2.0}, {40, 8, 16.0}},
     400,
     {{2, 2}, {4, 1}, {2, 2}, {1, 1}, {2, 2}, {4, 1}, {2, 2}, {1, 1}, {2, 6}, {4, 1}, {2, 2}, {1, 1}, {2, 14},
      {4, 1}, {2, 2}, {1, 1}, {2, 30}, {4, 3}, {2, 1}, {4, 2}, {6, 3}, {4, 1}, {6, 2}, {8, 318}}},
    // As "shared" until frame 30, when 6 workers are requested: 6 strips at
    // once, and after two frames off their cores 4 again, which ran faster;
    // the counts that were slower keep their waits.
    {"requested_changes",
     8,
     {{0, 8, 4.6}, {30, 6, 4.6}},
     40,
     {{8, 2}, {4, 2}, {6, 1}, {4, 2}, {2, 1}, {4, 2}, {6, 1}, {4, 2}, {2, 1}, {4, 6}, {6, 1}, {4, 2}, {2, 1},
      {4, 6}, {6, 2}, {4, 8}}},
};

class StripCounts : public ::testing::TestWithParam<Scenario> {};

TEST_P(StripCounts, FollowTheMachine) {
  const Scenario& c = GetParam();
  EXPECT_EQ(text(simulate(c)), text(c.counts));
}

INSTANTIATE_TEST_SUITE_P(Table, StripCounts, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
