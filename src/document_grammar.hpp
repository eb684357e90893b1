#pragma once

// The closed grammar of the storage documents that the records read: what OpenCV's writer (4.6)
// emits for them in YAML, XML and JSON, plus the hand edits people make to such files (comments,
// blank lines, CRLF line ends, reordered or extra keys, re-indentation, re-wrapped matrix data,
// small nested collections). OpenCV's reader hangs or crashes on many documents outside it, so a
// document is handed to the reader only once it lies inside; see document_grammar.cpp for the rules.

#include <cstddef>
#include <string>
#include <vector>

namespace velkora {
namespace detail {

// The longest line accepted, in bytes without its line break. OpenCV's writer stays far below it
// (a text holds at most 4096 characters); OpenCV's file reader cuts longer lines into pieces of
// its buffer, which is never smaller than 9216 bytes.
constexpr std::size_t kMaxDocumentLine = 8192;

// The deepest nesting of collections accepted, the document's top-level mapping counted as 1. A
// record's matrix with its data is 3 deep; OpenCV's sample lists of mappings 4 or 5.
constexpr int kMaxDocumentDepth = 8;

// Returns when text (a whole document, already unpacked) lies inside the grammar; otherwise throws
// cv::Exception (cv::Error::StsParseError) with the message "'name', line N: reason". The format
// is told from the first bytes, as OpenCV does for a document in memory: after an optional UTF-8
// byte order mark, "%YAML" starts YAML, "<?xml" XML and "{" JSON. dense_keys: top-level keys the
// caller reads as dense matrices; one that holds a sparse matrix ("!!opencv-sparse-matrix",
// type_id="opencv-sparse-matrix") is refused, as OpenCV's YAML and XML readers drop that tag and
// would read the sparse matrix's indices as a dense matrix's elements.
void CheckDocument(const std::string& name, const std::string& text,
                   const std::vector<std::string>& dense_keys = std::vector<std::string>());

}  // namespace detail
}  // namespace velkora
