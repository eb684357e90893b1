// velkora-depth's calibration handling on arbitrary bytes: the file is read
// by the record's Load, judged by the tool's own checks, and a calibration
// that passes them configures a depth-map object, which then rectifies and
// reprojects a small frame. Every step either works or reports an error the
// tool can print as one line; a calibration the checks pass must give finite
// reprojection.

#include <opencv2/imgproc.hpp>

#include <string>

#include "fuzz_support.hpp"
#include "support/tool_support.hpp"
#include "velkora/calibration_parameters.hpp"
#include "velkora/features.hpp"

namespace {

const cv::Size kSize(64, 48);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_opencv();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Scratch& scratch = fuzz::Scratch::get();
  for (const fuzz::Framing framing : fuzz::kFramings) {
    const std::string path =
        scratch.write(std::string("depth-calibration") + fuzz::extension(framing), fuzz::framed(framing, data, size));
    velkora::CalibrationParameters calib;
    try {
      fuzz::CapturedLog log;
      if (calib.Load(path) != velkora::SUCCESS) continue;
    } catch (const cv::Exception& e) {
      FUZZ_CHECK(!e.err.empty(), "depth_calibration: Load threw without a description");
      continue;
    }
    const std::string incomplete = tools::calibration_incomplete(calib);
    if (!incomplete.empty()) {
      FUZZ_CHECK(fuzz::one_line(incomplete), "depth_calibration: reason is not one line: '%s'", incomplete.c_str());
      continue;
    }
    const std::string mismatch = tools::calibration_mismatch(calib, kSize);
    if (!mismatch.empty()) {
      FUZZ_CHECK(fuzz::one_line(mismatch), "depth_calibration: reason is not one line: '%s'", mismatch.c_str());
      continue;
    }

    velkora::DepthMapImpl depth_map;
    try {
      depth_map.InitParams(calib, kSize);
    } catch (const cv::Exception& e) {
      FUZZ_CHECK(!e.err.empty(), "depth_calibration: InitParams threw without a description");
      continue;
    }
    FUZZ_CHECK(depth_map.map11.size() == kSize && depth_map.map21.size() == kSize,
               "depth_calibration: maps of the wrong size");
    cv::Mat raw(kSize, CV_8UC1), left, right, cloud;
    cv::randu(raw, 0, 256);
    depth_map.RemapLeft(raw, left);
    depth_map.RemapRight(raw, right);
    FUZZ_CHECK(left.size() == kSize && right.size() == kSize && left.type() == CV_8UC1,
               "depth_calibration: remap gave the wrong shape");
    cv::Mat disparity(kSize, CV_8UC1);
    cv::randu(disparity, 0, 64);
    depth_map.Disparity2PointCloud(disparity, cloud);
    FUZZ_CHECK(cloud.size() == kSize && cloud.type() == CV_32FC3, "depth_calibration: cloud of the wrong shape");
    FUZZ_CHECK(cv::checkRange(depth_map.Q), "depth_calibration: a calibration that passed the checks gives a Q "
                                            "that is not finite");
  }
  return 0;
}
