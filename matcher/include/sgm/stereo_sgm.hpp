#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace sgm {

// Where the matcher finds its inputs and puts its output. This CPU matcher
// works on host memory only.
enum EXECUTE_INOUT {
  EXECUTE_INOUT_HOST2HOST = 0,
  EXECUTE_INOUT_HOST2DEVICE = 1,
  EXECUTE_INOUT_DEVICE2HOST = 2,
  EXECUTE_INOUT_DEVICE2DEVICE = 3,
};

enum class PathType { SCAN_4PATH, SCAN_8PATH };

enum class CensusType {
  CENSUS_9x7,            // 62 bits: every neighbour against the centre
  SYMMETRIC_CENSUS_9x7,  // 31 bits: centre-symmetric pairs
};

// Which implementation computes. AUTO picks a discrete or integrated GPU
// when the Vulkan loader finds one, else the fastest engine the processor
// runs. AVX512 needs the Ice Lake / Zen 4 set (F, CD, BW, DQ, VL, VBMI,
// BITALG, VPOPCNTDQ). GPU is the Vulkan compute engine on the best device
// there is, a CPU Vulkan driver too; the constructor throws
// std::runtime_error when no Vulkan device can be had.
enum class Backend { AUTO, REFERENCE, PORTABLE, AVX2, AVX512, GPU };

struct Parameters {
  int P1 = 25;                 // penalty for a disparity change of one
  int P2 = 190;                // penalty for larger changes
  // P2 shrinks where the left image changes, so that disparity jumps are
  // cheaper at edges: a step between pixels whose values differ by g uses
  // max(P1, P2 * s / (s + g)), s this scale in the input's units; 0 keeps P2.
  int P2_intensity_scale = 25;
  // The matching cost adds to the census Hamming distance this weight times
  // the absolute difference of the two pixels (in 8-bit units: the high byte
  // of 16-bit input), the sum capped at the census bits; 0 .. 4, 0 leaves
  // the census alone.
  int intensity_weight = 2;
  float uniqueness = 0.95f;    // best must be <= uniqueness * best outside best +- 1
  bool subpixel = false;       // 16-bit output only: disparity * 16 + fraction
  PathType path_type = PathType::SCAN_8PATH;
  int LR_max_diff = 1;         // < 0 disables the left-right check
  CensusType census_type = CensusType::CENSUS_9x7;
  Backend backend = Backend::AUTO;
};

// Semi-global stereo matcher: census transform, Hamming cost, path
// aggregation, winner-takes-all, left-right check, 3x3 median.
class StereoSGM {
 public:
  static constexpr int SUBPIXEL_SHIFT = 4;
  static constexpr int SUBPIXEL_SCALE = 1 << SUBPIXEL_SHIFT;
  // Value of pixels that fail the uniqueness or left-right check.
  static constexpr int INVALID_DISPARITY = 0;

  // disparity_size: 64, 128 or 256; input_depth_bits: 8 or 16;
  // output_depth_bits: 8 or 16. Throws std::invalid_argument otherwise.
  StereoSGM(int width, int height, int disparity_size, int input_depth_bits, int output_depth_bits,
            EXECUTE_INOUT inout_type, const Parameters& param = Parameters());
  virtual ~StereoSGM();

  // Bytes of working memory a matcher of this size and disparity count
  // allocates, whichever engine it picks: a safe upper estimate, so that a
  // caller can refuse a frame before the constructor asks for the memory.
  // It counts OpenCV's thread count at the time of the call, so it holds for
  // a matcher constructed under the same count. 0 for a size or count below
  // 1; saturates at the largest uint64.
  static std::uint64_t working_bytes(int width, int height, int disparity_size);

  StereoSGM(const StereoSGM&) = delete;
  StereoSGM& operator=(const StereoSGM&) = delete;

  // Reads width * height pixels from each input (rows packed, no padding) and
  // writes width * height disparities to *dst. Calls from several threads on
  // one matcher run one after the other.
  void execute(const void* left_pixels, const void* right_pixels, void** dst);

  int width() const;
  int height() const;
  int disparity_size() const;
  // The backend actually in use (never AUTO).
  Backend backend() const;
  // With backend() GPU: the Vulkan device's name, and whether it is a CPU
  // driver (an emulation, not a GPU). Empty and false otherwise.
  const std::string& device_name() const;
  bool device_is_cpu() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sgm
