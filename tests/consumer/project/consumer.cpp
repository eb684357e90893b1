// A program built against the installed library only: it uses each part of the interface once.
#include <velkora/calibration_parameters.hpp>
#include <velkora/camera_information.hpp>
#include <velkora/features.hpp>
#include <velkora/imudata.hpp>
#include <velkora/init_parameters.hpp>
#include <velkora/resolution.hpp>
#include <velkora/utility.hpp>
#include <velkora/velkora.hpp>

#include <iostream>
#include <sstream>
#include <string>

namespace {

// Check adds to this count and goes on, so one run reports each check that failed; main turns it
// into the exit status.
int failures = 0;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << "FAILED: " << what << "\n";
    ++failures;
  }
}

}  // namespace

// Exits with 0 when the checks hold, 1 when one failed and 2 for a wrong argument count. FILE is
// written, so it must name a writable place.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer FILE\n";
    return 2;
  }
  const std::string path = argv[1];

  velkora::CalibrationParameters calib(cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(1, 5, CV_64F),
                                       cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(1, 5, CV_64F),
                                       cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(3, 1, CV_64F));
  Check(calib.Save(path) == velkora::SUCCESS, "calibration saved");
  velkora::CalibrationParameters loaded;
  // The one saved file serves as both arguments. The && keeps the matrix from being read when
  // loading failed.
  Check(loaded.Load(path, path) == velkora::SUCCESS && loaded.M1.at<double>(2, 2) == 1.0, "calibration loaded");

  velkora::CameraInformation info;
  info.sn = "{serial}";
  info.pid = 243;
  std::ostringstream text;  // the camera information leaves the stream in hexadecimal for what follows
  text << info << ' ' << velkora::ERROR_FILE_OPEN_FAILED << ' ' << velkora::Resolution(640, 480) << ' '
       << velkora::InitParameters();
  // The base stays hexadecimal after info: 640 prints as 280, 480 as 1e0 and the default frame
  // rate of 60 as 3c, while 243 is 0xf3.
  Check(text.str() == "sn: {serial}, ver: , pro: , mfr: , pid: 0xf3, vid: 0x0 ERROR_FILE_OPEN_FAILED "
                      "width: 280, height: 1e0 name: 0framerate: 3c",
        "text forms: " + text.str());
  Check(velkora::Resolution(640, 480).Area() == 307200, "area");

  const cv::Mat image(48, 64, CV_8UC3, cv::Scalar::all(0));
  // For TOP_LEFT, x is margin plus offset_x, here 2 + 0.
  Check(velkora::DrawInfo(image, "ok", velkora::TOP_LEFT, 2, 0, 0).x == 2, "overlay");
  // The expected text keeps the newline that echo prints.
  Check(velkora::Exec("echo consumer") == "consumer\n", "shell capture");

  velkora::DepthMap* depth_map = depthmap_create();
  Check(depth_map != nullptr, "factory");
  // The object goes back through the factory's own function instead of a delete here.
  depthmap_destroy(depth_map);

  if (failures == 0) {
    std::cout << "consumer ok\n";
  }
  return failures == 0 ? 0 : 1;
}
