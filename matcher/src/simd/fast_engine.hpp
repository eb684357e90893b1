#pragma once

// The fast engine: census planes, two aggregation passes of four paths each,
// one down the image and one up (over each row, the first to get there
// stores its sum in the one uint16 W x H x D volume, the second adds its own
// and picks the winners at once), the left-right check per row and the 3x3
// median. With several workers the two passes run at once and meet in the
// middle; the column strips of a pass run in parallel as a wavefront, a
// strip going ahead as far as its neighbours allow. The results do not
// depend on the thread count.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "internal.hpp"
#include "simd/kernels.hpp"

namespace sgm {
namespace simd {

// Intermediate results of a run, in the reference stages' layouts (W x H
// row-major; volume[(y * W + x) * D + d]). Null pointers are skipped.
struct Taps {
  std::uint64_t* census_left = nullptr;
  std::uint64_t* census_right = nullptr;
  std::uint16_t* volume = nullptr;   // sum over all paths
  std::uint16_t* left = nullptr;     // left winners, INVALID_MARK where not unique
  std::uint16_t* right = nullptr;    // right winners
  std::uint16_t* checked = nullptr;  // left after the left-right check
};

class FastEngine final : public detail::Engine {
 public:
  // Allocates every buffer for the configuration; execute allocates nothing.
  FastEngine(const detail::Config& config, const Kernels& kernels);
  ~FastEngine() override;

  void execute(const void* left, const void* right, void* dst) override;
  void execute(const void* left, const void* right, void* dst, const Taps& taps);

  // Bytes of working memory held (volume, census planes, line buffers).
  std::size_t working_bytes() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace simd
}  // namespace sgm
