/*
 * Checks velkora::InitParameters in three roles: a plain value, text sent to a stream, and a
 * record saved to and loaded from a file. The value tests fix that the calibration pointer is
 * shared, not owned. The file tests run once per extension, each in its own new folder, and write
 * their input either with Save or straight through cv::FileStorage, which lets them leave a key
 * out or give it the wrong kind. Load must turn such input into definite values, and must leave
 * the record as it was when the file cannot be opened.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <sstream>
#include <utility>

#include "records_support.hpp"
#include "velkora/camera_information.hpp"
#include "velkora/init_parameters.hpp"

namespace {

using records_test::FailureLine;
using records_test::StderrOf;

std::string Print(const velkora::InitParameters& params) {
  std::ostringstream os;
  os << params;
  return os.str();
}

TEST(InitParameters, DefaultsAndConstructor) {
  const velkora::InitParameters defaults;
  EXPECT_EQ(defaults.name, "0");
  EXPECT_EQ(defaults.framerate, 60);
  EXPECT_EQ(defaults.calib_params, nullptr);

  const velkora::CalibrationParameters calib;
  const velkora::InitParameters given("left", 30, &calib);
  EXPECT_EQ(given.name, "left");
  EXPECT_EQ(given.framerate, 30);
  EXPECT_EQ(given.calib_params, &calib);
  EXPECT_EQ(velkora::InitParameters("x", 5, nullptr).calib_params, nullptr);
}

TEST(InitParameters, DestructionLeavesTheCalibrationAlone) {
  velkora::CalibrationParameters calib;
  calib.M1 = cv::Mat::eye(3, 3, CV_64F);
  {
    // Both objects end with this block, the copy first and then the one held by unique_ptr. calib
    // is a local variable, so a delete in either destructor would break the read of its matrix
    // below.
    auto params = std::make_unique<velkora::InitParameters>("cam", 60, &calib);
    const velkora::InitParameters copy = *params;
    EXPECT_EQ(copy.calib_params, &calib) << "a copy shares the pointer";
  }
  EXPECT_EQ(calib.M1.at<double>(2, 2), 1);
}

TEST(InitParametersText, NameAndFramerateWithNothingBetween) {
  EXPECT_EQ(Print(velkora::InitParameters()), "name: 0framerate: 60");
  EXPECT_EQ(Print(velkora::InitParameters("1", 30, nullptr)), "name: 1framerate: 30");
  EXPECT_EQ(Print(velkora::InitParameters("a b", -2, nullptr)), "name: a bframerate: -2");
}

TEST(InitParametersText, FramerateFollowsTheStreamsBase) {
  std::ostringstream os;
  // The camera record leaves the stream in hexadecimal and the framerate is printed in that base:
  // 60 is 3 * 16 + 12, hence 3c.
  os << velkora::CameraInformation() << '|' << velkora::InitParameters();
  EXPECT_EQ(os.str().substr(os.str().find('|') + 1), "name: 0framerate: 3c");
}

class InitParametersFiles : public records_test::TempFolderPerFormat {};

TEST_P(InitParametersFiles, DefaultRecordRoundTripsWithItsNameAsText) {
  velkora::InitParameters saved;
  ASSERT_EQ(saved.Save(File("init")), velkora::SUCCESS);
  // Starts with values unlike the saved ones, so equality afterwards proves that Load wrote both
  // fields.
  velkora::InitParameters loaded("other", 5, nullptr);
  EXPECT_EQ(loaded.Load(File("init")), velkora::SUCCESS);
  EXPECT_EQ(loaded.name, "0");
  EXPECT_EQ(loaded.framerate, 60);
}

TEST_P(InitParametersFiles, MissingKeysGiveAnEmptyNameAndFramerateZero) {
  const velkora::CalibrationParameters calib;
  velkora::InitParameters params("cam", 30, &calib);
  {
    // The inner block destroys the storage, which finishes the file, before Load opens it.
    cv::FileStorage fs(File("name-only"), cv::FileStorage::WRITE);
    fs << "name" << "right";
  }
  EXPECT_EQ(params.Load(File("name-only")), velkora::SUCCESS);
  EXPECT_EQ(params.name, "right");
  // An absent key replaces the 30 set above with 0, not with the constructor's default of 60.
  EXPECT_EQ(params.framerate, 0);
  {
    cv::FileStorage fs(File("rate-only"), cv::FileStorage::WRITE);
    fs << "framerate" << 15;
  }
  EXPECT_EQ(params.Load(File("rate-only")), velkora::SUCCESS);
  EXPECT_EQ(params.name, "");
  EXPECT_EQ(params.framerate, 15);
  EXPECT_EQ(params.calib_params, &calib) << "Load leaves the calibration pointer alone";
  {
    cv::FileStorage fs(File("rate-text"), cv::FileStorage::WRITE);
    fs << "framerate" << "fast";  // OpenCV alone would read INT_MAX
  }
  EXPECT_EQ(params.Load(File("rate-text")), velkora::SUCCESS);
  EXPECT_EQ(params.framerate, 0);
  // A real beyond int reads as the nearest int (OpenCV alone gives INT_MIN), NaN as 0.
  const std::pair<double, int> reals[] = {{3e9, INT_MAX}, {-3e9, INT_MIN}, {std::nan(""), 0}, {29.97, 30}};
  // 29.97 tells rounding from truncation, which would give 29.
  for (const auto& real : reals) {
    {
      cv::FileStorage fs(File("rate-real"), cv::FileStorage::WRITE);
      fs << "framerate" << real.first;
    }
    EXPECT_EQ(params.Load(File("rate-real")), velkora::SUCCESS);
    EXPECT_EQ(params.framerate, real.second) << real.first;
  }
}

TEST_P(InitParametersFiles, FilesThatCannotBeOpenedAreReportedOnce) {
  velkora::InitParameters params("keep", 25, nullptr);
  const std::string missing = Path("no-such" + GetParam());
  const std::string no_folder = Path("missing/init" + GetParam());
  velkora::ErrorCode result = velkora::SUCCESS;
  // The whole captured text is compared with one line, so a second message would fail here.
  EXPECT_EQ(StderrOf([&] { result = params.Load(missing); }), FailureLine(missing));
  EXPECT_EQ(result, velkora::ERROR_FILE_OPEN_FAILED);
  EXPECT_EQ(params.name, "keep");
  EXPECT_EQ(params.framerate, 25);
  EXPECT_EQ(StderrOf([&] { result = params.Save(no_folder); }), FailureLine(no_folder));
  EXPECT_EQ(result, velkora::ERROR_FILE_OPEN_FAILED);
  // The failed Save must not create the folder "missing" on its way.
  EXPECT_TRUE(FolderEntries().empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, InitParametersFiles, testing::Values(".yml", ".xml", ".json"),
                         records_test::ExtensionName);

}  // namespace
