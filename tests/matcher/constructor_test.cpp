/*
 * Checks which arguments the stereo matcher's constructor and its execute call accept, and how
 * they refuse the others. A table of bad configurations drives one parameterized test, which
 * builds a matcher from each row and expects std::invalid_argument with a message naming the
 * problem. Separate tests then build matchers at the edge of the allowed values, compare the
 * backend reported with the one requested, and pass null pointers to execute. Limits are tested
 * from both sides, so a changed rule in the matcher needs both the table and the accepting test
 * updated.
 */
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "sgm/stereo_sgm.hpp"

namespace {

using sgm::Parameters;

// One row of the table, filled by position, so the order of the fields matters. The name becomes
// part of the test's name and must be unique and made of letters, digits and underscores.
struct Rejection {
  const char* name;
  int width;
  int height;
  int disparity_size;
  int input_bits;
  int output_bits;
  // Kept as a plain int and cast to the enum when the matcher is built.
  int inout_type;
  std::function<void(Parameters&)> tweak;
  const char* message_part;  // the message names the problem
};

// For rows whose bad value is a constructor argument. The test calls tweak unconditionally, and an
// empty std::function would throw there.
void keep(Parameters&) {}

// A row should break one rule only, or another check could answer first with a different message.
// The P2 rows sit one step past their limit: 8 * (62 + 8130) = 65536. In the last row both sides
// are valid ints, but their product with 256 disparities is 2^68, beyond 64 bits.
const Rejection kRejections[] = {
    {"zero_width", 0, 10, 64, 8, 8, 0, keep, "width"},
    {"negative_height", 10, -1, 64, 8, 8, 0, keep, "height"},
    {"disparity_32", 100, 10, 32, 8, 8, 0, keep, "disparity_size"},
    {"disparity_96", 100, 10, 96, 8, 8, 0, keep, "disparity_size"},
    {"input_12", 100, 10, 64, 12, 8, 0, keep, "input_depth_bits"},
    {"output_32", 100, 10, 64, 8, 32, 0, keep, "output_depth_bits"},
    {"device_output", 100, 10, 64, 8, 8, 1, keep, "inout_type"},
    {"device_both", 100, 10, 64, 8, 8, 3, keep, "inout_type"},
    {"subpixel_8bit", 100, 10, 64, 8, 8, 0, [](Parameters& p) { p.subpixel = true; }, "subpixel"},
    {"negative_P1", 100, 10, 64, 8, 8, 0, [](Parameters& p) { p.P1 = -1; }, "P1"},
    {"P2_below_P1", 100, 10, 64, 8, 8, 0, [](Parameters& p) { p.P1 = 20; p.P2 = 19; }, "P2"},
    // 8 * (62 + P2) must stay within 65535: P2 <= 8129.
    {"P2_overflow_8path", 100, 10, 64, 8, 8, 0, [](Parameters& p) { p.P2 = 8130; }, "P2"},
    // 4 * (31 + P2) <= 65535: P2 <= 16352.
    {"P2_overflow_4path_symmetric", 100, 10, 64, 8, 8, 0,
     [](Parameters& p) {
       // The limit depends on both types, so they are set together with P2: 4 * (31 + 16353) =
       // 65536, one too many.
       p.path_type = sgm::PathType::SCAN_4PATH;
       p.census_type = sgm::CensusType::SYMMETRIC_CENSUS_9x7;
       p.P2 = 16353;
     },
     "P2"},
    {"negative_intensity_scale", 100, 10, 64, 8, 8, 0, [](Parameters& p) { p.P2_intensity_scale = -1; },
     "P2_intensity_scale"},
    {"uniqueness_zero", 100, 10, 64, 8, 8, 0, [](Parameters& p) { p.uniqueness = 0.0f; }, "uniqueness"},
    {"uniqueness_above_one", 100, 10, 64, 8, 8, 0, [](Parameters& p) { p.uniqueness = 1.01f; }, "uniqueness"},
    {"uniqueness_nan", 100, 10, 64, 8, 8, 0, [](Parameters& p) { p.uniqueness = std::nanf(""); }, "uniqueness"},
    // The value as it reads back, not rounded to one that the rule allows.
    {"uniqueness_just_above_one", 100, 10, 64, 8, 8, 0,
     [](Parameters& p) { p.uniqueness = std::nextafter(1.0f, 2.0f); }, "uniqueness must lie in (0, 1], got 1.0000001"},
    {"unknown_backend", 100, 10, 64, 8, 8, 0, [](Parameters& p) { p.backend = static_cast<sgm::Backend>(9); },
     "backend"},
    {"too_large", 1 << 30, 1 << 30, 256, 8, 8, 0, keep, "too large"},
};

class ConstructorRejects : public ::testing::TestWithParam<Rejection> {};

TEST_P(ConstructorRejects, WithMessageNamingTheProblem) {
  const Rejection& c = GetParam();
  Parameters param;
  c.tweak(param);
  try {
    // Only std::invalid_argument is caught below, so another exception type fails the test as
    // well.
    sgm::StereoSGM matcher(c.width, c.height, c.disparity_size, c.input_bits, c.output_bits,
                           static_cast<sgm::EXECUTE_INOUT>(c.inout_type), param);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ConstructorRejects, ::testing::ValuesIn(kRejections),
                         [](const ::testing::TestParamInfo<Rejection>& info) { return info.param.name; });

TEST(Constructor, AcceptsTheLimits) {
  Parameters param;
  param.P1 = 0;
  // 8 * (62 + 8129) = 65528 still fits, while one more is refused in the table above.
  param.P2 = 8129;  // the largest for 8 paths of 62-bit census
  param.uniqueness = 1.0f;
  // Subpixel needs the 16 output bits passed below, as the table shows it refused with 8.
  param.subpixel = true;
  param.backend = sgm::Backend::REFERENCE;
  sgm::StereoSGM matcher(1, 1, 256, 16, 16, sgm::EXECUTE_INOUT_HOST2HOST, param);
  EXPECT_EQ(matcher.width(), 1);
  EXPECT_EQ(matcher.height(), 1);
  EXPECT_EQ(matcher.disparity_size(), 256);
  EXPECT_EQ(matcher.backend(), sgm::Backend::REFERENCE);
}

TEST(Constructor, ReportsTheBackendThatRuns) {
  Parameters param;
  sgm::StereoSGM automatic(64, 8, 64, 8, 8, sgm::EXECUTE_INOUT_HOST2HOST, param);
  // AUTO is a request only: the constructor settles on a concrete backend and reports that one.
  EXPECT_NE(automatic.backend(), sgm::Backend::AUTO);
  // A named fast backend either runs as asked or is refused.
  for (sgm::Backend b : {sgm::Backend::PORTABLE, sgm::Backend::AVX2, sgm::Backend::AVX512}) {
    param.backend = b;
    try {
      sgm::StereoSGM matcher(64, 8, 64, 8, 8, sgm::EXECUTE_INOUT_HOST2HOST, param);
      EXPECT_EQ(matcher.backend(), b);
    } catch (const std::invalid_argument& e) {
      // Which backends can run depends on the machine, so a refusal passes too if its message
      // names the backend. A silent switch to another backend would fail the check above.
      EXPECT_NE(std::string(e.what()).find("backend"), std::string::npos) << e.what();
    }
  }
}

TEST(Execute, RejectsNullPointers) {
  Parameters param;
  param.backend = sgm::Backend::REFERENCE;
  sgm::StereoSGM matcher(16, 8, 64, 8, 8, sgm::EXECUTE_INOUT_HOST2HOST, param);
  // One byte per pixel, matching the 8-bit input and output of this 16 x 8 matcher.
  unsigned char left[16 * 8] = {}, right[16 * 8] = {}, out[16 * 8] = {};
  void* dst = out;
  void* null_dst = nullptr;
  EXPECT_THROW(matcher.execute(nullptr, right, &dst), std::invalid_argument);
  EXPECT_THROW(matcher.execute(left, nullptr, &dst), std::invalid_argument);
  EXPECT_THROW(matcher.execute(left, right, nullptr), std::invalid_argument);
  // execute takes the address of the output pointer, so there are two nulls to refuse: the address
  // itself, and the pointer stored there.
  EXPECT_THROW(matcher.execute(left, right, &null_dst), std::invalid_argument);
  // The output pointer itself is left alone.
  matcher.execute(left, right, &dst);
  // The result goes into the caller's buffer, and dst is not redirected to memory of the matcher.
  EXPECT_EQ(dst, static_cast<void*>(out));
}

}  // namespace
