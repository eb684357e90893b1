#pragma once

// How many column strips, one worker each, a frame runs. A pipeline of
// strips waits for its slowest strip: on a machine with more busy threads
// than cores a worker off its core in the middle of a unit holds up the
// strips after it for a time slice, and a frame with one strip more than the
// free cores takes two to four times as long. So when the workers were off
// their cores in two frames running the next frame runs as many strips as
// the cores they had, unless that count ran slower lately; and every so
// often a frame tries the next count up or down (alternately), which stays
// if that frame was faster. This only changes the speed; the engine's
// results are the same with any number of strips.
//
// The counts tried are 1 and the even counts up to the workers requested:
// each pass gets half of the strips, and with an odd count one pass has a
// strip more than the other, but the frame waits for the other (at idle, 14
// strips of 15 workers ran faster than 15; bench/NOTES.md has the figures).
//
// The class knows nothing of what the strips do. It is told the worker count
// requested and the cores free for them when the pool was timed, and after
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
  // At kOnCoreShare or above they had their cores to themselves, and at the
  // top count no smaller count is tried: it could only be slower.
  static constexpr double kOnCoreShare = 0.97;
  // A count's time is the median of its last kSamples frames, forgotten
  // after kForget frames without one: single frames on a shared machine
  // vary by a factor of two.
  static constexpr int kSamples = 5;
  static constexpr int kForget = 256;
  // A try of a count up stays when its frame took less than kKeepMore times
  // the current count's time, a try down only below kKeepFewer times: fewer
  // strips leave cores unused, and one lucky frame must not settle there.
  static constexpr double kKeepMore = 1.0;
  static constexpr double kKeepFewer = 0.9;
  // Frames at a count before the next try: kTryAfter. A count whose try did
  // not stay is tried again kTryAfter frames later, doubled after each such
  // try up to kMaxTryAfter, so the count just above the free cores costs a
  // slow frame only now and then.
  static constexpr int kTryAfter = 2;
  static constexpr int kMaxTryAfter = 64;

  // For strip counts 1 .. max_count.
  explicit StripCount(int max_count);

  // Before the first frame: `requested` workers (1 .. max_count) found
  // `cores` cores free for them when the pool was timed.
  void start(int requested, int cores);
  // The most strips the next frame may use with `requested` workers (1 ..
  // max_count); a count other than the last one asked for starts over at
  // the top count.
  int limit(int requested);
  // After a frame that used `used` strips (1 .. max_count), took `ms` and in
  // which the workers were on their cores for `share` of their time.
  void record(int used, double share, double ms);

 private:
  // The count to try, or use, at most `count` strips: 1 or even, at most
  // the top count.
  int at_most(int count) const;
  int top() const { return at_most(requested_); }
  // Median time of the count's recent frames, 0 when it has none.
  double time_of(int count) const;
  void add_sample(int count, double ms);
  // Goes on at `count`, the next try kTryAfter frames away.
  void settle(int count);

  int limit_ = 1 << 20;
  int requested_ = 0;     // the worker count the limit is for
  std::int64_t frames_ = 0;  // recorded so far
  // Per strip count: the last frame times (a ring of kSamples), how many of
  // them are held, where the next goes, the frame of the last one, and the
  // frames to wait before trying the count again.
  std::vector<double> samples_;
  std::vector<int> held_;
  std::vector<int> next_;
  std::vector<std::int64_t> timed_at_;
  std::vector<int> wait_;
  int countdown_ = kTryAfter;  // frames before the next try
  int tried_from_ = 0;         // the count the last frame stood in for (0: none)
  bool try_more_ = false;      // the way the last turn for a try looked first (true: up)
  double last_share_ = 1.0;    // of the last frame at the current count
};

}  // namespace simd
}  // namespace sgm
