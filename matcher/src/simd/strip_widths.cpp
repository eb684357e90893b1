/*
 * Splits a width into strips in proportion to the measured speed of the threads that last held
 * their lanes. A thread claims a slot, and the slot keeps a running speed in pixels per
 * nanosecond. A record starts with begin_record(), takes measured() and held() calls, and ends
 * with end_record(); edges() and lane_of() then read the tables. Only slot ownership is claimed
 * atomically; the speeds are plain doubles, so writing them must not overlap other access.
 */
#include "simd/strip_widths.hpp"

#include <algorithm>

namespace sgm {
namespace simd {

namespace {

// A number for the calling thread, unique in the process and never reused.
int thread_number() {
  static std::atomic<int> next{0};
  thread_local int number = -1;
  if (number < 0) number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

}  // namespace

StripWidths::StripWidths(int slots)
    : slots_(std::max(1, slots)),
      owner_(new std::atomic<int>[static_cast<std::size_t>(slots_)]),
      speed_(static_cast<std::size_t>(slots_), 0.0),
      lane_slot_(2 * static_cast<std::size_t>(slots_), -1),
      slot_lane_(static_cast<std::size_t>(slots_), -1) {
  for (int k = 0; k < slots_; ++k) owner_[k].store(-1, std::memory_order_relaxed);
}

int StripWidths::slot_of_this_thread() {
  const int me = thread_number();
  // Looks for an earlier claim first, so that a thread keeps one slot, and its speed history,
  // until forget().
  for (int k = 0; k < slots_; ++k) {
    if (owner_[k].load(std::memory_order_relaxed) == me) return k;
  }
  for (int k = 0; k < slots_; ++k) {
    int expected = -1;
    if (owner_[k].load(std::memory_order_relaxed) == -1 &&
        owner_[k].compare_exchange_strong(expected, me, std::memory_order_relaxed)) {
      return k;
    }
  }
  return -1;
}

int StripWidths::lane_of(int slot, int otherwise) const {
  const int lane = slot >= 0 && slot < slots_ ? slot_lane_[static_cast<std::size_t>(slot)] : -1;
  return lane >= 0 ? lane : otherwise;
}

void StripWidths::edges(const int* lanes, int n, int width, int min_width, int* edges) const {
  auto speed_of = [&](int q) {
    const int lane = lanes[q];
    const int slot = lane >= 0 && lane < 2 * slots_ ? lane_slot_[static_cast<std::size_t>(lane)] : -1;
    return slot >= 0 ? speed_[static_cast<std::size_t>(slot)] : 0.0;
  };
  double known = 0;
  int nknown = 0;
  for (int q = 0; q < n; ++q) {
    const double v = speed_of(q);
    if (v > 0) {
      known += v;
      ++nknown;
    }
  }
  // Lanes without a speed count as average. For width 600 and speeds 3, unknown and 1, the weights
  // are 3, 2 and 1 and the edges 0, 300, 500 and 600.
  const double mean = nknown > 0 ? known / nknown : 1.0;
  auto weight = [&](int q) {
    const double v = speed_of(q);
    return v > 0 ? v : mean;
  };
  double total = 0;
  for (int q = 0; q < n; ++q) total += weight(q);
  // Each edge where the speeds put it, but leaving every strip before it
  // and after it at least min_width.
  edges[0] = 0;
  double sum = 0;
  for (int q = 0; q < n; ++q) {
    sum += weight(q);
    int e = q + 1 == n ? width : static_cast<int>(static_cast<double>(width) * sum / total + 0.5);
    e = std::max(e, edges[q] + min_width);
    // With width 100, min_width 30 and speeds 8 and 2, the edge at 80 moves back to 70. Both
    // bounds can hold only if n * min_width <= width.
    e = std::min(e, width - (n - 1 - q) * min_width);
    edges[q + 1] = e;
  }
}

void StripWidths::begin_record(int lanes) {
  stale_ = false;
  // With the same lane count, a lane not reported this time keeps its earlier slot.
  if (lanes != lanes_) {
    std::fill(lane_slot_.begin(), lane_slot_.end(), -1);
    lanes_ = lanes;
  }
  std::fill(slot_lane_.begin(), slot_lane_.end(), -1);
}

void StripWidths::measured(int slot, std::int64_t pixels, std::int64_t ns) {
  if (slot < 0 || slot >= slots_) {
    stale_ = true;
    return;
  }
  // Also keeps zero out of the speeds, where it means not yet measured.
  if (pixels <= 0 || ns <= 0) return;
  const double v = static_cast<double>(pixels) / static_cast<double>(ns);
  double& s = speed_[static_cast<std::size_t>(slot)];
  s = s > 0 ? (1 - kNewWeight) * s + kNewWeight * v : v;
}

void StripWidths::held(int lane, int slot) {
  if (lane < 0 || lane >= 2 * slots_) return;
  if (slot < 0 || slot >= slots_) slot = -1;
  lane_slot_[static_cast<std::size_t>(lane)] = slot;
  if (slot >= 0) slot_lane_[static_cast<std::size_t>(slot)] = lane;
}

void StripWidths::end_record() {
  // Clearing waits until here because a later held() would fill the tables again with old slots.
  if (stale_) forget();
}

// Frees every slot: the threads that held them have gone, or enough new
// ones came that they did not all find one.
void StripWidths::forget() {
  for (int k = 0; k < slots_; ++k) owner_[k].store(-1, std::memory_order_relaxed);
  std::fill(speed_.begin(), speed_.end(), 0.0);
  std::fill(lane_slot_.begin(), lane_slot_.end(), -1);
  std::fill(slot_lane_.begin(), slot_lane_.end(), -1);
}

}  // namespace simd
}  // namespace sgm
