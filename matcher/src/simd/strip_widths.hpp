#pragma once

// How many columns each strip of a frame gets. A strip row waits for its
// neighbours, so a pass moves at the pace of its slowest strip, and the
// cores do not stream memory equally fast: on a virtual machine a slow core
// stays slow for many frames (bench/NOTES.md). So each thread of the pool
// gets a slot, each slot's speed (pixels per ns) is learned from the frames
// its thread ran, the thread goes back to the strip it held in the last
// frame, and a strip gets columns in proportion to the speed of the slot
// that held it. This only changes the speed; the engine's results are the
// same with any widths.
//
// The class knows nothing of what the strips do. It is told, after each
// frame, which slot held each lane and what each slot measured; it answers
// the calling thread's slot, the lane a slot goes back to and a strip's
// columns. It allocates when it is built and never after.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace sgm {
namespace simd {

class StripWidths {
 public:
  // A slot's speed is the mean of its last measurement and the speed before
  // it, weighted kNewWeight and 1 - kNewWeight.
  static constexpr double kNewWeight = 0.5;

  // For up to `slots` threads and 2 x `slots` lanes.
  explicit StripWidths(int slots);

  // The calling thread's slot, taken on the thread's first call; -1 when
  // every slot is taken (by the threads of an earlier pool, say). Any number
  // of threads may call it at once.
  int slot_of_this_thread();

  // The lane `slot` held in the last frame, or `otherwise`. Read only: any
  // number of workers may call it during a frame. The calls below come
  // between frames.
  int lane_of(int slot, int otherwise) const;

  // Column edges of `n` strips over `width` columns, strip q held last by
  // the slot of `lanes[q]`: edges[0] = 0, edges[n] = width, each strip at
  // least `min_width` wide (n x min_width <= width; one strip takes all
  // columns, however few) and otherwise in proportion to its slot's speed.
  // A strip whose slot is unknown, or has no speed yet, counts at the mean
  // speed of the others.
  void edges(const int* lanes, int n, int width, int min_width, int* edges) const;

  // After a frame: begin_record with the frame's number of lanes (another
  // number than the last frame's forgets who held which lane), then what
  // each worker measured and which slot held each lane (-1: none), then
  // end_record. A worker without a slot means that the slots are held by
  // threads that are gone: end_record frees them all and forgets the
  // speeds.
  void begin_record(int lanes);
  void measured(int slot, std::int64_t pixels, std::int64_t ns);
  void held(int lane, int slot);
  void end_record();

 private:
  void forget();

  int slots_;
  std::unique_ptr<std::atomic<int>[]> owner_;  // thread number per slot, -1 free
  std::vector<double> speed_;                  // pixels per ns, 0 unknown
  std::vector<int> lane_slot_;                 // per lane: the slot that held it, -1 none
  std::vector<int> slot_lane_;                 // per slot: the lane it held, -1 none
  int lanes_ = 0;                              // of the last frame
  bool stale_ = false;                         // a worker had no slot
};

}  // namespace simd
}  // namespace sgm
