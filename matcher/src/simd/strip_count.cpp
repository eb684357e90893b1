#include "simd/strip_count.hpp"

#include <algorithm>
#include <cstddef>

namespace sgm {
namespace simd {

StripCount::StripCount(int max_count)
    : frame_ms_(static_cast<std::size_t>(max_count) + 1, 0.0),
      timed_at_(static_cast<std::size_t>(max_count) + 1, 0) {}

void StripCount::start(int requested, int cores) {
  requested_ = requested;
  limit_ = std::max(1, std::min(requested, cores));
}

int StripCount::limit(int requested) {
  if (requested != requested_) {
    requested_ = requested;
    limit_ = requested;
    calm_frames_ = 0;
    try_after_ = kTryAfter;
    tried_from_ = 0;
  }
  return std::min(requested, limit_);
}

bool StripCount::known(int count) const {
  const std::size_t i = static_cast<std::size_t>(count);
  return frame_ms_[i] > 0 && frames_ - timed_at_[i] <= kForget;
}

void StripCount::record(int used, double share, double ms) {
  ++frames_;
  const int m = used;
  const std::size_t k = static_cast<std::size_t>(m);
  frame_ms_[k] = known(m) ? frame_ms_[k] + kSmooth * (ms - frame_ms_[k]) : ms;
  timed_at_[k] = frames_;
  if (tried_from_ > 0) {
    // This frame tried m instead of tried_from_.
    const int from = tried_from_;
    tried_from_ = 0;
    calm_frames_ = 0;
    if (known(from) && !(ms < kBetter * frame_ms_[static_cast<std::size_t>(from)])) {
      limit_ = from;
      try_after_ = std::min(kMaxTryAfter, 2 * try_after_);
    } else {
      limit_ = m;
      try_after_ = kTryAfter;
    }
    return;
  }
  if (share < kShrinkShare && m > 1) {
    const int to = std::max(1, std::min(m - 1, static_cast<int>(m * share + 0.5)));
    if (!known(to) || frame_ms_[static_cast<std::size_t>(to)] < frame_ms_[k]) {
      limit_ = to;
      calm_frames_ = 0;
      return;
    }
  }
  if (limit_ >= requested_ && share >= kOnCoreShare) {
    calm_frames_ = 0;
    return;
  }
  if (++calm_frames_ < try_after_) return;
  calm_frames_ = 0;
  const int more = std::min(requested_, std::max(m + 1, m * 3 / 2));
  const int fewer = std::max(1, std::min(m - 1, m * 2 / 3));
  try_more_ = !try_more_;
  int to = try_more_ ? more : fewer;
  if (to == m) to = try_more_ ? fewer : more;
  if (to != m) {
    tried_from_ = m;
    limit_ = to;
  }
}

}  // namespace simd
}  // namespace sgm
