/*
 * Checks that any text a record accepts comes back from its file byte for byte and is still a text
 * to cv::FileStorage. A fixed list and a seeded random batch both go through ExpectRoundTrip,
 * which saves and reloads a camera record and an initialization record. The remaining tests cover
 * texts that Save must refuse with a cv::Exception, and check that a refusal leaves the folder as
 * it was.
 */
#include <gtest/gtest.h>

#include <random>

#include "records_support.hpp"
#include "velkora/camera_information.hpp"
#include "velkora/init_parameters.hpp"

namespace {

// Texts that the storage's own writers would misread: structure openers, quote marks at both ends,
// blanks at the ends, text that looks like a number or a keyword, markup and escapes.
const std::vector<std::string> kAwkwardTexts = {
    "", "{", "{abc}", "[list, 1]", "}", "]", "a: b", "key: value, x: y", "\"quoted\"", "'single'", "\"", "'",
    "\"\"", " lead", "trail ", "  ", "a\"b", "it's", "#hash", "x # y", "-5", "0", "007", "1.5", "true", "null",
    "~", "a\\b", "\\", "\\\"", "tab\tx", "multi\nline\r\n", "&amp; <tag>", "]]>", "<!-- c -->", "%s %d %%",
    "\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\x7f", "*ref", "&anchor", "!!str", "|", ">", "---", "...", "@`",
    std::string(4000, 'w'),
};

// A seeded batch from an alphabet of troublesome characters.
std::vector<std::string> RandomTexts() {
  const std::string alphabet = " \"'\\{}[]:,#&<>%-!*|?@`~\t\n\razAZ09.";
  // With a constant seed std::mt19937 gives the same sequence on each run, so a failing text can
  // be reproduced.
  std::mt19937 rng(12345);
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 0 to 23, so empty texts can occur too; the blanks are placeholders that the
    // loop overwrites.
    std::string text(rng() % 24, ' ');
    for (char& c : text) {
      c = alphabet[rng() % alphabet.size()];
    }
    texts.push_back(text);
  }
  return texts;
}

class AwkwardTexts : public records_test::TempFolderPerFormat {
 protected:
  void ExpectRoundTrip(const std::string& text) {
    velkora::CameraInformation info;
    // The text is stored alone, with a letter after it and with a letter before it. For "0" that
    // gives "0", "0v" and "p0", so quoting decisions that look at the first or last character are
    // all exercised.
    info.sn = text;
    info.ver = text + "v";
    info.pro = "p" + text;
    info.mfr = text;
    // A failed ASSERT only leaves this helper; the calling loop goes on with the next text.
    ASSERT_EQ(info.Save(File("camera")), velkora::SUCCESS);
    velkora::CameraInformation loaded;
    ASSERT_EQ(loaded.Load(File("camera")), velkora::SUCCESS);
    EXPECT_EQ(loaded.sn, info.sn);
    EXPECT_EQ(loaded.ver, info.ver);
    EXPECT_EQ(loaded.pro, info.pro);
    EXPECT_EQ(loaded.mfr, info.mfr);

    velkora::InitParameters params(text, 30, nullptr);
    ASSERT_EQ(params.Save(File("init")), velkora::SUCCESS);
    velkora::InitParameters loaded_params;
    ASSERT_EQ(loaded_params.Load(File("init")), velkora::SUCCESS);
    EXPECT_EQ(loaded_params.name, text);
    EXPECT_EQ(loaded_params.framerate, 30);

    // OpenCV alone reads the same text back.
    cv::FileStorage fs(File("init"), cv::FileStorage::READ);
    // Equal characters are not enough: "0" or "true" written without quotes could come back as a
    // number.
    EXPECT_TRUE(fs["name"].isString());
    EXPECT_EQ(fs["name"].string(), text);
  }
};

TEST_P(AwkwardTexts, RoundTripAsText) {
  for (const std::string& text : kAwkwardTexts) {
    // The cut at 60 keeps the text of 4000 letters from flooding a failure message.
    SCOPED_TRACE("text [" + text.substr(0, 60) + "]");
    ExpectRoundTrip(text);
  }
}

TEST_P(AwkwardTexts, RandomTextsRoundTrip) {
  for (const std::string& text : RandomTexts()) {
    SCOPED_TRACE("text [" + text + "]");
    ExpectRoundTrip(text);
  }
}

TEST_P(AwkwardTexts, AZeroByteIsRefusedAndTheOldFileStays) {
  velkora::InitParameters params("before", 1, nullptr);
  ASSERT_EQ(params.Save(File("init")), velkora::SUCCESS);
  const std::string before = records_test::ReadFile(File("init"));
  // The length 5 is needed because a plain literal would end at the zero byte and give just "ab".
  params.name = std::string("ab\0cd", 5);
  EXPECT_THROW(params.Save(File("init")), cv::Exception);
  EXPECT_EQ(records_test::ReadFile(File("init")), before);
  // A single entry shows that the refused Save left no temporary file beside the old one.
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"init" + GetParam()});
}

INSTANTIATE_TEST_SUITE_P(Formats, AwkwardTexts, testing::Values(".yml", ".xml", ".json", ".xml.gz"),
                         records_test::ExtensionName);

// OpenCV's YAML reader decodes no escape for control characters other than tab, line feed and
// carriage return, so such texts are refused there; XML and JSON keep them.
class ControlCharacters : public records_test::TempFolder {};

TEST_F(ControlCharacters, RefusedInYamlKeptInXmlAndJson) {
  // The three control characters have the codes 7, 27 and 31.
  const std::string text = "bell\a esc\x1b unit\x1f";
  for (const std::string extension : {".yml", ".xml", ".json"}) {
    velkora::CameraInformation info;
    info.mfr = text;
    const std::string path = Path("camera" + extension);
    if (extension == ".yml") {
      EXPECT_THROW(info.Save(path), cv::Exception);
      // Refusal must come before the target is created, since there is no older file here to keep.
      EXPECT_FALSE(std::filesystem::exists(path));
    } else {
      ASSERT_EQ(info.Save(path), velkora::SUCCESS);
      velkora::CameraInformation loaded;
      ASSERT_EQ(loaded.Load(path), velkora::SUCCESS);
      EXPECT_EQ(loaded.mfr, text) << extension;
    }
  }
  EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"camera.json", "camera.xml"}));
}

}  // namespace
