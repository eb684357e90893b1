// A tour of the library's records: builds a stereo calibration, a camera's identity and its opening
// parameters, saves each to YAML and to XML in a temporary folder, loads the files into fresh
// records and prints what came back.

#include <stdlib.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "velkora/calibration_parameters.hpp"
#include "velkora/camera_information.hpp"
#include "velkora/init_parameters.hpp"
#include "velkora/resolution.hpp"
#include "velkora/velkora.hpp"

namespace {

// A temporary folder that is removed with everything in it when the tour ends.
class TemporaryFolder {
 public:
  // If creation fails the constructor throws, so the destructor never runs and no path is left for
  // it to delete.
  TemporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. With TMPDIR=/var/tmp the pattern becomes
    // /var/tmp/records-tour-XXXXXX.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/records-tour-XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer;
    // afterwards pattern holds the real folder name.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary folder from " + pattern);
    }
    path_ = pattern;
  }
  // A copy would hold the same path, and whichever object died first would delete the folder under
  // the other.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    // The error_code overload reports failures here instead of throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Turns a failed result into an exception, so that Tour stops at the first bad step and its folder
// is still removed while the stack unwinds.
void Expect(velkora::ErrorCode result, const std::string& what) {
  if (result != velkora::SUCCESS) {
    std::ostringstream message;
    message << what << ": " << result;
    throw std::runtime_error(message.str());
  }
}

velkora::CalibrationParameters SampleCalibration() {
  const cv::Mat M1 = (cv::Mat_<double>(3, 3) << 700.5, 0, 319.5, 0, 700.5, 239.5, 0, 0, 1);
  const cv::Mat D1 = (cv::Mat_<double>(1, 5) << -0.12, 0.03, 0, 0, 0);
  const cv::Mat M2 = (cv::Mat_<double>(3, 3) << 701.25, 0, 321, 0, 701.25, 240.5, 0, 0, 1);
  const cv::Mat D2 = (cv::Mat_<double>(1, 5) << -0.11, 0.02, 0, 0, 0);
  const cv::Mat R = cv::Mat::eye(3, 3, CV_64F);
  const cv::Mat T = (cv::Mat_<double>(3, 1) << -60.0, 0, 0);
  return velkora::CalibrationParameters(M1, D1, M2, D2, R, T);
}

void Tour() {
  const TemporaryFolder folder;

  velkora::CalibrationParameters calibration = SampleCalibration();
  velkora::CameraInformation camera;
  camera.sn = "VK-000123";
  camera.ver = "2.1.0";
  // The colon and quotes here, like the braces in mfr, are YAML syntax, so these values come back
  // unchanged only if saving quotes or escapes them.
  camera.pro = "Stereo camera: \"wide\" lens";
  camera.mfr = "{velkora}";
  camera.pid = 243;
  camera.vid = 1204;
  // calibration is declared before init and so outlives it, which keeps this pointer valid for
  // init's whole life.
  velkora::InitParameters init("left-right", 30, &calibration);

  // std::dec follows the camera so that later integers print in decimal, whatever base its output
  // left set on the stream.
  std::cout << "Built:\n  calibration " << calibration << "\n  camera " << camera << std::dec << "\n  init "
            << init << "\n  image " << velkora::Resolution(640, 480) << "\n";

  for (const std::string extension : {".yml", ".xml"}) {
    Expect(calibration.Save(folder.File("calibration" + extension)), "saving the calibration");
    Expect(camera.Save(folder.File("camera" + extension)), "saving the camera information");
    Expect(init.Save(folder.File("init" + extension)), "saving the initialization parameters");

    // New records in each pass keep values read from the .yml files from passing for ones read
    // from .xml.
    velkora::CalibrationParameters loaded_calibration;
    velkora::CameraInformation loaded_camera;
    velkora::InitParameters loaded_init;
    Expect(loaded_calibration.Load(folder.File("calibration" + extension)), "loading the calibration");
    Expect(loaded_camera.Load(folder.File("camera" + extension)), "loading the camera information");
    Expect(loaded_init.Load(folder.File("init" + extension)), "loading the initialization parameters");

    std::cout << "Loaded from " << extension.substr(1) << ":\n  calibration " << loaded_calibration
              << "\n  camera " << loaded_camera << std::dec << "\n  init " << loaded_init << "\n";
  }

  // A file that is not there: the record reports it on standard error and keeps its values.
  velkora::CameraInformation unchanged = camera;
  // Not wrapped in Expect, since a failure is the wanted outcome here and would end the tour.
  const velkora::ErrorCode missing = unchanged.Load(folder.File("no-such-file.yml"));
  std::cout << "Loading a missing file gives " << missing << "; the record still reads sn: " << unchanged.sn << "\n";
}

}  // namespace

int main() {
  try {
    // Catching here guarantees unwinding, so the folder is already gone when the message is
    // printed.
    Tour();
  } catch (const std::exception& error) {
    std::cerr << "records_tour: " << error.what() << "\n";
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
