// The document grammar on arbitrary bytes: a document it accepts must be read by OpenCV's reader
// from memory, every node of it, without a hang, a crash or any exception but cv::Exception; a
// document it refuses must be refused with cv::Exception naming the document and a line.

#include <cstdint>
#include <string>

#include "document_grammar.hpp"
#include "fuzz_support.hpp"

namespace {

void walk(const cv::FileNode& node, int depth) {
  FUZZ_CHECK(depth <= velkora::detail::kMaxDocumentDepth + 1, "document_grammar: a node nested %d deep", depth);
  if (node.isMap() || node.isSeq()) {
    for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) walk(*it, depth + 1);
  } else if (node.isString()) {
    (void)node.string();
  } else if (node.isInt() || node.isReal()) {
    (void)static_cast<double>(node);
  }
  (void)node.name();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_opencv();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const fuzz::Framing framing : fuzz::kFramings) {
    const std::string text = fuzz::framed(framing, data, size);
    try {
      velkora::detail::CheckDocument("doc", text);
    } catch (const cv::Exception& e) {
      FUZZ_CHECK(e.err.compare(0, 12, "'doc', line ") == 0,
                 "document_grammar: a refusal without the name and line: %s", e.err.c_str());
      FUZZ_CHECK(fuzz::one_line(e.err), "document_grammar: a refusal of more than one line");
      continue;
    }
    try {
      cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
      if (fs.isOpened()) walk(fs.root(), 1);
    } catch (const cv::Exception&) {
      // OpenCV's own parse errors (a text over 4096 characters, say) are its answer.
    }
  }
  return 0;
}
