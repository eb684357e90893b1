#include "simd/scheduler.hpp"

#include <algorithm>

namespace sgm {
namespace simd {

namespace {

// A worker with nothing to do runs the units of a lane that no worker has
// touched for this long: the lane's own worker has not started (the pool
// may run fewer workers than lanes) or is not running (more busy threads
// than cores). It then goes on with that lane until its own worker is back.
constexpr std::chrono::microseconds kStealAfter(100);
// A worker with nothing to do polls at least kSpins times and for at least
// kSpinTime before it goes to sleep. Waiting for a neighbour is usually a
// matter of microseconds, and the workers of a run that follows a pause
// arrive over up to a millisecond; a sleeping worker wakes up late,
// milliseconds late on a loaded virtual machine, and the lanes that wait
// for it wait longer. Spinning much longer costs too: the spinning workers
// keep their cores from others.
constexpr int kSpins = 1000;
constexpr std::chrono::microseconds kSpinTime(1500);

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace

Scheduler::Scheduler(int lanes, int workers)
    : lanes_(new Lane[static_cast<std::size_t>(std::max(1, lanes))]),
      max_lanes_(std::max(1, lanes)),
      views_(static_cast<std::size_t>(std::max(1, workers))) {
  for (View& v : views_) {
    v.seen.resize(static_cast<std::size_t>(max_lanes_));
    v.since.resize(static_cast<std::size_t>(max_lanes_));
  }
  for (auto& d : done_) d.store(0, std::memory_order_relaxed);
}

void Scheduler::reset(const int* groups, int ngroups) {
  ngroups_ = std::min(ngroups, kMaxGroups);
  first_[0] = 0;
  for (int g = 0; g < ngroups_; ++g) {
    first_[g + 1] = std::min(max_lanes_, first_[g] + std::max(0, groups[g]));
    done_[g].store(0, std::memory_order_relaxed);
  }
  for (int l = 0; l < lanes(); ++l) {
    Lane& lane = lanes_[l];
    lane.progress.store(0, std::memory_order_relaxed);
    lane.busy.store(false, std::memory_order_relaxed);
    lane.last_worker.store(-1, std::memory_order_relaxed);
    lane.home.store(-1, std::memory_order_relaxed);
    lane.done = false;
  }
}

int Scheduler::group_of(int lane) const {
  int g = 0;
  while (g + 1 < ngroups_ && lane >= first_[g + 1]) ++g;
  return g;
}

bool Scheduler::all_done(int group_begin, int group_end, std::memory_order order) const {
  for (int g = group_begin; g < group_end; ++g) {
    if (done_[g].load(order) < first_[g + 1] - first_[g]) return false;
  }
  return true;
}

// Changes whenever a unit finishes or publishes.
std::int64_t Scheduler::signature() const {
  std::int64_t sum = 0;
  for (int g = 0; g < ngroups_; ++g) sum += done_[g].load(std::memory_order_seq_cst);
  for (int l = 0; l < lanes(); ++l) sum += lanes_[l].progress.load(std::memory_order_seq_cst);
  return sum;
}

void Scheduler::wake() {
  if (sleepers_.load(std::memory_order_seq_cst) > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
  }
}

void Scheduler::publish(int lane) {
  Lane& l = lanes_[lane];
  l.progress.store(l.progress.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
  wake();
}

// Runs the lane's next step if the lane is free. Whoever holds `busy` owns
// the lane, and the acquire and release of `busy` carry its state from one
// worker to the next.
bool Scheduler::step(LaneWork& units, int lane, int w) {
  Lane& l = lanes_[lane];
  if (l.busy.load(std::memory_order_relaxed) || l.busy.exchange(true, std::memory_order_acquire)) return false;
  bool progress = false;
  if (!l.done) {
    switch (units.step(lane, w)) {
      case LaneWork::Step::kRan:
        progress = true;
        l.progress.store(l.progress.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
        l.last_worker.store(w, std::memory_order_relaxed);
        wake();
        break;
      case LaneWork::Step::kDone:
        l.done = true;
        done_[group_of(lane)].fetch_add(1, std::memory_order_seq_cst);
        wake();
        break;
      case LaneWork::Step::kWait:
        break;
    }
  }
  l.busy.store(false, std::memory_order_release);
  return progress;
}

std::chrono::steady_clock::duration Scheduler::work(LaneWork& units, int w, int home, int group_begin,
                                                    int group_end) {
  using Clock = std::chrono::steady_clock;
  const int g0 = first_[group_begin];
  const int g1 = first_[group_end];
  View& me = views_[static_cast<std::size_t>(w)];
  const auto arrived = Clock::now();
  for (int g = g0; g < g1; ++g) {
    me.seen[static_cast<std::size_t>(g)] = -1;
    me.since[static_cast<std::size_t>(g)] = arrived;
  }
  auto take = [&](int lane) {
    int expected = -1;
    return lanes_[lane].home.load(std::memory_order_relaxed) == -1 &&
           lanes_[lane].home.compare_exchange_strong(expected, w);
  };
  if (home < g0 || home >= g1 || !take(home)) {
    home = -1;
    for (int g = g0; g < g1 && home < 0; ++g) {
      if (take(g)) home = g;
    }
  }
  Clock::duration slept{0};
  Clock::time_point idle_since = arrived;
  int idle = 0;
  bool helping = home < 0;  // runs units of other lanes
  std::int64_t seen_signature = 0;
  bool signed_up = false;  // signature taken, sleeps from the next poll on
  while (!all_done(group_begin, group_end, std::memory_order_acquire)) {
    bool progress = home >= 0 && step(units, home, w);
    // Other lanes: those this worker has taken over, and those whose units
    // have not moved for kStealAfter. Not at every poll: a look at all
    // lanes reads lines their workers keep writing and takes longer than
    // the usual wait for a neighbour, so a worker with a lane of its own
    // looks only after a longer wait, one that helps others more often.
    const int look_every = helping ? 16 : 256;
    if (!progress && (idle % look_every == look_every - 1 || signed_up)) {
      const auto now = Clock::now();
      for (int g = g0; g < g1 && !progress; ++g) {
        if (g == home) continue;
        const Lane& l = lanes_[g];
        bool stalled = l.last_worker.load(std::memory_order_relaxed) == w;
        if (!stalled) {
          const int units_run = l.progress.load(std::memory_order_relaxed);
          const std::size_t k = static_cast<std::size_t>(g);
          if (units_run != me.seen[k]) {
            me.seen[k] = units_run;
            me.since[k] = now;
          } else {
            stalled = now - me.since[k] > kStealAfter;
          }
        }
        if (stalled && step(units, g, w)) progress = helping = true;
      }
    }
    if (progress) {
      idle = 0;
      signed_up = false;
      continue;
    }
    if (++idle == kSpins / 16) idle_since = Clock::now();
    if (idle < kSpins || Clock::now() - idle_since < kSpinTime) {
      for (int i = 0; i < 4; ++i) pause();
      continue;
    }
    if (!signed_up) {
      // One more look at everything after this, then sleep unless a unit
      // finished in between.
      seen_signature = signature();
      signed_up = true;
      continue;
    }
    // Sleep until a unit finishes somewhere, so that a machine with more
    // busy threads than cores runs the workers that can go on. The sleeper
    // count and the progress counters are sequentially consistent: either
    // the signature below shows the progress, or the worker that made it
    // sees the sleeper and wakes it. The timeout lets the sleeper look for
    // stalled lanes again.
    std::unique_lock<std::mutex> lock(mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (signature() == seen_signature && !all_done(group_begin, group_end, std::memory_order_seq_cst)) {
      const auto asleep = Clock::now();
      cv_.wait_for(lock, kStealAfter);
      slept += Clock::now() - asleep;
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }
  return slept;
}

}  // namespace simd
}  // namespace sgm
