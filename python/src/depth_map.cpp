// velkora.DepthMap over velkora::DepthMapImpl.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "binding.hpp"
#include "velkora/features.hpp"

namespace velkora_python {
namespace {

using Size = std::pair<int, int>;

struct DepthMap {
  velkora::DepthMapImpl impl;
  std::mutex mutex;  // one call at a time; the Python threads wait without the GIL
};

cv::Size size_of(const Size& size) { return cv::Size(size.first, size.second); }

// A record of its own: the caller's arrays may change while the depth map
// works without the GIL, and the depth map keeps the calibration it was given.
velkora::CalibrationParameters own_copy(const velkora::CalibrationParameters& c) {
  return velkora::CalibrationParameters(c.M1.clone(), c.D1.clone(), c.M2.clone(), c.D2.clone(), c.R.clone(),
                                        c.T.clone());
}

// The disparity maps the depth map computes and reprojects.
void check_disparity(const py::handle& obj, const char* name, bool reprojected) {
  const py::array a = as_array(obj, name);
  if (a.ndim() != 2)
    throw py::value_error(std::string(name) + " must be a 2-D array (rows, cols), got " + std::to_string(a.ndim()) +
                          "-D");
  const int depth = depth_of(a.dtype(), name);
  if (!reprojected && depth != CV_8U)
    throw py::type_error(std::string(name) + " must have dtype uint8, got " + dtype_text(a.dtype()));
  if (reprojected && depth != CV_8U && depth != CV_16S && depth != CV_32S && depth != CV_32F)
    throw py::type_error(std::string(name) + " must have dtype uint8, int16, int32 or float32, got " +
                         dtype_text(a.dtype()));
}

template <void (velkora::DepthMapImpl::*remap)(const cv::Mat&, cv::Mat&)>
py::array remap_image(DepthMap& d, const py::object& image) {
  py::array holder;
  const cv::Mat src = image_from_array(image, "image", holder);
  cv::Mat dst;
  run_unlocked(d.mutex, [&] { (d.impl.*remap)(src, dst); });
  return array_from_mat(dst);
}

template <cv::Mat velkora::DepthMapImpl::*member>
void add_transform(py::class_<DepthMap>& c, const char* name, const char* doc) {
  c.def_property_readonly(
      name,
      [](DepthMap& d) {
        const cv::Mat m = run_unlocked(d.mutex, [&] { return d.impl.*member; });
        return array_from_mat(m);
      },
      doc);
}

}  // namespace

void bind_depth_map(py::module_& m) {
  py::class_<DepthMap> c(m, "DepthMap",
                         "The depth map of a calibrated camera pair: rectification, disparity (semi-global "
                         "matching, 64 disparities) and the point cloud.\n\n"
                         "Calls on one object take turns; calls on different objects run in parallel. "
                         "Each releases the GIL while it computes.");
  c.def(py::init([](const py::object& settings) {
          // The depth map takes no settings yet: None keeps the calls written
          // for them working once they come.
          if (!settings.is_none())
            throw py::type_error("DepthMap takes no settings yet: pass None (got " +
                                 type_name(settings) + ")");
          return std::make_unique<DepthMap>();
        }),
        py::arg("settings") = py::none(), "A depth map; settings must be None for now.");

  c.def(
      "init_params",
      [](DepthMap& d, const velkora::CalibrationParameters& calibration, const Size& image_size) {
        const velkora::CalibrationParameters copy = own_copy(calibration);
        run_unlocked(d.mutex, [&] { d.impl.InitParams(copy, size_of(image_size)); });
      },
      py::arg("calibration"), py::arg("image_size"),
      "Computes the rectification of images of image_size = (width, height) from a calibration record "
      "(copied). Raises velkora.ArgumentError for a broken calibration or size; the depth map then "
      "stays as it was.");
  c.def(
      "init_params",
      [](DepthMap& d, const std::filesystem::path& intrinsics, const std::filesystem::path& extrinsics,
         const Size& image_size) {
        run_unlocked(d.mutex, [&] { d.impl.InitParams(intrinsics.string(), extrinsics.string(), size_of(image_size)); });
      },
      py::arg("intrinsics_path"), py::arg("extrinsics_path"), py::arg("image_size"),
      "Reads the calibration from an intrinsics file (M1, D1, M2, D2) and an extrinsics file (R, T), then "
      "as init_params(calibration, image_size). Raises velkora.Error naming a file that cannot be read.");
  c.def(
      "init_params",
      [](DepthMap& d, const Size& image_size) {
        run_unlocked(d.mutex, [&] { d.impl.InitParams(size_of(image_size)); });
      },
      py::arg("image_size"), "Computes the rectification again, from the calibration held, for another size.");

  c.def("remap_left", &remap_image<&velkora::DepthMapImpl::RemapLeft>, py::arg("image"),
        "The left image rectified: an array of its shape and dtype. The image must have the size "
        "init_params was given (velkora.ArgumentError otherwise).");
  c.def("remap_right", &remap_image<&velkora::DepthMapImpl::RemapRight>, py::arg("image"),
        "The right image rectified: an array of its shape and dtype.");

  c.def(
      "compute_disparity",
      [](DepthMap& d, const py::object& left, const py::object& right) {
        check_disparity(left, "left", false);
        check_disparity(right, "right", false);
        py::array left_holder;
        py::array right_holder;
        const cv::Mat l = image_from_array(left, "left", left_holder);
        const cv::Mat r = image_from_array(right, "right", right_holder);
        cv::Mat disparity;
        run_unlocked(d.mutex, [&] { d.impl.ComputeDisparity(l, r, disparity); });
        return array_from_mat(disparity);
      },
      py::arg("left"), py::arg("right"),
      "The disparity of the left image of a rectified pair: a uint8 array of the images' shape, in "
      "pixels (0 .. 63), 0 where no match passes the checks. Both images: 2-D uint8 of one shape.");
  c.def(
      "disparity_normalized",
      [](DepthMap& d, const py::object& disparity) {
        py::array holder;
        const cv::Mat src = image_from_array(disparity, "disparity", holder);
        cv::Mat normalized;
        run_unlocked(d.mutex, [&] { d.impl.DisparityNormalized(src, normalized); });
        return array_from_mat(normalized);
      },
      py::arg("disparity"),
      "The disparity scaled to the whole range for viewing: times 4, saturated to the dtype.");
  c.def(
      "point_cloud",
      [](DepthMap& d, const py::object& disparity) {
        check_disparity(disparity, "disparity", true);
        py::array holder;
        const cv::Mat src = image_from_array(disparity, "disparity", holder);
        cv::Mat cloud;
        run_unlocked(d.mutex, [&] { d.impl.Disparity2PointCloud(src, cloud); });
        return array_from_mat(cloud);
      },
      py::arg("disparity"),
      "The points (X, Y, Z) of a disparity map, in the unit of the calibration's T, in the rectified "
      "left camera's frame: a float32 array (rows, cols, 3). A disparity of 0 gets Z = 10000.");

  c.def_property(
      "matcher_memory_limit",
      [](DepthMap& d) { return run_unlocked(d.mutex, [&] { return d.impl.MatcherMemoryLimit(); }); },
      [](DepthMap& d, std::uint64_t bytes) { run_unlocked(d.mutex, [&] { d.impl.SetMatcherMemoryLimit(bytes); }); },
      "The most working memory, in bytes, the matcher of a new image size may take; a pair that would "
      "need more raises velkora.Error before anything is allocated. Setting 0 (the default) means the "
      "memory available when the matcher is made; reading gives the limit in force now.");
  add_transform<&velkora::DepthMapImpl::R1>(c, "R1", "Rectifying rotation of the left camera (empty before init_params).");
  add_transform<&velkora::DepthMapImpl::P1>(c, "P1", "Projection of the rectified left camera, 3x4.");
  add_transform<&velkora::DepthMapImpl::R2>(c, "R2", "Rectifying rotation of the right camera.");
  add_transform<&velkora::DepthMapImpl::P2>(c, "P2", "Projection of the rectified right camera, 3x4.");
  add_transform<&velkora::DepthMapImpl::Q>(c, "Q", "Disparity-to-depth matrix, 4x4.");
}

}  // namespace velkora_python
