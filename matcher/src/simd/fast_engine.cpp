#include "simd/fast_engine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <thread>
#include <vector>

#include "simd/buffer.hpp"
#include "simd/kernel_select.hpp"
#include "simd/scheduler.hpp"
#include "simd/strip_count.hpp"
#include "simd/strip_widths.hpp"

namespace sgm {
namespace simd {

static_assert(detail::INVALID_MARK == 0xFFFF, "the kernels mark invalid pixels with 0xFFFF");

namespace {

constexpr std::size_t kAlign = Buffer::kAlign;
// Narrowest column strip worth a worker of its own.
constexpr int kMinStripWidth = 24;
// Room between the path buffers of neighbouring strips, so that one
// worker's hardware prefetches do not reach into lines another is writing.
constexpr std::size_t kStripGap = 4096;
// A units of every kSpeedSampleRows-th row are timed, for the speeds of
// the workers that StripWidths sizes the strips by.
constexpr int kSpeedSampleRows = 4;
// How long the pool is timed when the engine is built, to size the first
// frame's strips: long enough for the scheduler to share the cores out when
// there are more busy threads than cores (within 1 ms a thread keeps its
// core).
constexpr std::chrono::microseconds kProbeTime(8000);
// How long the workers wait for each other before the pool is timed.
constexpr std::chrono::microseconds kProbeWait(10000);

std::size_t round_up(std::size_t v, std::size_t a) { return (v + a - 1) / a * a; }

// CPU time of the calling thread, in ns (0 where the clock is missing).
std::int64_t thread_cpu_ns() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The parallel loops use cv::ParallelLoopBody rather than lambdas: a
// std::function holding a lambda may allocate, and execute allocates nothing.

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Asks for the bytes [begin, end) of an image into the cache, for reading.
// Every cache line of the bytes is asked for once, whatever the image's
// alignment.
void prefetch_bytes(const void* image, std::size_t begin, std::size_t end) {
  if (begin >= end) return;
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(image);
  const std::uintptr_t last = base + end - 1;
  for (std::uintptr_t line = (base + begin) & ~std::uintptr_t(63); line <= last; line += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
  }
}

}  // namespace

// The two aggregation passes, and what a pass is to a row: the first over
// it stores its sum in the volume, the second adds its own and picks the
// winners.
enum class Pass { kDown = 0, kUp = 1 };
enum class Role { kFirst, kSecond };
constexpr int index(Pass p) { return static_cast<int>(p); }
constexpr Pass other(Pass p) { return p == Pass::kDown ? Pass::kUp : Pass::kDown; }

// Pass 1 (Pass::kDown) goes down the image, pass 2 (Pass::kUp) up. With more than one worker both run
// at once, each on its own workers, and meet in the middle: above row
// `split` pass 1 is the first over a row (it stores its sum in the volume)
// and pass 2 the second (it adds its own, picks the winners), below it the
// other way round. Each pass then has half the workers, so its strips are
// twice as wide and hand a row on half as often for the same work. With
// one worker pass 1 is first everywhere (split = H) and pass 2 follows.
//
// A pass works on column strips (in the pass's own direction t: t = x in
// pass 1, t = W-1-x in pass 2), all rows of a strip preferably by one
// worker, so that a strip's path buffers stay in that worker's cache. A
// strip row is two units: A, all pixels but the last, and B, the last pixel:
//   A(s, i) needs B(s-1, i) (the horizontal path enters from the left) and
//           B(s, i-1);
//   B(s, i) needs A(s, i) and the first pixel of A(s+1, i-1) (a diagonal
//           enters from the right, and B overwrites what that pixel read in
//           the row buffers), which A shares before it goes on with the
//           rest of its row.
// So strip s can run one row behind strip s-1 with no waiting, and the two
// do not hand each row over and back. The second pass over a row also
// needs, before A, that row of the other pass's strips over the same
// columns. A unit never waits inside: it runs once what it needs is done,
// by whichever worker holds the strip, and a worker helps with any strip
// that has stalled, of either pass. Within a pass every
// dependency of A(s, i) and B(s, i) comes earlier in the order of 2 (s + i)
// and 2 (s + i) + 1, and the rows a pass is first over need nothing of the
// other pass, so some unit is always ready and any number of workers
// finishes both passes, even one (the pool may run fewer workers than
// strips, e.g. inside another parallel loop).
//
// The strips are the lanes of a Scheduler (simd/scheduler.hpp): those of
// pass 1 first, then those of pass 2, a group per pass. Their widths follow
// the speeds of the threads that held them in the frames before
// (simd/strip_widths.hpp).
struct alignas(64) Strip {
  // Read by the workers of the neighbouring strips; written once per unit.
  alignas(64) std::atomic<int> b_done{0};  // rows whose B unit is done
  std::atomic<int> f_done{0};              // rows whose A unit has shared its first pixel
  // Touched only by the worker that holds the strip's lane.
  alignas(64) int row = 0;  // next row
  bool next_is_a = true;
  int check_row = 0;  // pass 2: next row for the left-right check
  // Fixed during a pass.
  alignas(64) int t0 = 0, t1 = 0;  // pixels [t0, t1)
  int check_after = 0;                    // strip whose B completes this strip's right winners
  int gate = 0;                           // last strip of the other pass over these columns
  int x_lo = 0;                           // lowest x of the strip in this pass
  std::size_t offset = 0;                 // of the strip's path buffers in each region
  void* horizontal = nullptr;             // horizontal path vector inside the strip
  void* mailbox = nullptr;                // ... after its last pixel, for the next strip
  std::uint16_t* scratch = nullptr;
  std::uint8_t* census[2] = {nullptr, nullptr};  // this row's census planes of the strip
};

struct FastEngine::State final : LaneWork {
  detail::Config config;
  const Kernels* kernels = nullptr;
  int W = 0;
  int H = 0;
  int D = 0;
  int nplanes = 0;
  std::ptrdiff_t plane_stride = 0;
  std::size_t lane_bytes = 1;
  int chunk_lanes = 16;  // disparities per chunk of the volume layout

  const void* images[2] = {nullptr, nullptr};  // the pair being matched
  Buffer volume;
  Buffer disparity;
  // Path buffers of each pass: two rows used in turn, each strip its own
  // stretch (its pixels and one on each side, which the neighbours fill
  // in), and zeros for the first row of a pass, whose predecessors lie
  // outside the image.
  Buffer paths;
  std::size_t region_bytes = 0;
  std::size_t pixel_bytes = 0;    // the kept paths' vectors of a pixel
  std::uint8_t* path[2][2] = {};  // [pass][row slot]
  std::uint8_t* zero_path = nullptr;
  // Right winners of every row: smallest sum and its disparity.
  Buffer right_winners;
  std::size_t right_row_elements = 0;
  std::ptrdiff_t right_stride = 0;  // narrow lanes: elements between the parity arrays

  int pool = 1;
  // Line buffers of each worker's columns.
  struct Lines {
    void* horizontal = nullptr;
    void* mailbox = nullptr;
    std::uint16_t* scratch = nullptr;
    std::uint8_t* census[2] = {nullptr, nullptr};
  };
  std::vector<Lines> lines;
  // Wall time (less the time asleep) and CPU time of each worker in the
  // last frame, ns.
  struct alignas(64) WorkerTime {
    std::int64_t wall = 0;
    std::int64_t cpu = 0;
    int slot = -1;                 // StripWidths' slot of the worker's thread
    std::int64_t sampled_ns = 0;   // in the timed A units
    std::int64_t sampled_pixels = 0;
  };
  std::vector<WorkerTime> times;
  std::unique_ptr<Scheduler> scheduler;
  std::vector<std::size_t> offsets;
  Buffer strip_memory;
  std::size_t strip_bytes = 0;  // of each worker's lines
  // The strips of pass 1 and of pass 2, set up before either runs, so that a
  // worker done with pass 1 goes on with pass 2 at once.
  std::unique_ptr<Strip[]> strip_sets[2];
  int nworkers = 1;             // of the parallel loop
  int counts[2] = {1, 1};       // strips per pass
  bool concurrent = false;      // both passes at once
  int split = 0;                // first row over which pass 2 is first
  // Left-right check (when not in the pass) and median, in blocks of rows.
  static constexpr int kBlockRows = 16;
  std::atomic<int> check_next{0};   // next block to check
  std::atomic<int> median_next{0};  // next block for the median
  std::unique_ptr<std::atomic<int>[]> checked;  // per block: checked in this frame
  // Strips a frame may use: at most as many as the pool has workers, fewer
  // while they are often off their cores.
  std::unique_ptr<StripCount> strip_count;
  // How wide each strip is, and which thread goes back to which strip.
  std::unique_ptr<StripWidths> strip_widths;
  std::vector<int> edges;        // of a pass's strips, from the left
  std::vector<int> edge_lanes;   // the lane of each of those strips

  PassArgs base;
  std::vector<std::uint32_t> p2_table;  // PassArgs::p2_table
  bool check_in_pass = true;

  std::uint16_t* right_min(int y) const {
    return reinterpret_cast<std::uint16_t*>(right_winners.bytes()) +
           static_cast<std::size_t>(y) * 2 * right_row_elements;
  }
  std::uint16_t* right_arg(int y) const { return right_min(y) + right_row_elements; }
  std::uint16_t right_winner(const std::uint16_t* arg, int j) const {
    return arg[right_winner_index(j, right_stride)];
  }
  std::uint16_t* left_row(int y) const {
    return reinterpret_cast<std::uint16_t*>(disparity.bytes()) + static_cast<std::size_t>(y) * W;
  }

  void census_taps(const Taps& taps) const;
  void plan();
  void start_pool();
  void prepare(Pass pass);
  void run(void* median_dst);
  Strip* strips_of(Pass pass) const { return strip_sets[index(pass)].get(); }
  // What `pass` is to row y.
  Role role(Pass pass, int y) const {
    return (pass == Pass::kDown ? y >= split : y < split) ? Role::kSecond : Role::kFirst;
  }
  // Whether the pass computes the census of row y: the first over the row
  // does; the second needs it only with wide lanes (otherwise the costs come
  // with the volume).
  bool census_at(Pass pass, int y) const { return role(pass, y) == Role::kFirst || lane_bytes == 2; }
  int blocks() const { return (H + kBlockRows - 1) / kBlockRows; }
  void link();
  void finish_rows(const MedianArgs& m);
  enum class Next { kNothing, kA, kB, kCheck, kFinish };
  int lane_of(Pass pass, int s) const { return pass == Pass::kDown ? s : counts[0] + s; }
  Next next(Pass pass, int s) const;
  Step step(int lane, int w) override;
  void run_unit(Pass pass, int s, int i, bool a_unit);
  void check_rows(int y, int x0, int x1, const std::uint16_t* in, std::uint16_t* out,
                  std::uint16_t invalid_value) const;
  MedianArgs median_args(void* dst) const;
  void median(void* dst);
};

FastEngine::FastEngine(const detail::Config& config, const Kernels& kernels) : s_(std::make_unique<State>()) {
  State& s = *s_;
  detail::validate(config);
  const Parameters& p = config.param;
  const int bits = detail::census_bits(p.census_type);
  const int paths = p.path_type == PathType::SCAN_8PATH ? 8 : 4;

  s.config = config;
  s.kernels = &kernels;
  s.W = config.width;
  s.H = config.height;
  s.D = config.disparity_size;
  s.nplanes = census_planes(p.census_type);
  s.plane_stride = static_cast<std::ptrdiff_t>(round_up(static_cast<std::size_t>(s.W) + s.D + 64, kAlign));
  // Path costs stay at or below census bits + P2: bytes when that fits.
  s.lane_bytes = bits + p.P2 <= 255 ? 1 : 2;
  s.chunk_lanes = kernels.chunk_lanes;

  const std::size_t W = static_cast<std::size_t>(s.W);
  const std::size_t H = static_cast<std::size_t>(s.H);
  const std::size_t D = static_cast<std::size_t>(s.D);
  s.volume = Buffer(W * H * D * sizeof(std::uint16_t));
  s.disparity = Buffer(W * H * sizeof(std::uint16_t));

  // Line buffers for as many strips as OpenCV may run workers.
  s.pool = std::max({1, cv::getNumThreads(), cv::getNumberOfCPUs()});

  // Path regions: each strip's pixels plus two, a vector of D lanes for
  // each path from the row before, and a gap.
  s.pixel_bytes = (paths == 8 ? 3 : 1) * D * s.lane_bytes;
  s.region_bytes = round_up((W + 2 * s.pool) * s.pixel_bytes + s.pool * (kStripGap + 2 * kAlign), kAlign);
  s.paths = Buffer(5 * s.region_bytes);
  for (int pass = 0; pass < 2; ++pass) {
    for (int slot = 0; slot < 2; ++slot) s.path[pass][slot] = s.paths.bytes((pass * 2 + slot) * s.region_bytes);
  }
  s.zero_path = s.paths.bytes(4 * s.region_bytes);
  s.checked.reset(new std::atomic<int>[static_cast<std::size_t>(s.blocks())]);

  // Right winners are indexed by j = W-1-x+d up to W-1 + D-1; narrow lanes
  // split them in two arrays by parity.
  s.right_row_elements = round_up(W + D + 64, 64);
  s.right_stride = s.lane_bytes == 1 ? static_cast<std::ptrdiff_t>(s.right_row_elements / 2) : 0;
  s.right_winners = Buffer(H * 2 * s.right_row_elements * sizeof(std::uint16_t));

  const std::size_t vector_bytes = round_up(D * s.lane_bytes, kAlign);
  const std::size_t scratch_bytes = round_up(scratch_elements(s.D) * sizeof(std::uint16_t), kAlign);
  // Census planes of a strip row: the left image at the strip's pixels,
  // the right one also D-1 pixels further left.
  const std::size_t census_bytes = static_cast<std::size_t>(row_planes(p.census_type)) * s.plane_stride;
  const std::size_t strip_bytes = 2 * vector_bytes + scratch_bytes + 2 * census_bytes;
  s.strip_memory = Buffer(strip_bytes * static_cast<std::size_t>(s.pool));
  s.strip_bytes = strip_bytes;
  for (auto& set : s.strip_sets) set.reset(new Strip[static_cast<std::size_t>(s.pool)]);
  s.lines.resize(static_cast<std::size_t>(s.pool));
  s.times.resize(static_cast<std::size_t>(s.pool));
  s.strip_count = std::make_unique<StripCount>(s.pool);
  s.strip_widths = std::make_unique<StripWidths>(s.pool);
  s.edges.resize(static_cast<std::size_t>(s.pool) + 1);
  s.edge_lanes.resize(static_cast<std::size_t>(s.pool));
  s.scheduler = std::make_unique<Scheduler>(2 * s.pool, s.pool);
  s.offsets.resize(static_cast<std::size_t>(s.pool));
  for (int i = 0; i < s.pool; ++i) {
    std::uint8_t* base = s.strip_memory.bytes(static_cast<std::size_t>(i) * strip_bytes);
    State::Lines& l = s.lines[static_cast<std::size_t>(i)];
    l.horizontal = base;
    l.mailbox = base + vector_bytes;
    l.scratch = reinterpret_cast<std::uint16_t*>(base + 2 * vector_bytes);
    l.census[0] = base + 2 * vector_bytes + scratch_bytes;
    l.census[1] = l.census[0] + census_bytes;
  }

  PassArgs& a = s.base;
  a.width = s.W;
  a.disparity_size = s.D;
  a.census_bits = bits;
  a.nplanes = s.nplanes;
  a.intensity_weight = p.intensity_weight;
  a.P1 = p.P1;
  // P2 of a step by each intensity difference g: -255 .. 255 for 8-bit
  // input; for 16-bit 0 up to the first g from which it no longer changes.
  const std::uint32_t repeat = s.lane_bytes == 1 ? 0x01010101u : 0x00010001u;
  auto lanes_p2 = [&](int g) { return static_cast<std::uint32_t>(detail::step_P2(p, g < 0 ? -g : g)) * repeat; };
  int cap = 0;
  if (config.input_bits == 16) {
    const int last_p2 = detail::step_P2(p, 0xFFFF);
    while (cap < 0xFFFF && detail::step_P2(p, cap) != last_p2) ++cap;
    for (int g = 0; g <= cap; ++g) s.p2_table.push_back(lanes_p2(g));
    a.p2_table = s.p2_table.data();
  } else {
    for (int g = -255; g <= 255; ++g) s.p2_table.push_back(lanes_p2(g));
    a.p2_table = s.p2_table.data() + 255;
  }
  a.p2_cap = cap;
  a.input16 = config.input_bits == 16;
  a.eight_paths = paths == 8;
  a.wide_lanes = s.lane_bytes == 2;
  a.plane_stride = s.plane_stride;
  a.uniqueness = p.uniqueness;
  a.subpixel = p.subpixel;
  a.right_stride = s.right_stride;

  s.start_pool();
}

FastEngine::~FastEngine() = default;

std::size_t FastEngine::working_bytes() const {
  const State& s = *s_;
  return s.volume.size() + s.disparity.size() + s.paths.size() + s.right_winners.size() + s.strip_memory.size();
}

void FastEngine::execute(const void* left, const void* right, void* dst) { execute(left, right, dst, Taps()); }

void FastEngine::execute(const void* left, const void* right, void* dst, const Taps& taps) {
  State& s = *s_;
  s.images[0] = left;
  s.images[1] = right;
  if (taps.census_left || taps.census_right) s.census_taps(taps);
  // With taps the left-right check runs after pass 2, so that the winners
  // before it can be copied out.
  const bool tapped = taps.volume || taps.left || taps.right || taps.checked;
  s.base.store_sum = taps.volume != nullptr;
  s.plan();
  // With both passes at once the rows are checked after them.
  s.check_in_pass = !tapped && !s.concurrent;
  s.prepare(Pass::kDown);
  s.prepare(Pass::kUp);
  s.link();
  s.scheduler->reset(s.counts, 2);
  // Untapped: both passes and the median in one parallel loop, so that the
  // pool wakes once per frame. Tapped, the check and the taps come between.
  if (!tapped) {
    s.run(dst);
    return;
  }
  s.run(nullptr);
  s.base.store_sum = false;
  for (int y = 0; y < s.H; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * s.W;
    if (taps.left) std::copy(s.left_row(y), s.left_row(y) + s.W, taps.left + row);
    if (taps.right) {
      for (int xr = 0; xr < s.W; ++xr) taps.right[row + xr] = s.right_winner(s.right_arg(y), s.W - 1 - xr);
    }
    std::uint16_t* left = s.left_row(y);
    if (taps.checked) s.check_rows(y, 0, s.W, left, taps.checked + row, detail::INVALID_MARK);
    s.check_rows(y, 0, s.W, left, left, static_cast<std::uint16_t>(StereoSGM::INVALID_DISPARITY));
  }
  if (taps.volume) {
    // Back from the A/B split of each chunk to d order.
    const std::uint16_t* v = reinterpret_cast<const std::uint16_t*>(s.volume.bytes());
    const std::size_t cells = static_cast<std::size_t>(s.W) * s.H * s.D;
    const int n8 = s.chunk_lanes;
    for (std::size_t c = 0; c < cells; c += n8) {
      for (int i = 0; i < n8; ++i) {
        taps.volume[c + i] = v[c + volume_position(i, n8, s.lane_bytes == 1)];
      }
    }
  }
  s.median(dst);
}

// The census codes of both images in the reference layout, for tests.
void FastEngine::State::census_taps(const Taps& taps) const {
  std::vector<std::uint8_t> planes(static_cast<std::size_t>(row_planes(config.param.census_type)) * plane_stride);
  for (int image = 0; image < 2; ++image) {
    std::uint64_t* out = image == 0 ? taps.census_left : taps.census_right;
    if (!out) continue;
    CensusArgs c;
    c.image = images[image];
    c.width = W;
    c.height = H;
    c.input_bits = config.input_bits;
    c.type = config.param.census_type;
    c.mirrored = image == 1;
    c.x0 = 0;
    c.x1 = W;
    c.planes = planes.data();
    c.stride = plane_stride;
    for (int y = 0; y < H; ++y) {
      kernels->census(c, y, y + 1);
      for (int x = 0; x < W; ++x) {
        const int pos = image == 1 ? W - 1 - x : x;
        std::uint64_t code = 0;
        for (int b = 0; b < nplanes; ++b)
          code |= static_cast<std::uint64_t>(planes[b * plane_stride + pos]) << (8 * b);
        out[static_cast<std::size_t>(y) * W + x] = code;
      }
    }
  }
}

// The strip count of this frame.
void FastEngine::State::plan() {
  const int requested = std::max(1, std::min(cv::getNumThreads(), pool));
  nworkers = strip_count->limit(requested);
  // With more than one strip every strip is at least kMinStripWidth wide,
  // so A is never empty.
  const int widest = std::max(1, W / kMinStripWidth);
  concurrent = nworkers >= 2;
  if (concurrent) {
    counts[0] = std::min((nworkers + 1) / 2, widest);
    counts[1] = std::min(nworkers / 2, widest);
    nworkers = counts[0] + counts[1];  // no worker without a strip of its own
    split = H / 2;
  } else {
    counts[0] = counts[1] = 1;
    split = H;
  }
}

void FastEngine::State::prepare(Pass pass) {
  Strip* const strips = strips_of(pass);
  const int nstrips = counts[index(pass)];
  // Concurrent passes run on different workers, each with its own lines.
  const int line_base = concurrent && pass == Pass::kUp ? counts[0] : 0;
  // Strip s holds the columns [edges[q], edges[q + 1]); in pass 2
  // (t = W-1-x) q = nstrips-1-s. The lines go with the columns.
  auto column_index = [&](int s) { return pass == Pass::kDown ? s : nstrips - 1 - s; };
  for (int s = 0; s < nstrips; ++s) edge_lanes[static_cast<std::size_t>(column_index(s))] = lane_of(pass, s);
  strip_widths->edges(edge_lanes.data(), nstrips, W, kMinStripWidth, edges.data());
  for (int q = 0, offset = 0; q < nstrips; ++q) {
    offsets[q] = static_cast<std::size_t>(offset);
    const int width = edges[q + 1] - edges[q];
    offset += static_cast<int>(
        round_up(static_cast<std::size_t>(width + 2) * pixel_bytes + 2 * kAlign, kAlign) + kStripGap);
  }
  for (int s = 0; s < nstrips; ++s) {
    Strip& st = strips[s];
    st.b_done.store(0, std::memory_order_relaxed);
    st.f_done.store(0, std::memory_order_relaxed);
    st.row = 0;
    st.next_is_a = true;
    st.check_row = 0;
    const int q = column_index(s);
    st.x_lo = edges[q];
    const int width = edges[q + 1] - edges[q];
    st.t0 = pass == Pass::kDown ? st.x_lo : W - (st.x_lo + width);
    st.t1 = st.t0 + width;
    st.offset = offsets[q];
    const Lines& own = lines[static_cast<std::size_t>(line_base + q)];
    st.horizontal = own.horizontal;
    st.mailbox = own.mailbox;
    st.scratch = own.scratch;
    st.census[0] = own.census[0];
    st.census[1] = own.census[1];
    const std::size_t width_bytes = static_cast<std::size_t>(width + 2) * pixel_bytes;
    // The pixels beside the strip are filled in by the neighbours before
    // they are read, except where they lie outside the image: zero.
    for (int slot = 0; slot < 2; ++slot) {
      std::uint8_t* base = path[index(pass)][slot] + st.offset + kAlign;
      std::memset(base, 0, pixel_bytes);
      std::memset(base + width_bytes - pixel_bytes, 0, pixel_bytes);
    }
  }
  // The right winners a strip's check reads (up to j = t1 - 1 + D - 1, and
  // the AVX2 gathers two entries further) are final once the strip holding
  // the last of them has passed the row.
  for (int s = 0, c = 0; s < nstrips; ++s) {
    const int last = std::min(W - 1, strips[s].t1 - 1 + D - 1) + 2;
    while (c < nstrips - 1 && strips[c].t1 <= last) ++c;
    strips[s].check_after = c;
  }
}

// For each strip the other pass's strip that completes a row over the same
// columns last: in either pass a strip finishes a row after the strips
// before it.
void FastEngine::State::link() {
  for (Pass pass : {Pass::kDown, Pass::kUp}) {
    Strip* const strips = strips_of(pass);
    const Strip* const others = strips_of(other(pass));
    for (int s = 0; s < counts[index(pass)]; ++s) {
      const int lo = strips[s].x_lo;
      const int hi = lo + (strips[s].t1 - strips[s].t0);
      int gate = 0;
      for (int o = 0; o < counts[index(other(pass))]; ++o) {
        const int olo = others[o].x_lo;
        const int ohi = olo + (others[o].t1 - others[o].t0);
        if (olo < hi && lo < ohi) gate = std::max(gate, o);
      }
      strips[s].gate = gate;
    }
  }
  for (int b = 0; b < blocks(); ++b) checked[b].store(0, std::memory_order_relaxed);
  check_next.store(0, std::memory_order_relaxed);
  median_next.store(0, std::memory_order_relaxed);
}

// Both passes, then, with median_dst, the median into it; every worker goes
// from one to the next as soon as the one before is complete.
void FastEngine::State::run(void* median_dst) {
  const MedianArgs m = median_args(median_dst);
  struct Body : cv::ParallelLoopBody {
    State* state;
    const MedianArgs* median;
    void operator()(const cv::Range& r) const override {
      for (int w = r.start; w < r.end; ++w) {
        // With both passes at once the workers of pass 2 come after those
        // of pass 1; one after the other, the one worker has strip 0 of
        // each.
        const std::int64_t wall0 = now_ns(), cpu0 = thread_cpu_ns();
        Scheduler& scheduler = *state->scheduler;
        std::chrono::steady_clock::duration slept{0};
        WorkerTime& t = state->times[static_cast<std::size_t>(w)];
        if (state->concurrent) {
          // Back to the strip this thread held in the last frame, so that
          // the strip's width fits the thread's speed.
          t.slot = state->strip_widths->slot_of_this_thread();
          const int home = state->strip_widths->lane_of(t.slot, t.slot >= 0 ? t.slot : w);
          slept += scheduler.work(*state, w, home, 0, 2);
        } else {
          slept += scheduler.work(*state, w, w, 0, 1);
          slept += scheduler.work(*state, w, state->counts[0] + w, 1, 2);
        }
        if (median->dst) state->finish_rows(*median);
        t.wall += now_ns() - wall0 - std::chrono::duration_cast<std::chrono::nanoseconds>(slept).count();
        t.cpu += thread_cpu_ns() - cpu0;
      }
    }
  };
  Body body;
  body.state = this;
  body.median = &m;
  for (int w = 0; w < nworkers; ++w) times[static_cast<std::size_t>(w)] = WorkerTime();
  const std::int64_t start = now_ns();
  cv::parallel_for_(cv::Range(0, nworkers), body, nworkers);
  const double ms = static_cast<double>(now_ns() - start) * 1e-6;
  std::int64_t wall = 0, cpu = 0;
  for (int w = 0; w < nworkers; ++w) {
    wall += times[static_cast<std::size_t>(w)].wall;
    cpu += times[static_cast<std::size_t>(w)].cpu;
  }
  if (concurrent) {
    StripWidths& sw = *strip_widths;
    const int lanes = counts[0] + counts[1];
    sw.begin_record(lanes);
    for (int w = 0; w < nworkers; ++w) {
      const WorkerTime& t = times[static_cast<std::size_t>(w)];
      sw.measured(t.slot, t.sampled_pixels, t.sampled_ns);
    }
    for (int l = 0; l < lanes; ++l) {
      const int w = scheduler->home_of(l);
      sw.held(l, w >= 0 && w < nworkers ? times[static_cast<std::size_t>(w)].slot : -1);
    }
    sw.end_record();
  }
  strip_count->record(nworkers, wall > 0 && cpu > 0 ? static_cast<double>(cpu) / static_cast<double>(wall) : 1.0, ms);
}

// Starts the pool's threads and sizes the first frame's strips: every worker
// touches its line buffers; then the workers meet, and each spins for
// kProbeTime: the CPU time each got over that time, summed, is the number
// of cores they had (from which the first frame's count follows, below).
// They meet first because a worker of an idle pool can take a millisecond
// to wake: timed from the loop's start it would count as a fraction of a
// core. A worker that comes after kProbeWait, when the others have gone on,
// ran after another one on the same thread and counts for nothing.
void FastEngine::State::start_pool() {
  const int requested = std::max(1, std::min(cv::getNumThreads(), pool));
  struct Body : cv::ParallelLoopBody {
    State* state;
    bool timed = false;
    int workers = 0;            // that the meeting waits for
    std::int64_t deadline = 0;  // of the meeting
    mutable std::atomic<int> arrived{0};
    void operator()(const cv::Range& r) const override {
      for (int w = r.start; w < r.end; ++w) {
        const Lines& l = state->lines[static_cast<std::size_t>(w)];
        std::memset(l.horizontal, 0, state->strip_bytes);
        if (!timed) continue;
        const int n = arrived.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (now_ns() >= deadline) continue;
        for (int seen = n; seen < workers && now_ns() < deadline;) {
          cpu_relax();
          seen = arrived.load(std::memory_order_acquire);
        }
        const std::int64_t wall0 = now_ns(), cpu0 = thread_cpu_ns();
        const std::int64_t until = wall0 + std::chrono::duration_cast<std::chrono::nanoseconds>(kProbeTime).count();
        while (now_ns() < until) cpu_relax();
        WorkerTime& t = state->times[static_cast<std::size_t>(w)];
        t.wall = now_ns() - wall0;
        t.cpu = cpu0 > 0 ? thread_cpu_ns() - cpu0 : t.wall;  // no CPU clock: a whole core
      }
    }
  };
  Body body;
  body.state = this;
  // The first loop starts the threads, the second times them; one worker
  // needs no timing.
  cv::parallel_for_(cv::Range(0, requested), body, requested);
  if (requested == 1) {
    strip_count->start(requested, 1);
    return;
  }
  for (int w = 0; w < requested; ++w) times[static_cast<std::size_t>(w)] = WorkerTime();
  body.timed = true;
  body.workers = requested;
  body.deadline = now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(kProbeWait).count();
  cv::parallel_for_(cv::Range(0, requested), body, requested);
  double cpu = 0, wall = 0;
  int met = 0;  // workers timed together
  for (int w = 0; w < requested; ++w) {
    const WorkerTime& t = times[static_cast<std::size_t>(w)];
    if (t.wall <= 0) continue;
    cpu += static_cast<double>(std::min(t.cpu, t.wall));
    wall += static_cast<double>(t.wall);
    ++met;
  }
  if (met == 0 || cpu <= 0) {
    strip_count->start(requested, 1);
    return;
  }
  // The cores the workers had is met x share. With other busy threads on
  // the machine that is their fair share beside those threads, more than
  // the cores those threads leave free: with m workers, k other threads and
  // c CPUs a worker's share is c / (m + k), so k = c / share - m, and c - k
  // cores are free.
  const double share = cpu / wall;
  const double cpus = std::max(1, cv::getNumberOfCPUs());
  const double cores = std::min(met * share, cpus + met - cpus / share);
  strip_count->start(requested, std::max(1, static_cast<int>(cores + 0.5)));
}

// The left-right check, when the passes did not do it, and the median, in
// blocks of rows that go to whichever worker asks first. A block's median
// waits for the check of its own and its neighbouring blocks: every block
// is taken for the check before any worker gets to the median, and the
// worker that took it is running it.
void FastEngine::State::finish_rows(const MedianArgs& m) {
  const int n = blocks();
  if (!check_in_pass) {
    for (int b; (b = check_next.fetch_add(1, std::memory_order_relaxed)) < n;) {
      for (int y = b * kBlockRows; y < std::min(H, (b + 1) * kBlockRows); ++y) {
        check_rows(y, 0, W, left_row(y), left_row(y), static_cast<std::uint16_t>(StereoSGM::INVALID_DISPARITY));
      }
      checked[b].store(1, std::memory_order_release);
    }
  }
  for (int b; (b = median_next.fetch_add(1, std::memory_order_relaxed)) < n;) {
    if (!check_in_pass) {
      for (int c = std::max(0, b - 1); c <= std::min(n - 1, b + 1); ++c) {
        while (checked[c].load(std::memory_order_acquire) == 0) cpu_relax();
      }
    }
    kernels->median(m, b * kBlockRows, std::min(H, (b + 1) * kBlockRows));
  }
}

// What the strip can do now; called with the strip held.
FastEngine::State::Next FastEngine::State::next(Pass pass, int s) const {
  Strip* const strips = strips_of(pass);
  const Strip& st = strips[s];
  // A row's left-right check comes first, while that row's winners are still
  // in the cache: with one strip it would otherwise wait for the end of the
  // pass, and read every row back from memory.
  const bool checks = pass == Pass::kUp && check_in_pass;
  if (checks && st.check_row < st.row &&
      strips[st.check_after].b_done.load(std::memory_order_seq_cst) > st.check_row) {
    return Next::kCheck;
  }
  const int i = st.row;
  if (i < H) {
    if (st.next_is_a) {
      const int y = pass == Pass::kDown ? i : H - 1 - i;
      // The second pass over the row needs the first's sums of these columns.
      const bool stored = role(pass, y) == Role::kFirst ||
                          strips_of(other(pass))[st.gate].b_done.load(std::memory_order_seq_cst) > H - 1 - i;
      if (stored && (s == 0 || strips[s - 1].b_done.load(std::memory_order_seq_cst) > i)) return Next::kA;
    } else {
      if (s == counts[index(pass)] - 1 || strips[s + 1].f_done.load(std::memory_order_seq_cst) >= i) {
        return Next::kB;
      }
    }
  }
  if (st.row == H && (!checks || st.check_row == H)) return Next::kFinish;
  return Next::kNothing;
}

// Runs the strip's next unit, or a pending left-right check, if something
// is ready.
LaneWork::Step FastEngine::State::step(int lane, int worker) {
  const Pass pass = lane < counts[0] ? Pass::kDown : Pass::kUp;
  const int s = pass == Pass::kDown ? lane : lane - counts[0];
  Strip& st = strips_of(pass)[s];
  switch (next(pass, s)) {
    case Next::kA: {
      const bool sampled = concurrent && st.row % kSpeedSampleRows == 0;
      const std::int64_t start = sampled ? now_ns() : 0;
      run_unit(pass, s, st.row, true);
      if (sampled) {
        WorkerTime& t = times[static_cast<std::size_t>(worker)];
        t.sampled_ns += now_ns() - start;
        t.sampled_pixels += st.t1 - st.t0 - 1;
      }
      st.next_is_a = false;
      return Step::kRan;
    }
    case Next::kB:
      run_unit(pass, s, st.row, false);
      st.next_is_a = true;
      ++st.row;
      st.b_done.store(st.row, std::memory_order_seq_cst);
      return Step::kRan;
    case Next::kCheck: {
      const int y = H - 1 - st.check_row;
      std::uint16_t* left = left_row(y);
      check_rows(y, W - st.t1, W - st.t0, left, left, static_cast<std::uint16_t>(StereoSGM::INVALID_DISPARITY));
      ++st.check_row;
      return Step::kRan;
    }
    case Next::kFinish:
      return Step::kDone;
    case Next::kNothing:
      break;
  }
  return Step::kWait;
}

void FastEngine::State::run_unit(Pass pass, int s, int i, bool a_unit) {
  Strip* const strips = strips_of(pass);
  Strip& st = strips[s];
  const int y = pass == Pass::kDown ? i : H - 1 - i;
  const int nstrips = counts[index(pass)];
  const bool second = role(pass, y) == Role::kSecond;
  std::uint8_t* const (&rows)[2] = path[index(pass)];
  PassArgs a = base;
  a.backward = pass == Pass::kUp;
  const int x_hi = st.x_lo + (st.t1 - st.t0);
  // The census of the strip's next row reads one image row that this row's
  // did not, a short stretch of it in each image: fetched now, it arrives
  // while this row is aggregated instead of stalling the next census.
  const int y_next = pass == Pass::kDown ? y + 1 : y - 1;
  if (a_unit && y_next >= 0 && y_next < H && census_at(pass, y_next)) {
    const int y_new = pass == Pass::kDown ? y_next + kCensusRadiusY : y_next - kCensusRadiusY;
    if (y_new >= 0 && y_new < H) {
      const std::size_t pixel = config.input_bits == 16 ? 2 : 1;
      const std::size_t row = static_cast<std::size_t>(y_new) * W * pixel;
      const std::size_t end = static_cast<std::size_t>(std::min(W, x_hi + kCensusRadiusX)) * pixel;
      prefetch_bytes(images[0], row + static_cast<std::size_t>(std::max(0, st.x_lo - kCensusRadiusX)) * pixel,
                     row + end);
      prefetch_bytes(images[1],
                     row + static_cast<std::size_t>(std::max(0, st.x_lo - (D - 1) - kCensusRadiusX)) * pixel,
                     row + end);
    }
  }
  // The census of the strip's row, computed here so that it never leaves
  // the worker's cache.
  if (a_unit && census_at(pass, y)) {
    CensusArgs c;
    c.width = W;
    c.height = H;
    c.input_bits = config.input_bits;
    c.type = config.param.census_type;
    c.stride = plane_stride;
    c.image = images[0];
    c.x0 = st.x_lo;
    c.x1 = x_hi;
    c.pos0 = st.x_lo;
    c.planes = st.census[0];
    kernels->census(c, y, y + 1);
    c.image = images[1];
    c.mirrored = true;
    c.x0 = std::max(0, st.x_lo - (D - 1));
    c.pos0 = W - x_hi;
    c.planes = st.census[1];
    kernels->census(c, y, y + 1);
  }
  a.left_planes = st.census[0];
  a.right_planes = st.census[1];
  a.left_x0 = st.x_lo;
  a.right_pos0 = W - x_hi;
  const int slot = i & 1;
  a.prev = (i == 0 ? zero_path : rows[slot ^ 1]) + st.offset + kAlign;
  a.cur = rows[slot] + st.offset + kAlign;
  a.path_x0 = st.x_lo;
  a.path_stride = static_cast<int>(pixel_bytes / lane_bytes);
  a.horizontal = st.horizontal;
  const std::size_t row_bytes = static_cast<std::size_t>(W) * (config.input_bits == 16 ? 2 : 1);
  const int y_prev = i == 0 ? y : (pass == Pass::kDown ? y - 1 : y + 1);
  a.image_row = static_cast<const std::uint8_t*>(images[0]) + static_cast<std::size_t>(y) * row_bytes;
  a.image_prev = static_cast<const std::uint8_t*>(images[0]) + static_cast<std::size_t>(y_prev) * row_bytes;
  a.volume_row = reinterpret_cast<std::uint16_t*>(volume.bytes()) + static_cast<std::size_t>(y) * W * D;
  // The second pass over a row reads the volume, which the first wrote past
  // the caches, once; the kernel prefetches the entries of the row it
  // reaches next. A strip's stretch of a row is short and starts anew on
  // each row, and even a whole row read backwards is not followed well
  // enough by the hardware prefetcher.
  if (second && y_next >= 0 && y_next < H) {
    a.volume_next = reinterpret_cast<std::uint16_t*>(volume.bytes()) + static_cast<std::size_t>(y_next) * W * D;
  }
  const std::size_t vector_bytes = static_cast<std::size_t>(D) * lane_bytes;
  if (a_unit) {
    // The horizontal path enters from the strip before, or starts here.
    if (s == 0) {
      std::memset(st.horizontal, 0, vector_bytes);
    } else {
      std::memcpy(st.horizontal, strips[s - 1].mailbox, vector_bytes);
    }
  }
  // Pixel t of strip r: its element in the strip's path buffers.
  auto element = [&](int r, int t) {
    const int x = pass == Pass::kDown ? t : W - 1 - t;
    return static_cast<std::size_t>(x + 1 - strips[r].x_lo) * pixel_bytes;
  };
  // A's first pixel is what the strip before needs beside its last pixel,
  // B's last pixel what the strip after needs beside its first.
  auto share = [&](int t, int r) {
    std::memcpy(rows[slot] + strips[r].offset + kAlign + element(r, t), rows[slot] + st.offset + kAlign + element(s, t),
                pixel_bytes);
  };
  auto aggregate = [&](int t0, int t1) { second ? kernels->second(a, t0, t1) : kernels->first(a, t0, t1); };
  if (second) {
    a.right_min = right_min(y);
    a.right_arg = right_arg(y);
    a.scratch = st.scratch;
    a.left_out = left_row(y);
  }
  if (second && a_unit) {
    // Right-winner entries j = W-1-x+d this strip is the first to reach:
    // going up (j = t + d) those beyond the strip before; going down those
    // of the right pixels under the strip, and all beyond for the first.
    const int j0 = pass == Pass::kUp ? (s == 0 ? 0 : st.t0 + D - 1) : W - x_hi;
    const int j1 = pass == Pass::kUp ? st.t1 + D - 1 : (s == 0 ? W + D - 1 : W - st.x_lo);
    if (right_stride > 0) {
      for (int parity = 0; parity < 2; ++parity) {
        const ElementRange e = right_winner_range(j0, j1, parity, right_stride);
        std::fill(a.right_min + e.begin, a.right_min + e.end, std::uint16_t(0xFFFF));
        std::fill(a.right_arg + e.begin, a.right_arg + e.end, detail::INVALID_MARK);
      }
    } else {
      std::fill(a.right_min + j0, a.right_min + j1, std::uint16_t(0xFFFF));
      std::fill(a.right_arg + j0, a.right_arg + j1, detail::INVALID_MARK);
    }
  }
  if (a_unit && s > 0) {
    // The first pixel alone, then the rest: the strip before needs only that
    // pixel for its B.
    aggregate(st.t0, st.t0 + 1);
    share(st.t0, s - 1);
    st.f_done.store(i + 1, std::memory_order_seq_cst);
    scheduler->publish(lane_of(pass, s));
    aggregate(st.t0 + 1, st.t1 - 1);
  } else if (a_unit) {
    aggregate(st.t0, st.t1 - 1);
  } else {
    aggregate(st.t1 - 1, st.t1);
    std::memcpy(st.mailbox, st.horizontal, vector_bytes);
    if (s + 1 < nstrips) share(st.t1 - 1, s + 1);
  }
}

// The left-right check of row y, pixels [x0, x1), from `in` (winners or
// INVALID_MARK) to `out` (may be `in`), where failing pixels get
// invalid_value. Branch-free: which pixels fail is data.
void FastEngine::State::check_rows(int y, int x0, int x1, const std::uint16_t* in, std::uint16_t* out,
                                   std::uint16_t invalid_value) const {
  CheckArgs c;
  c.in = in;
  c.out = out;
  c.right_arg = right_arg(y);
  c.right_stride = right_stride;
  c.width = W;
  c.shift = config.param.subpixel ? StereoSGM::SUBPIXEL_SHIFT : 0;
  c.half = config.param.subpixel ? StereoSGM::SUBPIXEL_SCALE / 2 : 0;
  c.max_diff = config.param.LR_max_diff;
  c.invalid_value = invalid_value;
  kernels->check(c, x0, x1);
}

MedianArgs FastEngine::State::median_args(void* dst) const {
  MedianArgs m;
  m.src = reinterpret_cast<const std::uint16_t*>(disparity.bytes());
  m.dst = dst;
  m.width = W;
  m.height = H;
  m.output_bits = config.output_bits;
  return m;
}

void FastEngine::State::median(void* dst) {
  const MedianArgs m = median_args(dst);
  struct Body : cv::ParallelLoopBody {
    const Kernels* k;
    const MedianArgs* args;
    void operator()(const cv::Range& rows) const override { k->median(*args, rows.start, rows.end); }
  };
  Body body;
  body.k = kernels;
  body.args = &m;
  cv::parallel_for_(cv::Range(0, H), body);
}

}  // namespace simd

namespace detail {

std::unique_ptr<Engine> make_fast_engine(const Config& config, Backend backend, Backend* chosen) {
  Backend got = Backend::AUTO;
  const simd::Kernels* kernels = simd::select_kernels(backend, &got);
  if (!kernels) return nullptr;
  auto engine = std::make_unique<simd::FastEngine>(config, *kernels);
  if (chosen) *chosen = got;
  return engine;
}

}  // namespace detail
}  // namespace sgm
