#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "records_support.hpp"
#include "velkora/camera_information.hpp"
#include "velkora/init_parameters.hpp"

namespace {

using records_test::ReadFile;

class FileReplacement : public records_test::TempFolder {};

TEST_F(FileReplacement, AFailedSaveLeavesTheOldFileWholeAndNoLeftovers) {
  velkora::CameraInformation info;
  info.sn = "first";
  ASSERT_EQ(info.Save(Path("camera.yml")), velkora::SUCCESS);
  const std::string before = ReadFile(Path("camera.yml"));
  info.sn = "second";
  info.mfr = std::string(5000, 'm');  // longer than OpenCV stores as one text: it throws while writing
  EXPECT_THROW(info.Save(Path("camera.yml")), cv::Exception);
  EXPECT_EQ(ReadFile(Path("camera.yml")), before);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"camera.yml"});
}

TEST_F(FileReplacement, SaveReplacesTheFileAndKeepsItsPermissions) {
  velkora::InitParameters params("old", 1, nullptr);
  ASSERT_EQ(params.Save(Path("init.xml")), velkora::SUCCESS);
  ASSERT_EQ(chmod(Path("init.xml").c_str(), 0640), 0);
  params.name = "new";
  ASSERT_EQ(params.Save(Path("init.xml")), velkora::SUCCESS);
  struct stat st;
  ASSERT_EQ(stat(Path("init.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  velkora::InitParameters loaded;
  ASSERT_EQ(loaded.Load(Path("init.xml")), velkora::SUCCESS);
  EXPECT_EQ(loaded.name, "new");
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"init.xml"});
}

TEST_F(FileReplacement, SavingThroughALinkUpdatesTheLinkedFile) {
  velkora::InitParameters params("old", 1, nullptr);
  ASSERT_EQ(params.Save(Path("real.yml")), velkora::SUCCESS);
  ASSERT_EQ(symlink("real.yml", Path("link.yml").c_str()), 0);
  params.name = "through the link";
  ASSERT_EQ(params.Save(Path("link.yml")), velkora::SUCCESS);
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link.yml")));
  velkora::InitParameters loaded;
  ASSERT_EQ(loaded.Load(Path("real.yml")), velkora::SUCCESS);
  EXPECT_EQ(loaded.name, "through the link");
  EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"link.yml", "real.yml"}));
}

TEST_F(FileReplacement, SpecialFilesAreWrittenInPlace) {
  velkora::InitParameters params;
  EXPECT_EQ(params.Save("/dev/null"), velkora::SUCCESS);
}

}  // namespace
