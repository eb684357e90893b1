/*
 * Computes a disparity image by running the reference stages in a fixed order, each reading what
 * the earlier ones left in the member buffers: census codes, cost volume, winners, optional
 * left-right check, median filter, output conversion. execute overwrites these buffers on each
 * call, so one engine must not run two calls at once.
 */
#include <cstdint>
#include <memory>
#include <vector>

#include "internal.hpp"
#include "reference.hpp"

namespace sgm {
namespace detail {

namespace {

// Runs the stages one after another through whole-image buffers, all
// allocated once for the configured size.
class ReferenceEngine final : public Engine {
 public:
  explicit ReferenceEngine(const Config& config)
      : config_(config),
        pixels_(static_cast<std::size_t>(config.width) * config.height),
        census_left_(pixels_),
        census_right_(pixels_),
        volume_(pixels_ * config.disparity_size),
        left_(pixels_),
        right_(pixels_),
        filtered_(pixels_) {}

  // Both inputs are read as packed rows of width * height pixels, 16-bit or 8-bit according to
  // input_bits.
  void execute(const void* left, const void* right, void* dst) override {
    const int W = config_.width;
    const int H = config_.height;
    const CensusType census = config_.param.census_type;
    reference::census_transform(left, W, H, config_.input_bits, census, census_left_.data());
    reference::census_transform(right, W, H, config_.input_bits, census, census_right_.data());
    reference::aggregate_costs(left, right, census_left_.data(), census_right_.data(), config_, volume_.data());
    reference::select_winner(volume_.data(), config_, left_.data(), right_.data());
    // A negative LR_max_diff turns the check off; pixels that failed the uniqueness test stay
    // marked either way.
    if (config_.param.LR_max_diff >= 0) {
      reference::check_consistency(left_.data(), right_.data(), config_);
    }
    // Has to follow the check, which skips INVALID_MARK, and precede the median filter, which
    // knows only INVALID_DISPARITY and would rank 0xFFFF as a very large disparity.
    for (std::uint16_t& value : left_) {
      if (value == INVALID_MARK) value = static_cast<std::uint16_t>(StereoSGM::INVALID_DISPARITY);
    }
    reference::median_filter(left_.data(), W, H, filtered_.data());

    if (config_.output_bits == 16) {
      std::uint16_t* out = static_cast<std::uint16_t*>(dst);
      for (std::size_t i = 0; i < pixels_; ++i) out[i] = filtered_[i];
    } else {
      // Without subpixel the values are whole disparities below 256.
      std::uint8_t* out = static_cast<std::uint8_t*>(dst);
      for (std::size_t i = 0; i < pixels_; ++i) out[i] = static_cast<std::uint8_t>(filtered_[i]);
    }
  }

 private:
  Config config_;
  // Must stay declared ahead of the vectors: members are initialised in declaration order, and the
  // vector sizes come from this one.
  std::size_t pixels_;
  std::vector<std::uint64_t> census_left_;
  std::vector<std::uint64_t> census_right_;
  std::vector<std::uint16_t> volume_;
  std::vector<std::uint16_t> left_;
  std::vector<std::uint16_t> right_;
  std::vector<std::uint16_t> filtered_;
};

}  // namespace

std::unique_ptr<Engine> make_reference_engine(const Config& config) {
  return std::make_unique<ReferenceEngine>(config);
}

}  // namespace detail
}  // namespace sgm
