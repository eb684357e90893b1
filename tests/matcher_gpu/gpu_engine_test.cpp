// The GPU engine must give the reference engine's results bit for bit, with
// the Vulkan validation layers on and silent. Runs on whatever Vulkan device
// there is (in CI: lavapipe at several subgroup sizes, set through
// LP_NATIVE_VECTOR_WIDTH by ctest); skips when there is none.

#include "gpu/gpu_engine.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "driver_kept_loaded.hpp"
#include "internal.hpp"
#include "sgm/stereo_sgm.hpp"

namespace {

using sgm::Backend;
using sgm::CensusType;
using sgm::PathType;
using sgm::detail::Config;
using sgm::detail::Engine;

// Every validation message of every engine the tests make.
std::mutex g_messages_mutex;
std::vector<std::string> g_messages;

std::vector<std::string> take_messages() {
  std::lock_guard<std::mutex> lock(g_messages_mutex);
  std::vector<std::string> taken;
  taken.swap(g_messages);
  return taken;
}

sgm::detail::GpuOptions validated() {
  sgm::detail::GpuOptions options;
  options.allow_cpu_device = true;
  options.validation = true;
  options.on_validation_message = [](const std::string& message) {
    std::lock_guard<std::mutex> lock(g_messages_mutex);
    g_messages.push_back(message);
  };
  return options;
}

// Fails the test on any validation message collected so far.
class Gpu : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& message : take_messages()) ADD_FAILURE() << "Vulkan validation: " << message;
  }
};

// The GPU engine for c on any device; nullptr when there is no device.
// emulated_lanes 32: the disparity walks on 32 lanes emulated in shared
// memory, the width the test devices do not run.
std::unique_ptr<Engine> gpu_engine(const Config& c, std::string* why, unsigned emulated_lanes = 0) {
  sgm::detail::GpuOptions options = validated();
  options.emulated_lanes = emulated_lanes;
  return sgm::detail::make_gpu_engine(c, options, why);
}

// A configuration of the given size with the default parameters.
Config sized(int width, int height, int disparities) {
  Config c;
  c.width = width;
  c.height = height;
  c.disparity_size = disparities;
  return c;
}

#define MAKE_GPU_OR_SKIP(engine, config)                           \
  std::string why_##engine;                                        \
  std::unique_ptr<Engine> engine = gpu_engine(config, &why_##engine); \
  if (!engine) GTEST_SKIP() << "no Vulkan device: " << why_##engine

struct Pair {
  cv::Mat left;
  cv::Mat right;
};

enum class Scene { TEXTURE, NOISE, FLAT };

// TEXTURE: a smooth random texture seen shifted, plus noise; NOISE:
// unrelated noise; FLAT: one grey value, so that every cost ties.
Pair make_pair(Scene scene, int width, int height, int depth, int shift, std::uint64_t seed) {
  cv::RNG rng(seed);
  const double top = depth == CV_16U ? 65535.0 : 255.0;
  cv::Mat wide(height, width + shift, CV_32F);
  if (scene == Scene::TEXTURE) {
    cv::Mat coarse(std::max(1, height / 3), std::max(1, (width + shift) / 3), CV_32F);
    rng.fill(coarse, cv::RNG::UNIFORM, 0.0, top);
    cv::resize(coarse, wide, wide.size(), 0, 0, cv::INTER_LINEAR);
  } else if (scene == Scene::NOISE) {
    rng.fill(wide, cv::RNG::UNIFORM, 0.0, top);
  } else {
    wide.setTo(top / 3);
  }
  cv::Mat l = wide(cv::Rect(0, 0, width, height)).clone();
  cv::Mat r = wide(cv::Rect(shift, 0, width, height)).clone();
  cv::Mat n(height, width, CV_32F);
  rng.fill(n, cv::RNG::NORMAL, 0.0, top / 100);
  if (scene == Scene::TEXTURE) r += n;
  if (scene == Scene::NOISE) rng.fill(r, cv::RNG::UNIFORM, 0.0, top);
  Pair p;
  l.convertTo(p.left, depth);
  r.convertTo(p.right, depth);
  return p;
}

cv::Mat run(Engine& engine, const Pair& pair, const Config& c) {
  cv::Mat out(c.height, c.width, c.output_bits == 16 ? CV_16U : CV_8U, cv::Scalar(0xAB));
  engine.execute(pair.left.data, pair.right.data, out.data);
  return out;
}

cv::Mat reference(const Pair& pair, const Config& c) {
  return run(*sgm::detail::make_reference_engine(c), pair, c);
}

::testing::AssertionResult same(const cv::Mat& expected, const cv::Mat& actual) {
  if (expected.size() != actual.size() || expected.type() != actual.type()) {
    return ::testing::AssertionFailure() << "size or type differs";
  }
  cv::Mat differs = expected != actual;
  const int count = cv::countNonZero(differs);
  if (count == 0) return ::testing::AssertionSuccess();
  std::vector<cv::Point> where;
  cv::findNonZero(differs, where);
  const cv::Point p = where.front();
  const int e = expected.depth() == CV_16U ? expected.at<std::uint16_t>(p) : expected.at<std::uint8_t>(p);
  const int a = actual.depth() == CV_16U ? actual.at<std::uint16_t>(p) : actual.at<std::uint8_t>(p);
  return ::testing::AssertionFailure() << count << " pixels differ; first at (" << p.x << ", " << p.y
                                       << "): expected " << e << ", got " << a;
}

// ---------------------------------------------------------------- settings

struct Setting {
  const char* name;
  int width;
  int height;
  int disparities;
  int input_bits;
  int output_bits;
  PathType paths;
  CensusType census;
  bool subpixel;
  int intensity_weight;
  float uniqueness;
  int lr_max_diff;
  int p2_scale;
  Scene scene;
  int shift;
};

constexpr PathType P8 = PathType::SCAN_8PATH;
constexpr PathType P4 = PathType::SCAN_4PATH;
constexpr CensusType C62 = CensusType::CENSUS_9x7;
constexpr CensusType C31 = CensusType::SYMMETRIC_CENSUS_9x7;

const Setting kSettings[] = {
    // name                  W    H   D  in out paths census sub  w   uniq  lr scale scene shift
    {"defaults",            97,  61,  64, 8, 8,  P8, C62, false, 2, 0.95f, 1, 25, Scene::TEXTURE, 9},
    {"d128",               150,  23, 128, 8, 8,  P8, C62, false, 2, 0.95f, 1, 25, Scene::TEXTURE, 40},
    {"d256",               270,  13, 256, 8, 8,  P8, C62, false, 2, 0.95f, 1, 25, Scene::TEXTURE, 100},
    {"d256_out16",         261,  11, 256, 8, 16, P4, C31, false, 2, 0.95f, 1, 25, Scene::TEXTURE, 200},
    {"in16_out16",          77,  45,  64, 16, 16, P8, C62, false, 2, 0.95f, 1, 25, Scene::TEXTURE, 7},
    {"in16_subpixel",       83,  29, 128, 16, 16, P8, C31, true, 3, 0.9f, 2, 900, Scene::TEXTURE, 20},
    {"subpixel",            70,  33,  64, 8, 16,  P8, C62, true, 2, 0.95f, 1, 25, Scene::TEXTURE, 5},
    {"four_paths",          91,  37,  64, 8, 8,  P4, C62, false, 2, 0.95f, 1, 25, Scene::TEXTURE, 11},
    {"symmetric",           66,  40,  64, 8, 8,  P8, C31, false, 2, 0.95f, 1, 25, Scene::TEXTURE, 6},
    {"no_intensity_term",   65,  30,  64, 8, 8,  P8, C62, false, 0, 0.95f, 1, 25, Scene::TEXTURE, 8},
    {"weight4_no_scale",    63,  31,  64, 8, 8,  P8, C62, false, 4, 0.95f, 1, 0, Scene::TEXTURE, 8},
    {"uniqueness_off_lr_off", 71, 27, 64, 8, 8,  P8, C62, false, 2, 1.0f, -1, 25, Scene::NOISE, 0},
    {"strict_uniqueness",   58,  26,  64, 8, 16, P4, C62, true, 1, 0.5f, 0, 25, Scene::TEXTURE, 3},
    {"lr_wide",             52,  24, 128, 8, 8,  P8, C31, false, 2, 0.8f, 5, 10, Scene::NOISE, 0},
    {"flat_ties",           40,  20,  64, 8, 8,  P8, C62, false, 2, 0.95f, 1, 25, Scene::FLAT, 0},
    {"flat_ties_16",        37,  19, 128, 16, 16, P4, C31, true, 2, 0.95f, 1, 25, Scene::FLAT, 0},
    // A scanline whose walk with its word loops passes 65535 loop iterations, where lavapipe stops loops.
    {"long_scanline",     4200,   2, 256, 8, 8,  P4, C62, false, 2, 0.95f, 1, 25, Scene::TEXTURE, 100},
};

Config config_of(const Setting& s) {
  Config c;
  c.width = s.width;
  c.height = s.height;
  c.disparity_size = s.disparities;
  c.input_bits = s.input_bits;
  c.output_bits = s.output_bits;
  c.param.path_type = s.paths;
  c.param.census_type = s.census;
  c.param.subpixel = s.subpixel;
  c.param.intensity_weight = s.intensity_weight;
  c.param.uniqueness = s.uniqueness;
  c.param.LR_max_diff = s.lr_max_diff;
  c.param.P2_intensity_scale = s.p2_scale;
  return c;
}

class Settings : public Gpu, public ::testing::WithParamInterface<Setting> {};

// On the device's subgroups, and on 32 emulated lanes.
TEST_P(Settings, MatchTheReference) {
  const Setting& s = GetParam();
  const Config c = config_of(s);
  MAKE_GPU_OR_SKIP(engine, c);
  const Pair pair = make_pair(s.scene, s.width, s.height, s.input_bits == 16 ? CV_16U : CV_8U, s.shift, 17);
  const cv::Mat expected = reference(pair, c);
  EXPECT_TRUE(same(expected, run(*engine, pair, c))) << sgm::detail::gpu_lanes(*engine) << " lanes";
  std::string why;
  std::unique_ptr<Engine> emulated = gpu_engine(c, &why, 32);
  ASSERT_TRUE(emulated) << why;
  EXPECT_EQ(sgm::detail::gpu_lanes(*emulated), 32u);
  EXPECT_TRUE(same(expected, run(*emulated, pair, c))) << "32 emulated lanes";
}

INSTANTIATE_TEST_SUITE_P(Table, Settings, ::testing::ValuesIn(kSettings),
                         [](const ::testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the rest

// The subgroup size that ctest asked lavapipe for is the one the engine runs.
TEST_F(Gpu, RunsAtTheRequestedSubgroupSize) {
  const Config c = sized(16, 8, 64);
  MAKE_GPU_OR_SKIP(engine, c);
  const char* width = std::getenv("LP_NATIVE_VECTOR_WIDTH");
  if (width == nullptr || !sgm::detail::gpu_device_is_cpu(*engine)) GTEST_SKIP() << "not lavapipe at a set width";
  EXPECT_EQ(sgm::detail::gpu_lanes(*engine), static_cast<unsigned>(std::atoi(width) / 32))
      << sgm::detail::gpu_device_name(*engine);
}

// Every size from a single pixel up, with widths about the census window,
// the disparity count and the subgroup sizes; one matcher per size.
TEST_F(Gpu, AwkwardSizesMatchTheReference) {
  const cv::Size sizes[] = {{1, 1}, {2, 3}, {3, 1}, {8, 6}, {9, 7}, {17, 2}, {31, 9}, {65, 4}, {129, 5}, {33, 70}};
  for (const cv::Size& size : sizes) {
    Config c;
    c.width = size.width;
    c.height = size.height;
    c.disparity_size = 64;
    MAKE_GPU_OR_SKIP(engine, c);
    const Pair pair = make_pair(Scene::TEXTURE, size.width, size.height, CV_8U, 3, size.area());
    EXPECT_TRUE(same(reference(pair, c), run(*engine, pair, c))) << size.width << " x " << size.height;
  }
}

// A real pair, where there is one: the shared Tsukuba pair, else OpenCV's
// aloe sample at a quarter of its size.
TEST_F(Gpu, RealPairMatchesTheReference) {
  Pair pair;
  pair.left = cv::imread(std::string(VELKORA_SHARED_DATA) + "/tsukuba/left.png", cv::IMREAD_GRAYSCALE);
  pair.right = cv::imread(std::string(VELKORA_SHARED_DATA) + "/tsukuba/right.png", cv::IMREAD_GRAYSCALE);
  if (pair.left.empty() || pair.right.empty()) {
    pair.left = cv::imread(std::string(VELKORA_OPENCV_SAMPLES) + "/aloeL.jpg", cv::IMREAD_GRAYSCALE);
    pair.right = cv::imread(std::string(VELKORA_OPENCV_SAMPLES) + "/aloeR.jpg", cv::IMREAD_GRAYSCALE);
    if (pair.left.empty() || pair.right.empty()) GTEST_SKIP() << "no stereo pair found";
    cv::resize(pair.left, pair.left, cv::Size(pair.left.cols / 4, pair.left.rows / 4), 0, 0, cv::INTER_AREA);
    cv::resize(pair.right, pair.right, cv::Size(pair.right.cols / 4, pair.right.rows / 4), 0, 0, cv::INTER_AREA);
  }
  Config c;
  c.width = pair.left.cols;
  c.height = pair.left.rows;
  c.disparity_size = 64;
  c.output_bits = 16;
  c.param.subpixel = true;
  MAKE_GPU_OR_SKIP(engine, c);
  const cv::Mat expected = reference(pair, c);
  EXPECT_GT(cv::countNonZero(expected), c.width * c.height / 2);
  EXPECT_TRUE(same(expected, run(*engine, pair, c)));
}

// One matcher, frames of different content: each frame's result is its own.
TEST_F(Gpu, ReusedMatcherGivesFreshResults) {
  Config c;
  c.width = 45;
  c.height = 21;
  c.disparity_size = 64;
  MAKE_GPU_OR_SKIP(engine, c);
  for (std::uint64_t seed : {1, 2, 3}) {
    const Pair pair = make_pair(seed == 2 ? Scene::NOISE : Scene::TEXTURE, c.width, c.height, CV_8U, 4, seed);
    EXPECT_TRUE(same(reference(pair, c), run(*engine, pair, c))) << "frame " << seed;
  }
}

// Through the public class: GPU asked for runs on the Vulkan device.
TEST_F(Gpu, PublicClassRunsOnTheDevice) {
  Config c;
  c.width = 40;
  c.height = 12;
  c.disparity_size = 64;
  {
    std::string why;
    if (!gpu_engine(c, &why)) GTEST_SKIP() << "no Vulkan device: " << why;
  }
  sgm::Parameters p;
  p.backend = Backend::GPU;
  sgm::StereoSGM matcher(c.width, c.height, 64, 8, 8, sgm::EXECUTE_INOUT_HOST2HOST, p);
  EXPECT_EQ(matcher.backend(), Backend::GPU);
  EXPECT_FALSE(matcher.device_name().empty());
  const Pair pair = make_pair(Scene::TEXTURE, c.width, c.height, CV_8U, 4, 5);
  cv::Mat out(c.height, c.width, CV_8U);
  void* dst = out.data;
  matcher.execute(pair.left.data, pair.right.data, &dst);
  EXPECT_TRUE(same(reference(pair, c), out));
}

// A child of fork() inherits the matcher but not the driver's threads: its
// frame is refused with a line that says so, and destroying the matcher or
// leaving the process returns, where both used to wait for ever.
TEST_F(Gpu, AChildOfForkIsRefusedTheParentsDeviceAndExits) {
  const Config c = sized(40, 12, 64);
  MAKE_GPU_OR_SKIP(engine, c);
  const Pair pair = make_pair(Scene::TEXTURE, c.width, c.height, CV_8U, 4, 6);
  const cv::Mat expected = reference(pair, c);
  ASSERT_TRUE(same(expected, run(*engine, pair, c)));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);  // a hang ends the child with SIGALRM
    int code = 1;
    try {
      run(*engine, pair, c);
    } catch (const std::runtime_error& e) {
      if (std::strstr(e.what(), "a process made by fork() makes a matcher of its own") != nullptr) code = 0;
    }
    engine.reset();
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "the child's frame was not refused as it should be";
  EXPECT_TRUE(same(expected, run(*engine, pair, c))) << "the parent's matcher after the fork";
}

// An image beyond the device's dispatch limit is refused with the stage, the
// workgroups it needs and the limit.
TEST_F(Gpu, AnImageBeyondTheDispatchLimitNamesTheLimit) {
  const Config c = sized(2, 65535, 64);  // 65536 diagonals with 8 paths: one beyond the 65535 of many devices
  try {
    std::string why;
    if (!gpu_engine(c, &why)) GTEST_SKIP() << "no Vulkan device: " << why;
    GTEST_SKIP() << "the device dispatches more than 65535 workgroups along x";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("needs 65536 x 8 x 1 workgroups in the aggregation stage, beyond the "
                                         "device's maxComputeWorkGroupCount of 65535 x"),
              std::string::npos)
        << e.what();
  }
}

// AUTO takes a CPU Vulkan driver never, a real GPU when there is one.
// StereoSGM::working_bytes covers the GPU engine's buffers and, beside them, what its instance, device
// and pipelines take (about 11 MB on lavapipe), at either input and output depth.
TEST_F(Gpu, TheMemoryEstimateCoversTheBuffersAndTheDevice) {
  constexpr std::uint64_t kDevice = 11u << 20;
  struct Size {
    int width, height, disparities, bits;
  };
  const Size sizes[] = {{1024, 1024, 64, 16}, {1000, 1000, 64, 8}, {2048, 256, 128, 16}, {64, 8, 256, 16}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << "/" << size.disparities << ", "
                                    << size.bits << "-bit");
    Config c = sized(size.width, size.height, size.disparities);
    c.input_bits = size.bits;
    c.output_bits = size.bits;
    MAKE_GPU_OR_SKIP(engine, c);
    EXPECT_LE(sgm::detail::gpu_buffer_bytes(*engine) + kDevice,
              sgm::StereoSGM::working_bytes(size.width, size.height, size.disparities));
  }
}

TEST_F(Gpu, AutoTakesOnlyARealGpu) {
  sgm::StereoSGM matcher(32, 8, 64, 8, 8, sgm::EXECUTE_INOUT_HOST2HOST);
  EXPECT_EQ(matcher.backend() == Backend::GPU, sgm::detail::real_gpu_available());
  if (matcher.backend() == Backend::GPU) {
    EXPECT_FALSE(matcher.device_is_cpu());
  }
}

// Several matchers, each on its own thread with its own device, at once.
TEST_F(Gpu, MatchersOnSeveralThreads) {
  Config probe;
  probe.width = 8;
  probe.height = 8;
  probe.disparity_size = 64;
  {
    std::string why;
    if (!gpu_engine(probe, &why)) GTEST_SKIP() << "no Vulkan device: " << why;
  }
  constexpr int kThreads = 3;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      try {
        Config c;
        c.width = 30 + 7 * t;
        c.height = 15 + t;
        c.disparity_size = t == 1 ? 128 : 64;
        c.param.path_type = t == 2 ? PathType::SCAN_4PATH : PathType::SCAN_8PATH;
        std::string why;
        std::unique_ptr<Engine> engine = gpu_engine(c, &why);
        if (!engine) throw std::runtime_error(why);
        for (int frame = 0; frame < 3; ++frame) {
          const Pair pair = make_pair(Scene::TEXTURE, c.width, c.height, CV_8U, 5, 100 * t + frame);
          const ::testing::AssertionResult r = same(reference(pair, c), run(*engine, pair, c));
          if (!r) failures[t] += "frame " + std::to_string(frame) + ": " + r.message() + "\n";
        }
      } catch (const std::exception& e) {
        failures[t] = e.what();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
