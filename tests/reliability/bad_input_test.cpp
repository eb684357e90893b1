// Bad input that the other suites do not cover: documents that cannot be
// parsed, for every record; matrix nodes that cannot be read; and
// velkora-depth's messages about arguments and files that hold line breaks.
// Each gets a cv::Exception (or, for the tool, one line and an exit code)
// that says what was wrong, and leaves what it has not read unchanged.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "reliability_support.hpp"
#include "velkora/camera_information.hpp"
#include "velkora/init_parameters.hpp"

// posix_spawn takes the environment explicitly; passing this one gives the tool the same variables
// as the test process.
extern char** environ;

namespace {

using reliability::identical;

// ---- documents that cannot be parsed ----

struct BrokenDocument {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  const char* file;  // the extension does not matter to the reader; it keeps the cases apart
  // A std::string with an explicit length can carry zero bytes: the binary case passes 11 and the
  // zero-byte XML case 57, where a plain literal would be cut at its first zero.
  std::string text;
  // Searched for inside the message, so a fragment is enough and the rest of the wording may
  // change.
  const char* says;  // part of the exception's message
};

// Some documents break several rules, and the expected text fixes which one is reported: a header
// of "%YAML:1." is named ahead of whatever follows it. In the binary case the number 26 is the
// byte 0x1a. The base64 cases are sized to reach different checks: 4 characters decode to 3 bytes,
// too few for the 24-byte header, while 40 decode to 30 bytes, enough for a header but one that
// names no type. When adding a case, keep file names distinct and copy the phrase that the reader
// really gives.
const BrokenDocument kBrokenDocuments[] = {
    {"Empty", "empty.yml", "", "is empty"},
    {"OnlyBlanks", "blanks.yml", "  \n\n", "not a storage document: it must start with"},
    {"BinaryJunk", "junk.png", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11), "control character 26"},
    {"YamlTextCutShort", "cut.yml", "%YAML:1.0\nsn: \"abc", "a quoted text that does not end on its line"},
    {"YamlBadIndentation", "indent.yml", "%YAML:1.0\nsn: a\n  ver: b\n pro: c\n",
     "an entry indented deeper than the one before"},
    {"XmlTagCutShort", "cut.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<sn>abc</s", "expected \"</sn>\""},
    {"XmlWithoutRoot", "noroot.xml", "<?xml version=\"1.0\"?>\n<sn>abc</sn>\n", "expected \"<opencv_storage>\""},
    {"JsonCutShort", "cut.json", "{\"sn\": \"a\", ", "the document ends inside a collection"},
    // OpenCV's reader throws std::length_error on a nested key without a name.
    {"YamlKeyWithoutName", "key.yml", "%YAML:1.0\nsn:\n   rows: 2\n   : 1\n", "a key must start with a letter or '_'"},
    // On these OpenCV's reader never returns; they lie outside the document grammar.
    {"YamlSequenceOnDocumentStart", "start.yml", "%YAML:1.0\n--- - s\nv\n", "text after the document start"},
    {"YamlEntryOnDocumentStart", "entry.yml", "%YAML:1.0\n---o: 7\nD2--\n", "text after the document start"},
    {"YamlEntryOnIndentedDocumentStart", "indentedstart.yml", "%YAML:1.0\n ---o:6\n ----\n",
     "an entry indented deeper than the one before"},
    {"YamlEntryOnDocumentStartAfterEnd", "restart.yml", "%YAML:1.\n---\n...---L:0\n--\n-",
     "the YAML header must be \"%YAML:1.0\""},
    {"YamlLineLessIndented", "less.yml", "%YAML:1.0\n L: 0\nR: -\n", "an entry indented deeper than the one before"},
    {"YamlLessIndentedAfterDocumentEnd", "reindent.yml", "%YAML:1.\n---\n...---\n L:0\n--\n-",
     "the YAML header must be \"%YAML:1.0\""},
    {"YamlIndentedPercentKey", "percent.yml", "%YAML:1.0\n---\n %:0\n.0\n-",
     "an entry indented deeper than the one before"},
    {"YamlTextAfterRootSequence", "flow.yml", "%YAML:1.0\n---\n[1]d: -\n", "a key must start with a letter or '_'"},
    {"YamlTextAfterRootSequenceOfPlainBrackets", "plainbrackets.yml", "%YAML:1.0\n---\n[<![CDATA[1]\n---\n-\n- 2\n",
     "a key must start with a letter or '_'"},
    {"YamlTextAfterRootSequenceOfPlainBracketAndQuote", "plainbracket2.yml",
     "%YAML:1.0\n---\n[\\\"q\\[\"]d: -\n", "a key must start with a letter or '_'"},
    {"YamlTextAfterRootSequenceOfPlainColonAndQuote", "plaincolon.yml", "%YAML:1.0\n---\n[\\\"q: \"]d: -\n",
     "a key must start with a letter or '_'"},
    {"YamlTextAfterRootAfterAnEmptyDocument", "emptydoc.yml", "%YAML:1.0\n- a\n...\n---\n...\n---\n[1]d: -\n",
     "a key must start with a letter or '_'"},
    {"YamlTextAfterRootMapping", "mapping.yml", "%YAML:1.0\n---\n{a: \"]\"}\n# c\nb: -\n",
     "a key must start with a letter or '_'"},
    // A quote mark inside a plain text ("\"q\"") opens no quoted text.
    {"YamlTextAfterRootSequenceOfPlainQuotes", "plainquotes.yml", "%YAML:1.0\n---\n[\\\"q\\\"]d: -\n",
     "a key must start with a letter or '_'"},
    {"YamlTextAfterRootOfSecondDocument", "second.yml", "%YAML:1.0\n---\n[1]\n---\n[2]\nd: -\n",
     "a key must start with a letter or '_'"},
    {"YamlDashAfterDocumentEnd", "end.yml", "%YAML:1.0\n---\na: 1\n...\n# c\n-x\n",
     "a top-level entry must start at the line's"},
    {"YamlDashOnDocumentEndLine", "endline.yml", "%YAML:1.0\n---\na: [1]\n... -\n", "after the document end"},
    {"YamlDashAfterDirectiveAfterDocumentEnd", "enddirective.yml", "%YAML:1.0\n---\na: 1\n...\n %a\n-\n",
     "a top-level entry must start at the line's"},
    {"YamlDashAfterDirectiveOnDocumentEndLine", "enddirective2.yml", "%YAML:1.0\n---\na: 1\n...%a\n-\n",
     "after the document end"},
    {"YamlDashAfterCarriageReturnLine", "endcr.yml", "%YAML:1.0\n---\na: 1\n...\n\ra\n-\n",
     "a carriage return that does not end a line"},
    {"YamlDashAfterIndentedDocumentEnd", "endindent.yml", "%YAML:1.0\n   rows: 3\n   ...-\n",
     "an entry indented deeper than the one before"},
    {"YamlSecondDocumentIsABlockSequence", "secondseq.yml", "%YAML:1.0\n---\n[1]\n---\n- 2\n",
     "a key must start with a letter or '_'"},
    {"YamlTextAfterRootOfDocumentAfterABlockRoot", "afterblock.yml", "%YAML:1.0\n- a\n...\n---\n[1]d: -\n",
     "a key must start with a letter or '_'"},
    {"YamlSecondDocumentIsABlockSequenceAfterADirective", "secondseq2.yml",
     "%YAML:1.0\n---\n[1]\n---\n %x\n\r y\n- 2\n", "a carriage return that does not end a line"},
    {"YamlTagOnTheRoot", "roottag.yml", "%YAML:1.0\n---\n!: -C\n4\n", "a key must start with a letter or '_'"},
    {"YamlTagOnTheRootBeforeAMapping", "roottag2.yml", "%YAML:1.0\n---\n!!b{\n a: -A\"\n- \"0",
     "a key must start with a letter or '_'"},
    {"YamlBase64WithoutType", "type.yml", "%YAML:1.0\nsn: !!binary |\n   " + std::string(40, 'A') + "\n",
     "names no element type"},
    {"YamlBase64CutShort", "short.yml", "%YAML:1.0\nsn: !!binary |\n   MWQg\n",
     "a base64 block without its 24-byte header"},
    {"YamlBase64AfterQuoteInsideKey", "keyquote.yml", "%YAML:1.\ni \":!!binary |\x8a ICAgICAgICAgICAgICAg+++++++++A\n",
     "the YAML header must be \"%YAML:1.0\""},
    {"YamlBase64OnTheMarkerLine", "inline.yml", "%YAML:1.0\nsn: !!binary |\"{x\n",
     "unexpected text after \"!!binary |\""},
    // A key is read up to its ':', quote marks and all.
    {"YamlBase64OnTheMarkerLineAfterAQuotedKey", "inline2.yml",
     "%YAML:1.0\nM: i\n\": !!binary |\x8a " + std::string(12, '+') + std::string(14, '\x92') + "AIAAA\n",
     "a key must start with a letter or '_'"},
    {"YamlBase64OnTheMarkerLineAfterABracketInAPlainText", "inline3.yml",
     "%YAML:1.0\nM: x[1\n\": !!binary |\x8a " + std::string(12, '+') + std::string(14, '\x92') + "AIAAA\n",
     "a plain text cannot hold '[' (quote the"},
    // A directive line is skipped whole: its brackets, also after a ':', open no flow collection.
    {"YamlBase64OnTheMarkerLineAfterBracketsOnADirectiveLine", "inline4.yml",
     "%YAML:1.0\n%YhAA[[=\nM2:m \n\"s: !!binary |\x8a      agICAgICAdt>A" + std::string(5, '\x92') + ">\x92" +
         "Adt>A\n",
     "a key must start with a letter or '_'"},
    {"YamlBase64OnTheMarkerLineAfterABracketAfterAColonOnADirectiveLine", "inline5.yml",
     "%YAML:1.0\n%Y&lt;ALL:[A=\nM2: !!opeatri xi \n\": !!binary <![CTAD4AICAg: !!binarnary 65118\x8b\n",
     "a key must start with a letter or '_'"},
    {"XmlBase64WithoutType", "type.xml",
     "<?xml version=\"1.0\"?>\n<opencv_storage>\n<sn type_id=\"binary\">\n  " + std::string(40, 'A') +
         "\n</sn>\n</opencv_storage>\n",
     "names no element type"},
    {"XmlCarriageReturnInATag", "cr.xml", "<?xml type_id \r\r!!b>\n= \r\r!!b>\n",
     "a carriage return that does not end a line"},
    {"XmlBase64WithAComment", "comment.xml",
     "<?xml version=\"1.0\"?>\n<opencv_storage>\n<sn type_id=\"binary\">\n  MWQgICAgICAgICAgICAgICAgAAAAAAAAAAAAAAAA<!--AAAA\n"
     "  AAAA\n</sn>\n</opencv_storage>\n",
     "a character outside base64 in a base64 block"},
    {"XmlBase64NotClosed", "open.xml",
     "<?xml version=\"1.0\"?>\n<opencv_storage>\n<sn type_id=\"binary\">\n  MWQgICAgICAgICAgICAgICAgAAAAAAAA\n",
     "a base64 block must hold only base64 lines"},
    {"XmlEndsInsideATag", "tag.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<sn type_id= \n",
     "a tag must be \"<key>\" or '<key"},
    {"XmlDeclarationCutShort", "decl.xml", "<?xml version=", "the XML header must be '<?xml"},
    {"XmlAttributeNotQuoted", "attr.xml", "<?xml version= \r\r\"1.0\"?>\n<opencv_storage></opencv_storage>\n",
     "a carriage return that does not end a line"},
    {"XmlZeroByte", "zero.xml", std::string("<?xml version=\0\"1.0\"?>\n<opencv_storage></opencv_storage>\n", 57),
     "a zero byte"},
    {"JsonBase64WithoutType", "type.json", "{\"sn\": \"$base64$" + std::string(40, 'A') + "\"}",
     "a base64 text outside a matrix's data or"},
};

// GoogleTest finds this overload through the argument's namespace and prints the case name;
// otherwise it would dump the struct's raw bytes.
void PrintTo(const BrokenDocument& d, std::ostream* os) { *os << d.name; }

class BrokenDocuments : public reliability::TempFolder, public testing::WithParamInterface<BrokenDocument> {
 protected:
  std::string Write() {
    const std::string path = file(GetParam().file);
    // Binary mode keeps carriage returns and zero bytes as given. The unnamed stream is destroyed
    // at the end of this statement, so the file is complete when the path is returned.
    std::ofstream(path, std::ios::binary) << GetParam().text;
    return path;
  }
};

// Runs load and passes only if it throws a cv::Exception whose message contains says. A normal
// return is recorded as a failure, and an exception of another type, such as std::length_error, is
// not caught here and fails the whole test.
template <typename Load>
void ExpectParseError(Load load, const char* says) {
  try {
    load();
    ADD_FAILURE() << "Load did not throw";
  } catch (const cv::Exception& e) {
    EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
  }
}

TEST_P(BrokenDocuments, EveryRecordThrowsAndKeepsItsValues) {
  const std::string path = Write();

  velkora::CameraInformation info;
  // Set to values that a new record would not have, so the checks after Load can tell an untouched
  // field from one that was reset.
  info.sn = "kept";
  info.pid = 7;
  ExpectParseError([&] { info.Load(path); }, GetParam().says);
  EXPECT_EQ(info.sn, "kept");
  EXPECT_EQ(info.pid, 7);

  velkora::InitParameters params("kept", 25, nullptr);
  ExpectParseError([&] { params.Load(path); }, GetParam().says);
  EXPECT_EQ(params.name, "kept");
  EXPECT_EQ(params.framerate, 25);

  // The record gets clones because copies of a cv::Mat share their elements. If Load wrote into a
  // shared matrix, m1 and t would change along with it and the comparison would still succeed.
  const cv::Mat m1 = cv::Mat::eye(3, 3, CV_64F), t = cv::Mat::ones(3, 1, CV_64F);
  velkora::CalibrationParameters calib(m1.clone(), cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat(), t.clone());
  ExpectParseError([&] { calib.Load(path); }, GetParam().says);
  // The overload with two files gets the broken document as both arguments and must fail with the
  // same message.
  ExpectParseError([&] { calib.Load(path, path); }, GetParam().says);
  EXPECT_TRUE(identical(calib.M1, m1));
  EXPECT_TRUE(identical(calib.T, t));
}

// The lambda names each run after its table entry, which makes a single document selectable with a
// test filter.
INSTANTIATE_TEST_SUITE_P(Documents, BrokenDocuments, testing::ValuesIn(kBrokenDocuments),
                         [](const testing::TestParamInfo<BrokenDocument>& info) { return info.param.name; });

class Base64Documents : public reliability::TempFolder, public testing::WithParamInterface<const char*> {};

// What OpenCV writes in base64 lies inside the document grammar.
TEST_P(Base64Documents, WrittenByOpenCVStillLoad) {
  const std::string path = file(std::string("base64") + GetParam());
  // M2 is a 2 x 2 x 2 array of two-channel 16-bit elements, which takes the storage's
  // multi-dimensional form rather than the one with rows and cols. The other members add doubles,
  // floats, bytes and an empty matrix.
  const int sizes[3] = {2, 2, 2};
  const velkora::CalibrationParameters written((cv::Mat_<double>(3, 3) << 60, 0, 32, 0, 60, 24, 0, 0, 1),
                                               cv::Mat(1, 5, CV_32F, cv::Scalar(0.5)), cv::Mat(3, sizes, CV_16SC2, cv::Scalar(7, -3)),
                                               cv::Mat(), cv::Mat::eye(3, 3, CV_64F), cv::Mat(3, 1, CV_8U, cv::Scalar(4)));
  {
    // The BASE64 flag makes OpenCV write matrix data as encoded blocks instead of lists of
    // numbers. The block around it closes the storage before Load reads the file.
    cv::FileStorage fs(path, cv::FileStorage::WRITE | cv::FileStorage::BASE64);
    fs << "M1" << written.M1 << "D1" << written.D1 << "M2" << written.M2 << "D2" << written.D2 << "R" << written.R
       << "T" << written.T;
  }
  velkora::CalibrationParameters read;
  ASSERT_EQ(read.Load(path), velkora::SUCCESS);
  EXPECT_TRUE(identical(read.M1, written.M1));
  EXPECT_TRUE(identical(read.D1, written.D1));
  EXPECT_TRUE(identical(read.M2, written.M2));
  // D2 was written empty, so there are no elements to compare and emptiness is the whole
  // expectation.
  EXPECT_TRUE(read.D2.empty());
  EXPECT_TRUE(identical(read.R, written.R));
  EXPECT_TRUE(identical(read.T, written.T));
}

// Adding 1 to the pointer skips the dot, which a test name cannot hold: ".yml" gives "yml".
INSTANTIATE_TEST_SUITE_P(Formats, Base64Documents, testing::Values(".yml", ".xml", ".json"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param + 1); });

// ---- matrix nodes that cannot be read ----

struct BadMatrixNode {
  const char* name;
  // Inserted right after "R: " in the test's file, so continued lines need an indentation of their
  // own to stay inside the node.
  std::string yaml_node;  // the value of "R" in a YAML file
  const char* says;
};

// The claimed count is the product of all sides and the channels: 3 * 3 * 3 is 27 for type "3d",
// against 9 numbers given, and 5000 * 5000 * 5000 is 125000000000. The case with 2000000 rows and
// no columns claims 0 elements and holds 0, so the count alone would accept it and the side has to
// be checked separately. The type "2iu" mixes two element kinds, which one cv::Mat cannot
// represent.
const BadMatrixNode kBadMatrixNodes[] = {
    // A few bytes that claim 80 gigabytes: refused before anything is allocated.
    {"ClaimsMoreThanItHolds", "!!opencv-matrix\n   rows: 100000\n   cols: 100000\n   dt: d\n   data: [ 1. ]",
     "\"R\": the matrix claims 10000000000 elements but its data holds 1"},
    {"ChannelsCount", "!!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: \"3d\"\n   data: [ 1, 2, 3, 4, 5, 6, 7, 8, 9 ]",
     "claims 27 elements but its data holds 9"},
    {"NdClaim", "!!opencv-nd-matrix\n   sizes: [ 5000, 5000, 5000 ]\n   dt: f\n   data: [ 1. ]",
     "claims 125000000000 elements"},
    // OpenCV reads a text as rows as 2147483647; saving that empty matrix back would take minutes.
    {"RowsAsText", "!!opencv-matrix\n   rows: \"3\"\n   cols: 0\n   dt: u\n   data: [ ]",
     "\"R\": rows is not a whole number"},
    {"EmptyWithAHugeSide", "!!opencv-matrix\n   rows: 2000000\n   cols: 0\n   dt: u\n   data: [ ]",
     "an empty matrix with a side of 2000000"},
    {"Text", "\"a rotation\"", "\"R\" is not a matrix"},
    {"Number", "1.5", "\"R\" is not a matrix"},
    {"Sequence", "[ 1, 0, 0 ]", "\"R\" is not a matrix"},
    {"TooComplexType", "!!opencv-matrix\n   rows: 1\n   cols: 1\n   dt: \"2iu\"\n   data: [ 1, 2, 3 ]",
     "Too complex format"},
};

void PrintTo(const BadMatrixNode& n, std::ostream* os) { *os << n.name; }

class BadMatrixNodes : public reliability::TempFolder, public testing::WithParamInterface<BadMatrixNode> {};

// The members read before the bad node hold the file's matrices, the bad one
// and those after it keep theirs; for the two-file Load the intrinsics are read.
TEST_P(BadMatrixNodes, LoadNamesTheKeyAndStopsThere) {
  // The file has good matrices on both sides of R, so the test can see where reading stops. It has
  // no M2 or D2, and the test makes no claim about them.
  const std::string path = file("calibration.yml");
  std::ofstream(path) << "%YAML:1.0\n"
                         "M1: !!opencv-matrix\n   rows: 1\n   cols: 1\n   dt: d\n   data: [ 5. ]\n"
                         "D1: !!opencv-matrix\n   rows: 1\n   cols: 2\n   dt: d\n   data: [ 1., 2. ]\n"
                         "R: "
                      << GetParam().yaml_node
                      << "\n"
                         "T: !!opencv-matrix\n   rows: 1\n   cols: 1\n   dt: d\n   data: [ 9. ]\n";
  // Neither old value equals anything in the file, where T is a single 9, so a replaced member
  // cannot pass for a kept one.
  const cv::Mat old_r = cv::Mat::eye(3, 3, CV_64F) * 2, old_t = cv::Mat::ones(3, 1, CV_64F);
  // Both overloads must leave the same state. In the second round the one file serves as the
  // source of the intrinsics and of the extrinsics.
  for (const bool two_files : {false, true}) {
    SCOPED_TRACE(two_files ? "two-file Load" : "one-file Load");
    // Built anew in each round, since the first Load changes M1 and D1.
    velkora::CalibrationParameters calib(cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat(), old_r.clone(), old_t.clone());
    // Taken after the record is built, so the difference covers the Load and its exception.
    const long resident_before = reliability::resident_bytes();
    ExpectParseError([&] { two_files ? calib.Load(path, path) : calib.Load(path); }, GetParam().says);
    // The limit is 64 * 1048576 = 67108864 bytes, which leaves room for ordinary parsing but none
    // for filling a matrix of the claimed size.
    EXPECT_LT(reliability::resident_bytes() - resident_before, 64L << 20);
    // M1 and D1 precede R and therefore hold the file's values, although the Load as a whole
    // threw.
    EXPECT_TRUE(identical(calib.M1, cv::Mat(1, 1, CV_64F, cv::Scalar(5))));
    EXPECT_TRUE(identical(calib.D1, (cv::Mat_<double>(1, 2) << 1, 2)));
    EXPECT_TRUE(identical(calib.R, old_r));
    EXPECT_TRUE(identical(calib.T, old_t));
  }
}

INSTANTIATE_TEST_SUITE_P(Nodes, BadMatrixNodes, testing::ValuesIn(kBadMatrixNodes),
                         [](const testing::TestParamInfo<BadMatrixNode>& info) { return info.param.name; });

// ---- velkora-depth: one line, whatever the names hold ----

#if defined(VELKORA_DEPTH_EXE)

struct ToolRun {
  // Stays -1 when the tool could not be started, a value that no case in the table expects.
  int exit_code = -1;
  std::string err;
};

// Runs the tool with exactly these arguments (no shell), standard error to a file.
ToolRun RunDepthTool(const std::vector<std::string>& args, const std::string& err_path, const std::string& cwd) {
  // The program's path comes first because it serves as argv[0]. The list has to be complete
  // before pointers into it are taken, since growing the vector could move the strings.
  std::vector<std::string> words{VELKORA_DEPTH_EXE};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv borrows the strings' buffers, so words must outlive the spawn call; a line break inside
  // an argument reaches the tool unchanged.
  for (auto& w : words) argv.push_back(w.data());
  // The argument array has to end with a null pointer.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is standard output, which is discarded; descriptor 2 below is standard error, and
  // its file is emptied first so that no older text is read back.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the order they were added, so the redirections above are opened before the
  // change of folder, while a relative program path would be looked up after it.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  ToolRun run;
  // posix_spawn returns 0 on success and an error number otherwise, in which case pid is not
  // usable and nothing is waited for.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    // Waiting for the tool to end also guarantees that its messages are complete before the file
    // is read.
    waitpid(pid, &status, 0);
    // Death by a signal becomes 128 plus its number, as in shells: an abort, signal 6, gives 134
    // and cannot be confused with the expected 1 or 2.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(err_path);
  std::stringstream text;
  text << in.rdbuf();
  run.err = text.str();
  return run;
}

struct ToolCase {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the test's folder
  // In the table, 2 goes with faulty arguments and 1 with files that are missing or cannot be
  // read.
  int exit_code;
  const char* says;
};

const ToolCase kToolCases[] = {
    {"UnknownOptionWithLineBreak", {"--max-fram\nes=2", "a.png"}, 2, "unknown option '--max-fram\\nes=2'"},
    {"NumberWithControlCharacters", {"--focal", "7\r\x0b", "--baseline", "1", "a.png"}, 2, "'7\\r\\x0b'"},
    {"MissingFileWithLineBreak", {"-c", "@/no\nsuch.yml", "a.png", "b.png"}, 1, "no\\nsuch.yml' does not exist"},
    {"EmptyCalibrationFile", {"-c", "@/empty.yml", "a.png", "b.png"}, 1, "is empty"},
    {"CalibrationClaimingGigabytes", {"-c", "@/huge.yml", "a.png", "b.png"}, 1, "the matrix claims"},
    {"EmptyIntrinsicsName", {"-i", "", "-e", "@/huge.yml", "a.png", "b.png"}, 2, "--intrinsics must name a file"},
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class DepthToolBadInput : public reliability::TempFolder, public testing::WithParamInterface<ToolCase> {};

TEST_P(DepthToolBadInput, GetsOneLineAndItsExitCode) {
  // Both files are made for every case, though only some of them use one; closing the stream at
  // once leaves a file of zero bytes.
  std::ofstream(file("empty.yml")).close();
  std::ofstream(file("huge.yml")) << "%YAML:1.0\nM1: !!opencv-matrix\n   rows: 100000\n   cols: 100000\n"
                                     "   dt: d\n   data: [ 1. ]\n";
  std::vector<std::string> args;
  for (std::string a : GetParam().args) {
    // rfind with position 0 can match only at the start, so it tests for a leading "@". With the
    // folder /tmp/t, "@/huge.yml" becomes "/tmp/t/huge.yml".
    if (a.rfind("@", 0) == 0) a = folder_ + a.substr(1);
    args.push_back(a);
  }
  // The tool runs inside the test's folder, so relative names such as a.png refer to it and
  // TearDown removes whatever the tool writes there.
  const ToolRun run = RunDepthTool(args, file("stderr.txt"), folder_);
  EXPECT_EQ(run.exit_code, GetParam().exit_code) << run.err;
  // Has to stop the test: for an empty text, size() - 1 wraps around to npos, which is also what
  // find returns, so the next check would pass.
  ASSERT_FALSE(run.err.empty());
  // The first line feed must be the last character, which means exactly one line that is properly
  // ended.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line: " << run.err;
  // A raw carriage return could overwrite the line on a terminal, so it has to appear in escaped
  // form as well.
  EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
  // Looked for in the test's folder because that was the tool's working folder.
  EXPECT_FALSE(std::filesystem::exists(file("velkora-depth-out"))) << "a failed run left outputs";
}

INSTANTIATE_TEST_SUITE_P(Cases, DepthToolBadInput, testing::ValuesIn(kToolCases),
                         [](const testing::TestParamInfo<ToolCase>& info) { return info.param.name; });

#endif

}  // namespace
