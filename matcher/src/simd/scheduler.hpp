#pragma once

// A work-stealing scheduler of lanes. A lane is a sequence of units that run
// in order, one at a time; a unit may depend on units of other lanes, which
// the client checks when asked to step a lane. The lanes come in groups of
// consecutive numbers, and a worker runs the lanes of a range of groups until
// all of them are done. Each worker prefers one lane (its home), so that
// the lane's data stays in its cache; it runs units of another lane that it
// has taken over, or whose units have not moved for a while (its worker is
// late, off its core, or there are fewer workers than lanes). A worker with
// nothing to do spins for a short while and then sleeps until some unit
// finishes. As long as some lane always has a ready unit, any number of
// workers, even one, finishes the groups.
//
// The scheduler knows nothing of what the units do. It allocates when it is
// built and never after.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace sgm {
namespace simd {

class LaneWork {
 public:
  enum class Step {
    kRan,   // ran a unit (or some other step forward)
    kWait,  // the lane's next unit is not ready yet
    kDone,  // the lane has no units left; it is not stepped again
  };
  // Runs lane's next unit if it is ready. Called for a lane by one worker
  // at a time; whatever the lane's state is, the scheduler hands it from one
  // worker to the next (acquire and release), so it needs no lock of its own.
  virtual Step step(int lane, int worker) = 0;

 protected:
  ~LaneWork() = default;
};

class Scheduler {
 public:
  static constexpr int kMaxGroups = 4;

  // Room for up to `lanes` lanes and `workers` workers.
  Scheduler(int lanes, int workers);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Sets up the lanes of a run: groups[i] lanes in group i, numbered on
  // from those of group i - 1. Not while workers run.
  void reset(const int* groups, int ngroups);
  int first_lane(int group) const { return first_[group]; }
  int lanes() const { return first_[ngroups_]; }

  // Worker `w` (0 <= w < workers) runs units of the lanes of groups
  // [group_begin, group_end) until all are done. `home` is the lane it
  // prefers (-1: none); it gets it unless another worker has taken it, and
  // then, or when `home` lies outside the groups, a lane of the groups no
  // worker has taken as its own, if one is left.
  // Returns the time the worker spent asleep, waiting for units to become
  // ready.
  std::chrono::steady_clock::duration work(LaneWork& units, int w, int home, int group_begin, int group_end);
  // The worker that took `lane` as its own in the last run, or -1. Not
  // while workers run.
  int home_of(int lane) const { return lanes_[lane].home.load(std::memory_order_relaxed); }

  // For a unit that makes part of its result available to other lanes
  // before it ends: wakes the sleeping workers. Called by the worker that
  // runs `lane`.
  void publish(int lane);

 private:
  struct alignas(64) Lane {
    // Read by every worker that looks for work; written once per unit.
    std::atomic<int> progress{0};  // units run, and publications
    std::atomic<bool> busy{false};
    std::atomic<int> last_worker{-1};  // the worker that ran the last unit
    std::atomic<int> home{-1};         // the worker that prefers this lane
    bool done = false;                 // touched only by whoever holds busy
  };
  // What a worker last saw of each lane, to tell a stalled one.
  struct alignas(64) View {
    std::vector<int> seen;
    std::vector<std::chrono::steady_clock::time_point> since;
  };

  bool step(LaneWork& units, int lane, int w);
  bool all_done(int group_begin, int group_end, std::memory_order order) const;
  std::int64_t signature() const;
  void wake();
  int group_of(int lane) const;

  std::unique_ptr<Lane[]> lanes_;
  int max_lanes_;
  std::vector<View> views_;
  int first_[kMaxGroups + 1] = {};
  int ngroups_ = 0;
  std::atomic<int> done_[kMaxGroups];  // lanes done, per group
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<int> sleepers_{0};
};

}  // namespace simd
}  // namespace sgm
