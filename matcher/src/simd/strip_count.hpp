#pragma once

// How many column strips, one worker each, a frame runs. A pipeline of
// strips waits for its slowest strip: on a machine with more busy threads
// than cores a worker off its core in the middle of a unit holds up the
// strips after it for a time slice. So when the workers were often off their
// cores the next frame runs as many strips as the cores they had, unless
// that count ran slower lately; and every so often a frame tries a count a
// step up or down (alternately), which stays if that frame was faster. This
// only changes the speed; the engine's results are the same with any number
// of strips.
//
// The class knows nothing of what the strips do. It is told the worker count
// requested and the cores the workers had when the pool was timed, and after
// each frame the count that frame used, the share of their time its workers
// were on their cores and how long it took; it answers the limit for the next
// frame. It allocates when it is built and never after.

#include <cstdint>
#include <vector>

namespace sgm {
namespace simd {

class StripCount {
 public:
  // The share of its time a worker spent on a core is its CPU time over its
  // wall time, less the time it slept for want of ready units (a worker that
  // spins waiting is on its core). Below kShrinkShare the workers were often
  // off their cores.
  static constexpr double kShrinkShare = 0.85;
  // At kOnCoreShare or above they had their cores to themselves, and with
  // as many strips as workers requested no smaller count is tried: it could
  // only be slower.
  static constexpr double kOnCoreShare = 0.97;
  // Frame times per strip count: smoothed by kSmooth, forgotten after
  // kForget frames. A count tried instead of the current one is kept when
  // its frame took less than kBetter times the current count's time.
  static constexpr double kSmooth = 0.3;
  static constexpr int kForget = 256;
  static constexpr double kBetter = 0.97;
  // Frames at a count before another is tried: kTryAfter, doubled after each
  // try that was not kept, up to kMaxTryAfter.
  static constexpr int kTryAfter = 2;
  static constexpr int kMaxTryAfter = 64;

  // For strip counts 1 .. max_count.
  explicit StripCount(int max_count);

  // Before the first frame: `requested` workers (1 .. max_count) had
  // `cores` cores between them when the pool was timed.
  void start(int requested, int cores);
  // The most strips the next frame may use with `requested` workers (1 ..
  // max_count); a count other than the last one asked for starts over at
  // `requested`.
  int limit(int requested);
  // After a frame that used `used` strips (1 .. max_count), took `ms` and in
  // which the workers were on their cores for `share` of their time.
  void record(int used, double share, double ms);

 private:
  bool known(int count) const;

  int limit_ = 1 << 20;
  int requested_ = 0;                   // the worker count the limit is for
  std::int64_t frames_ = 0;             // recorded so far
  std::vector<double> frame_ms_;        // per strip count: smoothed frame time, 0: none
  std::vector<std::int64_t> timed_at_;  // per strip count: frame of the last time
  int calm_frames_ = 0;                 // at the current count since the last change
  int try_after_ = kTryAfter;           // frames before another count is tried
  int tried_from_ = 0;                  // the count the last frame stood in for (0: none)
  bool try_more_ = false;               // which way the next try goes
};

}  // namespace simd
}  // namespace sgm
