#pragma once

// Shared between the matcher class and its implementations; not installed.

#include <cstdint>
#include <memory>

#include "sgm/stereo_sgm.hpp"

namespace sgm {
namespace detail {

struct Config {
  int width = 0;
  int height = 0;
  int disparity_size = 0;
  int input_bits = 8;
  int output_bits = 8;
  Parameters param;
};

// Throws std::invalid_argument, with a message that names the problem,
// unless `config` is one the engines run (sizes, depths, transfer kind,
// enums, penalties, uniqueness, memory); the first problem in that order is
// the one named. StereoSGM checks every configuration with it before it
// builds an engine; the fast engine, which tests also build directly,
// checks its own.
void validate(const Config& config, EXECUTE_INOUT inout_type = EXECUTE_INOUT_HOST2HOST);

// Marks a pixel that failed the uniqueness or left-right check in the
// intermediate 16-bit disparity buffers; replaced by INVALID_DISPARITY
// before the median filter.
constexpr std::uint16_t INVALID_MARK = 0xFFFF;

// Number of census bits, which is also the largest Hamming cost.
inline int census_bits(CensusType type) { return type == CensusType::CENSUS_9x7 ? 62 : 31; }

// A pixel in the 8-bit units of the intensity term: the high byte of
// 16-bit input.
inline int intensity8(int value, int input_bits) { return input_bits == 16 ? value >> 8 : value; }

// The matching cost of a census Hamming distance and an 8-bit intensity
// difference.
inline int match_cost(int hamming, int intensity_difference, const Parameters& p, int bits) {
  const int cost = hamming + p.intensity_weight * intensity_difference;
  return cost < bits ? cost : bits;
}

// The penalty P2 of a path step between pixels whose left-image values
// differ by g >= 0.
inline int step_P2(const Parameters& p, int g) {
  if (p.P2_intensity_scale == 0) return p.P2;
  const long long s = p.P2_intensity_scale;
  const long long v = p.P2 * s / (s + g);
  return v > p.P1 ? static_cast<int>(v) : p.P1;
}

// One implementation of the whole pipeline for a fixed configuration.
// execute writes width * height disparities of output_bits to dst.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void execute(const void* left, const void* right, void* dst) = 0;
};

std::unique_ptr<Engine> make_reference_engine(const Config& config);

#if defined(VELKORA_SGM_HAVE_FAST)
// Returns nullptr when the requested backend cannot run on this processor.
// AUTO picks the best that can.
std::unique_ptr<Engine> make_fast_engine(const Config& config, Backend backend, Backend* chosen);
#endif
// The GPU engine (src/gpu/gpu_engine.hpp) when VELKORA_SGM_HAVE_GPU is set.

}  // namespace detail
}  // namespace sgm
