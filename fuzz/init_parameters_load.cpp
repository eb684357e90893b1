// InitParameters::Load on arbitrary bytes, read as YAML, as XML and as given;
// what it reads must save and load back unchanged, and the borrowed
// calibration pointer is never touched.

#include "record_target.hpp"
#include "velkora/init_parameters.hpp"

namespace {

const velkora::CalibrationParameters kCalibration;

bool equal(const velkora::InitParameters& a, const velkora::InitParameters& b) {
  return a.name == b.name && a.framerate == b.framerate && a.calib_params == b.calib_params;
}

void prime(velkora::InitParameters& params) {
  params.name = "name before";
  params.framerate = 12345;
  params.calib_params = &kCalibration;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_opencv();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_record_load<velkora::InitParameters>(
      "init_parameters", data, size, prime, equal, [](const velkora::InitParameters& params, const std::string&) {
        FUZZ_CHECK(params.calib_params == &kCalibration, "init_parameters: Load changed calib_params");
      });
  return 0;
}
