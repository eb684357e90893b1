#include "sgm/stereo_sgm.hpp"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal.hpp"
#if defined(VELKORA_SGM_HAVE_GPU)
#include "gpu/gpu_engine.hpp"
#endif

namespace sgm {

namespace {

[[noreturn]] void reject(const std::string& what) {
  throw std::invalid_argument("sgm::StereoSGM: " + what);
}

int path_count(PathType type) { return type == PathType::SCAN_8PATH ? 8 : 4; }

const char* backend_name(Backend b) {
  switch (b) {
    case Backend::AUTO: return "AUTO";
    case Backend::REFERENCE: return "REFERENCE";
    case Backend::PORTABLE: return "PORTABLE";
    case Backend::AVX2: return "AVX2";
    case Backend::AVX512: return "AVX512";
    case Backend::GPU: return "GPU";
  }
  return "unknown";
}

}  // namespace

namespace detail {

void validate(const Config& c, EXECUTE_INOUT inout_type) {
  const Parameters& p = c.param;
  if (c.width < 1) reject("width must be at least 1, got " + std::to_string(c.width));
  if (c.height < 1) reject("height must be at least 1, got " + std::to_string(c.height));
  if (c.disparity_size != 64 && c.disparity_size != 128 && c.disparity_size != 256) {
    reject("disparity_size must be 64, 128 or 256, got " + std::to_string(c.disparity_size));
  }
  if (c.input_bits != 8 && c.input_bits != 16) {
    reject("input_depth_bits must be 8 or 16, got " + std::to_string(c.input_bits));
  }
  if (c.output_bits != 8 && c.output_bits != 16) {
    reject("output_depth_bits must be 8 or 16, got " + std::to_string(c.output_bits));
  }
  if (inout_type != EXECUTE_INOUT_HOST2HOST) {
    reject("inout_type must be EXECUTE_INOUT_HOST2HOST (0) on every engine, got " +
           std::to_string(static_cast<int>(inout_type)));
  }
  if (p.path_type != PathType::SCAN_4PATH && p.path_type != PathType::SCAN_8PATH) {
    reject("unknown path_type " + std::to_string(static_cast<int>(p.path_type)));
  }
  if (p.census_type != CensusType::CENSUS_9x7 && p.census_type != CensusType::SYMMETRIC_CENSUS_9x7) {
    reject("unknown census_type " + std::to_string(static_cast<int>(p.census_type)));
  }
  if (p.backend != Backend::AUTO && p.backend != Backend::REFERENCE && p.backend != Backend::PORTABLE &&
      p.backend != Backend::AVX2 && p.backend != Backend::AVX512 && p.backend != Backend::GPU) {
    reject("unknown backend " + std::to_string(static_cast<int>(p.backend)));
  }
  if (p.subpixel && c.output_bits != 16) reject("subpixel needs output_depth_bits 16");
  if (p.P1 < 0) reject("P1 must not be negative, got " + std::to_string(p.P1));
  if (p.P2 < p.P1) {
    reject("P2 must be at least P1, got P1 " + std::to_string(p.P1) + " and P2 " + std::to_string(p.P2));
  }
  // Each path's cost stays at or below census bits + P2; the sum over the
  // paths is kept in 16 bits.
  const int paths = path_count(p.path_type);
  const std::int64_t max_p2 = 0xFFFF / paths - detail::census_bits(p.census_type);
  if (p.P2 > max_p2) {
    reject("P2 must be at most " + std::to_string(max_p2) + " for " + std::to_string(paths) +
           " paths, got " + std::to_string(p.P2));
  }
  if (p.P2_intensity_scale < 0) {
    reject("P2_intensity_scale must not be negative, got " + std::to_string(p.P2_intensity_scale));
  }
  if (p.intensity_weight < 0 || p.intensity_weight > 4) {
    reject("intensity_weight must lie in 0 .. 4, got " + std::to_string(p.intensity_weight));
  }
  if (!(p.uniqueness > 0.0f && p.uniqueness <= 1.0f)) {
    char text[32];  // the shortest decimal that reads back as this float: 1.0000001, not 1.000000
    const char* end = std::to_chars(text, text + sizeof(text), p.uniqueness).ptr;
    reject("uniqueness must lie in (0, 1], got " + std::string(text, static_cast<std::size_t>(end - text)));
  }
  // The working buffers hold up to 8 bytes per pixel and disparity.
  const std::uint64_t pixels = static_cast<std::uint64_t>(c.width) * static_cast<std::uint64_t>(c.height);
  if (pixels > std::numeric_limits<std::size_t>::max() / 8 / static_cast<std::uint64_t>(c.disparity_size)) {
    reject("image of " + std::to_string(c.width) + " x " + std::to_string(c.height) + " is too large");
  }
}

}  // namespace detail

class StereoSGM::Impl {
 public:
  explicit Impl(const detail::Config& config) : config_(config) {
    const Backend requested = config.param.backend;
    if (requested == Backend::GPU || requested == Backend::AUTO) try_gpu(requested);
    if (engine_) return;
    if (requested != Backend::REFERENCE) {
#if defined(VELKORA_SGM_HAVE_FAST)
      Backend chosen = Backend::AUTO;
      engine_ = detail::make_fast_engine(config, requested, &chosen);
      if (engine_) backend_ = chosen;
#endif
      if (!engine_ && requested != Backend::AUTO) {
        reject(std::string("backend ") + backend_name(requested) + " cannot run on this build or processor");
      }
    }
    if (!engine_) {
      engine_ = detail::make_reference_engine(config);
      backend_ = Backend::REFERENCE;
    }
  }

  // GPU: the Vulkan engine or std::runtime_error. AUTO: the engine on a real
  // GPU when there is one; a failure to set it up leaves one line on stderr
  // and the CPU engines.
  void try_gpu(Backend requested) {
#if defined(VELKORA_SGM_HAVE_GPU)
    if (requested == Backend::AUTO && !detail::real_gpu_available()) return;
    detail::GpuOptions options;
    options.allow_cpu_device = requested == Backend::GPU;
    std::string why;
    try {
      engine_ = detail::make_gpu_engine(config_, options, &why);
    } catch (const std::runtime_error& e) {
      if (requested == Backend::GPU) throw;
      std::fprintf(stderr, "sgm::StereoSGM: GPU engine unavailable, using the CPU: %s\n", e.what());
      return;
    }
    if (engine_) {
      backend_ = Backend::GPU;
      device_name_ = detail::gpu_device_name(*engine_);
      device_is_cpu_ = detail::gpu_device_is_cpu(*engine_);
      return;
    }
    if (requested == Backend::GPU) throw std::runtime_error("sgm::StereoSGM: backend GPU: " + why);
#else
    if (requested == Backend::GPU) {
      throw std::runtime_error("sgm::StereoSGM: backend GPU: this build has no GPU engine");
    }
#endif
  }

  detail::Config config_;
  std::unique_ptr<detail::Engine> engine_;
  std::mutex execute_mutex_;  // one execute at a time
  Backend backend_ = Backend::REFERENCE;
  std::string device_name_;
  bool device_is_cpu_ = false;
};

StereoSGM::StereoSGM(int width, int height, int disparity_size, int input_depth_bits, int output_depth_bits,
                     EXECUTE_INOUT inout_type, const Parameters& param) {
  detail::Config config;
  config.width = width;
  config.height = height;
  config.disparity_size = disparity_size;
  config.input_bits = input_depth_bits;
  config.output_bits = output_depth_bits;
  config.param = param;
  detail::validate(config, inout_type);
  impl_ = std::make_unique<Impl>(config);
}

StereoSGM::~StereoSGM() = default;

void StereoSGM::execute(const void* left_pixels, const void* right_pixels, void** dst) {
  if (left_pixels == nullptr) reject("execute: left image pointer is null");
  if (right_pixels == nullptr) reject("execute: right image pointer is null");
  if (dst == nullptr) reject("execute: output pointer is null");
  if (*dst == nullptr) reject("execute: output buffer pointer is null");
  // The engine's buffers and workers serve one frame at a time; a matcher shared by two threads
  // (through copies of its owner) runs their frames one after the other.
  std::lock_guard<std::mutex> lock(impl_->execute_mutex_);
  impl_->engine_->execute(left_pixels, right_pixels, *dst);
}

std::uint64_t StereoSGM::working_bytes(int width, int height, int disparity_size) {
  if (width < 1 || height < 1 || disparity_size < 1) return 0;
  const long double W = width, H = height, D = disparity_size;
  // Workers: as many as the CPU engine's pool holds line buffers for, OpenCV's thread count or the
  // CPUs, whichever is more (a count set above the CPUs counts).
  const long double threads = std::max({1, cv::getNumThreads(), cv::getNumberOfCPUs(),
                                        static_cast<int>(std::thread::hardware_concurrency())});
  // Per pixel: the cost volume (2 bytes a disparity) and the larger of the
  // engines' per-pixel buffers: the GPU engine's 36 bytes at 16-bit input and
  // output (both images, census codes, winners, right-winner keys, output, and
  // their staging copies) against the CPU engine's 24. Per row: the right
  // winners. Per column: the path buffers (up to 2 bytes a lane). Per worker:
  // its line buffers. Each term rounded up; 2 MB for each of the CPU engine's
  // five big buffers, which it holds in whole 2 MB pages; 16 MB for a GPU
  // engine's instance, device and pipelines (about 11 MB on lavapipe).
  const long double bytes = W * H * (2 * D + 36) + H * 4 * (D + 128) + W * 32 * D +
                            threads * (18 * (W + D + 128) + 128 * D + 65536) + 5 * (2 << 20) + (17 << 20);
  const long double largest = static_cast<long double>(std::numeric_limits<std::uint64_t>::max());
  return bytes >= largest ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(bytes);
}

int StereoSGM::width() const { return impl_->config_.width; }
int StereoSGM::height() const { return impl_->config_.height; }
int StereoSGM::disparity_size() const { return impl_->config_.disparity_size; }
Backend StereoSGM::backend() const { return impl_->backend_; }
const std::string& StereoSGM::device_name() const { return impl_->device_name_; }
bool StereoSGM::device_is_cpu() const { return impl_->device_is_cpu_; }

}  // namespace sgm
