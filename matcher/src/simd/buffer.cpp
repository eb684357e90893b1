#include "simd/buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <opencv2/core.hpp>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace sgm {
namespace simd {

namespace {

std::size_t round_up(std::size_t v, std::size_t a) { return (v + a - 1) / a * a; }

}  // namespace

Buffer::Buffer(std::size_t bytes) : size_(round_up(std::max<std::size_t>(bytes, 1), kAlign)) {
#if defined(__linux__)
  // Big buffers in 2 MB pages where the kernel offers them on request: the
  // passes walk many short stretches of the volume and the census rows,
  // which otherwise cost TLB misses and land on physical pages that map
  // unevenly onto the cache sets, which makes the speed vary from run to
  // run.
  if (size_ >= kHugePage) {
    size_ = round_up(size_, kHugePage);
    void* p = nullptr;
    if (posix_memalign(&p, kHugePage, size_) != 0) throw std::bad_alloc();
    madvise(p, size_, MADV_HUGEPAGE);
    data_ = static_cast<std::uint8_t*>(p);
    huge_ = true;
  }
#endif
  if (!data_) data_ = static_cast<std::uint8_t*>(cv::fastMalloc(size_));
  std::memset(data_, 0, size_);
}

Buffer::~Buffer() {
  if (huge_) {
    std::free(data_);
  } else if (data_) {
    cv::fastFree(data_);
  }
}

}  // namespace simd
}  // namespace sgm
