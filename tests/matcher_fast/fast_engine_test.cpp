// The fast engine (PORTABLE and, where the processor has them, AVX2 and AVX512) must give
// the reference engine's results bit for bit: every stage, and the output.

#include "simd/fast_engine.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "internal.hpp"
#include "reference/reference.hpp"
#include "sgm/stereo_sgm.hpp"
#include "simd/kernel_select.hpp"

namespace {

using sgm::Backend;
using sgm::CensusType;
using sgm::PathType;
using sgm::detail::Config;

// ------------------------------------------------------------------ inputs

enum class Scene { TEXTURE, NOISE, FLAT, STEPS };

// A pair of the given depth (CV_8U / CV_16U). TEXTURE: a smooth random
// texture seen shifted by `shift`, plus noise; NOISE: unrelated noise; FLAT:
// one grey value (every cost ties); STEPS: vertical bands, shifted.
struct Pair {
  cv::Mat left;
  cv::Mat right;
};

// Both images are crops of one wider picture. Column x of the left is column x of that picture,
// column x of the right is x + shift, so what the left shows at x the right shows at x - shift.
// The same seed gives the same pair.
Pair make_pair(Scene scene, int width, int height, int depth, int shift, std::uint64_t seed) {
  cv::RNG rng(seed);
  const double top = depth == CV_16U ? 65535.0 : 255.0;
  // The extra shift columns let the right crop end inside the picture, so neither view needs
  // invented border pixels.
  cv::Mat wide(height, width + shift, CV_32F);
  switch (scene) {
    case Scene::TEXTURE: {
      // A third of the size, enlarged again with linear interpolation, gives the smooth texture.
      // The lower bound of 1 matters for tiny images: width 1 with shift 1 gives 2 / 3 = 0
      // columns, which could not be resized.
      cv::Mat coarse(std::max(1, height / 3), std::max(1, (width + shift) / 3), CV_32F);
      rng.fill(coarse, cv::RNG::UNIFORM, 0.0, top);
      cv::resize(coarse, wide, wide.size(), 0, 0, cv::INTER_LINEAR);
      break;
    }
    case Scene::NOISE:
      rng.fill(wide, cv::RNG::UNIFORM, 0.0, top);
      break;
    case Scene::FLAT:
      wide.setTo(top / 3);
      break;
    case Scene::STEPS:
      // Bands are 5 columns wide and take four levels, 0 to three quarters of top, so the pattern
      // repeats every 20 columns. Away from the borders, disparities 20 apart match equally well,
      // which makes ties.
      for (int x = 0; x < wide.cols; ++x) wide.col(x).setTo(((x / 5) % 4) * top / 4);
      break;
  }
  Pair p;
  // The crops overlap in the wide picture's memory. Without clone, the noise added to the right
  // image below would also change the left one.
  cv::Mat l = wide(cv::Rect(0, 0, width, height)).clone();
  cv::Mat r = wide(cv::Rect(shift, 0, width, height)).clone();
  if (scene == Scene::TEXTURE) {
    cv::Mat n(height, width, CV_32F);
    // The last two arguments are mean and standard deviation: for 8-bit images the noise has a
    // deviation of 2.55 grey levels.
    rng.fill(n, cv::RNG::NORMAL, 0.0, top / 100);
    r += n;
  }
  if (scene == Scene::NOISE) rng.fill(r, cv::RNG::UNIFORM, 0.0, top);
  // convertTo rounds and saturates, so noise that pushes a value below 0 or above the type's
  // maximum is clamped and does not wrap round.
  l.convertTo(p.left, depth);
  r.convertTo(p.right, depth);
  return p;
}

// ---------------------------------------------------------------- settings

struct Setting {
  // The table fills these fields by position, so a new field belongs at the end with a default
  // value, as the last two have; otherwise the rows shift. The name becomes part of a test name
  // and must be unique, in letters, digits and underscores.
  const char* name;
  int width;
  int height;
  int disparity_size;
  int input_bits;
  int output_bits;
  PathType paths;
  CensusType census;
  bool subpixel;
  int P1;
  int P2;
  float uniqueness;
  // A negative value turns the left-right check off; the stage test then expects the checked
  // disparities to equal the left winners.
  int lr_max_diff;
  Scene scene;
  int intensity_scale = 15;  // P2_intensity_scale
  int intensity_weight = 2;
};

constexpr PathType P8 = PathType::SCAN_8PATH;
constexpr PathType P4 = PathType::SCAN_4PATH;
constexpr CensusType C62 = CensusType::CENSUS_9x7;
constexpr CensusType C31 = CensusType::SYMMETRIC_CENSUS_9x7;

// Every axis of the configuration, on sizes chosen to be awkward: odd,
// below and above the vector widths (16 and 32 lanes), narrower than the
// disparity range, and images too small for a census window.
const Setting kSettings[] = {
    {"default_8path", 97, 41, 64, 8, 8, P8, C62, false, 10, 120, 0.95f, 1, Scene::TEXTURE},
    {"four_paths", 97, 41, 64, 8, 8, P4, C62, false, 10, 120, 0.95f, 1, Scene::TEXTURE},
    {"symmetric_census", 83, 29, 64, 8, 8, P8, C31, false, 10, 120, 0.95f, 1, Scene::TEXTURE},
    {"d128", 173, 23, 128, 8, 8, P8, C62, false, 10, 120, 0.95f, 1, Scene::TEXTURE},
    {"d256_8bit_out", 301, 13, 256, 8, 8, P8, C62, false, 10, 120, 0.95f, 1, Scene::TEXTURE},
    {"d256_narrow", 77, 17, 256, 8, 16, P8, C62, false, 10, 120, 0.95f, 1, Scene::TEXTURE},
    {"input16", 71, 27, 64, 16, 16, P8, C62, false, 10, 120, 0.95f, 1, Scene::TEXTURE},
    {"input16_symmetric_4path", 66, 19, 128, 16, 8, P4, C31, false, 7, 90, 0.9f, 2, Scene::TEXTURE},
    {"subpixel", 89, 31, 64, 8, 16, P8, C62, true, 10, 120, 0.95f, 1, Scene::TEXTURE},
    {"subpixel_d128_16bit", 131, 21, 128, 16, 16, P8, C31, true, 5, 60, 0.99f, 0, Scene::TEXTURE},
    {"wide_lanes", 95, 33, 64, 8, 16, P8, C62, false, 40, 400, 0.95f, 1, Scene::TEXTURE},
    {"wide_lanes_4path_subpixel", 70, 25, 128, 8, 16, P4, C31, true, 100, 2000, 0.97f, 1, Scene::TEXTURE},
    {"largest_p2", 45, 15, 64, 8, 16, P8, C62, false, 8000, 8129, 1.0f, 1, Scene::TEXTURE},
    {"no_lr_check", 64, 20, 64, 8, 8, P8, C62, false, 10, 120, 0.95f, -1, Scene::TEXTURE},
    {"uniqueness_one", 50, 22, 64, 8, 8, P8, C62, false, 10, 120, 1.0f, 1, Scene::TEXTURE},
    {"p1_zero", 50, 22, 64, 8, 8, P8, C62, false, 0, 0, 0.8f, 3, Scene::TEXTURE},
    {"noise", 61, 37, 64, 8, 8, P8, C62, false, 10, 120, 0.95f, 1, Scene::NOISE},
    {"flat_ties", 47, 19, 64, 8, 16, P8, C62, true, 10, 120, 0.95f, 1, Scene::FLAT},
    {"steps_ties", 120, 14, 128, 8, 8, P8, C31, false, 10, 120, 1.0f, 1, Scene::STEPS},
    {"one_pixel", 1, 1, 64, 8, 8, P8, C62, false, 10, 120, 0.95f, 1, Scene::TEXTURE},
    {"one_row", 40, 1, 64, 8, 16, P8, C62, true, 10, 120, 0.95f, 1, Scene::TEXTURE},
    {"one_column", 1, 30, 64, 8, 8, P8, C62, false, 10, 120, 0.95f, 1, Scene::TEXTURE},
    {"two_by_two", 2, 2, 128, 16, 16, P4, C31, false, 10, 120, 0.95f, 1, Scene::TEXTURE},
    {"window_size", 9, 7, 64, 8, 8, P8, C62, false, 10, 120, 0.95f, 1, Scene::TEXTURE},
    {"below_window", 8, 6, 64, 8, 8, P8, C62, false, 10, 120, 0.95f, 1, Scene::TEXTURE},
    {"width_33", 33, 9, 64, 8, 8, P8, C62, false, 10, 120, 0.95f, 1, Scene::TEXTURE},
    // P2 fixed, P2 falling at the smallest step, 16-bit steps beyond a byte.
    {"fixed_p2", 97, 41, 64, 8, 8, P8, C62, false, 10, 120, 0.95f, 1, Scene::TEXTURE, 0},
    {"scale_one_wide", 95, 33, 64, 8, 16, P8, C62, false, 40, 400, 0.95f, 1, Scene::TEXTURE, 1},
    {"input16_scale_1000", 71, 27, 128, 16, 16, P4, C62, false, 3, 1500, 0.95f, 1, Scene::NOISE, 1000},
    // The intensity term: off, each bit of the weight, the 31-bit cap, wide
    // lanes, 16-bit input.
    {"census_only", 97, 41, 64, 8, 8, P8, C62, false, 10, 120, 0.95f, 1, Scene::TEXTURE, 15, 0},
    {"weight_1_d128", 173, 23, 128, 8, 8, P8, C62, false, 25, 190, 0.95f, 1, Scene::TEXTURE, 25, 1},
    {"weight_3_symmetric", 83, 29, 64, 8, 8, P8, C31, false, 10, 120, 0.95f, 1, Scene::NOISE, 15, 3},
    {"weight_4_wide", 95, 33, 64, 8, 16, P8, C62, true, 40, 400, 0.95f, 1, Scene::TEXTURE, 1, 4},
    {"weight_3_input16", 71, 27, 64, 16, 16, P8, C62, false, 10, 120, 0.95f, 1, Scene::NOISE, 15, 3},
};

// Reference and fast runs of one setting go through here with only the backend different, so a
// difference in the output comes from the engine and not from its parameters.
Config make_config(const Setting& s, Backend backend) {
  Config c;
  c.width = s.width;
  c.height = s.height;
  c.disparity_size = s.disparity_size;
  c.input_bits = s.input_bits;
  c.output_bits = s.output_bits;
  c.param.P1 = s.P1;
  c.param.P2 = s.P2;
  c.param.P2_intensity_scale = s.intensity_scale;
  c.param.intensity_weight = s.intensity_weight;
  c.param.uniqueness = s.uniqueness;
  c.param.subpixel = s.subpixel;
  c.param.path_type = s.paths;
  c.param.LR_max_diff = s.lr_max_diff;
  c.param.census_type = s.census;
  c.param.backend = backend;
  return c;
}

Pair make_pair(const Setting& s, std::uint64_t seed = 1) {
  // The true shift is a sixth of the width, at least 1 and below the disparity range so that it
  // can be found: width 97 gives 16, width 1 gives 1. With 64 disparities the cap of 63 takes
  // effect from width 384 on.
  const int shift = std::min(s.disparity_size - 1, std::max(1, s.width / 6));
  return make_pair(s.scene, s.width, s.height, s.input_bits == 16 ? CV_16U : CV_8U, shift, seed);
}

// The fast backends this processor runs.
std::vector<Backend> fast_backends() {
  // Ordered from narrowest to widest; the AUTO test reads the last entry as the widest backend
  // that runs, so new ones must keep that order.
  std::vector<Backend> b = {Backend::PORTABLE};
  Backend chosen;
  // A null result means this processor cannot run the kernels. Only that is asked here; the value
  // written to chosen is not used.
  if (sgm::simd::select_kernels(Backend::AVX2, &chosen)) b.push_back(Backend::AVX2);
  if (sgm::simd::select_kernels(Backend::AVX512, &chosen)) b.push_back(Backend::AVX512);
  return b;
}

const char* backend_name(Backend b) {
  return b == Backend::AVX512 ? "AVX512" : b == Backend::AVX2 ? "AVX2" : "PORTABLE";
}

// Index of the first difference, or -1.
template <typename T>
long long first_difference(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return static_cast<long long>(i);
  }
  return -1;
}

// A macro, so that a failure is reported at the line of the stage that differs. The unary plus
// promotes 8-bit values to int, which prints 65 as a number and not as the letter A.
#define EXPECT_SAME(reference, fast, what)                                                         \
  do {                                                                                             \
    const long long at = first_difference(reference, fast);                                        \
    EXPECT_EQ(at, -1) << (what) << " differs first at element " << at << ": reference "            \
                      << (at >= 0 ? +reference[at] : 0) << ", fast " << (at >= 0 ? +fast[at] : 0); \
  } while (0)

// Each call builds a new matcher, so nothing carries over between the runs being compared, and the
// matcher is built under the thread count in force at the call.
cv::Mat run_matcher(const Pair& pair, const Config& c) {
  sgm::StereoSGM matcher(c.width, c.height, c.disparity_size, c.input_bits, c.output_bits,
                         sgm::EXECUTE_INOUT_HOST2HOST, c.param);
  if (c.param.backend != Backend::AUTO) {
    // An explicit backend has to be the one that runs. If the matcher fell back to another, the
    // comparison could pass without having tested the engine it names.
    EXPECT_EQ(matcher.backend(), c.param.backend);
  }
  // Scalar(0xAB) sets each pixel to 171 in either depth. A pixel that one engine leaves unwritten
  // keeps that value and stands out, where zero could pass for a real disparity.
  cv::Mat out(pair.left.size(), c.output_bits == 16 ? CV_16U : CV_8U, cv::Scalar(0xAB));
  void* dst = out.data;
  matcher.execute(pair.left.data, pair.right.data, &dst);
  return out;
}

template <typename T>
std::vector<T> as_vector(const cv::Mat& m) {
  // Reads total() elements on from the first row, so the image must be continuous, without padding
  // between rows. The images compared here are freshly allocated whole, which guarantees it.
  return std::vector<T>(m.ptr<T>(), m.ptr<T>() + m.total());
}

void expect_same_image(const cv::Mat& reference, const cv::Mat& fast, const std::string& what) {
  // ASSERT leaves this function only, not the calling test. It stops before the pixels are read as
  // the wrong type, and the caller goes on to its next comparison.
  ASSERT_EQ(reference.type(), fast.type());
  ASSERT_EQ(reference.size(), fast.size());
  if (reference.depth() == CV_16U) {
    const std::vector<std::uint16_t> r = as_vector<std::uint16_t>(reference), f = as_vector<std::uint16_t>(fast);
    EXPECT_SAME(r, f, what);
  } else {
    const std::vector<std::uint8_t> r = as_vector<std::uint8_t>(reference), f = as_vector<std::uint8_t>(fast);
    EXPECT_SAME(r, f, what);
  }
}

// ------------------------------------------------------- stage by stage

class Stages : public ::testing::TestWithParam<std::tuple<Backend, Setting>> {};

// The reference runs as separate stages, each fed by the one before, while the fast engine runs
// once and copies out its intermediates. The checks follow the pipeline order, so the first that
// fails names the stage to look at; later failures may only follow from it.
TEST_P(Stages, EveryStageMatchesTheReference) {
  const Backend backend = std::get<0>(GetParam());
  const Setting& s = std::get<1>(GetParam());
  Backend chosen;
  const sgm::simd::Kernels* kernels = sgm::simd::select_kernels(backend, &chosen);
  // The suite is instantiated for all three backends on any machine, so those the processor lacks
  // are skipped here instead of being left out of the list.
  if (!kernels) GTEST_SKIP() << backend_name(backend) << " does not run on this processor";

  const Config c = make_config(s, backend);
  const Pair pair = make_pair(s);
  const std::size_t pixels = static_cast<std::size_t>(s.width) * s.height;
  // Since pixels is already size_t, the product is computed in that type. The default setting has
  // 97 x 41 x 64 = 254528 cells.
  const std::size_t cells = pixels * s.disparity_size;

  // Reference, stage by stage.
  std::vector<std::uint64_t> ref_cl(pixels), ref_cr(pixels);
  sgm::reference::census_transform(pair.left.data, s.width, s.height, s.input_bits, s.census, ref_cl.data());
  sgm::reference::census_transform(pair.right.data, s.width, s.height, s.input_bits, s.census, ref_cr.data());
  std::vector<std::uint16_t> ref_volume(cells);
  sgm::reference::aggregate_costs(pair.left.data, pair.right.data, ref_cl.data(), ref_cr.data(), c, ref_volume.data());
  std::vector<std::uint16_t> ref_left(pixels), ref_right(pixels);
  sgm::reference::select_winner(ref_volume.data(), c, ref_left.data(), ref_right.data());
  // The consistency check works in place, so it gets a copy; ref_left must keep the unchecked
  // winners for its own comparison below.
  std::vector<std::uint16_t> ref_checked = ref_left;
  if (s.lr_max_diff >= 0) sgm::reference::check_consistency(ref_checked.data(), ref_right.data(), c);

  // Fast engine with every intermediate tapped.
  std::vector<std::uint64_t> cl(pixels), cr(pixels);
  std::vector<std::uint16_t> volume(cells), left(pixels), right(pixels), checked(pixels);
  // The taps point into vectors owned by this test. They must be sized in full before execute,
  // pixels for the planes and cells for the volume, and outlive the call.
  sgm::simd::Taps taps;
  taps.census_left = cl.data();
  taps.census_right = cr.data();
  taps.volume = volume.data();
  taps.left = left.data();
  taps.right = right.data();
  taps.checked = checked.data();
  // Built directly from the kernels, without the public class, because the taps are passed to the
  // engine's own execute.
  sgm::simd::FastEngine engine(c, *kernels);
  cv::Mat out(pair.left.size(), s.output_bits == 16 ? CV_16U : CV_8U, cv::Scalar(0xAB));
  engine.execute(pair.left.data, pair.right.data, out.data, taps);

  EXPECT_SAME(ref_cl, cl, "left census");
  EXPECT_SAME(ref_cr, cr, "right census");
  EXPECT_SAME(ref_volume, volume, "cost volume");
  EXPECT_SAME(ref_left, left, "left winners");
  EXPECT_SAME(ref_right, right, "right winners");
  EXPECT_SAME(ref_checked, checked, "left-right check");

  // The median on the reference's checked disparities, then the output.
  std::vector<std::uint16_t> ref_median(pixels);
  // The checked disparities still carry the internal mark when they are compared above, so this
  // replacement has to come after that comparison. It comes before the median because the filter
  // is to see the public invalid value, which takes part in its ordering.
  for (std::uint16_t& v : ref_checked) {
    if (v == sgm::detail::INVALID_MARK) v = sgm::StereoSGM::INVALID_DISPARITY;
  }
  sgm::reference::median_filter(ref_checked.data(), s.width, s.height, ref_median.data());
  cv::Mat expected(pair.left.size(), out.type());
  for (std::size_t i = 0; i < pixels; ++i) {
    if (s.output_bits == 16) {
      expected.ptr<std::uint16_t>()[i] = ref_median[i];
    } else {
      // Narrowing keeps the low byte, so 300 would become 44; the fast engine's 8-bit output must
      // do the same.
      expected.ptr<std::uint8_t>()[i] = static_cast<std::uint8_t>(ref_median[i]);
    }
  }
  expect_same_image(expected, out, "output");
}

std::string setting_name(const ::testing::TestParamInfo<std::tuple<Backend, Setting>>& info) {
  // Gives names such as AVX2_d128, which can be used to filter for one backend or one setting.
  return std::string(backend_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Table, Stages,
                         ::testing::Combine(::testing::Values(Backend::PORTABLE, Backend::AVX2, Backend::AVX512),
                                            ::testing::ValuesIn(kSettings)),
                         setting_name);

// ------------------------------------------------------------ end to end

// The public class, reference backend against each fast one, on real pairs.
struct RealPair {
  std::string name;
  Pair pair;
};

// imread returns an empty image for a file it cannot read, so a missing set is left out without an
// error. The list may be short or empty, and callers must handle that.
std::vector<RealPair> real_pairs() {
  std::vector<RealPair> pairs;
  for (const char* set : {"tsukuba", "venus", "teddy", "cones"}) {
    const std::string dir = std::string(VELKORA_SHARED_DATA) + "/" + set + "/";
    cv::Mat l = cv::imread(dir + "left.png", cv::IMREAD_GRAYSCALE);
    cv::Mat r = cv::imread(dir + "right.png", cv::IMREAD_GRAYSCALE);
    if (!l.empty() && !r.empty()) pairs.push_back({set, {l, r}});
  }
  const std::string samples = VELKORA_OPENCV_SAMPLES;
  cv::Mat l = cv::imread(samples + "/aloeL.jpg", cv::IMREAD_GRAYSCALE);
  cv::Mat r = cv::imread(samples + "/aloeR.jpg", cv::IMREAD_GRAYSCALE);
  if (!l.empty() && !r.empty()) {
    // Both images shrink by the same factor, so they still form a pair, with disparities of half
    // the size. Integer division drops an odd last column or row from the count: 641 becomes 320.
    cv::resize(l, l, cv::Size(l.cols / 2, l.rows / 2), 0, 0, cv::INTER_AREA);
    cv::resize(r, r, cv::Size(r.cols / 2, r.rows / 2), 0, 0, cv::INTER_AREA);
    pairs.push_back({"aloe_half", {l, r}});
  }
  return pairs;
}

TEST(EndToEnd, RealPairsMatchTheReference) {
  const std::vector<RealPair> pairs = real_pairs();
  if (pairs.empty()) GTEST_SKIP() << "no stereo pairs in " << VELKORA_SHARED_DATA;
  struct Variant {
    const char* name;
    int disparity_size;
    int output_bits;
    PathType paths;
    CensusType census;
    bool subpixel;
  };
  const Variant variants[] = {
      {"8path_d64", 64, 8, P8, C62, false},
      {"4path_d128_symmetric", 128, 8, P4, C31, false},
      {"subpixel_d64", 64, 16, P8, C62, true},
  };
  for (const RealPair& rp : pairs) {
    for (const Variant& v : variants) {
      // Fields not set here keep their Config defaults, P1, P2 and uniqueness among them. The
      // images are 8-bit because they were read as greyscale.
      Config c;
      c.width = rp.pair.left.cols;
      c.height = rp.pair.left.rows;
      c.disparity_size = v.disparity_size;
      c.output_bits = v.output_bits;
      c.param.path_type = v.paths;
      c.param.census_type = v.census;
      c.param.subpixel = v.subpixel;
      c.param.backend = Backend::REFERENCE;
      // The reference runs once for each pair and variant, and its result serves all the fast
      // backends; only c.param.backend changes inside the loop below.
      const cv::Mat expected = run_matcher(rp.pair, c);
      for (Backend b : fast_backends()) {
        c.param.backend = b;
        expect_same_image(expected, run_matcher(rp.pair, c), rp.name + " " + v.name + " " + backend_name(b));
      }
    }
  }
}

// Random pairs of many sizes through the public class, 8-bit, default
// parameters: every width from 1 to 70 against a few heights.
TEST(EndToEnd, AwkwardSizesMatchTheReference) {
  // Widths such as 15, 16, 17 and 31, 32, 33 sit just below, on and just above a vector width,
  // where the handling of leftover pixels changes. Those under 9, like heights under 7, leave no
  // room for a whole census window.
  for (int width : {1, 2, 3, 5, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 70}) {
    for (int height : {1, 2, 4, 7, 10}) {
      // Taken by position: the first row of kSettings must stay the plain 8-bit, eight-path one
      // for this test and the thread tests to mean the same.
      Setting s = kSettings[0];
      s.width = width;
      s.height = height;
      // Heights stay below 100, so each size gets its own seed: 17 x 10 gives 1710.
      const Pair pair = make_pair(s, static_cast<std::uint64_t>(width * 100 + height));
      const cv::Mat expected = run_matcher(pair, make_config(s, Backend::REFERENCE));
      for (Backend b : fast_backends()) {
        expect_same_image(expected, run_matcher(pair, make_config(s, b)),
                          std::to_string(width) + "x" + std::to_string(height) + " " + backend_name(b));
      }
    }
  }
}

// ------------------------------------------------ threads and frames

class ThreadCount : public ::testing::Test {
 protected:
  // The thread count is global to the process. Resetting it here, and not at the end of a test,
  // also covers a test that stops early, so later tests start from OpenCV's default.
  void TearDown() override { cv::setNumThreads(-1); }
};

// The wavefront gives the same bits at any thread count, and the same as
// the reference.
TEST_F(ThreadCount, ResultsDoNotDependOnIt) {
  Setting s = kSettings[0];
  s.width = 203;
  s.height = 61;
  const Pair pair = make_pair(s);
  const cv::Mat expected = run_matcher(pair, make_config(s, Backend::REFERENCE));
  for (Backend b : fast_backends()) {
    for (int threads : {1, 2, 3, 7, 16, -1}) {
      // Set before run_matcher builds its matcher, so both construction and execution see this
      // count. The value -1 stands for OpenCV's default.
      cv::setNumThreads(threads);
      expect_same_image(expected, run_matcher(pair, make_config(s, b)),
                        std::string(backend_name(b)) + " at " + std::to_string(threads) + " threads");
    }
  }
}

// Called from inside a parallel region, OpenCV runs the matcher's own
// parallel loops serially; the passes must still finish, with the same bits.
TEST_F(ThreadCount, RunsInsideAParallelLoop) {
  Setting s = kSettings[0];
  const Pair pair = make_pair(s);
  const cv::Mat expected = run_matcher(pair, make_config(s, Backend::REFERENCE));
  for (Backend b : fast_backends()) {
    // Sized before the loop, so each iteration assigns only its own element and needs no lock. The
    // images are compared after the loop has joined.
    std::vector<cv::Mat> results(4);
    cv::parallel_for_(cv::Range(0, 4), [&](const cv::Range& r) {
      for (int i = r.start; i < r.end; ++i) results[i] = run_matcher(pair, make_config(s, b));
    });
    for (const cv::Mat& m : results) expect_same_image(expected, m, backend_name(b));
  }
}

// One matcher, frames of different content in turn: nothing of a frame
// leaks into the next.
TEST(Frames, ReusedMatcherGivesFreshResults) {
  // Also taken by position. The depths written out below, CV_8U for the noise pair and CV_16U for
  // the output, have to agree with this row.
  const Setting& s = kSettings[8];  // subpixel, 16-bit output
  const Pair a = make_pair(s, 11);
  const Pair b = make_pair(Scene::NOISE, s.width, s.height, CV_8U, 3, 12);
  const cv::Mat expected_a = run_matcher(a, make_config(s, Backend::REFERENCE));
  const cv::Mat expected_b = run_matcher(b, make_config(s, Backend::REFERENCE));
  for (Backend backend : fast_backends()) {
    const Config c = make_config(s, backend);
    sgm::StereoSGM matcher(c.width, c.height, c.disparity_size, c.input_bits, c.output_bits,
                           sgm::EXECUTE_INOUT_HOST2HOST, c.param);
    for (int frame = 0; frame < 4; ++frame) {
      // The order is a, b, a, b: frame 2 repeats the first pair after a different one, so state
      // left by b would show against expected_a, which came from a fresh matcher.
      const Pair& p = frame % 2 == 0 ? a : b;
      // A new image for each frame; reusing one would let pixels from two frames earlier hide a
      // pixel that was not written.
      cv::Mat out(p.left.size(), CV_16U, cv::Scalar(0xAB));
      void* dst = out.data;
      matcher.execute(p.left.data, p.right.data, &dst);
      expect_same_image(frame % 2 == 0 ? expected_a : expected_b, out,
                        std::string(backend_name(backend)) + " frame " + std::to_string(frame));
    }
  }
}

// ------------------------------------------------------------- backends

TEST(Backends, AutoTakesTheWidestThatRuns) {
  sgm::StereoSGM matcher(64, 16, 64, 8, 8, sgm::EXECUTE_INOUT_HOST2HOST);
  if (matcher.backend() == Backend::GPU) GTEST_SKIP() << "AUTO took a real GPU: " << matcher.device_name();
  const std::vector<Backend> fast = fast_backends();
  EXPECT_EQ(matcher.backend(), fast.back());
}

TEST(Backends, PortableRunsEverywhere) {
  // Starts as AUTO so that the check for PORTABLE below proves the call wrote its choice.
  Backend chosen = Backend::AUTO;
  ASSERT_NE(sgm::simd::select_kernels(Backend::PORTABLE, &chosen), nullptr);
  EXPECT_EQ(chosen, Backend::PORTABLE);
  // The reference engine has no kernels, so asking for them gives null, the same answer as for a
  // backend the processor cannot run.
  EXPECT_EQ(sgm::simd::select_kernels(Backend::REFERENCE, &chosen), nullptr);
}

// The memory held: one uint16 volume, the census planes and line buffers;
// far below the paths x W x H x D bytes of one volume per path.
TEST(Memory, OneVolumePlusLineBuffers) {
  Config c;
  c.width = 640;
  c.height = 480;
  c.disparity_size = 64;
  Backend chosen;
  sgm::simd::FastEngine engine(c, *sgm::simd::select_kernels(Backend::PORTABLE, &chosen));
  // 640 x 480 x 64 cells of 2 bytes are 39321600 bytes. The upper limit below adds a quarter,
  // 49152000 in all, while one byte per cell for each of eight paths would take 157286400.
  const std::size_t volume = 640u * 480u * 64u * 2u;
  EXPECT_GT(engine.working_bytes(), volume);
  EXPECT_LT(engine.working_bytes(), volume + volume / 4);
}

// StereoSGM::working_bytes is an upper bound of what the engine holds, for
// small images too (whose big buffers are whole 2 MB pages) and for a pool
// larger than the CPUs (cv::setNumThreads above their count).
TEST(Memory, TheEstimateCoversWhatTheEngineHolds) {
  const int threads_before = cv::getNumThreads();
  struct Size {
    int width, height, disparities, p2;
  };
  // P2 varies although the estimate takes only width, height and disparities, so the bound has to
  // hold whatever P2 the engine was built with. In the first row the volume is just 8 x 1 x 256 x
  // 2 = 4096 bytes, so nearly everything held is overhead.
  const Size sizes[] = {{8, 1, 256, 250}, {8, 8, 64, 120}, {640, 16, 128, 250}, {333, 97, 64, 300}, {640, 480, 64, 190}};
  for (const int threads : {threads_before, 256}) {
    // Must precede both the engine and the estimate, so that the two are compared under the same
    // thread count.
    cv::setNumThreads(threads);
    for (const Size& size : sizes) {
      SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << "/" << size.disparities << " P2 "
                                      << size.p2 << ", " << threads << " threads");
      Config c;
      c.width = size.width;
      c.height = size.height;
      c.disparity_size = size.disparities;
      c.param.P2 = size.p2;
      Backend chosen;
      sgm::simd::FastEngine engine(c, *sgm::simd::select_kernels(Backend::PORTABLE, &chosen));
      EXPECT_LE(engine.working_bytes(), sgm::StereoSGM::working_bytes(size.width, size.height, size.disparities));
    }
  }
  // Restores the count found at the start. The checks above are EXPECTs, which do not leave the
  // test, so a failed bound still gets here.
  cv::setNumThreads(threads_before);
}

}  // namespace
