#pragma once

// The matcher's compute shaders as SPIR-V, compiled at build time.

#include <cstddef>
#include <cstdint>

namespace sgm {
namespace gpu {

extern const std::uint32_t k_census_spv[];
extern const std::size_t k_census_spv_words;
extern const std::uint32_t k_aggregate_spv[];
extern const std::size_t k_aggregate_spv_words;
extern const std::uint32_t k_winner_spv[];
extern const std::size_t k_winner_spv_words;
extern const std::uint32_t k_check_spv[];
extern const std::size_t k_check_spv_words;
extern const std::uint32_t k_median_spv[];
extern const std::size_t k_median_spv_words;
// aggregate and winner with the subgroup emulated in shared memory, 32 lanes.
extern const std::uint32_t k_aggregate_lanes32_spv[];
extern const std::size_t k_aggregate_lanes32_spv_words;
extern const std::uint32_t k_winner_lanes32_spv[];
extern const std::size_t k_winner_lanes32_spv_words;

}  // namespace gpu
}  // namespace sgm
