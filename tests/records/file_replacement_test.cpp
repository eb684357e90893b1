/*
 * Tests what Save and Load do to the file system around a record file. A save is expected to put a
 * whole new document in place of the old one or to leave the old one as it was, with no leftover
 * beside it, and to keep links, mode and owner; descriptors and devices are written in place
 * instead. Failures come in two kinds: a path that cannot be opened or written gives
 * ERROR_FILE_OPEN_FAILED and one line on stderr, while content that cannot be stored or read back
 * throws cv::Exception. The tests on a small tmpfs need root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>

#include "records_support.hpp"
#include "velkora/calibration_parameters.hpp"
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
  try {
    info.Save(Path("camera.yml"));
    ADD_FAILURE() << "saved";
  } catch (const cv::Exception& e) {
    EXPECT_NE(e.err.find("The text for \"mfr\" cannot be stored"), std::string::npos) << e.err;
  }
  EXPECT_EQ(ReadFile(Path("camera.yml")), before);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"camera.yml"});
}

TEST_F(FileReplacement, SaveReplacesTheFileAndKeepsItsPermissions) {
  velkora::InitParameters params("old", 1, nullptr);
  ASSERT_EQ(params.Save(Path("init.xml")), velkora::SUCCESS);
  // 0640 is a mode that a new file would not get by itself: a private temporary file usually has
  // 0600, and one created under the common umask of 022 has 0644. So the mode found below must
  // have been carried over.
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
  // The target is relative to the link's folder, not to the working directory, so Save has to
  // resolve it from there.
  ASSERT_EQ(symlink("real.yml", Path("link.yml").c_str()), 0);
  params.name = "through the link";
  ASSERT_EQ(params.Save(Path("link.yml")), velkora::SUCCESS);
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link.yml")));
  velkora::InitParameters loaded;
  ASSERT_EQ(loaded.Load(Path("real.yml")), velkora::SUCCESS);
  EXPECT_EQ(loaded.name, "through the link");
  EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"link.yml", "real.yml"}));
}

TEST_F(FileReplacement, SavingThroughAChainOfLinksKeepsEveryLink) {
  // a -> b -> c, and c does not exist yet: Save creates c.
  ASSERT_EQ(symlink("b.yml", Path("a.yml").c_str()), 0);
  ASSERT_EQ(symlink("sub/c.yml", Path("b.yml").c_str()), 0);
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  velkora::InitParameters params("chained", 3, nullptr);
  ASSERT_EQ(params.Save(Path("a.yml")), velkora::SUCCESS);
  EXPECT_TRUE(std::filesystem::is_symlink(Path("a.yml")));
  EXPECT_TRUE(std::filesystem::is_symlink(Path("b.yml")));
  velkora::InitParameters loaded;
  ASSERT_EQ(loaded.Load(Path("sub/c.yml")), velkora::SUCCESS);
  EXPECT_EQ(loaded.name, "chained");
  params.name = "again";
  ASSERT_EQ(params.Save(Path("a.yml")), velkora::SUCCESS);
  ASSERT_EQ(loaded.Load(Path("sub/c.yml")), velkora::SUCCESS);
  EXPECT_EQ(loaded.name, "again");
  EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"a.yml", "b.yml", "sub"}));
}

TEST_F(FileReplacement, ALoopOfLinksNamesNoFileToSave) {
  ASSERT_EQ(symlink("b.yml", Path("a.yml").c_str()), 0);
  ASSERT_EQ(symlink("a.yml", Path("b.yml").c_str()), 0);
  velkora::InitParameters params("looped", 3, nullptr);
  const std::string log = records_test::StderrOf([&] { EXPECT_EQ(params.Save(Path("a.yml")), velkora::ERROR_FILE_OPEN_FAILED); });
  EXPECT_EQ(log, records_test::FailureLine(Path("a.yml")));
  EXPECT_TRUE(std::filesystem::is_symlink(Path("a.yml")));
  EXPECT_TRUE(std::filesystem::is_symlink(Path("b.yml")));
  EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"a.yml", "b.yml"}));
}

TEST_F(FileReplacement, AnOpenDescriptorGetsTheDocumentAfterWhatItHolds) {
  // As /dev/stdout of a process whose output goes to a file: the file is not replaced, or the
  // process would go on writing into the old one.
  const int fd = ::open(Path("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "before\n", 7), 7);
  velkora::InitParameters params("to a descriptor", 3, nullptr);
  EXPECT_EQ(params.Save("/proc/self/fd/" + std::to_string(fd)), velkora::SUCCESS);
  // The descriptor is not in append mode, so these bytes land at its current offset. Had Save
  // written through a separate opening of the file, that offset would still be 7 and "after" would
  // overwrite the start of the document; the check on the end of the text would then fail.
  ASSERT_EQ(::write(fd, "after\n", 6), 6);
  ::close(fd);
  const std::string text = ReadFile(Path("out.txt"));
  ASSERT_EQ(text.compare(0, 7, "before\n"), 0) << text;
  EXPECT_NE(text.find("to a descriptor"), std::string::npos) << text;
  EXPECT_EQ(text.compare(text.size() - 6, 6, "after\n"), 0) << text;
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"out.txt"});
}

TEST_F(FileReplacement, SaveKeepsTheFilesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  velkora::CameraInformation info;
  ASSERT_EQ(info.Save(Path("camera.yml")), velkora::SUCCESS);
  // An owner other than root, so a replacement created by this process and not handed over would
  // show user 0.
  ASSERT_EQ(::chown(Path("camera.yml").c_str(), 65534, 65534), 0);
  info.sn = "saved by root";
  ASSERT_EQ(info.Save(Path("camera.yml")), velkora::SUCCESS);
  struct stat st;
  ASSERT_EQ(::stat(Path("camera.yml").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

TEST_F(FileReplacement, ADocumentTooLargeToLoadIsNotWritten) {
  velkora::CalibrationParameters calib;
  calib.M1 = cv::Mat(1000, 1000, CV_64F);  // about 22 MB as text
  cv::randu(calib.M1, -1000.0, 1000.0);
  for (const char* name : {"calib.yml", "calib.xml.gz"}) {
    try {
      calib.Save(Path(name));
      ADD_FAILURE() << name << " was written";
    } catch (const cv::Exception& e) {
      EXPECT_NE(e.err.find("is not written: the document would not load back (it is larger than 16777216 bytes)"),
                std::string::npos)
          << e.err;
    }
  }
  EXPECT_TRUE(FolderEntries().empty());
}

// Load refuses an empty matrix with a side beyond 65536, so Save does not put one in place of a good file.
TEST_F(FileReplacement, AnEmptyMatrixWithASideLoadRefusesIsNotWritten) {
  for (const char* name : {"calib.yml", "calib.xml", "calib.json"}) {
    velkora::CalibrationParameters calib;
    calib.M1 = cv::Mat::eye(3, 3, CV_64F);
    ASSERT_EQ(calib.Save(Path(name)), velkora::SUCCESS);
    const std::string good = ReadFile(Path(name));
    // 0 by 70000 has no elements yet keeps its column count, and it is this side that makes the
    // document unloadable. The 65536 below tests the bound from the other side.
    calib.D1 = cv::Mat(0, 70000, CV_64F);
    try {
      calib.Save(Path(name));
      ADD_FAILURE() << name << " was written";
    } catch (const cv::Exception& e) {
      EXPECT_NE(e.err.find("is not written: the document would not load back (\"D1\": an empty matrix with a side of "
                           "70000 (more than 65536))"),
                std::string::npos)
          << e.err;
    }
    EXPECT_EQ(ReadFile(Path(name)), good) << name;
    calib.D1 = cv::Mat(0, 65536, CV_64F);  // the largest side Load takes
    ASSERT_EQ(calib.Save(Path(name)), velkora::SUCCESS) << name;
    velkora::CalibrationParameters back;
    ASSERT_EQ(back.Load(Path(name)), velkora::SUCCESS) << name;
  }
}

// A path one byte below the system's limit, of a short name in deep folders, is saved: the longer path
// of its temporary file beside it is never spelt out.
TEST_F(FileReplacement, APathNearTheLengthLimitIsSaved) {
  const std::string name = "init.yml";
  std::string folder = Path("");
  folder.pop_back();
  // PATH_MAX counts the closing zero byte. With a PATH_MAX of 4096 and the 8 characters of
  // init.yml the folder takes 4086 bytes, and a slash and the name bring the path to 4095.
  const std::size_t folder_length = PATH_MAX - 2 - name.size();  // the path: PATH_MAX - 1 bytes
  while (folder.size() < folder_length) {
    // 200 stays below the usual limit of 255 bytes for one name, and the - 1 pays for the slash:
    // with 50 bytes to go, the step adds a slash and 49 letters and ends exactly at folder_length.
    folder += "/" + std::string(std::min<std::size_t>(200, folder_length - folder.size() - 1), 'd');
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder.size();
  }
  const std::string path = folder + "/" + name;
  ASSERT_EQ(path.size(), static_cast<std::size_t>(PATH_MAX - 1));
  velkora::InitParameters saved("long path", 12, nullptr);
  ASSERT_EQ(saved.Save(path), velkora::SUCCESS);
  velkora::InitParameters loaded;
  ASSERT_EQ(loaded.Load(path), velkora::SUCCESS);
  EXPECT_EQ(loaded.name, "long path");
  EXPECT_EQ(loaded.framerate, 12);
  ASSERT_EQ(saved.Save(path), velkora::SUCCESS) << "replacing it";
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) entries += entry.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1u) << "no temporary file left";
}

TEST_F(FileReplacement, SpecialFilesAreWrittenInPlace) {
  velkora::InitParameters params;
  // Replacing by rename would put a regular file where the device was, which a process running as
  // root is able to do. Writing in place leaves the device node alone.
  EXPECT_EQ(params.Save("/dev/null"), velkora::SUCCESS);
}

// A calibration whose document takes about 28 KB.
velkora::CalibrationParameters LargeCalibration() {
  velkora::CalibrationParameters calib;
  // The document has to exceed the 4096 bytes that the test of a full file system leaves free, or
  // the save there would succeed.
  calib.M1 = cv::Mat(40, 40, CV_64F);
  cv::randu(calib.M1, -1000.0, 1000.0);
  return calib;
}

// A small tmpfs mounted over a fresh folder, so that a test can fill it up or make it read-only.
// Mounting needs root; elsewhere these tests skip.
class SmallFileSystem : public records_test::TempFolder {
 protected:
  // The base call comes first because folder_ has to exist as the mount point. GTEST_SKIP in SetUp
  // keeps the test body from running, but TearDown still runs, so mounted_ tells it whether there
  // is something to unmount.
  void SetUp() override {
    TempFolder::SetUp();
    if (::geteuid() != 0 || ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=128k,mode=0777") != 0) {
      GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    mounted_ = true;
  }
  void TearDown() override {
    // Has to come before the base call: a mount point cannot be removed, and a read-only one
    // cannot be emptied. MNT_DETACH works even while something still has a file open there.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    TempFolder::TearDown();
  }
  // Writes a filler file until at most `leave` bytes are free.
  void Fill(std::size_t leave) {
    const int fd = ::open(Path("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string page(4096, 'x');
    // Adds up to a page at a time, so the space left can end below leave. With a leave of 0 it
    // goes on until nothing is free or write reports that there is no room.
    while (FreeBytes() > leave && ::write(fd, page.data(), page.size()) > 0) {
    }
    ::close(fd);
  }
  std::size_t FreeBytes() const {
    struct statvfs st;
    // f_bavail counts blocks of f_frsize bytes. A failed statvfs gives 0, which ends the loop in
    // Fill.
    return ::statvfs(folder_.c_str(), &st) == 0 ? st.f_bavail * st.f_frsize : 0;
  }
  void MakeReadOnly() {
    // The kernel refuses this while a file there is open for writing, so close files first. It
    // binds root as well, which permission bits would not.
    ASSERT_EQ(::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  }
  bool mounted_ = false;
};

TEST_F(SmallFileSystem, ASaveThatDoesNotFitFailsAndKeepsTheOldFileWhole) {
  velkora::CalibrationParameters small;
  small.T = (cv::Mat_<double>(3, 1) << -120, 0, 0);
  ASSERT_EQ(small.Save(Path("calib.yml")), velkora::SUCCESS);
  const std::string before = ReadFile(Path("calib.yml"));
  // With 0 bytes free there is no room for even a first page; with 4096 a save can start and run
  // out part way. Both must look the same from outside.
  for (const std::size_t leave : {std::size_t{0}, std::size_t{4096}}) {
    Fill(leave);
    velkora::CalibrationParameters large = LargeCalibration();
    std::string log;
    velkora::ErrorCode result = velkora::SUCCESS;
    log = records_test::StderrOf([&] { result = large.Save(Path("calib.yml")); });
    EXPECT_EQ(result, velkora::ERROR_FILE_OPEN_FAILED) << "free: " << leave;
    EXPECT_EQ(log, records_test::FailureLine(Path("calib.yml")));
    EXPECT_EQ(ReadFile(Path("calib.yml")), before);
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"calib.yml", "filler"}));
    ASSERT_EQ(::unlink(Path("filler").c_str()), 0);
  }
}

TEST_F(SmallFileSystem, AReadOnlyFolderKeepsItsWritableFile) {
  velkora::InitParameters params("old", 30, nullptr);
  ASSERT_EQ(params.Save(Path("init.yml")), velkora::SUCCESS);
  const std::string before = ReadFile(Path("init.yml"));
  // Comes after the first save, which needs a writable mount; from here on neither a temporary
  // file nor the old one can be written.
  MakeReadOnly();
  params.name = "new";
  velkora::ErrorCode result = velkora::SUCCESS;
  const std::string log = records_test::StderrOf([&] { result = params.Save(Path("init.yml")); });
  EXPECT_EQ(result, velkora::ERROR_FILE_OPEN_FAILED);
  EXPECT_EQ(log, records_test::FailureLine(Path("init.yml")));
  EXPECT_EQ(ReadFile(Path("init.yml")), before);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"init.yml"});
}

// Each record's Save onto a device that takes no bytes.
TEST(FailedWrites, ADeviceThatIsFullGivesTheFailureLine) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // Callables, so that Save runs inside StderrOf below. The documents differ much in size: with
  // buffered output a short one may meet the full device as late as the flush or close, and that
  // failure has to be reported too.
  const std::vector<std::function<velkora::ErrorCode()>> saves = {
      [] { return LargeCalibration().Save("/dev/full"); },
      [] { return velkora::CameraInformation().Save("/dev/full"); },
      [] { return velkora::InitParameters().Save("/dev/full"); },
  };
  for (const auto& save : saves) {
    velkora::ErrorCode result = velkora::SUCCESS;
    const std::string log = records_test::StderrOf([&] { result = save(); });
    EXPECT_EQ(result, velkora::ERROR_FILE_OPEN_FAILED);
    EXPECT_EQ(log, records_test::FailureLine("/dev/full"));
  }
}

TEST_F(FileReplacement, ALongNameIsReplacedWhole) {
  // Five characters are left for a suffix, so a temporary file named after this one with a longer
  // ending could not be created.
  const std::string name = std::string(246, 'n') + ".yml";  // 250 characters, close to the limit of 255
  velkora::InitParameters params("first", 1, nullptr);
  ASSERT_EQ(params.Save(Path(name)), velkora::SUCCESS);
  params.name = "second";
  ASSERT_EQ(params.Save(Path(name)), velkora::SUCCESS);
  velkora::InitParameters loaded;
  ASSERT_EQ(loaded.Load(Path(name)), velkora::SUCCESS);
  EXPECT_EQ(loaded.name, "second");
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{name});
}

// A path names a file, whatever it holds: a '?' is part of the name, not a storage option.
TEST_F(FileReplacement, AQuestionMarkIsPartOfTheFileName) {
  velkora::CameraInformation info;
  info.sn = "asked";
  ASSERT_EQ(info.Save(Path("camera.yml?base64")), velkora::SUCCESS);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"camera.yml?base64"});
  // rfind with position 0 tests for a prefix. OpenCV's own opening of a file for writing reads
  // what follows a '?' as options such as base64, so the name must not reach it as it stands.
  EXPECT_EQ(ReadFile(Path("camera.yml?base64")).rfind("%YAML:1.0", 0), 0u);  // plain YAML text
  velkora::CameraInformation loaded;
  ASSERT_EQ(loaded.Load(Path("camera.yml?base64")), velkora::SUCCESS);
  EXPECT_EQ(loaded.sn, "asked");
  // "x.xml?x" is not "x.xml" with an option: that file does not exist.
  ASSERT_EQ(info.Save(Path("x.xml")), velkora::SUCCESS);
  std::string log = records_test::StderrOf([&] { EXPECT_EQ(loaded.Load(Path("x.xml?x")), velkora::ERROR_FILE_OPEN_FAILED); });
  EXPECT_EQ(log, records_test::FailureLine(Path("x.xml?x")));
}

TEST_F(FileReplacement, OnlyRegularFilesAreRead) {
  ASSERT_EQ(::mkfifo(Path("fifo.yml").c_str(), 0644), 0);
  velkora::InitParameters params("kept", 5, nullptr);
  // Opening a fifo for reading normally blocks until a writer appears, and a folder or a device
  // can be opened although it holds no document. So Load has to settle the kind of file without
  // waiting.
  for (const std::string& path : {Path("fifo.yml"), folder_, std::string("/dev/null")}) {
    const std::string log = records_test::StderrOf([&] { EXPECT_EQ(params.Load(path), velkora::ERROR_FILE_OPEN_FAILED); });
    EXPECT_EQ(log, records_test::FailureLine(path));
    EXPECT_EQ(params.name, "kept");
  }
}

std::string Gzip(const std::string& text) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the largest size the packed data can take, so a single deflate with
  // Z_FINISH reaches the end of the stream; the resize below cuts off the unused rest.
  std::string packed(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(&packed[0]);
  stream.avail_out = static_cast<uInt>(packed.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  return packed;
}

TEST_F(FileReplacement, CompressedFilesAreUnpackedWithinBounds) {
  velkora::InitParameters params("packed", 25, nullptr);
  ASSERT_EQ(params.Save(Path("init.yml.gz")), velkora::SUCCESS);
  const std::string packed = ReadFile(Path("init.yml.gz"));
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);  // gzip
  velkora::InitParameters loaded;
  ASSERT_EQ(loaded.Load(Path("init.yml.gz")), velkora::SUCCESS);
  EXPECT_EQ(loaded.name, "packed");

  // As OpenCV writes them: ".GZ" asks for no gzip, yet the format is the one named before it.
  ASSERT_EQ(params.Save(Path("init.xml.GZ")), velkora::SUCCESS);
  EXPECT_EQ(ReadFile(Path("init.xml.GZ")).compare(0, 5, "<?xml"), 0);
  cv::FileStorage peer(Path("init.xml.GZ"), cv::FileStorage::READ);
  EXPECT_EQ(peer.getFormat(), cv::FileStorage::FORMAT_XML);
  EXPECT_EQ(static_cast<std::string>(peer["name"]), "packed");

  // Plain text under a compressed name reads as plain text.
  std::ofstream(Path("plain.yml.gz")) << "%YAML:1.0\n---\nname: plain\nframerate: 5\n";
  ASSERT_EQ(loaded.Load(Path("plain.yml.gz")), velkora::SUCCESS);
  EXPECT_EQ(loaded.name, "plain");

  struct Case {
    const char* file;
    std::string bytes;
    const char* says;
  };
  // cut.yml.gz is half of a good file. bomb.yml.gz unpacks to more than 17 * 1048576 = 17825792
  // bytes, past the 16777216 that Save allows, while the packed file stays small, so the bound has
  // to apply to the unpacked size and not to the file's.
  const Case cases[] = {
      {"cut.yml.gz", packed.substr(0, packed.size() / 2), "cut short"},
      {"bomb.yml.gz", Gzip("%YAML:1.0\n---\nname: \"" + std::string(std::size_t{17} << 20, ' ')), "unpacks to more than"},
  };
  for (const Case& c : cases) {
    std::ofstream(Path(c.file), std::ios::binary) << c.bytes;
    try {
      loaded.Load(Path(c.file));
      ADD_FAILURE() << c.file << " loaded";
    } catch (const cv::Exception& e) {
      EXPECT_NE(e.err.find(c.says), std::string::npos) << e.err;
      EXPECT_NE(e.err.find(Path(c.file)), std::string::npos) << e.err;
    }
    // Still the name from plain.yml.gz: a Load that throws does not change it.
    EXPECT_EQ(loaded.name, "plain");
  }
}

}  // namespace
