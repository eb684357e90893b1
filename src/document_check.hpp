#pragma once

// A look at a storage document before OpenCV's reader gets it, for the few constructs on which that
// reader (OpenCV 4.6) never returns or crashes, found by fuzzing the records' Load:
//
// - A base64 block ("!!binary" in YAML, type_id="binary" in XML, "$base64$" in JSON) whose header
//   does not name an element type: the decoder then loops forever without consuming anything.
//   OpenCV writes the header as 24 bytes, the element type (like "1d" or "3f") padded with blanks,
//   so a block is accepted when it has the form OpenCV writes ("!!binary |" ending its line in
//   YAML, running up to a closing tag in XML) and its first line starts with at least 32 base64
//   characters whose 24 bytes hold such a type.
// - A YAML document whose first collection ends before the file does ("---" with text after it on
//   its line, a line less indented than the first entry, text after a root flow collection, a tag
//   on the root), or that is followed by a '-' after its end marker "..." or by a document that
//   starts with '-': the parser loops on what follows.
// - An XML file that ends inside a tag: on an attribute without its value ("<a b=" and nothing
//   after) the reader reads through a null pointer and the process dies; so it does when the value
//   is not quoted on the line of its '=' (a carriage return there suffices, and one anywhere inside
//   a tag makes the reader go on reading the tag on the next line). Attribute values are
//   therefore required quoted on their line, as OpenCV writes them. The readers take a zero byte
//   for the end of the text, so a file with one is refused too.
//
// Such a document is refused with a cv::Exception that names the file and the line. The scan is
// generous in what it takes for a block (a "!!binary" inside a plain text counts), which can refuse
// a document that OpenCV would have read; OpenCV's own writer produces none of these.

#include <opencv2/core.hpp>

#include <algorithm>
#include <string>

namespace velkora {
namespace detail {

namespace document_check {

inline int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline int LineOf(const std::string& text, std::size_t pos) {
  int line = 1;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) line += text[i] == '\n';
  return line;
}

// Inside a quoted text (quote is its quote mark, 0 outside): steps over text[p], and over the
// character after a backslash in a double-quoted text, closing the text at its quote mark.
// Returns whether text[p] was inside one.
inline bool SkipQuoted(const std::string& text, std::size_t& p, char& quote) {
  if (quote == 0) return false;
  if (text[p] == '\\' && quote == '"') {
    ++p;
  } else if (text[p] == quote) {
    quote = 0;
  }
  return true;
}

// Whether a quote mark at text[p] opens a quoted text: only where a value starts (at the line's
// start or after a blank, ':', ',' or an opening bracket); elsewhere it is part of a plain text.
inline bool StartsValue(const std::string& text, std::size_t p, std::size_t line_start) {
  if (p == line_start) return true;
  const char before = text[p - 1];
  return before == ' ' || before == '\t' || before == '\n' || before == ':' || before == '[' || before == '{' ||
         before == ',';
}

// What OpenCV's YAML reader skips between documents: blanks, and from a comment '#', a directive
// '%' (after blanks too) or a carriage return, the rest of the line. Returns the position of the
// next other character, or the text's size.
inline std::size_t SkipBetweenDocuments(const std::string& text, std::size_t p) {
  while (p < text.size()) {
    if (text[p] == '#' || text[p] == '%' || text[p] == '\r') {
      while (p < text.size() && text[p] != '\n') ++p;
    } else if (text[p] == ' ' || text[p] == '\t' || text[p] == '\n') {
      ++p;
    } else {
      break;
    }
  }
  return p;
}

[[noreturn]] inline void Refuse(const std::string& path, const std::string& text, std::size_t pos,
                                const std::string& what) {
  CV_Error(cv::Error::StsParseError,
           "'" + path + "', line " + std::to_string(LineOf(text, pos)) + ": " + what + " (OpenCV's reader fails on it)");
}

// A document start "---" at pos may be followed on its line only by blanks and a comment: an entry
// there ends the first collection at the next line (see CheckYaml).
inline void CheckDocumentStart(const std::string& path, const std::string& text, std::size_t pos) {
  std::size_t p = pos + 3;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r')) ++p;
  if (p < text.size() && text[p] != '\n' && text[p] != '#') {
    Refuse(path, text, pos, "text after the document start \"---\" on its line");
  }
}

// The base64 block that starts at pos (after its marker) must look as OpenCV writes it: in YAML the
// marker line ends after an optional '|' (yaml_marker), and the block's first line, after blanks,
// starts with at least 32 base64 characters, whose 24 bytes name an element type.
inline void CheckBase64Block(const std::string& path, const std::string& text, std::size_t pos, bool yaml_marker) {
  const std::size_t start = pos;
  if (yaml_marker) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos < text.size() && text[pos] == '|') ++pos;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos < text.size() && text[pos] != '\n') {
      Refuse(path, text, start, "a base64 block that does not start on the line after \"!!binary\"");
    }
  }
  // Only blanks and line breaks lead up to the data: OpenCV's reader takes a carriage return or a
  // tab there for data, and then finds no element type.
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
  unsigned char header[24];
  int bits = 0, count = 0;
  unsigned value = 0;
  for (; pos < text.size() && count < 24; ++pos) {
    const int v = Base64Value(text[pos]);
    if (v < 0) break;
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      header[count++] = static_cast<unsigned char>((value >> bits) & 0xFF);
    }
  }
  if (count < 24) Refuse(path, text, start, "a base64 block without a complete 24-byte header on its first line");
  // The element type: [count]type pairs up to the first blank, then blanks only.
  int i = 0;
  bool pairs = false;
  while (i < 24 && header[i] != ' ' && header[i] != 0) {
    while (i < 24 && header[i] >= '0' && header[i] <= '9') ++i;
    if (i >= 24 || header[i] == 0 || std::string("ucwsifdhr").find(static_cast<char>(header[i])) == std::string::npos) {
      Refuse(path, text, start, "a base64 block whose header names no element type");
    }
    ++i;
    pairs = true;
  }
  if (!pairs) Refuse(path, text, start, "a base64 block whose header names no element type");
}

// Besides the base64 blocks: OpenCV's YAML reader takes whatever follows the end of the first
// collection for a further document, skips three characters of it blindly, and loops forever if it
// then meets a '-' that does not start "---". The first collection ends early when a line is less
// indented than its first entry, which can happen only when that entry is indented, or stands on
// the "---" line itself ("---a: 1", "--- - a", also after a document end: "...---a: 1"). Both are
// refused.
inline void CheckYaml(const std::string& path, const std::string& text) {
  static const std::string kMarker = "!!binary";
  std::size_t root_indent = std::string::npos;
  int flow = 0;  // open flow collections
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string::npos) line_end = text.size();
    // The document's layout (see CheckYaml's comment).
    std::size_t first = line_start;
    while (first < line_end && text[first] == ' ') ++first;
    // A directive starts at the line's start; an indented '%' is content (a key).
    const bool content = first < line_end && text[first] != '#' && text[first] != '\r' &&
                         !(text[first] == '%' && first == line_start);
    const std::size_t indent = first - line_start;
    const bool dots = text.compare(first, 3, "...") == 0;
    // A document end: the next document's first entry sets the indentation anew.
    const bool document_end = dots && (root_indent == std::string::npos || indent <= root_indent);
    if (document_end) root_indent = std::string::npos;
    if (dots) {
      // After a document end (at the first entry's indentation) the reader skips blanks, comments,
      // directives and the rest of a line after a carriage return; a '-' there that does not start
      // "---" makes it loop.
      const std::size_t p = SkipBetweenDocuments(text, first + 3);
      if (p < text.size() && text[p] == '-') {
        if (text.compare(p, 3, "---") != 0) {
          Refuse(path, text, p, "a '-' after the document end \"...\" that does not start \"---\"");
        }
        CheckDocumentStart(path, text, p);
      }
    }
    if (text.compare(line_start, 3, "---") == 0) {
      CheckDocumentStart(path, text, line_start);
    } else if (root_indent == std::string::npos && text.compare(first, 3, "---") == 0) {
      // Before a document's first entry the reader skips blanks: an indented "---" starts it too.
      CheckDocumentStart(path, text, first);
    } else if (content && !document_end) {
      if (root_indent == std::string::npos) {
        root_indent = indent;
      } else if (indent < root_indent) {
        Refuse(path, text, line_start, "a line less indented than the document's first entry");
      }
    }
    // Markers outside quoted texts and comments. A quote opens a text only where a value starts.
    // A line outside flow collections starts with a key (unless it is a sequence entry), which the
    // reader takes up to the line's first ':' whatever it holds: quote marks, brackets and '#' in
    // it are its characters. A directive line, which the reader skips whole, opens no quoted text
    // and no flow collection; a marker on it is still checked.
    const bool directive = first == line_start && first < line_end && text[first] == '%';
    if (directive) {
      for (std::size_t p = line_start; p < line_end; ++p) {
        if (text.compare(p, kMarker.size(), kMarker) == 0) CheckBase64Block(path, text, p + kMarker.size(), true);
      }
      line_start = line_end + 1;
      continue;
    }
    const bool key_line = flow == 0 && content;
    std::size_t key_end = first + 1;
    if (key_line && text[first] != '-') key_end = std::max(key_end, std::min(line_end, text.find(':', first)));
    char quote = 0;
    for (std::size_t p = line_start; p < line_end; ++p) {
      const char c = text[p];
      if (SkipQuoted(text, p, quote)) continue;
      const bool in_key = key_line && p < key_end;
      const bool token_start = StartsValue(text, p, line_start) && !in_key;
      if ((c == '"' || c == '\'') && token_start) {
        quote = c;
      } else if (c == '#' && token_start) {
        break;
      } else if ((c == '[' || c == '{') && StartsValue(text, p, line_start) && (p == first || !in_key)) {
        ++flow;
      } else if ((c == ']' || c == '}') && flow > 0) {
        --flow;
      } else if (text.compare(p, kMarker.size(), kMarker) == 0) {
        CheckBase64Block(path, text, p + kMarker.size(), true);
      }
    }
    line_start = line_end + 1;
  }
}

// OpenCV's YAML reader also takes a document whose root is a flow collection ("[1]", "{a: 1}",
// after an optional tag) and then reads whatever follows its closing bracket as a further
// document, with the same endless loop. So after such a root only blanks and comments may follow,
// up to a line that starts "---" or "..."; a block root runs up to a "..." line or the end. Every
// document after such an end is checked the same way, and must not start with '-'. A tag on a
// document's root ("!: -C", "!!b{") makes the reader start the root collection where the tag
// ends, which ends it early in the same ways; OpenCV never writes one there, and it is refused.
inline void CheckYamlRoots(const std::string& path, const std::string& text) {
  const std::size_t n = text.size();
  std::size_t p = 0;
  auto skip_line = [&] {
    while (p < n && text[p] != '\n') ++p;
  };
  for (bool first = true; p < n; first = false) {
    // Up to the document's first content: what the reader skips between documents, and "---".
    for (;;) {
      p = SkipBetweenDocuments(text, p);
      if (p >= n) return;
      if (text.compare(p, 3, "---") != 0 && text.compare(p, 3, "...") != 0) break;
      p += 3;  // "..." here ends an empty document
    }
    if (text[p] == '!') Refuse(path, text, p, "a tag on the document's root");
    // The reader starts only the first document with a block sequence; on a '-' there in a later
    // one it loops.
    if (!first && text[p] == '-') Refuse(path, text, p, "a document after the first that starts with '-'");
    if (text[p] != '[' && text[p] != '{') {
      // A block collection runs up to a line that starts with "..." (after blanks), where the
      // next document may follow, or to the end.
      std::size_t q = p;
      for (;;) {
        q = text.find('\n', q);
        if (q == std::string::npos) return;
        while (q < n && (text[q] == '\n' || text[q] == ' ')) ++q;
        if (text.compare(q, 3, "...") == 0) break;
      }
      p = q + 3;
      continue;
    }
    // The matching closing bracket, outside quoted texts. Quote marks and opening brackets count
    // only where a value starts (after an opening bracket, ',', or ':' in a mapping, and blanks);
    // inside a plain text they are its characters, and a closing bracket ends it.
    std::string open;  // the opening brackets of the collections around p
    char quote = 0;
    bool at_value = true;
    for (; p < n; ++p) {
      const char c = text[p];
      if (SkipQuoted(text, p, quote)) {
        if (quote == 0) at_value = false;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        // blanks keep the place
      } else if (at_value && (c == '"' || c == '\'')) {
        quote = c;
      } else if (at_value && (c == '[' || c == '{')) {
        open += c;
      } else if (c == ']' || c == '}') {
        open.pop_back();
        if (open.empty()) {
          ++p;
          break;
        }
        at_value = false;
      } else {
        at_value = c == ',' || (c == ':' && open.back() == '{');
      }
    }
    if (!open.empty()) return;  // never closed: OpenCV reports that itself
    for (;;) {
      while (p < n && IsBlank(text[p])) ++p;
      if (p >= n) return;
      if (text[p] == '#') {
        skip_line();
        continue;
      }
      const bool line_start = text[p - 1] == '\n';
      if (line_start && text.compare(p, 3, "...") == 0) {
        p += 3;  // the end of the document; another may follow
        break;
      }
      if (line_start && text.compare(p, 3, "---") == 0) break;  // the next document
      Refuse(path, text, p, "text after the document's root collection");
    }
  }
}

inline void CheckXml(const std::string& path, const std::string& text) {
  const std::size_t last_open = text.rfind('<');
  if (last_open != std::string::npos && text.find('>', last_open) == std::string::npos) {
    Refuse(path, text, last_open, "the file ends inside a tag");
  }
  std::size_t p = 0;
  while ((p = text.find('<', p)) != std::string::npos) {
    if (text.compare(p, 4, "<!--") == 0) {
      const std::size_t close = text.find("-->", p + 4);
      if (close == std::string::npos) return;  // an open comment: the reader refuses it
      p = close + 3;
      continue;
    }
    const std::size_t close = text.find('>', p);
    if (close == std::string::npos) return;
    const std::string tag = text.substr(p, close - p);
    // Attribute values as OpenCV writes them: quoted, starting on the line of their '='.
    char quote = 0;
    for (std::size_t i = 0; i < tag.size(); ++i) {
      if (quote != 0) {
        if (tag[i] == quote) quote = 0;
      } else if (tag[i] == '"' || tag[i] == '\'') {
        quote = tag[i];
      } else if (tag[i] == '=') {
        std::size_t v = i + 1;
        while (v < tag.size() && (tag[v] == ' ' || tag[v] == '\t')) ++v;
        if (v >= tag.size() || (tag[v] != '"' && tag[v] != '\'')) {
          Refuse(path, text, p, "an attribute whose value is not quoted on its line");
        }
      }
    }
    // The reader skips the rest of a line after a carriage return, also inside a tag, and then reads
    // the tag on from the next line, where a missing value makes it read through a null pointer.
    // OpenCV writes every tag on one line.
    if (tag.find('\r') != std::string::npos) Refuse(path, text, p, "a carriage return inside a tag");
    const std::size_t attribute = tag.find("type_id");
    if (attribute != std::string::npos) {
      std::size_t v = attribute + 7;
      while (v < tag.size() && (IsBlank(tag[v]) || tag[v] == '=')) ++v;
      if (v < tag.size() && (tag[v] == '"' || tag[v] == '\'') && tag.compare(v + 1, 6, "binary") == 0 &&
          v + 7 < tag.size() && tag[v + 7] == tag[v]) {
        CheckBase64Block(path, text, close + 1, false);
        // OpenCV's base64 reader loops at the end of the file, or at a comment, inside the block:
        // the block must run up to a closing tag, as OpenCV writes it.
        const std::size_t end = text.find('<', close + 1);
        if (end == std::string::npos || text.compare(end, 2, "</") != 0) {
          Refuse(path, text, close + 1, "a base64 block that does not end at a closing tag");
        }
      }
    }
    p = close + 1;
  }
}

inline void CheckJson(const std::string& path, const std::string& text) {
  static const std::string kMarker = "$base64$";
  bool in_string = false;
  for (std::size_t p = 0; p < text.size(); ++p) {
    const char c = text[p];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        if (text.compare(p + 1, kMarker.size(), kMarker) == 0) {
          CheckBase64Block(path, text, p + 1 + kMarker.size(), false);
        }
      }
    } else if (c == '\\') {
      ++p;
    } else if (c == '"') {
      in_string = false;
    }
  }
}

}  // namespace document_check

// Throws cv::Exception when text, the contents of the file at path, holds a construct on which
// OpenCV's reader would not return from or crash on. The format is told as OpenCV tells it, by the first bytes.
inline void CheckDocument(const std::string& path, const std::string& text) {
  // The readers take a zero byte for the end of the text, wherever it stands; after an open
  // attribute in XML that again crashes. No document holds one.
  const std::size_t zero = text.find('\0');
  if (zero != std::string::npos) {
    document_check::Refuse(path, text, zero, "a zero byte, which no storage document holds");
  }
  if (text.compare(0, 5, "%YAML") == 0) {
    document_check::CheckYaml(path, text);
    document_check::CheckYamlRoots(path, text);
  } else if (text.compare(0, 5, "<?xml") == 0) {
    document_check::CheckXml(path, text);
  } else if (text.compare(0, 1, "{") == 0) {
    document_check::CheckJson(path, text);
  }
}

}  // namespace detail
}  // namespace velkora
