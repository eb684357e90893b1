// sgm::StereoSGM on small pairs of random size, settings and contents: every
// fast backend that runs on this processor must give exactly the scalar
// reference's disparity. The inputs and the output are allocated to their
// exact size, so that AddressSanitizer sees any access past them.
//
// Input layout: 10 bytes of settings, then pixel bytes (left, then right);
// when they run out the pixels continue from a generator seeded by the input.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "fuzz_support.hpp"
#include "sgm/stereo_sgm.hpp"

namespace {

struct Case {
  int width = 1;
  int height = 1;
  int disparities = 64;
  int input_bits = 8;
  int output_bits = 8;
  sgm::Parameters param;
  bool shifted_right = false;  // right = left shifted by `shift` plus the input's bytes
  int shift = 0;
};

std::string describe(const Case& c) {
  char text[256];
  std::snprintf(text, sizeof(text),
                "%dx%d D=%d in=%d out=%d P1=%d P2=%d scale=%d weight=%d uniqueness=%.6g subpixel=%d paths=%d "
                "census=%s LR=%d",
                c.width, c.height, c.disparities, c.input_bits, c.output_bits, c.param.P1, c.param.P2,
                c.param.P2_intensity_scale, c.param.intensity_weight,
                static_cast<double>(c.param.uniqueness), c.param.subpixel ? 1 : 0,
                c.param.path_type == sgm::PathType::SCAN_8PATH ? 8 : 4,
                c.param.census_type == sgm::CensusType::CENSUS_9x7 ? "9x7" : "symmetric", c.param.LR_max_diff);
  return text;
}

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size), state_(0x9E3779B97F4A7C15ull) {
    for (std::size_t i = 0; i < size; ++i) state_ = (state_ ^ data[i]) * 0x100000001B3ull;
    if (state_ == 0) state_ = 1;
  }
  std::uint8_t next() {
    if (pos_ < size_) return data_[pos_++];
    state_ ^= state_ << 13;  // xorshift64
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint8_t>(state_ >> 24);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint64_t state_;
};

Case read_case(Bytes& in) {
  Case c;
  c.width = in.next() % 64 + 1;
  c.height = in.next() % 48 + 1;
  const std::uint8_t flags = in.next();
  c.disparities = flags & 1 ? 128 : 64;
  c.input_bits = flags & 2 ? 16 : 8;
  c.output_bits = flags & 4 ? 16 : 8;
  c.param.subpixel = c.output_bits == 16 && (flags & 8) != 0;
  c.param.path_type = flags & 16 ? sgm::PathType::SCAN_4PATH : sgm::PathType::SCAN_8PATH;
  c.param.census_type = flags & 32 ? sgm::CensusType::SYMMETRIC_CENSUS_9x7 : sgm::CensusType::CENSUS_9x7;
  static const int kLr[] = {1, -1, 0, 3};
  c.param.LR_max_diff = kLr[flags >> 6];

  // P1 <= P2 <= the largest P2 that keeps the path sum in 16 bits.
  const int paths = c.param.path_type == sgm::PathType::SCAN_8PATH ? 8 : 4;
  const int bits = c.param.census_type == sgm::CensusType::CENSUS_9x7 ? 62 : 31;
  const int max_p2 = 0xFFFF / paths - bits;
  c.param.P1 = in.next();
  const int span = in.next() | (in.next() << 8);
  c.param.P2 = c.param.P1 + span % (max_p2 - c.param.P1 + 1);
  c.param.uniqueness = static_cast<float>(in.next() + 1) / 256.0f;  // (0, 1]
  const std::uint8_t right_mode = in.next();
  c.shifted_right = (right_mode & 1) != 0;
  c.shift = (right_mode >> 1) % 64;
  c.param.P2_intensity_scale = in.next();
  c.param.intensity_weight = in.next() % 5;
  return c;
}

std::vector<std::uint8_t> run(const Case& c, sgm::Backend backend, const std::vector<std::uint8_t>& left,
                              const std::vector<std::uint8_t>& right, bool* available) {
  sgm::Parameters param = c.param;
  param.backend = backend;
  std::unique_ptr<sgm::StereoSGM> matcher;
  try {
    matcher = std::make_unique<sgm::StereoSGM>(c.width, c.height, c.disparities, c.input_bits, c.output_bits,
                                               sgm::EXECUTE_INOUT_HOST2HOST, param);
  } catch (const std::invalid_argument& e) {
    // A backend this processor cannot run is refused by name; any other
    // refusal of these valid settings is a fault.
    const std::string what = e.what();
    FUZZ_CHECK(backend != sgm::Backend::REFERENCE && backend != sgm::Backend::AUTO &&
                   what.find("cannot run") != std::string::npos,
               "matcher: constructor refused valid settings (%s): %s", describe(c).c_str(), e.what());
    *available = false;
    return {};
  }
  *available = true;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(c.width) * c.height * (c.output_bits / 8));
  void* dst = out.data();
  matcher->execute(left.data(), right.data(), &dst);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const Case c = read_case(in);
  const std::size_t pixel_bytes = static_cast<std::size_t>(c.input_bits / 8);
  const std::size_t bytes = static_cast<std::size_t>(c.width) * c.height * pixel_bytes;
  std::vector<std::uint8_t> left(bytes), right(bytes);
  for (auto& b : left) b = in.next();
  for (auto& b : right) b = in.next();
  if (c.shifted_right) {
    // A pair with a real match: right(x) = left(x + shift), with the input's
    // bytes as sparse noise.
    const std::size_t row = static_cast<std::size_t>(c.width) * pixel_bytes;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const int from = x + c.shift < c.width ? x + c.shift : x;
        for (std::size_t k = 0; k < pixel_bytes; ++k) {
          std::uint8_t& r = right[y * row + x * pixel_bytes + k];
          r = (r & 0x0F) == 0 ? r : left[y * row + from * pixel_bytes + k];
        }
      }
  }
  if (c.input_bits == 16) {
    // The matcher takes 16-bit pixels as they are; keep some inputs in the
    // range of real 10- to 12-bit sensors as well as the full range.
    if ((c.shift & 1) != 0) {
      for (std::size_t i = 1; i < bytes; i += 2) {
        left[i] &= 0x0F;
        right[i] &= 0x0F;
      }
    }
  }

  bool available = false;
  // The scalar reference runs on one thread: under the sanitizers OpenCV's
  // pool makes it several times slower. The fast backends keep their threads.
  cv::setNumThreads(1);
  const std::vector<std::uint8_t> reference = run(c, sgm::Backend::REFERENCE, left, right, &available);
  cv::setNumThreads(-1);
  // The reference's own contract: values within range.
  for (std::size_t i = 0; i < reference.size() / (c.output_bits / 8); ++i) {
    const int v = c.output_bits == 8 ? reference[i]
                                     : reference[2 * i] | (reference[2 * i + 1] << 8);  // little-endian host
    const int limit = c.param.subpixel ? c.disparities * sgm::StereoSGM::SUBPIXEL_SCALE : c.disparities;
    FUZZ_CHECK(v < limit, "matcher: reference value %d at %zu is out of range (%s)", v, i, describe(c).c_str());
  }
  for (const sgm::Backend backend : {sgm::Backend::PORTABLE, sgm::Backend::AVX2, sgm::Backend::AVX512, sgm::Backend::AUTO}) {
    const std::vector<std::uint8_t> fast = run(c, backend, left, right, &available);
    if (!available) continue;
    if (fast == reference) continue;
    std::size_t i = 0;
    while (fast[i] == reference[i]) ++i;
    const std::size_t px = i / (c.output_bits / 8);
    fuzz::broken("matcher: backend %d differs from the reference at x=%zu y=%zu (byte %u vs %u) (%s)",
                 static_cast<int>(backend), px % c.width, px / c.width, fast[i], reference[i], describe(c).c_str());
  }
  return 0;
}
