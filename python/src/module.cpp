// The module velkora: the depth-map object, the matcher and the records of
// libvelkora_cudafeatures, on numpy arrays.
#include "binding.hpp"
#include "velkora/features.hpp"

PYBIND11_MODULE(velkora, m) {
  m.doc() =
      "Stereo depth on numpy arrays: velkora.DepthMap (rectification, disparity, point cloud) with its "
      "velkora.DepthMapSettings, velkora.StereoMatcher (the semi-global matcher alone) and the records "
      "CalibrationParameters, CameraInformation and InitParameters. OpenCV errors raise velkora.Error.";
  // The version of the library loaded, not of the headers built against.
  m.attr("__version__") = velkora_version();
  velkora_python::bind_errors(m);
  // The enumerations first: the other parts take them as default arguments.
  velkora_python::bind_records(m);
  velkora_python::bind_depth_map(m);
  velkora_python::bind_stereo_matcher(m);
}
