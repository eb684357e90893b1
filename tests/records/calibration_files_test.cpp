/*
 * Checks how a calibration record of six matrices is written to and read from OpenCV storage
 * files. Most tests build a record with Varied or Filled, save it or write a file by hand, load it
 * into a record that often already holds other values, and compare the two with SameRecord.
 * Starting from a filled record tells a member that was emptied or replaced from one left alone,
 * and Storage shows whether a failed call gave a member other memory. The CalibrationFiles tests
 * run once for each file extension, while the later fixtures use an installed sample, hand-written
 * YAML and other locales.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <fstream>

#include "records_support.hpp"
#include "velkora/calibration_parameters.hpp"

namespace {

using records_test::FailureLine;
using records_test::ReadFile;
using records_test::SameMatrix;
using records_test::StderrOf;

// Matrices of several shapes and element types, as calibration tools produce them and beyond.
velkora::CalibrationParameters Varied() {
  cv::Mat M1(3, 3, CV_64F), D1(1, 5, CV_32F), M2(2, 2, CV_8U), D2(1, 14, CV_64F), R(3, 1, CV_32S), T(3, 1, CV_64F);
  // The fixed seed makes each call return the same values, so a test may call Varied() again to
  // get what it saved earlier.
  cv::RNG rng(7);
  for (cv::Mat* m : {&M1, &D1, &D2, &T}) {
    rng.fill(*m, cv::RNG::UNIFORM, -1000, 1000);
  }
  // The upper bound is exclusive, so this covers 0 to 255, the full range of CV_8U. The range used
  // above would saturate at both ends.
  rng.fill(M2, cv::RNG::UNIFORM, 0, 256);
  rng.fill(R, cv::RNG::UNIFORM, -100000, 100000);
  return velkora::CalibrationParameters(M1, D1, M2, D2, R, T);
}

// Each call of m allocates its own matrix, so no two members share storage and two Filled records
// never do either.
velkora::CalibrationParameters Filled(double value) {
  auto m = [value](int rows, int cols) { return cv::Mat(rows, cols, CV_64F, cv::Scalar(value)); };
  return velkora::CalibrationParameters(m(3, 3), m(1, 5), m(3, 3), m(1, 5), m(3, 3), m(3, 1));
}

// Stops at the first member that differs and adds its name to the message, as in "(D2)".
testing::AssertionResult SameRecord(const velkora::CalibrationParameters& a, const velkora::CalibrationParameters& b) {
  const cv::Mat* x[] = {&a.M1, &a.D1, &a.M2, &a.D2, &a.R, &a.T};
  const cv::Mat* y[] = {&b.M1, &b.D1, &b.M2, &b.D2, &b.R, &b.T};
  const char* names[] = {"M1", "D1", "M2", "D2", "R", "T"};
  for (int i = 0; i < 6; ++i) {
    testing::AssertionResult same = SameMatrix(*x[i], *y[i]);
    if (!same) {
      return same << " (" << names[i] << ")";
    }
  }
  return testing::AssertionSuccess();
}

// Element storage of every member, to show that a call left the record untouched.
std::vector<const uchar*> Storage(const velkora::CalibrationParameters& c) {
  // These are addresses: equal lists mean that no member was given other storage, while the values
  // themselves are not compared.
  return {c.M1.data, c.D1.data, c.M2.data, c.D2.data, c.R.data, c.T.data};
}

// GetParam() is the file extension, taken from the list at INSTANTIATE_TEST_SUITE_P.
class CalibrationFiles : public records_test::TempFolderPerFormat {};

TEST_P(CalibrationFiles, SaveThenLoadGivesTheSameMatrices) {
  velkora::CalibrationParameters saved = Varied();
  ASSERT_EQ(saved.Save(File("calib")), velkora::SUCCESS);
  velkora::CalibrationParameters loaded;
  EXPECT_EQ(loaded.Load(File("calib")), velkora::SUCCESS);
  EXPECT_TRUE(SameRecord(loaded, saved));
}

TEST_P(CalibrationFiles, DefaultRecordSavesSixEmptyMatrices) {
  velkora::CalibrationParameters empty;
  ASSERT_EQ(empty.Save(File("empty")), velkora::SUCCESS);
  EXPECT_EQ(records_test::RootKeys(File("empty")), (std::vector<std::string>{"M1", "D1", "M2", "D2", "R", "T"}));
  // Begins with six full matrices, so the comparison below holds only if Load empties each of
  // them.
  velkora::CalibrationParameters loaded = Filled(1);
  EXPECT_EQ(loaded.Load(File("empty")), velkora::SUCCESS);
  EXPECT_TRUE(SameRecord(loaded, empty));
}

TEST_P(CalibrationFiles, EmptyMatricesComeBackWithTheirShapeAndElementType) {
  // The cases are no rows, no columns and neither, over several element types. With no elements to
  // compare, size and type are checked directly below.
  velkora::CalibrationParameters saved(cv::Mat(0, 3, CV_64F), cv::Mat(3, 0, CV_32F), cv::Mat(0, 0, CV_64F),
                                       cv::Mat(0, 5, CV_16S), cv::Mat(), cv::Mat(0, 1, CV_8U));
  ASSERT_EQ(saved.Save(File("shaped")), velkora::SUCCESS);
  velkora::CalibrationParameters loaded = Filled(1);
  ASSERT_EQ(loaded.Load(File("shaped")), velkora::SUCCESS);
  const cv::Mat* x[] = {&loaded.M1, &loaded.D1, &loaded.M2, &loaded.D2, &loaded.R, &loaded.T};
  const cv::Mat* y[] = {&saved.M1, &saved.D1, &saved.M2, &saved.D2, &saved.R, &saved.T};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(x[i]->size(), y[i]->size()) << i;
    EXPECT_EQ(x[i]->type(), y[i]->type()) << i;
  }
}

// OpenCV's YAML and XML readers drop a sparse matrix's tag, so under a key the record reads its
// indices would load as a dense matrix's elements; under any other key it is passed over.
TEST_P(CalibrationFiles, ASparseMatrixIsRefusedUnderAKeyTheRecordReadsAndPassedOverElsewhere) {
  // Only the first element is nonzero, so the sparse form stores a single entry: index 0 with
  // -0.1.
  const cv::Mat T = (cv::Mat_<double>(3, 1) << -0.1, 0, 0);
  const velkora::CalibrationParameters dense = Filled(3);
  for (const bool under_T : {true, false}) {
    SCOPED_TRACE(under_T ? "under T" : "under an extra key");
    {
      // The inner scope destroys fs, which finishes the file before Load opens it.
      cv::FileStorage fs(File("sparse"), cv::FileStorage::WRITE);
      fs << "M1" << dense.M1 << "D1" << dense.D1 << "M2" << dense.M2 << "D2" << dense.D2 << "R" << dense.R;
      if (under_T) {
        fs << "T" << cv::SparseMat(T);
      } else {
        fs << "T" << T << "mask" << cv::SparseMat(T);
      }
    }
    velkora::CalibrationParameters loaded;
    if (under_T) {
      try {
        loaded.Load(File("sparse"));
        ADD_FAILURE() << "loaded T as " << loaded.T;
      } catch (const cv::Exception& e) {
        // Other OpenCV errors land in this catch too, so the message has to show that the refusal
        // is about T.
        EXPECT_NE(e.err.find("\"T\" holds a sparse matrix"), std::string::npos) << e.err;
      }
    } else {
      ASSERT_EQ(loaded.Load(File("sparse")), velkora::SUCCESS);
      EXPECT_TRUE(SameMatrix(loaded.T, T));
    }
  }
}

TEST_P(CalibrationFiles, MissingKeysEmptyTheirMembersAndOtherKeysAreIgnored) {
  const velkora::CalibrationParameters stored = Varied();
  {
    // Keys in another order than Save writes them, one missing, and keys of no member.
    cv::FileStorage fs(File("partial"), cv::FileStorage::WRITE);
    // T is the missing key, while "extra" and "Q" match no member. One is a plain number and the
    // other a matrix, so neither kind may disturb the load.
    fs << "R" << stored.R << "extra" << 5 << "D2" << stored.D2 << "M2" << stored.M2;
    fs << "D1" << stored.D1 << "M1" << stored.M1 << "Q" << cv::Mat::eye(4, 4, CV_64F);
  }
  velkora::CalibrationParameters loaded = Filled(9);
  // A second header on the storage of T. If Load cleared the elements instead of releasing its own
  // header, the 9 checked at the end would be gone.
  const cv::Mat old_t = loaded.T;
  EXPECT_EQ(loaded.Load(File("partial")), velkora::SUCCESS);
  velkora::CalibrationParameters expected = stored;
  expected.T = cv::Mat();
  EXPECT_TRUE(SameRecord(loaded, expected));
  EXPECT_EQ(old_t.at<double>(0, 0), 9) << "emptying T leaves others' headers on the old data alone";
}

TEST_P(CalibrationFiles, LoadOfAMissingFileReportsItAndChangesNothing) {
  velkora::CalibrationParameters calib = Filled(3);
  const auto before = Storage(calib);
  // The percent signs would be expanded or would read absent arguments if the path were used as a
  // printf format. FailureLine expects them unchanged.
  const std::string path = Path("no-such-100%s%d" + GetParam());
  // Starts as SUCCESS so that the check below passes only when Load itself returned the error.
  velkora::ErrorCode result = velkora::SUCCESS;
  EXPECT_EQ(StderrOf([&] { result = calib.Load(path); }), FailureLine(path));
  EXPECT_EQ(result, velkora::ERROR_FILE_OPEN_FAILED);
  EXPECT_EQ(Storage(calib), before);
}

TEST_P(CalibrationFiles, SaveIntoAMissingFolderReportsItAndWritesNothing) {
  velkora::CalibrationParameters calib = Filled(3);
  const std::string path = Path("missing/calib" + GetParam());
  velkora::ErrorCode result = velkora::SUCCESS;
  EXPECT_EQ(StderrOf([&] { result = calib.Save(path); }), FailureLine(path));
  EXPECT_EQ(result, velkora::ERROR_FILE_OPEN_FAILED);
  // An empty folder shows that Save neither created the missing subfolder nor left a file
  // elsewhere in it.
  EXPECT_TRUE(FolderEntries().empty());
}

TEST_P(CalibrationFiles, TwoFileLoadTakesEachKeyFromItsOwnFile) {
  // Both files hold all six keys; only the intrinsics come from the first, only R and T from the second.
  const velkora::CalibrationParameters first = Varied();
  // Differs from the first record in values and in most shapes: R is 3x3 doubles here but 3x1
  // integers there. A member taken from the wrong file therefore fails the comparison.
  const velkora::CalibrationParameters second = Filled(5);
  ASSERT_EQ(velkora::CalibrationParameters(first).Save(File("intrinsics")), velkora::SUCCESS);
  ASSERT_EQ(velkora::CalibrationParameters(second).Save(File("extrinsics")), velkora::SUCCESS);
  velkora::CalibrationParameters loaded;
  EXPECT_EQ(loaded.Load(File("intrinsics"), File("extrinsics")), velkora::SUCCESS);
  EXPECT_TRUE(SameRecord(loaded, velkora::CalibrationParameters(first.M1, first.D1, first.M2, first.D2, second.R,
                                                                 second.T)));

  velkora::CalibrationParameters from_pair;
  velkora::CalibrationParameters from_one;
  EXPECT_EQ(from_pair.Load(File("intrinsics"), File("intrinsics")), velkora::SUCCESS);
  EXPECT_EQ(from_one.Load(File("intrinsics")), velkora::SUCCESS);
  EXPECT_TRUE(SameRecord(from_pair, from_one)) << "a combined file serves as both";
}

// The two failures differ. The intrinsics are loaded before the second file is opened, so a
// missing first file changes nothing, while a missing second one leaves the record half updated. A
// caller that needs all or nothing must load into a spare record.
TEST_P(CalibrationFiles, TwoFileLoadNamesTheFileThatFailed) {
  ASSERT_EQ(Varied().Save(File("intrinsics")), velkora::SUCCESS);
  const std::string missing = Path("missing" + GetParam());

  velkora::CalibrationParameters calib = Filled(2);
  const auto before = Storage(calib);
  velkora::ErrorCode result = velkora::SUCCESS;
  EXPECT_EQ(StderrOf([&] { result = calib.Load(missing, File("intrinsics")); }), FailureLine(missing));
  EXPECT_EQ(result, velkora::ERROR_FILE_OPEN_FAILED);
  EXPECT_EQ(Storage(calib), before) << "a missing intrinsics file changes nothing";

  EXPECT_EQ(StderrOf([&] { result = calib.Load(File("intrinsics"), missing); }), FailureLine(missing));
  EXPECT_EQ(result, velkora::ERROR_FILE_OPEN_FAILED);
  const velkora::CalibrationParameters stored = Varied();
  // Built anew rather than copied from calib, because a copy would share storage and follow any
  // values Load wrote in place.
  const velkora::CalibrationParameters old = Filled(2);
  EXPECT_TRUE(SameRecord(calib, velkora::CalibrationParameters(stored.M1, stored.D1, stored.M2, stored.D2, old.R,
                                                                old.T)))
      << "the new intrinsics stay beside the old rotation and translation";
}

// Copying a record copies matrix headers, not elements. Load reuses a member's storage when size
// and type match, so M1 (3x3 doubles in both) turns from 1 to 4 in the copy as well. M2 grows from
// 3x3 to 4x4, needs new storage and so parts from the copy, which keeps its ones.
TEST_P(CalibrationFiles, LoadWritesIntoSharedStorageOfTheSameSizeAndType) {
  velkora::CalibrationParameters stored = Filled(4);
  stored.M2 = cv::Mat::eye(4, 4, CV_64F);  // another size than the loader's current M2
  ASSERT_EQ(stored.Save(File("calib")), velkora::SUCCESS);

  velkora::CalibrationParameters loader = Filled(1);
  const velkora::CalibrationParameters sharer = loader;
  ASSERT_EQ(loader.Load(File("calib")), velkora::SUCCESS);
  EXPECT_EQ(loader.M1.data, sharer.M1.data);
  EXPECT_EQ(sharer.M1.at<double>(2, 2), 4) << "the sharer sees the loaded values";
  EXPECT_NE(loader.M2.data, sharer.M2.data);
  EXPECT_TRUE(SameMatrix(sharer.M2, cv::Mat(3, 3, CV_64F, cv::Scalar(1)))) << "new storage leaves the sharer alone";
}

TEST_P(CalibrationFiles, ADirectoryCannotBeOpenedAsAFile) {
  velkora::CalibrationParameters calib = Filled(3);
  // Both spellings are tried, without and with the trailing slash, for reading and for writing.
  for (const std::string& path : {folder_, folder_ + "/"}) {
    velkora::ErrorCode result = velkora::SUCCESS;
    EXPECT_EQ(StderrOf([&] { result = calib.Load(path); }), FailureLine(path));
    EXPECT_EQ(result, velkora::ERROR_FILE_OPEN_FAILED);
    EXPECT_EQ(StderrOf([&] { result = calib.Save(path); }), FailureLine(path));
    EXPECT_EQ(result, velkora::ERROR_FILE_OPEN_FAILED);
  }
}

TEST_P(CalibrationFiles, AnUnreadableDocumentRaisesOpenCVsError) {
  // The list is never closed, so parsing fails after the file has opened. That is why an exception
  // is expected here and not ERROR_FILE_OPEN_FAILED. The temporary stream closes at the end of
  // this statement, before Load reads the file.
  std::ofstream(File("broken")) << "M1: [ 1, 2\n<<<";
  velkora::CalibrationParameters calib;
  EXPECT_THROW(calib.Load(File("broken")), cv::Exception);
}

// OpenCV chooses the format by extension, and .gz adds compression. An extension added here runs
// through every TEST_P above.
INSTANTIATE_TEST_SUITE_P(Formats, CalibrationFiles, testing::Values(".yml", ".xml", ".json", ".yml.gz"),
                         records_test::ExtensionName);

// A calibration written by OpenCV's own sample tools (Debian's opencv-doc): M1, D1, M2, D2.
class OpenCVSampleCalibration : public records_test::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    sample_ = std::string(VELKORA_OPENCV_SAMPLES) + "/intrinsics.yml";
    struct stat st;
    if (stat(sample_.c_str(), &st) != 0) {
      // Skipping in SetUp keeps the test body from running, so a machine without the sample
      // reports a skip and not a failure.
      GTEST_SKIP() << "opencv-doc sample not installed: " << sample_;
    }
  }
  std::string sample_;
};

TEST_F(OpenCVSampleCalibration, LoadsAsACombinedFileAndAsTheIntrinsicsOfAPair) {
  velkora::CalibrationParameters calib = Filled(1);
  ASSERT_EQ(calib.Load(sample_), velkora::SUCCESS);
  ASSERT_EQ(calib.M1.size(), cv::Size(3, 3));
  EXPECT_EQ(calib.M1.type(), CV_64F);
  EXPECT_DOUBLE_EQ(calib.M1.at<double>(0, 2), 3.3568643204394891e+02);
  EXPECT_DOUBLE_EQ(calib.M2.at<double>(1, 2), 2.4205324573376600e+02);
  // cv::Size takes the width first, so this is one row of five coefficients.
  EXPECT_EQ(calib.D1.size(), cv::Size(5, 1));
  EXPECT_DOUBLE_EQ(calib.D2.at<double>(0, 0), -1.6916358306948096e-01);
  EXPECT_TRUE(calib.R.empty() && calib.T.empty()) << "the sample holds no extrinsics";

  // The zero intrinsics are saved into the second file too. If the pair load took them from there,
  // the comparison at the end would fail.
  velkora::CalibrationParameters extrinsics = Filled(0);
  extrinsics.R = cv::Mat::eye(3, 3, CV_64F);
  extrinsics.T = (cv::Mat_<double>(3, 1) << -3.3, 0.01, 0.02);
  ASSERT_EQ(extrinsics.Save(Path("extrinsics.yml")), velkora::SUCCESS);
  velkora::CalibrationParameters pair;
  ASSERT_EQ(pair.Load(sample_, Path("extrinsics.yml")), velkora::SUCCESS);
  EXPECT_TRUE(SameRecord(pair, velkora::CalibrationParameters(calib.M1, calib.D1, calib.M2, calib.D2, extrinsics.R,
                                                              extrinsics.T)));
}

class CalibrationMatrices : public records_test::TempFolder {};

// OpenCV's reader sizes its target before it finds a bad element or a wrong count.
TEST_F(CalibrationMatrices, AMatrixThatCannotBeReadLeavesTheMemberAndItsSharersAlone) {
  const std::string path = Path("bad.yml");
  // The first matrix has the size and type of the current M1, so reading straight into it would
  // leave four 5s in the caller's matrix before "abc" stops the reader. The second declares 1x2,
  // two elements, but lists three.
  const char* datas[] = {"rows: 3\n   cols: 3\n   dt: d\n   data: [ 5., 5., 5., 5., abc, 5., 5., 5., 5. ]",
                         "rows: 1\n   cols: 2\n   dt: d\n   data: [ 5., 6., 7. ]"};
  for (const char* data : datas) {
    SCOPED_TRACE(data);
    std::ofstream(path) << "%YAML:1.0\n---\nM1: !!opencv-matrix\n   " << data << "\n";
    const cv::Mat shared = cv::Mat::eye(3, 3, CV_64F);
    velkora::CalibrationParameters calib = Filled(2);
    calib.M1 = shared;
    EXPECT_THROW(calib.Load(path), cv::Exception);
    EXPECT_EQ(calib.M1.data, shared.data);
    EXPECT_TRUE(SameMatrix(shared, cv::Mat::eye(3, 3, CV_64F))) << "the caller's matrix";
    // The file has no other keys, and a completed load would have emptied those members. That they
    // still hold 2 shows that the error leaves the whole record as it was.
    EXPECT_TRUE(SameRecord(calib, velkora::CalibrationParameters(shared, Filled(2).D1, Filled(2).M2, Filled(2).D2,
                                                                  Filled(2).R, Filled(2).T)));
  }
}

// OpenCV's reader copies "sizes" into an array of 32 on its stack without a check: more entries
// overran it and crashed the process.
TEST_F(CalibrationMatrices, AMatrixOfMoreThan32DimensionsIsRefused) {
  const std::string path = Path("dims.yml");
  std::string ones, data;
  // Forty sizes of 1 multiply to one element, which matches the single value in data, so the
  // number of dimensions is all that is wrong with this matrix.
  for (int i = 0; i < 40; ++i) ones += i == 0 ? "1" : ", 1";
  std::ofstream(path) << "%YAML:1.0\n---\nM1: !!opencv-nd-matrix\n   sizes: [ " << ones
                      << " ]\n   dt: d\n   data: [ 1. ]\n";
  velkora::CalibrationParameters calib;
  try {
    calib.Load(path);
    ADD_FAILURE() << "loaded";
  } catch (const cv::Exception& e) {
    EXPECT_NE(e.err.find("\"M1\": a matrix of 40 dimensions (at most 32)"), std::string::npos) << e.err;
  }
}

// A locale whose decimal point is a comma, or not ASCII at all (U+066B), made with localedef in
// folder; empty when the locale's sources are not installed.
std::string MakeLocale(const std::string& folder, const std::string& source) {
  // For de_DE this gives de_DE.UTF-8, used both as the output's name inside folder and as the name
  // passed to setlocale, so the two must stay equal.
  const std::string name = source + ".UTF-8";
  const std::string command = "localedef -i " + source + " -f UTF-8 " + folder + "/" + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 ? name : std::string();
}

class CalibrationLocales : public records_test::TempFolder {
 protected:
  // The locale belongs to the whole process. Resetting it here covers a test that an ASSERT ended
  // early, which would otherwise pass its decimal point on to later tests.
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    TempFolder::TearDown();
  }
};

TEST_F(CalibrationLocales, NumbersAreWrittenAndReadAsInTheCLocale) {
  // The C library looks for locales in LOCPATH, so it must be set before setlocale can find the
  // ones made below.
  ASSERT_EQ(::setenv("LOCPATH", folder_.c_str(), 1), 0);
  velkora::CalibrationParameters stored = Varied();
  int made = 0;
  for (const char* source : {"de_DE", "ps_AF"}) {
    const std::string name = MakeLocale(folder_, source);
    // A locale that cannot be made or selected is passed over, so either one is enough for the
    // test to count.
    if (name.empty() || std::setlocale(LC_ALL, name.c_str()) == nullptr) continue;
    ++made;
    for (const char* extension : {".yml", ".xml", ".json"}) {
      SCOPED_TRACE(name + extension);
      const std::string here = Path(std::string("here") + extension);
      const std::string plain = Path(std::string("plain") + extension);
      ASSERT_EQ(stored.Save(here), velkora::SUCCESS);
      velkora::CalibrationParameters loaded;
      ASSERT_EQ(loaded.Load(here), velkora::SUCCESS) << "read back in the same locale";
      EXPECT_TRUE(SameRecord(loaded, stored));

      // From here to the switch back, the C locale stands for another program: it writes the same
      // record and reads the file made under the foreign locale. The foreign locale must return
      // before the next load, which tests the opposite direction, and before the next extension.
      std::setlocale(LC_ALL, "C");
      ASSERT_EQ(stored.Save(plain), velkora::SUCCESS);
      cv::FileStorage peer(here, cv::FileStorage::READ);
      EXPECT_TRUE(SameMatrix(peer["T"].mat(), stored.T)) << "another program reads the file";
      EXPECT_EQ(ReadFile(here), ReadFile(plain)) << "the same bytes as in the C locale";
      std::setlocale(LC_ALL, name.c_str());
      ASSERT_EQ(loaded.Load(plain), velkora::SUCCESS) << "a file of the C locale";
      EXPECT_TRUE(SameRecord(loaded, stored));
    }
  }
  ::unsetenv("LOCPATH");
  // Without this, a run in which neither locale was available would pass having compared nothing.
  if (made == 0) GTEST_SKIP() << "localedef or the locales' sources are not installed";
}

}  // namespace
