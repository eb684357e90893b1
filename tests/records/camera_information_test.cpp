/*
 * Tests the text form of velkora::CameraInformation and its saving and loading as YAML, XML and
 * JSON. Printing writes texts unescaped and the two identifiers in hexadecimal, and leaves the
 * stream in that base. Loading is tolerant of content: absent or unsuitable nodes become empty
 * texts and zeros, and numbers are clamped to the range 0 to 65535, still with SUCCESS. A file
 * that cannot be opened gives an error code, one line on stderr and an untouched record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>

#include "records_support.hpp"
#include "velkora/camera_information.hpp"

namespace {

using records_test::FailureLine;
using records_test::StderrOf;

velkora::CameraInformation Info(const std::string& sn, const std::string& ver, const std::string& pro,
                                const std::string& mfr, unsigned short pid, unsigned short vid) {
  velkora::CameraInformation info;
  info.sn = sn;
  info.ver = ver;
  info.pro = pro;
  info.mfr = mfr;
  info.pid = pid;
  info.vid = vid;
  return info;
}

std::string Print(const velkora::CameraInformation& info) {
  std::ostringstream os;
  os << info;
  return os.str();
}

void ExpectSame(const velkora::CameraInformation& actual, const velkora::CameraInformation& expected) {
  EXPECT_EQ(actual.sn, expected.sn);
  EXPECT_EQ(actual.ver, expected.ver);
  EXPECT_EQ(actual.pro, expected.pro);
  EXPECT_EQ(actual.mfr, expected.mfr);
  EXPECT_EQ(actual.pid, expected.pid);
  EXPECT_EQ(actual.vid, expected.vid);
}

TEST(CameraInformationText, WritesTextsRawAndIdentifiersInHexadecimal) {
  struct Case {
    velkora::CameraInformation info;
    std::string expected;
  };
  // 243 is 15 * 16 + 3, so it prints as 0xf3, without padding. The last row holds separators and
  // quotes that come out as they are, so the line cannot be split back into fields reliably.
  const Case cases[] = {
      {Info("SN0042", "1.2.3", "Stereo", "Maker", 243, 1204),
       "sn: SN0042, ver: 1.2.3, pro: Stereo, mfr: Maker, pid: 0xf3, vid: 0x4b4"},
      {Info("", "", "", "", 0, 65535), "sn: , ver: , pro: , mfr: , pid: 0x0, vid: 0xffff"},
      {Info("a, b", "\"v\"", "{p}", "m: n", 16, 10), "sn: a, b, ver: \"v\", pro: {p}, mfr: m: n, pid: 0x10, vid: 0xa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Print(c.info), c.expected);
  }
  const velkora::CameraInformation fresh;
  EXPECT_EQ(Print(fresh), "sn: , ver: , pro: , mfr: , pid: 0x0, vid: 0x0");
}

TEST(CameraInformationText, LeavesTheStreamInHexadecimalAndTouchesNothingElse) {
  std::ostringstream os;
  // uppercase changes the digits to F3 but not the prefix, which stays 0x; std::showbase would
  // have given 0XF3.
  os << std::uppercase << std::setfill('*');
  std::ostream& returned = os << Info("s", "v", "p", "m", 243, 1204);
  EXPECT_EQ(&returned, &os);
  EXPECT_EQ(os.str(), "sn: s, ver: v, pro: p, mfr: m, pid: 0xF3, vid: 0x4B4");
  EXPECT_EQ(os.flags() & std::ios_base::basefield, std::ios_base::hex);
  EXPECT_TRUE(os.flags() & std::ios_base::uppercase);
  EXPECT_EQ(os.fill(), '*');
  std::ostringstream next;
  // A plain 255 written after a record comes out as ff, so a caller that wants decimal has to set
  // std::dec again.
  next << Info("", "", "", "", 1, 1) << ' ' << 255;
  EXPECT_EQ(next.str().substr(next.str().size() - 3), " ff");
}

class CameraInformationFiles : public records_test::TempFolderPerFormat {};

TEST_P(CameraInformationFiles, SaveThenLoadReproducesEveryMember) {
  velkora::CameraInformation saved = Info("SN 0042: \"left\"", "v1.0 'beta'", "", "Maker, Inc.", 65535, 0);
  ASSERT_EQ(saved.Save(File("camera")), velkora::SUCCESS);
  velkora::CameraInformation loaded = Info("old", "old", "old", "old", 1, 1);
  EXPECT_EQ(loaded.Load(File("camera")), velkora::SUCCESS);
  ExpectSame(loaded, saved);
}

TEST_P(CameraInformationFiles, IdentifiersAreClampedWhenRead) {
  struct Case {
    double stored;
    bool real;  // stored as a real number
    unsigned short loaded;
  };
  // The cases sit on both sides of each bound: 65535 stays and 65536 becomes 65535, -5 becomes 0,
  // the real 1.5 rounds to 2, and 2147483648.0 is the first whole number past int.
  const double inf = std::numeric_limits<double>::infinity();
  // Reals beyond int are clamped like integers beyond the identifiers (OpenCV alone rounds them
  // to INT_MIN); NaN reads as 0.
  const Case cases[] = {{70000, false, 65535}, {65536, false, 65535}, {65535, false, 65535}, {4660, false, 4660},
                        {0, false, 0},         {-5, false, 0},         {-70000, false, 0},    {1.5, true, 2},
                        {3e9, true, 65535},    {2147483648.0, true, 65535}, {1e10, true, 65535}, {-1e10, true, 0},
                        {inf, true, 65535},    {-inf, true, 0},        {std::nan(""), true, 0}};
  for (const Case& c : cases) {
    {
      // The inner scope destroys fs, which finishes and closes the file before Load opens it.
      cv::FileStorage fs(File("ids"), cv::FileStorage::WRITE);
      if (c.real) {
        fs << "pid" << c.stored << "vid" << c.stored;
      } else {
        // The cast makes OpenCV write an integer; the double itself would be written as a real and
        // test the other path.
        fs << "pid" << static_cast<int>(c.stored) << "vid" << static_cast<int>(c.stored);
      }
    }
    velkora::CameraInformation info;
    ASSERT_EQ(info.Load(File("ids")), velkora::SUCCESS);
    EXPECT_EQ(info.pid, c.loaded) << c.stored;
    EXPECT_EQ(info.vid, c.loaded) << c.stored;
  }
}

TEST_P(CameraInformationFiles, MissingKeysGiveEmptyTextsAndZeroIdentifiers) {
  {
    cv::FileStorage fs(File("partial"), cv::FileStorage::WRITE);
    fs << "sn" << "S1" << "ver" << "V1" << "pro" << "P1" << "vid" << 77 << "other" << "x";
  }
  velkora::CameraInformation info = Info("old", "old", "old", "old manufacturer", 5, 5);
  EXPECT_EQ(info.Load(File("partial")), velkora::SUCCESS);
  // Absent keys reset what the record held: mfr goes from "old manufacturer" to empty and pid from
  // 5 to 0.
  ExpectSame(info, Info("S1", "V1", "P1", "", 0, 77));

  {
    cv::FileStorage fs(File("none"), cv::FileStorage::WRITE);
    // "sn_" merely begins like "sn", so keys have to match whole.
    fs << "unrelated" << 1 << "sn_" << "x";
  }
  EXPECT_EQ(info.Load(File("none")), velkora::SUCCESS);
  ExpectSame(info, velkora::CameraInformation());
}

TEST_P(CameraInformationFiles, NodesOfTheWrongKindGiveEmptyTextsAndZeroIdentifiers) {
  {
    cv::FileStorage fs(File("kinds"), cv::FileStorage::WRITE);
    fs << "sn" << 12 << "ver" << 1.5 << "pro" << cv::Mat::eye(2, 2, CV_8U) << "mfr" << "ok";
  }
  velkora::CameraInformation info = Info("a", "b", "c", "d", 1, 2);
  EXPECT_EQ(info.Load(File("kinds")), velkora::SUCCESS);
  ExpectSame(info, Info("", "", "", "ok", 0, 0));
  // OpenCV alone reads a text as INT_MAX, which would clamp to 65535.
  {
    cv::FileStorage fs(File("kinds"), cv::FileStorage::WRITE);
    fs << "pid" << "abc" << "vid" << cv::Mat::eye(2, 2, CV_8U);
  }
  info = Info("a", "b", "c", "d", 1, 2);
  EXPECT_EQ(info.Load(File("kinds")), velkora::SUCCESS);
  ExpectSame(info, Info("", "", "", "", 0, 0));
}

TEST_P(CameraInformationFiles, FilesThatCannotBeOpenedAreReportedOnce) {
  velkora::CameraInformation info = Info("keep", "keep", "keep", "keep", 9, 9);
  // The %s would be altered if the path were used as a printf format on its way to the log.
  const std::string missing = Path("no-such-%s" + GetParam());
  const std::string no_folder = Path("missing/camera" + GetParam());
  velkora::ErrorCode result = velkora::SUCCESS;
  EXPECT_EQ(StderrOf([&] { result = info.Load(missing); }), FailureLine(missing));
  EXPECT_EQ(result, velkora::ERROR_FILE_OPEN_FAILED);
  // Unlike a file that opens but lacks keys, one that does not open leaves the record as it was.
  ExpectSame(info, Info("keep", "keep", "keep", "keep", 9, 9));
  EXPECT_EQ(StderrOf([&] { result = info.Save(no_folder); }), FailureLine(no_folder));
  EXPECT_EQ(result, velkora::ERROR_FILE_OPEN_FAILED);
  EXPECT_TRUE(FolderEntries().empty());
}

// gtest takes letters, digits and underscores in test names, so an extension with its dot cannot
// serve as the name unchanged.
INSTANTIATE_TEST_SUITE_P(Formats, CameraInformationFiles, testing::Values(".yml", ".xml", ".json"),
                         records_test::ExtensionName);

}  // namespace
