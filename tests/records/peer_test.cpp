/*
 * Saves each of the three records with its own Save and then inspects the file through
 * cv::FileStorage, without the records' Load. A mistake that Save and Load share would cancel out
 * in a round trip, but it shows up here. Each test first compares the ordered list of top-level
 * keys and then the kind and value of the nodes.
 */
#include <gtest/gtest.h>

#include "records_support.hpp"
#include "velkora/calibration_parameters.hpp"
#include "velkora/camera_information.hpp"
#include "velkora/init_parameters.hpp"

namespace {

using records_test::RootKeys;
using records_test::SameMatrix;

// The records' files read by OpenCV's cv::FileStorage alone: keys, their order and their kinds.
class PeerReadsOurFiles : public records_test::TempFolderPerFormat {};

TEST_P(PeerReadsOurFiles, CalibrationFile) {
  // The matrices differ on purpose: M2 holds 32-bit floats, so a writer that turned everything
  // into doubles would fail the type check, and D2 is empty, yet its key must still appear in the
  // file.
  velkora::CalibrationParameters calib(cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(1, 5, CV_64F),
                                       cv::Mat::eye(3, 3, CV_32F), cv::Mat(), cv::Mat::eye(3, 3, CV_64F),
                                       (cv::Mat_<double>(3, 1) << -60.5, 0.25, 1e-3));
  ASSERT_EQ(calib.Save(File("calib")), velkora::SUCCESS);
  EXPECT_EQ(RootKeys(File("calib")), (std::vector<std::string>{"M1", "D1", "M2", "D2", "R", "T"}));
  cv::FileStorage fs(File("calib"), cv::FileStorage::READ);
  const std::vector<std::pair<const char*, cv::Mat>> expected = {
      {"M1", calib.M1}, {"D1", calib.D1}, {"M2", calib.M2}, {"D2", calib.D2}, {"R", calib.R}, {"T", calib.T}};
  for (const auto& entry : expected) {
    cv::Mat read;
    fs[entry.first] >> read;
    // For D2 both sides are empty, which SameMatrix accepts without comparing sizes or types.
    EXPECT_TRUE(SameMatrix(read, entry.second)) << entry.first;
  }
}

TEST_P(PeerReadsOurFiles, CameraInformationFile) {
  velkora::CameraInformation info;
  // Braces, a colon, quote marks and an empty text could each be taken for file structure or for a
  // missing value if they were written unquoted.
  info.sn = "SN-1";
  info.ver = "{1.0}";
  info.pro = "Stereo: \"wide\"";
  info.mfr = "";
  info.pid = 243;
  info.vid = 65535;
  ASSERT_EQ(info.Save(File("camera")), velkora::SUCCESS);
  EXPECT_EQ(RootKeys(File("camera")), (std::vector<std::string>{"sn", "ver", "pro", "mfr", "pid", "vid"}));
  cv::FileStorage fs(File("camera"), cv::FileStorage::READ);
  for (const char* key : {"sn", "ver", "pro", "mfr"}) {
    EXPECT_TRUE(fs[key].isString()) << key;
  }
  EXPECT_EQ(fs["pro"].string(), "Stereo: \"wide\"");
  EXPECT_EQ(fs["ver"].string(), "{1.0}");
  // ASSERT stops the test here, because converting a node of another kind to int would say nothing
  // about what was stored.
  ASSERT_TRUE(fs["pid"].isInt());
  ASSERT_TRUE(fs["vid"].isInt());
  EXPECT_EQ(static_cast<int>(fs["pid"]), 243);
  EXPECT_EQ(static_cast<int>(fs["vid"]), 65535);
  // Identifiers are plain decimal integers in the file, not the hexadecimal of the text form.
  const std::string text = records_test::ReadFile(File("camera"));
  // 243 is 15 * 16 + 3, so the hexadecimal form would be 0xf3.
  EXPECT_NE(text.find("243"), std::string::npos);
  EXPECT_EQ(text.find("0xf3"), std::string::npos);
}

TEST_P(PeerReadsOurFiles, InitializationParametersFile) {
  velkora::InitParameters params;
  ASSERT_EQ(params.Save(File("init")), velkora::SUCCESS);
  EXPECT_EQ(RootKeys(File("init")), (std::vector<std::string>{"name", "framerate"}));
  cv::FileStorage fs(File("init"), cv::FileStorage::READ);
  ASSERT_TRUE(fs["name"].isString()) << "the name 0 is stored as text, not as a number";
  EXPECT_EQ(fs["name"].string(), "0");
  ASSERT_TRUE(fs["framerate"].isInt());
  EXPECT_EQ(static_cast<int>(fs["framerate"]), 60);
}

INSTANTIATE_TEST_SUITE_P(Formats, PeerReadsOurFiles, testing::Values(".yml", ".xml"), records_test::ExtensionName);

}  // namespace
