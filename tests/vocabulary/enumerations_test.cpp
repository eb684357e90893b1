/*
 * Pins down the numbers, storage type and printed text of the library's five enumerations. Each
 * table row carries one enumeration's names in order of value, a print function and the closing
 * value, and a parameterized test runs once per row, comparing each value's text with the name at
 * that index. Two plain tests then cover the signed one-byte storage with a few fixed values, and
 * how printing treats the stream.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "velkora/velkora.hpp"

namespace {

// Takes an int so that all five enumerations share one function type and fit in one table. The
// fixed signed-byte underlying type makes the cast defined for every value from -128 to 127, named
// or not.
template <typename Enum>
std::string Print(int value) {
  std::ostringstream os;
  os << static_cast<Enum>(value);
  return os.str();
}

struct EnumTable {
  const char* enumeration;
  std::string (*print)(int);
  int last;  // value of the closing _LAST enumerator
  std::vector<std::string> names;
};

const EnumTable kTables[] = {
    {"ErrorCode", &Print<velkora::ErrorCode>, velkora::ERROR_LAST,
     {"SUCCESS", "ERROR_FAILURE", "ERROR_FILE_OPEN_FAILED", "ERROR_CAMERA_OPEN_FAILED", "ERROR_CAMERA_NOT_OPENED",
      "ERROR_CAMERA_GRAB_FAILED", "ERROR_CAMERA_RETRIEVE_FAILED", "ERROR_CAMERA_RETRIEVE_NOT_READY",
      "ERROR_FEATURE_NOT_ACTIVATED", "ERROR_LAST"}},
    {"Mode", &Print<velkora::Mode>, velkora::MODE_LAST, {"MODE_AUTO_DETECT", "MODE_CPU", "MODE_GPU", "MODE_LAST"}},
    {"View", &Print<velkora::View>, velkora::VIEW_LAST,
     {"VIEW_LEFT", "VIEW_RIGHT", "VIEW_LEFT_UNRECTIFIED", "VIEW_RIGHT_UNRECTIFIED", "VIEW_DEPTH_MAP",
      "VIEW_DEPTH_MAP_UNNORMALIZED", "VIEW_POINT_CLOUD", "VIEW_LAST"}},
    {"Process", &Print<velkora::Process>, velkora::PROC_LAST,
     {"PROC_GRAB", "PROC_RECTIFY", "PROC_DEPTH_MAP", "PROC_POINT_CLOUD", "PROC_LAST"}},
    {"Gravity", &Print<velkora::Gravity>, velkora::GRAVITY_LAST,
     {"TOP_LEFT", "TOP_RIGHT", "BOTTOM_LEFT", "BOTTOM_RIGHT", "GRAVITY_LAST"}},
};

class EnumerationText : public testing::TestWithParam<EnumTable> {};

TEST_P(EnumerationText, EveryValuePrintsItsOwnNameAndTheRestUnknown) {
  const EnumTable& table = GetParam();
  // Stops the test on a mismatch, because the loop below indexes names by value: ErrorCode has ten
  // names, so its last value has to be 9.
  ASSERT_EQ(static_cast<int>(table.names.size()), table.last + 1) << "values run from 0 without gaps";
  for (int value = 0; value <= table.last; ++value) {
    EXPECT_EQ(table.print(value), table.names[value]) << table.enumeration << " " << value;
  }
  // Probes just past the end and both limits of a signed byte; for Mode, whose last value is 3,
  // that means 4, 5, 127, -1 and -128.
  for (int value : {table.last + 1, table.last + 2, 127, -1, -128}) {
    EXPECT_EQ(table.print(value), "UNKNOWN") << table.enumeration << " " << value;
  }
}

INSTANTIATE_TEST_SUITE_P(AllEnumerations, EnumerationText, testing::ValuesIn(kTables),
                         [](const testing::TestParamInfo<EnumTable>& info) { return info.param.enumeration; });

TEST(Enumerations, OccupyOneSignedByte) {
  static_assert(std::is_same<std::underlying_type_t<velkora::ErrorCode>, std::int8_t>::value, "ErrorCode");
  static_assert(std::is_same<std::underlying_type_t<velkora::Mode>, std::int8_t>::value, "Mode");
  static_assert(std::is_same<std::underlying_type_t<velkora::View>, std::int8_t>::value, "View");
  static_assert(std::is_same<std::underlying_type_t<velkora::Process>, std::int8_t>::value, "Process");
  static_assert(std::is_same<std::underlying_type_t<velkora::Gravity>, std::int8_t>::value, "Gravity");
  EXPECT_EQ(sizeof(velkora::ErrorCode), 1u);
  EXPECT_EQ(velkora::SUCCESS, 0);
  EXPECT_EQ(velkora::ERROR_FILE_OPEN_FAILED, 2);
}

TEST(Enumerations, TextsRunTogetherAndLeaveTheStreamAsItWas) {
  std::ostringstream os;
  // With these flags a value written as a number would appear as 0x2 instead of MODE_GPU.
  os << std::hex << std::showbase;
  const std::ios_base::fmtflags flags = os.flags();
  std::ostream& returned = os << velkora::MODE_GPU << velkora::MODE_GPU << velkora::TOP_RIGHT;
  EXPECT_EQ(&returned, &os);
  EXPECT_EQ(os.str(), "MODE_GPUMODE_GPUTOP_RIGHT");
  EXPECT_EQ(os.flags(), flags);
}

}  // namespace
