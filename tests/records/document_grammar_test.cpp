/*
 * Checks the document grammar with one table of byte strings, used twice. First CheckDocument,
 * called with a name and the bytes, must return for an accepted row and throw a cv::Exception for
 * a refused one, with the expected line number and reason. Then OpenCV itself parses the accepted
 * rows from memory and the node tree is read to its leaves, which ties what the grammar admits to
 * what OpenCV can read. A row added to Rows takes part in both tests without further changes if it
 * is accepted, and in the first alone if it is refused.
 */
#include "document_grammar.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace {

using velkora::detail::CheckDocument;
using velkora::detail::kMaxDocumentDepth;
using velkora::detail::kMaxDocumentLine;

struct Row {
  std::string bytes;
  bool accepted;
  int line;              // of the refusal
  // A piece of the message, so the wording around it can change; it has to be distinctive enough
  // to tell one refusal from another. Row keeps just the pointer, so the text must outlive the
  // row, as string literals do.
  const char* fragment;  // of the refusal's reason
};

const std::string kYaml = "%YAML:1.0\n";
const std::string kXml = "<?xml version=\"1.0\"?>\n";

// Gives an empty text for an n of 0 or less, so depth 1 in the nesting helpers yields a bare value
// without brackets.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A YAML flow sequence, a JSON array and an XML element nested depth deep (the top level counted).
std::string YamlNested(int depth) { return kYaml + "a: " + Repeat("[", depth - 1) + "1" + Repeat("]", depth - 1) + "\n"; }
// The outer object is the first level, hence depth - 1 brackets: depth 3 gives { "a": [[1]] }. In
// XmlNested below, the opencv_storage element takes that first place.
std::string JsonNested(int depth) { return "{ \"a\": " + Repeat("[", depth - 1) + "1" + Repeat("]", depth - 1) + " }\n"; }
std::string XmlNested(int depth) {
  return kXml + "<opencv_storage>" + Repeat("<a>", depth - 1) + "1" + Repeat("</a>", depth - 1) + "</opencv_storage>\n";
}

// A body without a header, to be put after kYaml and a document start. Its four values for 2 rows
// by 2 columns cover several number forms: a bare trailing point, a negative exponent and a
// missing leading digit.
const std::string kMatrixYaml =
    "M1: !!opencv-matrix\n   rows: 2\n   cols: 2\n   dt: d\n   data: [ 1., 0., -2.5e-03, .5 ]\n";
// 1x1 double 1.0 in base64, as OpenCV writes it.
const std::string kBase64 = "MWQgICAgICAgICAgICAgICAgICAgICAgAAAAAAAA8D8=";

std::vector<Row> Rows() {
  // When adding rows, mind how the bytes come about. Adding a string literal stops at its first
  // zero byte, so a zero is appended as std::string(1, '\0'). A \x escape takes in as many
  // hexadecimal digits as follow, so the blank after \x1f keeps the b out of it. Base64 lines of
  // fewer than 12 characters pass as the last line of a block and are refused before it: the block
  // wrapped as 12, 12, 12 and 8 is accepted, whereas 32, 8 and 4 is refused at the 8.
  return {
      // What OpenCV and the records write.
      {kYaml + "---\n" + kMatrixYaml, true, 0, ""},
      {kYaml + "---\nname: \"0\"\nframerate: 60\n", true, 0, ""},
      {kYaml + "---\nsn: \"a \\\"b\\\" \\\\ \\n\\r\\t # [x] !!binary |\"\npid: 243\n", true, 0, ""},
      {kYaml + "---\nE: !!opencv-matrix\n   rows: 0\n   cols: 0\n   dt: u\n   data: []\n", true, 0, ""},
      {kYaml + "---\nN: !!opencv-nd-matrix\n   sizes: [ 2, 1, 2 ]\n   dt: w\n   data: [ 7, 7, 7, 7 ]\n", true, 0, ""},
      {kYaml + "---\nS: !!opencv-sparse-matrix\n   sizes: [ 4, 5 ]\n   dt: f\n   data: [ 1, 2, 3.5, 3, 4, -1. ]\n"
                 "l:\n   - !!opencv-sparse-matrix\n      sizes: [ 4, 5 ]\n      dt: d\n      data: []\n",
       true, 0, ""},
      {kXml + "<opencv_storage>\n<S type_id=\"opencv-sparse-matrix\">\n  <sizes>\n    4 5</sizes>\n  <dt>f</dt>\n"
              "  <data>\n    1 2 3.5 3 4 -1.</data></S>\n</opencv_storage>\n",
       true, 0, ""},
      {kYaml + "---\nr: [ 1.0000000000000000e-03, .Nan, -.Inf, .Inf, 0. ]\nt: \"3u\"\n", true, 0, ""},
      {kYaml + "---\nf: { x:1, y:2.5000000000000000e+00 }\n", true, 0, ""},
      {kYaml + "---\ns:\n   -\n      a: 1\n      b: t\n   -\n      - 1\n      - [ 3, 4 ]\n   - \"-x\"\n", true, 0, ""},
      {kYaml + "---\nm: !!opencv-matrix\n   rows: 1\n   cols: 1\n   dt: d\n   data: !!binary |\n      " + kBase64 + "\n",
       true, 0, ""},
      {kXml + "<opencv_storage>\n<M1 type_id=\"opencv-matrix\">\n  <rows>1</rows>\n  <cols>2</cols>\n  <dt>d</dt>\n"
              "  <data>\n    1. -2.5e-03</data></M1>\n<sn>\"a &lt;b&gt; &amp; &quot;c&quot; &apos; &#x09;\"</sn>\n"
              "<s>\n  <_>\n    1 2</_></s>\n</opencv_storage>\n",
       true, 0, ""},
      {kXml + "<opencv_storage>\n<m type_id=\"opencv-matrix\">\n  <rows>1</rows>\n  <cols>1</cols>\n  <dt>d</dt>\n"
              "  <data type_id=\"binary\">\n    " + kBase64 + "\n    </data></m>\n</opencv_storage>\n",
       true, 0, ""},
      {"{\n    \"M1\": {\n        \"type_id\": \"opencv-matrix\",\n        \"rows\": 1,\n        \"cols\": 2,\n"
       "        \"dt\": \"d\",\n        \"data\": [ 1.0, .Nan ]\n    },\n    \"sn\": \"a\\\"\\t\",\n"
       "    \"b\": { \"type_id\": \"opencv-matrix\", \"rows\": 1, \"cols\": 1, \"dt\": \"d\", \"data\": \"$base64$" +
           kBase64 + "\" }\n}\n",
       true, 0, ""},
      {"{ \"name\": \"cam\", \"framerate\": 30 }", true, 0, ""},
      {"{ \"sn\": \"a\x07\x1f b\" }", true, 0, ""},  // OpenCV's JSON writer keeps control characters
      // OpenCV's own layout of a list of matrices and of empty collections, as extra keys.
      {kYaml + "---\nrvecs:\n   - !!opencv-matrix\n      rows: 1\n      cols: 1\n      dt: d\n      data: [ 1. ]\n"
                 "   - !!opencv-matrix\n      rows: 1\n      cols: 2\n      dt: d\n      data: [ 1., 0. ]\n"
                 "options:\n   {}\nseq:\n   []\n",
       true, 0, ""},
      // OpenCV's keys with blanks, and its JSON comments.
      {kYaml + "---\nimage width: 640\nm:\n   a b-c_d: 1\n", true, 0, ""},
      {"{\n    // a comment\n    \"a\": 1 // end\n    ,\n    \"image width\": 640\n    // x\n}\n", true, 0, ""},
      // Integers at the ends of 32 bits, and a comment after a number.
      {kYaml + "a: 2147483647\nb: [ -2147483648, +2147483647, 0, -0, 0.5, 00.5 ] # c\nf: 700 # focal\n"
                 "pid: 0x2b03\nvid: [ 0x7FFFFFFF, -0x80000000, 0x000000000001 ]\n",
       true, 0, ""},
      {kXml + "<opencv_storage>\n<a>2147483647 -2147483648</a>\n</opencv_storage>\n", true, 0, ""},
      {"{ \"a\": [ 2147483647, -2147483648 ] }", true, 0, ""},
      // Hand edits: comments, blank lines, CRLF, no "---", re-indentation, re-wrapped data,
      // a byte order mark, plain texts, an encoding in the XML header, the document end.
      {"\xEF\xBB\xBF" + kYaml + "# camera\r\n\r\nM1: !!opencv-matrix # left\r\n  dt: d\r\n  cols: 2\r\n  rows: 1\r\n"
                                "  data: [ 1.,\r\n        2. ]   # done\r\nextra: text with blanks\r\n...\r\n# end\r\n",
       true, 0, ""},
      {"%YAML 1.0\nimages:\n  - left01.jpg\n  - 'right01.jpg'\nname: cam\n", true, 0, ""},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- edited -->\n<opencv_storage>\n<!-- a -->\n<name>cam</name>\n"
       "<framerate>\t30 </framerate>\n</opencv_storage>\n<!-- b -->\n",
       true, 0, ""},
      {kYaml + "mfr: \"V\xC3\xA9lkora \xFF\"\n", true, 0, ""},
      {"<?xml version=\"1.0\"?>\r\n<opencv_storage>\r\n<d type_id=\"binary\">\r\n    " + kBase64 +
           "\r\n    </d>\r\n</opencv_storage>\r\n",
       true, 0, ""},
      {YamlNested(kMaxDocumentDepth), true, 0, ""},
      {JsonNested(kMaxDocumentDepth), true, 0, ""},
      {XmlNested(kMaxDocumentDepth), true, 0, ""},
      {kYaml + "#" + std::string(kMaxDocumentLine - 1, 'x') + "\nb: 1\n", true, 0, ""},
      // base64 re-wrapped into lines of 12 characters, the shortest OpenCV's reader decodes right.
      {kYaml + "d: !!binary |\n   MWQgICAgICAg\n   ICAgICAgICAg\n   ICAgICAgAAAA\n   AAAA8D8=\n", true, 0, ""},

      // The format is told by the first bytes.
      {"", false, 1, "an empty document"},
      {"  %YAML:1.0\na: 1\n", false, 1, "not a storage document"},
      {"a: 1\n", false, 1, "not a storage document"},
      {"%YAML:1.2\na: 1\n", false, 1, "the YAML header"},
      {"%YAML:1.0 a: 1\n", false, 1, "after the YAML header"},
      // Bytes and lines.
      {kYaml + "a: 1\0\n" + std::string(1, '\0'), false, 2, "zero byte"},
      {kYaml + "a: \"\x01\"\n", false, 2, "control character 1"},
      {kYaml + "a: 1\rb: 2\n", false, 2, "carriage return"},
      {kYaml + "#" + std::string(kMaxDocumentLine, 'x') + "\nb: 1\n", false, 2, "a line of"},
      {kXml + "<opencv_storage><a>" + std::string(100000, '1') + "</a></opencv_storage>\n", false, 2, "a line of"},
      // Nesting: one over the cap, and the depths at which OpenCV's reader overflows its stack.
      {YamlNested(kMaxDocumentDepth + 1), false, 2, "nested more than"},
      {JsonNested(kMaxDocumentDepth + 1), false, 1, "nested more than"},
      {XmlNested(kMaxDocumentDepth + 1), false, 2, "nested more than"},
      {kYaml + "a: " + Repeat("[\n ", 33000) + "\n", false, 9, "nested more than"},
      {"{\"a\":" + Repeat("[\n", 52000), false, 8, "nested more than"},
      {kXml + "<opencv_storage>" + Repeat("<a>\n", 21000), false, 9, "nested more than"},
      // Inputs on which OpenCV's reader hangs.
      {"%YAML:1.0\n -e\n---\n -", false, 2, "deeper"},
      {"%YAML:1.0\n L:0\n% --\n", false, 2, "deeper"},
      {"%YAML:1.0\n %\n  d:d\n <!--\n", false, 2, "deeper"},
      {"%YAML:1.0\nL:0\n% --\n", false, 2, "':' after a key must be followed by a blank"},
      {"%YAML:1.0\nL: 0\n% --\n", false, 3, "a key must start"},
      {"%YAML:1.0\n---\n...\n---\n- 2\n", false, 4, "a second document"},
      {"%YAML:1.0\n---a: 1\n", false, 2, "after the document start"},
      {"%YAML:1.0\n---\n[1]\n", false, 3, "a key must start"},
      {"%YAML:1.0\n---\n!!b{\n", false, 3, "a key must start"},
      {"%YAML:1.0\n---\nL: 0\n...- x\n", false, 4, "after the document end"},
      // base64 blocks: only as OpenCV writes them, with a header naming an element type.
      {kYaml + "i \":!!binary |\n ICAgICAgICAgICAgICAg+++++++++A\n", false, 2, "a key must be followed by ':'"},
      {kYaml + "s: \"x !!binary |\n  aSAgICAgICAgICAgICAgICAg\n", false, 2, "does not end on its line"},
      {kYaml + "s: \"\\x4\" !!binary |\n", false, 2, "an escape other than"},
      {kYaml + "d: !!binary |\n   ICAgICAgICAgICAgICAgICAgICAgICAgAAAAAAAA8D8=\n", false, 2, "names no element type"},
      {kYaml + "d: !!binary |\n   MWQgICAgICAgICAgICAgICAgICAgICAgAAAAAAAA8D8\n", false, 2, "multiple of 4"},
      {kYaml + "d: !!binary |\n   MWQgICAgICAgICAgICAgICAgICAgICAgAAAAAAAA\n", false, 2, "whole elements"},
      {kYaml + "d: !!binary\n   " + kBase64 + "\n", false, 2, "\" |\""},
      // A line too short to give OpenCV's reader its next value: it reads a 0 in its place and
      // shifts the rest, and on a shifted header it loops.
      {kYaml + "d: !!binary |\n   MW\n   QgICAgICAgICAgICAgICAgICAgICAgAAAAAAAA8D8=\n", false, 3, "fewer than 12 characters"},
      {kYaml + "d: !!binary |\n   MWQgICAgICAgICAgICAgICAgICAgICAg\n   AAAAAAAA\n   8D8=\n", false, 4,
       "fewer than 12 characters"},
      {kXml + "<opencv_storage>\n<d type_id=\"binary\">\n    aS\nAgICAgICAgICAgICAgICAgICAgICAgAgAAAAIAAAACAAAA\n"
              "    </d>\n</opencv_storage>\n",
       false, 4, "fewer than 12 characters"},
      {kYaml + "d: !!binary |\n  \r\r" + kBase64 + "\n", false, 3, "carriage return"},
      {kYaml + "d: !!binary |\n   MWQg#" + kBase64 + "\n", false, 3, "outside base64"},
      {kXml + "<opencv_storage><d type_id=\"binary\">\nMWQgICAg<!--ICAg--></d></opencv_storage>\n", false, 3,
       "outside base64"},
      // OpenCV's reader loops on a block that starts on its tag's line.
      {kXml + "<opencv_storage>\n<d type_id=\"binary\">M\n    " + kBase64.substr(1) + "\n    </d>\n</opencv_storage>\n",
       false, 3, "on the line after its tag"},
      {kXml + "<opencv_storage>\n<d type_id=\"binary\">\n    " + kBase64 + "</d>\n</opencv_storage>\n", false, 4,
       "outside base64"},
      {"{ \"data\": \"$base64$ICAgICAgICAgICAgICAgICAgICAgICAgAAAAAAAA8D8=\" }", false, 1, "names no element type"},
      {"{ \"sn\": \"$base64$" + kBase64 + "\" }", false, 1, "outside a matrix"},
      {kYaml + "d: !!str x\n", false, 2, "cannot start with '!'"},
      // XML that ends inside a tag, unquoted or broken attributes, other type_ids.
      {kXml + "<opencv_storage><a b=", false, 2, "a tag must be"},
      {kXml + "<opencv_storage><a type_id=\r\"opencv-matrix\"></a></opencv_storage>", false, 2, "carriage return"},
      {kXml + "<opencv_storage><a type_id=\"opencv-sequence\"></a></opencv_storage>", false, 2, "type_id other than"},
      {kXml + "<opencv_storage><a>1</b></opencv_storage>", false, 2, "expected \"</a>\""},
      {kXml + "<opencv_storage><a>1<b>2</b></a></opencv_storage>", false, 2, "an element among the values"},
      {kXml + "<opencv_storage><a>&nbsp;</a></opencv_storage>", false, 2, "an entity other than"},
      {kXml + "<opencv_storage><!-- a -- b --></opencv_storage>", false, 2, "inside a comment"},
      {kXml + "<opencv_storage><!-- open", false, 2, "not closed"},
      {kXml + "<opencv_storage></opencv_storage>x", false, 2, "text after"},
      // JSON outside the grammar.
      {"{ \"a\": true }", false, 1, "expected a value"},
      {"{ \"a\":\x07 1 }", false, 1, "expected a value"},
      {"{ \"a\": 1, }", false, 1, "expected a quoted key"},
      {"{ \"a\": \"\\u00e9\" }", false, 1, "an escape other than"},
      {"{ \"a\": 1 } x", false, 1, "text after"},
      {"{ \"a\": \"x\ny\" }", false, 1, "does not end on its line"},
      // YAML values outside the grammar.
      {kYaml + "a: \"\\u00e9\"\n", false, 2, "an escape other than"},
      {kYaml + "a: x: y\n", false, 2, "cannot hold ':'"},
      {kYaml + "a:\n", false, 2, "without a value"},
      {kYaml + "a: [ 1, 2, ]\n", false, 2, "before the end"},
      {kYaml + "a: [ 1,\n2 ]\n", false, 3, "not indented deeper"},
      {kYaml + "a: &x 1\n", false, 2, "cannot start with '&'"},
      {kYaml + "a:\n\t- 1\n", false, 3, "a tab in the indentation"},
      {kYaml + "a:\n  b: 1\n   c: 2\n", false, 4, "deeper than the one before"},
      {kYaml + "a:\n  - 1\n  b: 2\n", false, 4, "must start with \"- \""},
      {kYaml + "\"a\": 1\n", false, 2, "a key must start"},
      // OpenCV would read these otherwise than written: a plain text on to the line's end, with
      // the comment; an integer beyond 32 bits wrapped (4294967301 as 5).
      {kYaml + "sn: SN123 # serial\n", false, 2, "a comment after a plain text"},
      {kYaml + "s:\n  - left01.jpg # first\n", false, 3, "a comment after a plain text"},
      {kYaml + "pid: 4294967301\n", false, 2, "the integer 4294967301 does not fit in 32 bits"},
      {kYaml + "a: [ 1, -2147483649 ]\n", false, 2, "the integer -2147483649 does not fit"},
      {kXml + "<opencv_storage>\n<pid>\n  99999999999</pid>\n</opencv_storage>\n", false, 4, "does not fit in 32 bits"},
      {"{ \"framerate\": 4294967296 }", false, 1, "the integer 4294967296 does not fit"},
      {kYaml + "width: 0640\n", false, 2, "the integer 0640 starts with 0"},
      {kYaml + "framerate: 0x100000005\n", false, 2, "the integer 0x100000005 does not fit in 32 bits"},
      {kXml + "<opencv_storage>\n<pid>-0x80000001</pid>\n</opencv_storage>\n", false, 3, "does not fit in 32 bits"},
      {kYaml + "a  b: 1\n", false, 2, "a key must be followed by ':'"},
      {kYaml + "a : 1\n", false, 2, "a key must be followed by ':'"},
      {kYaml + "f: { a b: 1 }\n", false, 2, "a key in a flow mapping must be followed by ':'"},
      {"{ \"a\": 1 } // end", false, 1, "a comment that does not end with a line break"},
      {"{ \"a\": 1 /x\n}", false, 1, "expected ',' or '}'"},
      {"{ \"a\": [ 1, -00 ] }", false, 1, "the integer -00 starts with 0"},
  };
}

// The expectations here do not stop the test, so one run reports the wrong rows together. An
// exception other than cv::Exception is not caught in the refusal branch, though, and ends the
// loop.
TEST(DocumentGrammar, AcceptsOrRefusesEachRowWithItsLineAndReason) {
  for (const Row& row : Rows()) {
    // Names the row in a failure message. Cut to 120 bytes because some rows run to tens of
    // thousands.
    SCOPED_TRACE(row.bytes.substr(0, 120));
    if (row.accepted) {
      EXPECT_NO_THROW(CheckDocument("doc", row.bytes));
      continue;
    }
    try {
      CheckDocument("doc", row.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.code, cv::Error::StsParseError);
      const std::string prefix = "'doc', line " + std::to_string(row.line) + ": ";
      // err holds the bare message, whereas what() puts OpenCV's own details around it, which
      // would break a comparison at position 0. A message shorter than the prefix simply compares
      // unequal.
      EXPECT_EQ(e.err.compare(0, prefix.size(), prefix), 0) << e.err;
      EXPECT_NE(e.err.find(row.fragment), std::string::npos) << e.err;
    }
  }
}

// Reads every node below node, as a record reader may.
int Walk(const cv::FileNode& node) {
  // Counts the node itself, so a result of 1 means that nothing was found below it. For the JSON
  // row with name "cam" and framerate 30 it gives 1 for the map, 2 for the non-empty text and 1
  // for the number, 4 in all.
  int count = 1;
  // The recursion goes as deep as the document, which the grammar's depth limit keeps small for
  // accepted rows.
  if (node.isMap() || node.isSeq()) {
    for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) count += Walk(*it);
  } else if (node.isString()) {
    count += static_cast<int>(node.string().size() > 0);
  } else if (node.isReal() || node.isInt()) {
    // An integer node converts to double too, so one read covers both kinds of number. A 0 adds
    // one more to the count, while .Nan compares unequal and adds nothing, so the sum is not a
    // plain count of nodes.
    count += static_cast<int>(static_cast<double>(node) == 0.0);
  }
  return count;
}

// Guards the other side of the grammar: if a rule is loosened so that CheckDocument lets through a
// row on which OpenCV throws, it fails here. The values are read but not compared with expected
// ones.
TEST(DocumentGrammar, OpenCvReadsEveryAcceptedRowFromMemory) {
  for (const Row& row : Rows()) {
    // This skip has to stay: the refused rows include inputs on which OpenCV's reader hangs or
    // overflows its stack, which would take the whole test program down.
    if (!row.accepted) continue;
    SCOPED_TRACE(row.bytes.substr(0, 120));
    try {
      // With MEMORY the first argument is the document itself and not a path; OpenCV tells the
      // format from the content.
      cv::FileStorage fs(row.bytes, cv::FileStorage::READ | cv::FileStorage::MEMORY);
      ASSERT_TRUE(fs.isOpened());
      // More than 1 asks for at least one node below the root, so a document silently read as
      // empty fails.
      EXPECT_GT(Walk(fs.root()), 1);
    } catch (const cv::Exception& e) {
      ADD_FAILURE() << e.err;
    }
  }
}

}  // namespace
