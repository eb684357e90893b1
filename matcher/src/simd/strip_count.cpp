/*
 * Steers the strip count by feedback from frame times. After each frame record() stores the time,
 * then judges a running try, shrinks after two frames short of cores, or starts a new try. Its
 * decision reaches the next frame through limit_, so a frame's record() has to come before the
 * next limit().
 */
#include "simd/strip_count.hpp"

#include <algorithm>
#include <cstddef>

namespace sgm {
namespace simd {

namespace {
std::size_t at(int count) { return static_cast<std::size_t>(count); }
}  // namespace

StripCount::StripCount(int max_count)
    : samples_((at(max_count) + 1) * kSamples, 0.0),
      held_(at(max_count) + 1, 0),
      next_(at(max_count) + 1, 0),
      timed_at_(at(max_count) + 1, 0),
      wait_(at(max_count) + 1, kTryAfter) {}

// Rounds down to an even count: 7 gives 6, 3 gives 2, and 0 still gives 1.
int StripCount::at_most(int count) const { return count <= 2 ? std::max(1, count) : count / 2 * 2; }

void StripCount::start(int requested, int cores) {
  requested_ = requested;
  limit_ = at_most(std::max(1, std::min(requested, cores)));
}

int StripCount::limit(int requested) {
  if (requested != requested_) {
    requested_ = requested;
    // Drops a try begun under the old request, whose base count may no longer apply.
    tried_from_ = 0;
    settle(top());
  }
  return std::min(requested, limit_);
}

double StripCount::time_of(int count) const {
  const std::size_t c = at(count);
  const int n = held_[c];
  if (n == 0 || frames_ - timed_at_[c] > kForget) return 0;
  // Insertion sort of at most kSamples values.
  double v[kSamples];
  for (int i = 0; i < n; ++i) {
    const double x = samples_[c * kSamples + at(i)];
    int j = i;
    for (; j > 0 && v[j - 1] > x; --j) v[j] = v[j - 1];
    v[j] = x;
  }
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void StripCount::add_sample(int count, double ms) {
  const std::size_t c = at(count);
  ++frames_;
  if (frames_ - timed_at_[c] > kForget) held_[c] = 0;
  samples_[c * kSamples + at(next_[c])] = ms;
  next_[c] = (next_[c] + 1) % kSamples;
  held_[c] = std::min(kSamples, held_[c] + 1);
  timed_at_[c] = frames_;
}

void StripCount::settle(int count) {
  limit_ = count;
  last_share_ = 1.0;
  countdown_ = kTryAfter;
}

void StripCount::record(int used, double share, double ms) {
  const int m = used;
  add_sample(m, ms);
  const double prev_share = last_share_;
  last_share_ = share;
  if (tried_from_ > 0) {
    // This frame tried m instead of tried_from_.
    const int from = tried_from_;
    tried_from_ = 0;
    const double base = time_of(from);
    const double keep = m > from ? kKeepMore : kKeepFewer;
    // With 8 strips at a 10 ms median, a try of 6 must take under 9 ms; at 9.5 ms the count
    // returns to 8. Without a recent base time the try stays.
    if (base > 0 && !(ms < keep * base)) {
      wait_[at(m)] = std::min(kMaxTryAfter, 2 * wait_[at(m)]);
      settle(from);
    } else {
      wait_[at(m)] = kTryAfter;
      settle(m);
    }
    return;
  }
  if (share < kShrinkShare && prev_share < kShrinkShare && m > 1) {
    // Two frames running off their cores: as many strips as the cores they
    // had in the better of the two.
    const int cores = static_cast<int>(m * std::max(share, prev_share) + 0.5);
    // For m = 8 and shares 0.6 and 0.7, cores is 6; m - 1 forces a smaller count even where
    // rounding gives m.
    const int to = at_most(std::max(1, std::min(m - 1, cores)));
    const double t = time_of(to);
    if (t == 0 || t < time_of(m)) {
      settle(to);
      return;
    }
  }
  if (limit_ >= top() && share >= kOnCoreShare) {
    countdown_ = kTryAfter;
    return;
  }
  if (--countdown_ > 0) return;
  countdown_ = kTryAfter;
  const int more = std::min(top(), at_most(m + 2));
  const int fewer = m <= 2 ? 1 : at_most(m - 1);
  auto ready = [&](int c) { return c != m && frames_ - timed_at_[at(c)] >= wait_[at(c)]; };
  try_more_ = !try_more_;
  int to = try_more_ ? more : fewer;
  // At the top count more equals m, and at 1 fewer does, so the other direction gets the turn.
  if (!ready(to)) to = try_more_ ? fewer : more;
  if (!ready(to)) return;
  tried_from_ = m;
  limit_ = to;
}

}  // namespace simd
}  // namespace sgm
