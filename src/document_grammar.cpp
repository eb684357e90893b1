#include "document_grammar.hpp"

// The grammar, in brief (every rule is a whitelist: what it does not name is refused):
//
// All formats: no zero byte and no control character but tab, line feed and a carriage return
// right before a line feed (JSON's quoted texts may hold the others, as OpenCV writes them); lines of at most kMaxDocumentLine bytes; collections nested at most
// kMaxDocumentDepth deep. Bytes from 0x80 up stand only inside texts and comments, taken as they
// are (the records store texts byte for byte). Keys are [A-Za-z_][A-Za-z0-9_-]*. A UTF-8 byte order
// mark may precede the header. Scalars are numbers ([+-]digits[.digits][e[+-]digits], also ".5",
// "1." and [+-].nan / .inf in any case), plain words and quoted texts. An integer (digits alone, or
// 0x and hexadecimal digits) fits in 32 bits and has no leading 0 before a digit, as OpenCV would
// wrap it or read it as octal.
//
// YAML: the first line is "%YAML:1.0" or "%YAML 1.0"; then an optional "---" line; then the
// top-level block mapping at column 0; then an optional "..." line. An entry is "key:" followed by
// one blank and a scalar, a flow collection ("[ ... ]" or "{ key: value, ... }", which may run over
// lines indented deeper than the key), "!!opencv-matrix", "!!opencv-nd-matrix" or
// "!!opencv-sparse-matrix" with a mapping on the lines below, or "!!binary |" with a base64 block
// below; or "key:" alone with a block mapping, a block sequence ("- value", "- " and a matrix tag, or
// "-" alone with a nested block) or a flow collection indented deeper below. Indentation is blanks
// only and the same for all entries of one collection. Comments start with '#' at a line's start or after a blank, but not after a plain
// text, which OpenCV would read on to the line's end. Double-quoted texts take the escapes \\ \" \' \n \r \t, which
// OpenCV decodes as written; single-quoted texts hold no quote mark. Quoted texts end on their line.
//
// XML: '<?xml version="1.0"?>' (an encoding attribute allowed), then "<opencv_storage>" with the
// entries, "</opencv_storage>", and only blanks and comments around. An element is "<key>" (or
// '<key type_id="opencv-matrix">', "opencv-nd-matrix", "opencv-sparse-matrix", "binary") whose
// content is either elements only or scalars only (quoted texts with the entities &lt; &gt; &amp;
// &apos; &quot; &#xHH; &#N;), closed by its own "</key>". Comments "<!-- -->" hold no "--".
//
// JSON: a top-level object "{ ... }" with "key": value members; values are objects, arrays,
// numbers (also .Nan and .Inf as OpenCV writes them) and strings with the escapes \\ \" \' \n \r
// \t \b \f, on one line. Blanks between tokens are spaces, tabs and line breaks only.
//
// base64 (OpenCV's "?base64" writing): accepted only in the layout that OpenCV writes, "!!binary |"
// with the block's lines below in YAML, an element with type_id="binary" whose lines below its tag
// hold only the block, with the closing tag on a line of its own, in XML, a "$base64$..." string in JSON; the decoded bytes start with OpenCV's 24-byte header, an
// element type ([count]type pairs of ucwsifdh, then blanks), and hold a whole number of at least
// one such element after it. OpenCV's decoder loops on a header that names no type. Each line of
// a block but its last holds at least kMinBase64Line characters: the decoder takes one line at a
// time for the next value (up to 8 bytes), and on a line that gives fewer it reads a 0 without
// moving on, which shifts the header (then it loops) or the values after it.

#include <opencv2/core.hpp>

#include <cctype>
#include <string>
#include <vector>

namespace velkora {
namespace detail {

namespace {

constexpr std::size_t kBase64HeaderSize = 24;
// 12 characters give 9 bytes, more than the largest value.
constexpr std::size_t kMinBase64Line = 12;

// Where a line of a base64 block starts in the document, and how many characters it holds.
struct Base64Line {
  std::size_t pos;
  std::size_t size;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsKeyStart(char c) { return IsAlpha(c) || c == '_'; }
bool IsKeyChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '_' || c == '-'; }
bool IsHigh(char c) { return static_cast<unsigned char>(c) >= 0x80; }

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Shared by the three formats: the text, its lines, and the failure message.
class Document {
 public:
  Document(const std::string& name, const std::string& text, const std::vector<std::string>& dense_keys)
      : name_(name), text_(text), dense_keys_(dense_keys) {}

  // A sparse matrix at pos under the top-level key: refused when the caller reads that key as a
  // dense matrix.
  void CheckSparse(std::size_t pos, const std::string& key) const {
    for (const std::string& dense : dense_keys_) {
      if (key == dense) Fail(pos, "\"" + key + "\" holds a sparse matrix, where a dense one is read");
    }
  }

  [[noreturn]] void Fail(std::size_t pos, const std::string& reason) const {
    int line = 1;
    for (std::size_t i = 0; i < pos && i < text_.size(); ++i) line += text_[i] == '\n';
    CV_Error(cv::Error::StsParseError, "'" + name_ + "', line " + std::to_string(line) + ": " + reason);
  }

  // The checks on bytes and lines that every format shares. JSON takes control characters inside
  // its quoted texts (OpenCV's writer puts them there as they are); its grammar keeps them out of
  // everything else.
  void CheckBytes(bool json) const {
    std::size_t line_start = 0;
    for (std::size_t i = 0; i <= text_.size(); ++i) {
      if (i == text_.size() || text_[i] == '\n') {
        std::size_t length = i - line_start;
        if (length > 0 && text_[i - 1] == '\r') --length;
        if (length > kMaxDocumentLine) {
          Fail(line_start, "a line of " + std::to_string(length) + " bytes (at most " +
                               std::to_string(kMaxDocumentLine) + ")");
        }
        line_start = i + 1;
        continue;
      }
      const unsigned char c = static_cast<unsigned char>(text_[i]);
      if (c == 0) Fail(i, "a zero byte");
      if (c == '\r' && !(i + 1 < text_.size() && text_[i + 1] == '\n')) {
        Fail(i, "a carriage return that does not end a line");
      }
      if (c < 0x20 && c != '\t' && c != '\r' && !json) Fail(i, "control character " + std::to_string(c));
    }
  }

  // OpenCV reads digits without a '.' or an exponent as a 32-bit int, those after a leading 0 as
  // octal (0640 as 416), and a larger one comes back wrapped (4294967301 as 5): such integers in
  // [begin, end) are refused.
  void CheckInteger(std::size_t begin, std::size_t end) const {
    std::size_t p = begin;
    const bool negative = p < end && text_[p] == '-';
    if (p < end && (text_[p] == '+' || text_[p] == '-')) ++p;
    if (p == end) return;
    const std::string number = text_.substr(begin, end - begin);
    if (end - p > 2 && text_[p] == '0' && (text_[p + 1] == 'x' || text_[p + 1] == 'X')) {
      // Hexadecimal, as a USB identifier may be written: the same 32 bits.
      std::size_t q = p + 2;
      for (std::size_t r = q; r < end; ++r) {
        if (!std::isxdigit(static_cast<unsigned char>(text_[r]))) return;
      }
      while (q + 1 < end && text_[q] == '0') ++q;
      const unsigned long long value = end - q <= 8 ? std::stoull(text_.substr(q, end - q), nullptr, 16) : ~0ull;
      if (value <= (negative ? 0x80000000ull : 0x7fffffffull)) return;
      Fail(begin, "the integer " + number + " does not fit in 32 bits");
    }
    for (std::size_t q = p; q < end; ++q) {
      if (!IsDigit(text_[q])) return;
    }
    if (text_[p] == '0' && end - p > 1) {
      Fail(begin, "the integer " + number + " starts with 0, which would read it as octal (write it without the 0)");
    }
    const std::string digits = text_.substr(p, end - p);
    const std::string limit = negative ? "2147483648" : "2147483647";
    if (digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit)) return;
    Fail(begin, "the integer " + number + " does not fit in 32 bits (write " + number + ".0 for a real number)");
  }

  // A number as OpenCV writes or reads one, from p; the position after it, or npos.
  std::size_t Number(std::size_t p) const {
    const std::string& t = text_;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    if (p + 4 <= t.size() && t[p] == '.') {
      const std::string word = t.substr(p + 1, 3);
      std::string lower;
      for (const char c : word) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (lower == "nan" || lower == "inf") return p + 4;
    }
    const std::size_t start = p;
    while (p < t.size() && IsDigit(t[p])) ++p;
    bool digits = p > start;
    if (p < t.size() && t[p] == '.') {
      const std::size_t fraction = ++p;
      while (p < t.size() && IsDigit(t[p])) ++p;
      digits = digits || p > fraction;
    }
    if (!digits) return std::string::npos;
    if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
      std::size_t q = p + 1;
      if (q < t.size() && (t[q] == '+' || t[q] == '-')) ++q;
      const std::size_t exponent = q;
      while (q < t.size() && IsDigit(t[q])) ++q;
      if (q == exponent) return std::string::npos;
      p = q;
    }
    return p;
  }

  // A key from p: the position after it; fails when there is none.
  // A key from p; blanks: whether single blanks may stand between its characters, as OpenCV writes
  // them in YAML block mappings and in JSON ("image width").
  std::size_t Key(std::size_t p, bool blanks = false) const {
    if (p >= text_.size() || !IsKeyStart(text_[p])) Fail(p, "a key must start with a letter or '_'");
    for (;;) {
      while (p < text_.size() && IsKeyChar(text_[p])) ++p;
      if (!blanks || p + 1 >= text_.size() || text_[p] != ' ' || !IsKeyChar(text_[p + 1])) return p;
      ++p;
    }
  }

  // The base64 characters of a block's lines as OpenCV writes a block: no short line before the
  // last, padded to whole groups of four, with its header naming an element type and whole
  // elements after it.
  void CheckBase64(std::size_t pos, const std::vector<Base64Line>& lines) const {
    std::string chars;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i + 1 < lines.size() && lines[i].size < kMinBase64Line) {
        Fail(lines[i].pos, "a base64 line of fewer than " + std::to_string(kMinBase64Line) +
                               " characters before the block's last line");
      }
      chars.append(text_, lines[i].pos, lines[i].size);
    }
    if (chars.size() % 4 != 0) Fail(pos, "a base64 block whose length is not a multiple of 4");
    std::vector<unsigned char> bytes;
    unsigned value = 0;
    int bits = 0;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      if (chars[i] == '=') {
        // Padding only in the last group, one or two characters.
        if (i + 2 < chars.size() || (i + 2 == chars.size() && chars[i + 1] != '=') || i % 4 < 2) {
          Fail(pos, "a base64 block with '=' before its end");
        }
        break;
      }
      const int v = Base64Value(chars[i]);
      if (v < 0) Fail(pos, "a character outside base64 in a base64 block");
      value = (value << 6) | static_cast<unsigned>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes.push_back(static_cast<unsigned char>((value >> bits) & 0xFF));
      }
    }
    if (bytes.size() < kBase64HeaderSize) Fail(pos, "a base64 block without its 24-byte header");
    std::size_t i = 0;
    std::size_t element = 0;
    int channels = 0;
    while (i < kBase64HeaderSize && bytes[i] != ' ') {
      int count = 0;
      bool digits = false;
      while (i < kBase64HeaderSize && IsDigit(static_cast<char>(bytes[i]))) {
        count = count * 10 + (bytes[i] - '0');
        digits = true;
        if (count > CV_CN_MAX) Fail(pos, "a base64 header with too many channels");
        ++i;
      }
      if (!digits) count = 1;
      if (i >= kBase64HeaderSize || count == 0) Fail(pos, "a base64 header that names no element type");
      std::size_t size = 0;
      switch (bytes[i]) {
        case 'u': case 'c': size = 1; break;
        case 'w': case 's': case 'h': size = 2; break;
        case 'i': case 'f': size = 4; break;
        case 'd': size = 8; break;
        default: Fail(pos, "a base64 header that names no element type");
      }
      channels += count;
      if (channels > CV_CN_MAX) Fail(pos, "a base64 header with too many channels");
      element += size * static_cast<std::size_t>(count);
      ++i;
    }
    if (element == 0) Fail(pos, "a base64 header that names no element type");
    for (; i < kBase64HeaderSize; ++i) {
      if (bytes[i] != ' ') Fail(pos, "a base64 header not padded with blanks");
    }
    const std::size_t payload = bytes.size() - kBase64HeaderSize;
    if (payload == 0 || payload % element != 0) {
      Fail(pos, "a base64 block that does not hold whole elements of its header's type");
    }
  }

  const std::string& text() const { return text_; }

 private:
  const std::string& name_;
  const std::string& text_;
  const std::vector<std::string>& dense_keys_;
};

void CheckDepth(const Document& doc, std::size_t pos, int depth) {
  if (depth > kMaxDocumentDepth) {
    doc.Fail(pos, "collections nested more than " + std::to_string(kMaxDocumentDepth) + " deep");
  }
}

// ---------------------------------------------------------------------------------------------
// YAML, line by line.

class Yaml {
 public:
  Yaml(const Document& doc, std::size_t start) : doc_(doc), t_(doc.text()) {
    std::size_t p = start;
    while (p <= t_.size()) {
      std::size_t end = t_.find('\n', p);
      if (end == std::string::npos) end = t_.size();
      std::size_t content_end = end;
      if (content_end > p && t_[content_end - 1] == '\r') --content_end;
      begin_.push_back(p);
      end_.push_back(content_end);
      if (end == t_.size()) break;
      p = end + 1;
    }
  }

  void Check() {
    // The header.
    const std::size_t b = begin_[0];
    if (t_.compare(b, 9, "%YAML:1.0") != 0 && t_.compare(b, 9, "%YAML 1.0") != 0) {
      doc_.Fail(b, "the YAML header must be \"%YAML:1.0\"");
    }
    EndOfLine(0, b + 9, "after the YAML header");
    line_ = 1;
    SkipBlankLines();
    if (line_ < Lines() && t_.compare(begin_[line_], 3, "---") == 0) {
      EndOfLine(line_, begin_[line_] + 3, "after the document start \"---\"");
      ++line_;
    }
    Mapping(0, 1);
    SkipBlankLines();
    if (line_ < Lines() && t_.compare(begin_[line_], 3, "...") == 0) {
      EndOfLine(line_, begin_[line_] + 3, "after the document end \"...\"");
      ++line_;
      SkipBlankLines();
    }
    if (line_ < Lines()) {
      const std::size_t p = begin_[line_] + Indent(line_);
      if (t_.compare(p, 3, "---") == 0) doc_.Fail(p, "a second document");
      doc_.Fail(p, "a top-level entry must start at the line's start with \"key: value\"");
    }
  }

 private:
  std::size_t Lines() const { return begin_.size(); }

  // Leading blanks; a tab there is refused.
  std::size_t Indent(std::size_t line) const {
    std::size_t p = begin_[line];
    while (p < end_[line] && t_[p] == ' ') ++p;
    if (p < end_[line] && t_[p] == '\t') doc_.Fail(p, "a tab in the indentation");
    return p - begin_[line];
  }

  bool IsBlankLine(std::size_t line) const {
    std::size_t p = begin_[line];
    while (p < end_[line] && (t_[p] == ' ' || t_[p] == '\t')) ++p;
    return p == end_[line] || t_[p] == '#';
  }

  void SkipBlankLines() {
    while (line_ < Lines() && IsBlankLine(line_)) ++line_;
  }

  // Only blanks and a comment may follow p on its line.
  void EndOfLine(std::size_t line, std::size_t p, const char* where) const {
    const std::size_t start = p;
    while (p < end_[line] && (t_[p] == ' ' || t_[p] == '\t')) ++p;
    if (p == end_[line]) return;
    if (t_[p] == '#' && (p == begin_[line] || p > start || t_[p - 1] == ' ' || t_[p - 1] == '\t')) return;
    doc_.Fail(p, std::string("unexpected text ") + where);
  }

  // A block mapping whose entries stand at indentation n.
  void Mapping(std::size_t n, int depth) {
    CheckDepth(doc_, begin_[line_ < Lines() ? line_ : Lines() - 1], depth);
    for (;;) {
      SkipBlankLines();
      if (line_ >= Lines()) return;
      const std::size_t indent = Indent(line_);
      if (indent < n) return;
      const std::size_t p = begin_[line_] + indent;
      if (indent > n) doc_.Fail(p, "an entry indented deeper than the one before");
      if (n == 0 && (t_.compare(p, 3, "...") == 0 || t_.compare(p, 3, "---") == 0)) return;
      Entry(n, depth);
    }
  }

  // "key:" and its value, at indentation n.
  void Entry(std::size_t n, int depth) {
    const std::size_t line = line_;
    std::size_t p = doc_.Key(begin_[line] + n, true);
    if (p >= end_[line] || t_[p] != ':') doc_.Fail(p, "a key must be followed by ':'");
    ++p;
    if (p == end_[line] || IsRestBlank(line, p)) {
      EndOfLine(line, p, "after the key");
      ++line_;
      NestedBlock(n, depth + 1, begin_[line]);
      return;
    }
    if (t_[p] != ' ') doc_.Fail(p, "a ':' after a key must be followed by a blank");
    const std::size_t key_end = p - 1;
    while (p < end_[line] && t_[p] == ' ') ++p;
    if (depth == 1 && t_.compare(p, 22, "!!opencv-sparse-matrix") == 0) {
      doc_.CheckSparse(p, t_.substr(begin_[line] + n, key_end - (begin_[line] + n)));
    }
    if (MatrixTag(line, p, n, depth)) return;
    if (t_.compare(p, 8, "!!binary") == 0) {
      std::size_t q = p + 8;
      while (q < end_[line] && t_[q] == ' ') ++q;
      if (q >= end_[line] || t_[q] != '|') doc_.Fail(q, "\"!!binary\" must be followed by \" |\"");
      EndOfLine(line, q + 1, "after \"!!binary |\"");
      ++line_;
      Base64Block(n, begin_[line]);
      return;
    }
    p = Value(line, p, n, depth + 1);
    EndOfLine(line_, p, "after the value");
    ++line_;
  }

  // "!!opencv-matrix", "!!opencv-nd-matrix" or "!!opencv-sparse-matrix" at p, after a key or a '-' at
  // indentation n, with the matrix's mapping on the lines below; false when p holds no such tag.
  bool MatrixTag(std::size_t line, std::size_t p, std::size_t n, int depth) {
    std::size_t tag = 0;
    for (const char* name : {"!!opencv-matrix", "!!opencv-nd-matrix", "!!opencv-sparse-matrix"}) {
      const std::size_t size = std::char_traits<char>::length(name);
      if (t_.compare(p, size, name) == 0) tag = size;
    }
    if (tag == 0) return false;
    EndOfLine(line, p + tag, "after the matrix tag");
    ++line_;
    SkipBlankLines();
    if (line_ >= Lines() || Indent(line_) <= n) doc_.Fail(begin_[line], "a matrix without its entries below it");
    Mapping(Indent(line_), depth + 1);
    return true;
  }

  bool IsRestBlank(std::size_t line, std::size_t p) const {
    while (p < end_[line] && (t_[p] == ' ' || t_[p] == '\t')) ++p;
    return p == end_[line] || t_[p] == '#';
  }

  // The block below a key or a '-' at indentation n: a mapping or a sequence indented deeper.
  void NestedBlock(std::size_t n, int depth, std::size_t owner) {
    SkipBlankLines();
    if (line_ >= Lines() || Indent(line_) <= n) doc_.Fail(owner, "an entry without a value");
    const std::size_t m = Indent(line_);
    const std::size_t p = begin_[line_] + m;
    if (t_[p] == '{' || t_[p] == '[') {  // OpenCV writes an empty collection as "{}" or "[]" there
      const std::size_t end = Flow(p, n, depth);
      EndOfLine(line_, end, "after the collection");
      ++line_;
    } else if (t_[p] == '-' && (p + 1 == end_[line_] || t_[p + 1] == ' ')) {
      Sequence(m, depth);
    } else {
      Mapping(m, depth);
    }
  }

  // A block sequence whose "-" stand at indentation m.
  void Sequence(std::size_t m, int depth) {
    CheckDepth(doc_, begin_[line_], depth);
    for (;;) {
      SkipBlankLines();
      if (line_ >= Lines()) return;
      const std::size_t indent = Indent(line_);
      if (indent < m) return;
      const std::size_t line = line_;
      std::size_t p = begin_[line] + indent;
      if (indent > m) doc_.Fail(p, "a sequence entry indented deeper than the one before");
      if (t_[p] != '-' || !(p + 1 == end_[line] || t_[p + 1] == ' ')) {
        doc_.Fail(p, "a sequence entry must start with \"- \"");
      }
      ++p;
      if (IsRestBlank(line, p)) {
        EndOfLine(line, p, "after '-'");
        ++line_;
        NestedBlock(m, depth + 1, begin_[line]);
        continue;
      }
      while (p < end_[line] && t_[p] == ' ') ++p;
      if (MatrixTag(line, p, m, depth)) continue;  // OpenCV's list of matrices
      p = Value(line, p, m, depth + 1);
      EndOfLine(line_, p, "after the sequence entry");
      ++line_;
    }
  }

  // The lines of a base64 block below an entry at indentation n.
  void Base64Block(std::size_t n, std::size_t owner) {
    std::vector<Base64Line> lines;
    std::size_t chars = 0;
    while (line_ < Lines() && begin_[line_] != end_[line_] && Indent(line_) > n) {
      const std::size_t first = begin_[line_] + Indent(line_);
      for (std::size_t p = first; p < end_[line_]; ++p) {
        if (Base64Value(t_[p]) < 0 && t_[p] != '=') doc_.Fail(p, "a character outside base64 in a base64 block");
      }
      lines.push_back({first, end_[line_] - first});
      chars += end_[line_] - first;
      ++line_;
    }
    if (chars == 0) doc_.Fail(owner, "\"!!binary |\" without a base64 block below it");
    doc_.CheckBase64(owner, lines);
  }

  // A scalar or a flow collection from p on line; flow collections may go on over lines indented
  // deeper than n (line_ follows them). Returns the position after the value on line_.
  std::size_t Value(std::size_t line, std::size_t p, std::size_t n, int depth) {
    line_ = line;
    const char c = t_[p];
    if (c == '[' || c == '{') return Flow(p, n, depth);
    if (c == '"' || c == '\'') return Quoted(line, p);
    return Plain(line, p, false);
  }

  std::size_t Quoted(std::size_t line, std::size_t p) const {
    const char quote = t_[p];
    const std::size_t start = p++;
    for (; p < end_[line]; ++p) {
      const char c = t_[p];
      if (c == quote) return p + 1;
      if (c == '\\' && quote == '"') {
        ++p;
        if (p >= end_[line] || std::string("\\\"'nrt").find(t_[p]) == std::string::npos) {
          doc_.Fail(p, "an escape other than \\\\ \\\" \\' \\n \\r \\t in a quoted text");
        }
      }
    }
    doc_.Fail(start, "a quoted text that does not end on its line");
  }

  // A plain text or number: [A-Za-z0-9_./+] or '-' before a digit or '.' first, then also blanks
  // and ( ) = @ ~ ^ $ ; < > and bytes from 0x80, up to the line's end or a comment (in a flow
  // collection also up to ',', ']' or '}'). Trailing blanks are not part of it.
  std::size_t Plain(std::size_t line, std::size_t p, bool flow) const {
    const char c = t_[p];
    const bool first = IsAlpha(c) || IsDigit(c) || c == '_' || c == '.' || c == '/' || c == '+' ||
                       (c == '-' && p + 1 < end_[line] && (IsDigit(t_[p + 1]) || t_[p + 1] == '.'));
    if (!first) doc_.Fail(p, std::string("a value cannot start with '") + c + "' (quote the text)");
    const std::size_t start = p;
    std::size_t last = p + 1;  // after the last character that is not a blank
    for (++p; p < end_[line]; ++p) {
      const char d = t_[p];
      if (d == ' ') continue;
      if (d == '#' && t_[p - 1] == ' ') {
        // OpenCV ends a number there, but reads a plain text on to the line's end.
        if (doc_.Number(start) != last) {
          doc_.Fail(p, "a comment after a plain text would be read as part of the text (quote the text)");
        }
        break;
      }
      if (flow && (d == ',' || d == ']' || d == '}')) break;
      const bool ok = IsAlpha(d) || IsDigit(d) || IsHigh(d) || std::string("_./+-()=@~^$;<>").find(d) != std::string::npos;
      if (!ok) doc_.Fail(p, std::string("a plain text cannot hold '") + d + "' (quote the text)");
      last = p + 1;
    }
    doc_.CheckInteger(start, last);
    return last;
  }

  // Blanks, comments and line breaks inside a flow collection; the lines it goes on over must be
  // indented deeper than n.
  std::size_t FlowSpace(std::size_t p, std::size_t n) {
    for (;;) {
      while (p < end_[line_] && t_[p] == ' ') ++p;
      if (p < end_[line_] && !(t_[p] == '#' && (p == begin_[line_] || t_[p - 1] == ' '))) return p;
      // The line ends (or its comment starts): go on with the next line.
      for (++line_; line_ < Lines() && IsBlankLine(line_); ++line_) {
      }
      if (line_ >= Lines()) doc_.Fail(t_.size(), "a flow collection that is not closed");
      if (Indent(line_) <= n) {
        doc_.Fail(begin_[line_], "a flow collection goes on at a line not indented deeper than its key");
      }
      p = begin_[line_] + Indent(line_);
    }
  }

  std::size_t Flow(std::size_t p, std::size_t n, int depth) {
    CheckDepth(doc_, p, depth);
    const char close = t_[p] == '[' ? ']' : '}';
    const bool mapping = close == '}';
    p = FlowSpace(p + 1, n);
    if (t_[p] == close) return p + 1;
    for (;;) {
      if (mapping) {
        p = doc_.Key(p);
        if (p >= end_[line_] || t_[p] != ':') doc_.Fail(p, "a key in a flow mapping must be followed by ':'");
        ++p;
        while (p < end_[line_] && t_[p] == ' ') ++p;
        if (p >= end_[line_]) doc_.Fail(p, "a key in a flow mapping without its value on its line");
      }
      const char c = t_[p];
      if (c == '[' || c == '{') {
        p = Flow(p, n, depth + 1);
      } else if (c == '"' || c == '\'') {
        p = Quoted(line_, p);
      } else {
        p = Plain(line_, p, true);
      }
      p = FlowSpace(p, n);
      if (t_[p] == close) return p + 1;
      if (t_[p] != ',') doc_.Fail(p, std::string("expected ',' or '") + close + "' in a flow collection");
      p = FlowSpace(p + 1, n);
      if (t_[p] == close) doc_.Fail(p, "a ',' before the end of a flow collection");
    }
  }

  const Document& doc_;
  const std::string& t_;
  std::vector<std::size_t> begin_;
  std::vector<std::size_t> end_;
  std::size_t line_ = 0;
};

// ---------------------------------------------------------------------------------------------
// XML.

class Xml {
 public:
  Xml(const Document& doc, std::size_t start) : doc_(doc), t_(doc.text()), p_(start) {}

  void Check() {
    static const std::string kHeader = "<?xml version=\"1.0\"";
    if (t_.compare(p_, kHeader.size(), kHeader) != 0) doc_.Fail(p_, "the XML header must be '<?xml version=\"1.0\"?>'");
    p_ += kHeader.size();
    static const std::string kEncoding = " encoding=\"";
    if (t_.compare(p_, kEncoding.size(), kEncoding) == 0) {
      p_ += kEncoding.size();
      const std::size_t start = p_;
      while (p_ < t_.size() && (IsAlpha(t_[p_]) || IsDigit(t_[p_]) || t_[p_] == '-')) ++p_;
      if (p_ == start || p_ >= t_.size() || t_[p_] != '"') doc_.Fail(p_, "a malformed encoding in the XML header");
      ++p_;
    }
    if (t_.compare(p_, 2, "?>") != 0) doc_.Fail(p_, "the XML header must end with \"?>\"");
    p_ += 2;
    Misc();
    static const std::string kRoot = "<opencv_storage>";
    if (t_.compare(p_, kRoot.size(), kRoot) != 0) doc_.Fail(p_, "expected \"<opencv_storage>\"");
    p_ += kRoot.size();
    Content("opencv_storage", 1, false);
    Misc();
    if (p_ != t_.size()) doc_.Fail(p_, "text after \"</opencv_storage>\"");
  }

 private:
  bool IsSpace(char c) const { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  // Blanks and comments.
  void Misc() {
    for (;;) {
      while (p_ < t_.size() && IsSpace(t_[p_])) ++p_;
      if (t_.compare(p_, 4, "<!--") != 0) return;
      const std::size_t start = p_;
      const std::size_t dashes = t_.find("--", p_ + 4);
      if (dashes == std::string::npos) doc_.Fail(start, "a comment that is not closed");
      if (t_.compare(dashes, 3, "-->") != 0) doc_.Fail(dashes, "\"--\" inside a comment");
      p_ = dashes + 3;
    }
  }

  // The content of element name, up to and including its closing tag: elements only, or scalars
  // only, or (binary) a base64 block.
  void Content(const std::string& name, int depth, bool binary) {
    CheckDepth(doc_, p_, depth);
    const std::size_t start = p_;
    if (binary) {
      // As OpenCV writes it: the block's lines start on the line after the tag, each indented,
      // and the closing tag stands on a line of its own. OpenCV's reader loops on a block that
      // starts on the tag's line.
      std::vector<Base64Line> lines;
      for (bool first = true;; first = false) {
        if (!first) {
          while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t')) ++p_;
          if (t_.compare(p_, 2, "</") == 0) break;
          const std::size_t line = p_;
          while (p_ < t_.size() && (Base64Value(t_[p_]) >= 0 || t_[p_] == '=')) ++p_;
          if (p_ == line) doc_.Fail(p_, "a base64 block must hold only base64 lines up to its closing tag");
          lines.push_back({line, p_ - line});
        }
        if (t_.compare(p_, 2, "\r\n") == 0) ++p_;
        if (p_ >= t_.size() || t_[p_] != '\n') {
          doc_.Fail(p_, first ? "a base64 block must start on the line after its tag"
                              : "a character outside base64 in a base64 block");
        }
        ++p_;
      }
      doc_.CheckBase64(start, lines);
      Close(name);
      return;
    }
    bool elements = false;
    bool scalars = false;
    for (;;) {
      Misc();
      if (p_ >= t_.size()) doc_.Fail(start, "element <" + name + "> is not closed");
      if (t_[p_] == '<') {
        if (t_.compare(p_, 2, "</") == 0) {
          Close(name);
          return;
        }
        if (scalars) doc_.Fail(p_, "an element among the values of <" + name + ">");
        elements = true;
        Element(depth + 1);
      } else {
        if (elements) doc_.Fail(p_, "a value among the elements of <" + name + ">");
        scalars = true;
        Scalar();
      }
    }
  }

  void Close(const std::string& name) {
    const std::string tag = "</" + name + ">";
    if (t_.compare(p_, tag.size(), tag) != 0) doc_.Fail(p_, "expected \"" + tag + "\"");
    p_ += tag.size();
  }

  // "<key>" or '<key type_id="...">', its content and its closing tag.
  void Element(int depth) {
    ++p_;
    const std::size_t start = p_;
    p_ = doc_.Key(p_);
    const std::string name = t_.substr(start, p_ - start);
    bool binary = false;
    static const std::string kType = " type_id=\"";
    if (t_.compare(p_, kType.size(), kType) == 0) {
      p_ += kType.size();
      if (t_.compare(p_, 15, "opencv-matrix\">") == 0) {
        p_ += 14;
      } else if (t_.compare(p_, 18, "opencv-nd-matrix\">") == 0) {
        p_ += 17;
      } else if (t_.compare(p_, 22, "opencv-sparse-matrix\">") == 0) {
        if (depth == 2) doc_.CheckSparse(p_, name);  // an element of <opencv_storage>
        p_ += 21;
      } else if (t_.compare(p_, 8, "binary\">") == 0) {
        p_ += 7;
        binary = true;
      } else {
        doc_.Fail(p_, "type_id other than opencv-matrix, opencv-nd-matrix, opencv-sparse-matrix or binary");
      }
    }
    if (p_ >= t_.size() || t_[p_] != '>') doc_.Fail(p_, "a tag must be \"<key>\" or '<key type_id=\"...\">'");
    ++p_;
    Content(name, depth, binary);
  }

  // A quoted text or a plain word, on one line.
  void Scalar() {
    const bool quoted = t_[p_] == '"';
    const std::size_t start = p_;
    if (quoted) ++p_;
    for (; p_ < t_.size(); ++p_) {
      const char c = t_[p_];
      if (quoted && c == '"') {
        ++p_;
        return;
      }
      if (!quoted && (IsSpace(c) || c == '<')) {
        doc_.CheckInteger(start, p_);
        return;
      }
      if (c == '\n' || c == '\r') doc_.Fail(start, "a quoted text that does not end on its line");
      if (c == '&') {
        Entity();
        continue;
      }
      if (c == '<' || c == '>' || c == '"' || c == '\'') {
        doc_.Fail(p_, std::string("'") + c + "' in a text (write it as an entity)");
      }
      if (c == '\t' && quoted) continue;
    }
    doc_.Fail(start, quoted ? "a quoted text that is not closed" : "a value at the end of the document");
  }

  // &lt; &gt; &amp; &apos; &quot; &#xHH; &#N; at p_, left on its last character.
  void Entity() {
    for (const char* name : {"&lt;", "&gt;", "&amp;", "&apos;", "&quot;"}) {
      const std::string entity(name);
      if (t_.compare(p_, entity.size(), entity) == 0) {
        p_ += entity.size() - 1;
        return;
      }
    }
    std::size_t q = p_ + 1;
    if (q < t_.size() && t_[q] == '#') {
      ++q;
      const bool hex = q < t_.size() && t_[q] == 'x';
      if (hex) ++q;
      const std::size_t digits = q;
      unsigned value = 0;
      while (q < t_.size() && q - digits < 3 &&
             (IsDigit(t_[q]) || (hex && ((t_[q] >= 'a' && t_[q] <= 'f') || (t_[q] >= 'A' && t_[q] <= 'F'))))) {
        const char c = t_[q];
        value = value * (hex ? 16 : 10) + static_cast<unsigned>(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        ++q;
      }
      if (q > digits && q < t_.size() && t_[q] == ';' && value > 0 && value < 256) {
        p_ = q;
        return;
      }
    }
    doc_.Fail(p_, "an entity other than &lt; &gt; &amp; &apos; &quot; &#xHH; &#N;");
  }

  const Document& doc_;
  const std::string& t_;
  std::size_t p_;
};

// ---------------------------------------------------------------------------------------------
// JSON.

class Json {
 public:
  Json(const Document& doc, std::size_t start) : doc_(doc), t_(doc.text()), p_(start) {}

  void Check() {
    Object(1);
    Space();
    if (p_ != t_.size()) doc_.Fail(p_, "text after the top-level object");
  }

 private:
  // Blanks, line breaks and the comments OpenCV writes: "//" to the end of its line.
  void Space() {
    for (;;) {
      while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\r' || t_[p_] == '\n')) ++p_;
      if (t_.compare(p_, 2, "//") != 0) return;
      const std::size_t start = p_;
      for (; p_ < t_.size() && t_[p_] != '\n'; ++p_) {
        const unsigned char c = static_cast<unsigned char>(t_[p_]);
        if (c < 0x20 && c != '\t' && c != '\r') doc_.Fail(p_, "control character " + std::to_string(c) + " in a comment");
      }
      if (p_ == t_.size()) doc_.Fail(start, "a comment that does not end with a line break");
    }
  }

  char Peek() {
    Space();
    if (p_ >= t_.size()) doc_.Fail(p_, "the document ends inside a collection");
    return t_[p_];
  }

  void Object(int depth) {
    CheckDepth(doc_, p_, depth);
    ++p_;  // '{'
    if (Peek() == '}') {
      ++p_;
      return;
    }
    for (;;) {
      if (Peek() != '"') doc_.Fail(p_, "expected a quoted key");
      const std::size_t start = ++p_;
      p_ = doc_.Key(p_, true);
      if (p_ >= t_.size() || t_[p_] != '"') doc_.Fail(p_, "a key must be a quoted name");
      const std::string key = t_.substr(start, p_ - start);
      ++p_;
      if (Peek() != ':') doc_.Fail(p_, "expected ':' after a key");
      ++p_;
      Value(depth + 1, key == "data" || key == "sizes");
      const char c = Peek();
      ++p_;
      if (c == '}') return;
      if (c != ',') doc_.Fail(p_ - 1, "expected ',' or '}' in an object");
    }
  }

  void Array(int depth) {
    CheckDepth(doc_, p_, depth);
    ++p_;  // '['
    if (Peek() == ']') {
      ++p_;
      return;
    }
    for (;;) {
      Value(depth + 1, false);
      const char c = Peek();
      ++p_;
      if (c == ']') return;
      if (c != ',') doc_.Fail(p_ - 1, "expected ',' or ']' in an array");
    }
  }

  // base64: whether a "$base64$" string may stand here (the data or sizes of a matrix).
  void Value(int depth, bool base64) {
    const char c = Peek();
    if (c == '{') return Object(depth);
    if (c == '[') return Array(depth);
    if (c == '"') return String(base64);
    const std::size_t end = doc_.Number(p_);
    if (end == std::string::npos) doc_.Fail(p_, "expected a value (an object, an array, a number or a quoted text)");
    doc_.CheckInteger(p_, end);
    p_ = end;
  }

  void String(bool base64) {
    const std::size_t start = p_++;
    static const std::string kMarker = "$base64$";
    const bool block = t_.compare(p_, kMarker.size(), kMarker) == 0;
    if (block && !base64) doc_.Fail(start, "a base64 text outside a matrix's data or sizes");
    for (; p_ < t_.size(); ++p_) {
      const char c = t_[p_];
      if (c == '"') break;
      if (c == '\n' || c == '\r') doc_.Fail(start, "a quoted text that does not end on its line");
      if (c == '\\') {
        ++p_;
        if (p_ >= t_.size() || std::string("\\\"'nrtbf").find(t_[p_]) == std::string::npos) {
          doc_.Fail(p_, "an escape other than \\\\ \\\" \\' \\n \\r \\t \\b \\f in a quoted text");
        }
      }
    }
    if (p_ >= t_.size()) doc_.Fail(start, "a quoted text that is not closed");
    if (block) {
      // A JSON text is one line.
      const std::size_t first = start + 1 + kMarker.size();
      doc_.CheckBase64(start, {{first, p_ - first}});
    }
    ++p_;
  }

  const Document& doc_;
  const std::string& t_;
  std::size_t p_;
};

}  // namespace

void CheckDocument(const std::string& name, const std::string& text, const std::vector<std::string>& dense_keys) {
  const Document doc(name, text, dense_keys);
  if (text.empty()) doc.Fail(0, "an empty document");
  const std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  doc.CheckBytes(text.compare(start, 1, "{") == 0);
  if (text.compare(start, 5, "%YAML") == 0) {
    Yaml(doc, start).Check();
  } else if (text.compare(start, 5, "<?xml") == 0) {
    Xml(doc, start).Check();
  } else if (text.compare(start, 1, "{") == 0) {
    Json(doc, start).Check();
  } else {
    doc.Fail(start, "not a storage document: it must start with \"%YAML:1.0\", \"<?xml\" or \"{\"");
  }
}

}  // namespace detail
}  // namespace velkora
