#include "velkora/calibration_parameters.hpp"

#include <algorithm>
#include <iostream>
#include <utility>
#include <vector>

#include "logging.hpp"
#include "storage.hpp"

namespace velkora {

namespace {

// OpenCV's matrix reader allocates the matrix that "rows" and "cols" (or "sizes") and "dt" describe
// before it counts the elements that "data" holds, so a file of a few bytes could make it ask for
// gigabytes. A node that claims more elements than it holds is refused here, before that allocation;
// so are sizes that are no whole numbers, an empty matrix with a huge side (which OpenCV's writer
// takes minutes to save), and a node that is no matrix at all, each with the key in the message.
constexpr int kLargestEmptySide = 65536;
// OpenCV's CV_MAX_DIM: its reader copies "sizes" into an array of this many on its stack, unchecked.
constexpr int kMaxDimensions = 32;

// The refusal of an empty matrix whose largest side is beyond kLargestEmptySide, for Load and Save.
std::string EmptySideText(const char* key, int largest) {
  return cv::format("\"%s\": an empty matrix with a side of %d (more than %d)", key, largest, kLargestEmptySide);
}

void CheckMatrixClaim(const cv::FileNode& node, const char* key) {
  if (node.empty()) {
    return;  // a missing key: the member becomes empty
  }
  if (!node.isMap()) {
    // OpenCV's own message for this would be the bare assertion "isMap()".
    CV_Error(cv::Error::StsParseError, cv::format("\"%s\" is not a matrix (a mapping with rows, cols, dt and data)",
                                                  key));
  }
  // JSON keeps a sparse matrix's type (YAML and XML lose it, and the grammar refuses it there):
  // read as a dense matrix, its indices would become elements.
  std::string type_id;
  cv::read(node["type_id"], type_id, std::string());
  if (type_id == "opencv-sparse-matrix") {
    CV_Error(cv::Error::StsParseError, cv::format("\"%s\" holds a sparse matrix, where a dense one is read", key));
  }
  // "dt" is a run of [count]type pairs ("d", "3f", "2i2u"); the counts add up to the channels.
  std::string dt;
  cv::read(node["dt"], dt, std::string());
  double channels = 0;
  double count = 0;
  bool digits = false;
  for (const char c : dt) {
    if (c >= '0' && c <= '9') {
      count = count * 10 + (c - '0');
      digits = true;
    } else {
      channels += digits ? count : 1;
      count = 0;
      digits = false;
    }
  }
  // The sizes: "rows" and "cols", or the entries of "sizes". OpenCV reads a text there as a huge
  // number, and its writer then loops once per row even of an empty matrix; whole numbers only.
  std::vector<int> dimensions;
  auto dimension = [&](const cv::FileNode& value, const char* name) {
    if (!value.isInt()) {
      CV_Error(cv::Error::StsParseError, cv::format("\"%s\": %s is not a whole number", key, name));
    }
    dimensions.push_back(static_cast<int>(value));
  };
  int rows = -1;
  cv::read(node["rows"], rows, -1);
  if (!node["rows"].empty() && !node["rows"].isInt()) dimension(node["rows"], "rows");
  if (rows >= 0) {  // OpenCV's test for a two-dimensional matrix; otherwise it reads "sizes"
    dimension(node["rows"], "rows");
    if (!node["cols"].empty()) dimension(node["cols"], "cols");
  } else {
    const cv::FileNode sizes = node["sizes"];
    if (sizes.size() > static_cast<std::size_t>(kMaxDimensions)) {
      CV_Error(cv::Error::StsParseError, cv::format("\"%s\": a matrix of %d dimensions (at most %d)", key,
                                                    static_cast<int>(sizes.size()), kMaxDimensions));
    }
    for (cv::FileNodeIterator it = sizes.begin(); it != sizes.end(); ++it) dimension(*it, "an entry of sizes");
  }
  double claimed = channels > 0 ? channels : 1;
  int largest = 0;
  for (const int d : dimensions) {
    claimed *= std::max(d, 0);
    largest = std::max(largest, d);
  }
  const double held = static_cast<double>(node["data"].size());
  if (claimed > held) {
    CV_Error(cv::Error::StsParseError, cv::format("\"%s\": the matrix claims %.0f elements but its data holds %.0f",
                                                  key, claimed, held));
  }
  // An empty matrix with one huge side: nothing to read, but minutes to write back.
  if (claimed == 0 && largest > kLargestEmptySide) {
    CV_Error(cv::Error::StsParseError, EmptySideText(key, largest));
  }
}

// A missing key gives an empty matrix. A stored matrix of the member's size and type is copied into
// the member's own element storage (OpenCV's create semantics), so sharers see the new values. It is
// read whole first: OpenCV's reader sizes its target before it finds a bad element or count, and the
// member and its sharers must stay as they were then. An empty stored matrix (0x3, say) is taken as
// it is: copyTo would drop its shape and element type.
void ReadMatrix(const cv::FileStorage& fs, const char* key, cv::Mat& member) {
  const cv::FileNode node = fs[key];
  CheckMatrixClaim(node, key);
  cv::Mat stored;
  cv::read(node, stored, cv::Mat());
  if (stored.empty()) {
    member = stored;
  } else {
    stored.copyTo(member);
  }
}

ErrorCode FileOpenFailed(const std::string& path) {
  log_print(std::cerr, "Failed to open file: %s", path);
  return ERROR_FILE_OPEN_FAILED;
}

}  // namespace

CalibrationParameters::CalibrationParameters() = default;

CalibrationParameters::CalibrationParameters(const cv::Mat& M1, const cv::Mat& D1, const cv::Mat& M2,
                                             const cv::Mat& D2, const cv::Mat& R, const cv::Mat& T)
    : M1(M1), D1(D1), M2(M2), D2(D2), R(R), T(T) {}

CalibrationParameters::CalibrationParameters(const CalibrationParameters& other) = default;

CalibrationParameters& CalibrationParameters::operator=(const CalibrationParameters& other) = default;

CalibrationParameters::~CalibrationParameters() = default;

ErrorCode CalibrationParameters::Load(const std::string& path) {
  cv::FileStorage fs;
  if (!detail::OpenForReading(fs, path, {"M1", "D1", "M2", "D2", "R", "T"})) {
    return FileOpenFailed(path);
  }
  ReadMatrix(fs, "M1", M1);
  ReadMatrix(fs, "D1", D1);
  ReadMatrix(fs, "M2", M2);
  ReadMatrix(fs, "D2", D2);
  ReadMatrix(fs, "R", R);
  ReadMatrix(fs, "T", T);
  fs.release();
  return SUCCESS;
}

namespace {

// Save writes only what Load takes back: an empty matrix with a side beyond the one Load reads
// would leave a file that every later Load refuses, in place of a good one.
void CheckSavable(const std::string& path, const char* key, const cv::Mat& m) {
  if (!m.empty()) return;
  int largest = 0;
  for (int i = 0; i < m.dims; ++i) largest = std::max(largest, m.size[i]);
  if (largest > kLargestEmptySide) {
    CV_Error(cv::Error::StsBadArg,
             "'" + path + "' is not written: the document would not load back (" + EmptySideText(key, largest) + ")");
  }
}

}  // namespace

ErrorCode CalibrationParameters::Save(const std::string& path) {
  const std::pair<const char*, const cv::Mat*> members[] = {{"M1", &M1}, {"D1", &D1}, {"M2", &M2},
                                                           {"D2", &D2}, {"R", &R},   {"T", &T}};
  for (const auto& member : members) CheckSavable(path, member.first, *member.second);
  const bool saved = detail::SaveDocument(path, [this](cv::FileStorage& fs) {
    fs << "M1" << M1;
    fs << "D1" << D1;
    fs << "M2" << M2;
    fs << "D2" << D2;
    fs << "R" << R;
    fs << "T" << T;
  });
  return saved ? SUCCESS : FileOpenFailed(path);
}

ErrorCode CalibrationParameters::Load(const std::string& intrinsics_path, const std::string& extrinsics_path) {
  cv::FileStorage fs;
  if (!detail::OpenForReading(fs, intrinsics_path, {"M1", "D1", "M2", "D2"})) {
    return FileOpenFailed(intrinsics_path);
  }
  ReadMatrix(fs, "M1", M1);
  ReadMatrix(fs, "D1", D1);
  ReadMatrix(fs, "M2", M2);
  ReadMatrix(fs, "D2", D2);
  fs.release();
  if (!detail::OpenForReading(fs, extrinsics_path, {"R", "T"})) {
    return FileOpenFailed(extrinsics_path);
  }
  ReadMatrix(fs, "R", R);
  ReadMatrix(fs, "T", T);
  fs.release();
  return SUCCESS;
}

}  // namespace velkora

std::ostream& operator<<(std::ostream& os, const velkora::CalibrationParameters& calib) {
  os << "M1: " << calib.M1;
  os << ", D1: " << calib.D1;
  os << ", M2: " << calib.M2;
  os << ", D2: " << calib.D2;
  os << ", R: " << calib.R;
  os << ", T: " << calib.T;
  return os;
}
