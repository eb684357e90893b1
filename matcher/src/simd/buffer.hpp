#pragma once

// Aligned, zero-filled memory for the fast engine's working buffers, cleared
// by the pool's threads.

#include <cstddef>
#include <cstdint>
#include <utility>

namespace sgm {
namespace simd {

class Buffer {
 public:
  // Alignment of the start and the size of every buffer.
  static constexpr std::size_t kAlign = 64;

  Buffer() = default;
  // At least `bytes` (and at least one), all zero.
  explicit Buffer(std::size_t bytes);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept : size_(o.size_), data_(o.data_), huge_(o.huge_) {
    o.size_ = 0;
    o.data_ = nullptr;
    o.huge_ = false;
  }
  Buffer& operator=(Buffer&& o) noexcept {
    std::swap(size_, o.size_);
    std::swap(data_, o.data_);
    std::swap(huge_, o.huge_);
    return *this;
  }

  std::uint8_t* bytes(std::size_t offset = 0) const { return data_ + offset; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kHugePage = std::size_t(2) << 20;
  std::size_t size_ = 0;
  std::uint8_t* data_ = nullptr;
  bool huge_ = false;  // from posix_memalign, else from cv::fastMalloc
};

}  // namespace simd
}  // namespace sgm
