// After the first frame the matcher allocates nothing: every buffer is sized
// when it is built. This binary counts operator new calls, so it stands
// apart from the other matcher tests.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <vector>

#include "sgm/stereo_sgm.hpp"
#include "simd/fast_engine.hpp"
#include "simd/kernel_select.hpp"

namespace {
// The replaced operators below serve the whole binary, on every thread, so counting happens only
// while this gate is open. The test opens it around single execute calls, which keeps building
// images, matchers and test messages out of the total.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

void* counted(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc may return null for size 0, yet operator new must not, so an empty request asks for one
  // byte. A null here then means memory ran out.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* counted_aligned(std::size_t n, std::size_t align) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  // posix_memalign refuses an alignment below the size of a pointer, so 4 is raised to 8 on a
  // 64-bit system.
  if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n ? n : 1) != 0) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned(n, static_cast<std::size_t>(a)); }
// Memory from malloc and from posix_memalign both goes back through free, so each delete form can
// be the same whichever new made the block.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

TEST(Frames, NothingIsAllocatedAfterTheFirst) {
  cv::Mat left(120, 200, CV_8U), right(120, 200, CV_8U), out(120, 200, CV_16U);
  cv::RNG rng(3);
  rng.fill(left, cv::RNG::UNIFORM, 0, 256);
  rng.fill(right, cv::RNG::UNIFORM, 0, 256);
  std::vector<sgm::Backend> backends = {sgm::Backend::PORTABLE};
  sgm::Backend chosen;
  if (sgm::simd::select_kernels(sgm::Backend::AVX2, &chosen)) backends.push_back(sgm::Backend::AVX2);
  if (sgm::simd::select_kernels(sgm::Backend::AVX512, &chosen)) backends.push_back(sgm::Backend::AVX512);
  for (sgm::Backend backend : backends) {
    for (int threads : {1, -1}) {
      cv::setNumThreads(threads);
      sgm::Parameters param;
      param.backend = backend;
      param.subpixel = true;
      sgm::StereoSGM matcher(left.cols, left.rows, 64, 8, 16, sgm::EXECUTE_INOUT_HOST2HOST, param);
      void* dst = out.data;
      // This first frame runs with the gate closed, so buffers set up on first use are not held
      // against the matcher.
      matcher.execute(left.data, right.data, &dst);
      // OpenCV's worker threads allocate for themselves when they first
      // run, which may happen in any frame: what counts is that frames
      // without allocation follow.
      int quiet = 0;
      for (int frame = 0; frame < 30 && quiet < 3; ++frame) {
        g_allocations = 0;
        g_counting = true;
        matcher.execute(left.data, right.data, &dst);
        g_counting = false;
        // One allocation starts the run again: counts of 5, 0, 2, 0, 0, 0 give quiet 0, 1, 0, 1,
        // 2, 3, and the loop ends after six frames. A matcher that allocates in each frame stays
        // at 0 through all 30 and fails.
        quiet = g_allocations.load() == 0 ? quiet + 1 : 0;
      }
      EXPECT_EQ(quiet, 3) << "threads " << threads;
    }
  }
  cv::setNumThreads(-1);
}

}  // namespace
