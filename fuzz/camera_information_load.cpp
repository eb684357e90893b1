// CameraInformation::Load on arbitrary bytes, read as YAML, as XML and as
// given; what it reads must save and load back unchanged.

#include "record_target.hpp"
#include "velkora/camera_information.hpp"

namespace {

bool equal(const velkora::CameraInformation& a, const velkora::CameraInformation& b) {
  return a.sn == b.sn && a.ver == b.ver && a.pro == b.pro && a.mfr == b.mfr && a.pid == b.pid && a.vid == b.vid;
}

void prime(velkora::CameraInformation& info) {
  info.sn = "sn before";
  info.ver = "ver before";
  info.pro = "pro before";
  info.mfr = "mfr before";
  info.pid = 4321;
  info.vid = 1234;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_opencv();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_record_load<velkora::CameraInformation>("camera_information", data, size, prime, equal,
                                                      [](const velkora::CameraInformation&, const std::string&) {});
  return 0;
}
