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
  // The first touch of a fresh page has the kernel clear it, which is most
  // of what building a big buffer costs; the pool's threads share the
  // pages.
  std::uint8_t* const data = data_;
  const std::size_t size = size_;
  const int pages = static_cast<int>((size + kHugePage - 1) / kHugePage);
  cv::parallel_for_(cv::Range(0, pages), [data, size](const cv::Range& r) {
    const std::size_t begin = static_cast<std::size_t>(r.start) * kHugePage;
    const std::size_t end = std::min(size, static_cast<std::size_t>(r.end) * kHugePage);
    std::memset(data + begin, 0, end - begin);
  });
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
