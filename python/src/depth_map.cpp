// velkora.DepthMap over velkora::DepthMapImpl.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "binding.hpp"
#include "velkora/depthmap_settings.hpp"
#include "velkora/features.hpp"

namespace velkora_python {
namespace {

using Size = std::pair<int, int>;

using velkora::DepthMapSettings;

// Exposes the depth map engine and its settings record to Python. A settings record is a plain
// value filled from the library's defaults and copied into the DepthMap built from it. Calls that
// take arrays check them and wrap them as cv::Mat headers under the GIL, run the library through
// run_unlocked with the object's mutex held, then wrap the result as an array once the GIL is
// back. The mutex is not recursive, so code inside run_unlocked must neither call run_unlocked on
// the same object nor touch Python objects. Rectification, from init_params, comes before
// remapping and reprojection.
struct DepthMap {
  DepthMap() = default;
  explicit DepthMap(const DepthMapSettings& settings) : impl(settings) {}
  velkora::DepthMapImpl impl;
  std::mutex mutex;  // one call at a time; the Python threads wait without the GIL
};

DepthMapSettings default_settings() {
  DepthMapSettings s;
  // The record is zeroed and its size filled in before the call, because the library checks that
  // size; a nonzero result means it was refused and becomes a Python RuntimeError at import or
  // construction.
  std::memset(&s, 0, sizeof(s));
  s.size = sizeof(DepthMapSettings);
  if (depthmap_default_settings(&s) != 0) throw std::runtime_error("the library refused its own settings size");
  return s;
}

bool same_settings(const DepthMapSettings& a, const DepthMapSettings& b) {
  // Compares field by field and leaves out size, which describes the struct and is no setting. A
  // NaN uniqueness makes a record unequal even to itself.
  return a.disparities == b.disparities && a.subpixel == b.subpixel && a.p1 == b.p1 && a.p2 == b.p2 &&
         a.p2_intensity_scale == b.p2_intensity_scale && a.intensity_weight == b.intensity_weight &&
         a.uniqueness == b.uniqueness && a.lr_max_diff == b.lr_max_diff && a.paths == b.paths &&
         a.backend == b.backend;
}

// As the call that makes the record again: eval(repr(s)) == s after import velkora.
std::string settings_repr(const DepthMapSettings& s) {
  // The name is looked up through the Python enum, so DepthMapBackend must be registered before a
  // record is printed.
  const py::object backend = py::cast(static_cast<velkora::DepthMapBackend>(s.backend));
  // The c_str() pointers belong to temporaries that live until this whole expression ends, which
  // is long enough for cv::format to copy the text. float_text rather than a %f keeps uniqueness
  // exact and free of the locale's decimal comma.
  return cv::format(
      "velkora.DepthMapSettings(disparities=%d, subpixel=%d, p1=%d, p2=%d, p2_intensity_scale=%d, "
      "intensity_weight=%d, uniqueness=%s, lr_max_diff=%d, paths=%d, backend=%s)",
      s.disparities, s.subpixel, s.p1, s.p2, s.p2_intensity_scale, s.intensity_weight,
      float_text(s.uniqueness).c_str(), s.lr_max_diff, s.paths,
      ("velkora.DepthMapBackend." + backend.attr("name").cast<std::string>()).c_str());
}

void bind_settings(py::module_& m) {
  // The enum is registered before the settings class because the constructor's default for backend
  // is converted to a Python object during registration, which fails for a type pybind11 does not
  // know yet.
  py::enum_<velkora::DepthMapBackend> backend(m, "DepthMapBackend", "Which engine a depth map computes with.");
  backend.value("AUTO", velkora::DEPTHMAP_BACKEND_AUTO, "A GPU when the Vulkan loader finds a real one, else CPU.")
      .value("CPU", velkora::DEPTHMAP_BACKEND_CPU, "The fastest CPU engine the processor runs.")
      .value("GPU", velkora::DEPTHMAP_BACKEND_GPU, "The Vulkan compute engine on the best device.")
      .value("REFERENCE", velkora::DEPTHMAP_BACKEND_REFERENCE, "The plain reference engine (slow; for checking).")
      .value("PORTABLE", velkora::DEPTHMAP_BACKEND_PORTABLE, "The vectorised engine without special instructions.")
      .value("AVX2", velkora::DEPTHMAP_BACKEND_AVX2)
      .value("AVX512", velkora::DEPTHMAP_BACKEND_AVX512)
      .value("LAST", velkora::DEPTHMAP_BACKEND_LAST, "One past the last engine; refused by DepthMap.");

  // Read once at import to supply the keyword defaults below, so Python shows and uses the
  // library's own values. The texts given to arg_v, such as "0.95", appear only in the signature;
  // the value passed still comes from here.
  const DepthMapSettings d = default_settings();
  py::class_<DepthMapSettings> c(m, "DepthMapSettings",
                                 "The settings of a velkora.DepthMap: plain values, checked when a DepthMap is "
                                 "made with them (velkora.ArgumentError naming the field out of its range).");
  c.def(py::init([](int disparities, int subpixel, int p1, int p2, int p2_intensity_scale, int intensity_weight,
                    float uniqueness, int lr_max_diff, int paths, velkora::DepthMapBackend backend) {
          // Starting from the defaults also fills in size, which has no keyword and is not visible
          // from Python.
          DepthMapSettings s = default_settings();
          s.disparities = disparities;
          s.subpixel = subpixel;
          s.p1 = p1;
          s.p2 = p2;
          s.p2_intensity_scale = p2_intensity_scale;
          s.intensity_weight = intensity_weight;
          s.uniqueness = uniqueness;
          s.lr_max_diff = lr_max_diff;
          s.paths = paths;
          s.backend = backend;
          return s;
        }),
        py::kw_only(), py::arg("disparities") = d.disparities, py::arg("subpixel") = d.subpixel,
        py::arg("p1") = d.p1, py::arg("p2") = d.p2, py::arg("p2_intensity_scale") = d.p2_intensity_scale,
        py::arg("intensity_weight") = d.intensity_weight, py::arg_v("uniqueness", d.uniqueness, "0.95"),
        py::arg("lr_max_diff") = d.lr_max_diff, py::arg("paths") = d.paths,
        py::arg_v("backend", static_cast<velkora::DepthMapBackend>(d.backend), "DepthMapBackend.AUTO"),
        "Settings by keyword; those not given keep the library's defaults (those of DepthMap()).");
  // Assignment checks the type but not the range: disparities = 100 is stored without complaint,
  // and the value is judged only when a DepthMap is made from the record.
  c.def_readwrite("disparities", &DepthMapSettings::disparities, "Disparities searched: 64, 128 or 256.");
  c.def_readwrite("subpixel", &DepthMapSettings::subpixel,
                  "0: uint8 disparity in whole pixels; 1: uint16 disparity x 16 (the low 4 bits the fraction).");
  c.def_readwrite("p1", &DepthMapSettings::p1, "Penalty of a disparity change of one pixel (>= 0).");
  c.def_readwrite("p2", &DepthMapSettings::p2, "Penalty of larger changes (p1 .. 8129 with 8 paths, .. 16321 with 4).");
  c.def_readwrite("p2_intensity_scale", &DepthMapSettings::p2_intensity_scale,
                  "P2 shrinks across edges of the left image by this scale; 0 keeps p2 everywhere.");
  c.def_readwrite("intensity_weight", &DepthMapSettings::intensity_weight,
                  "Weight of the intensity difference added to the census cost, 0 .. 4.");
  // A property rather than a plain field, so that reading passes through written() and gives 0.95
  // instead of 0.949999988; setting that 0.95 again narrows to the same float.
  c.def_property(
      "uniqueness", [](const DepthMapSettings& s) { return written(s.uniqueness); },
      [](DepthMapSettings& s, float value) { s.uniqueness = value; },
      "Best cost at most uniqueness x the best outside best +- 1, in (0, 1]; 1 keeps all.");
  c.def_readwrite("lr_max_diff", &DepthMapSettings::lr_max_diff,
                  "Largest left-right disparity difference in pixels; negative turns the check off.");
  c.def_readwrite("paths", &DepthMapSettings::paths, "Aggregation paths: 4 or 8.");
  // The getter casts the stored value to the enum so that Python sees a DepthMapBackend, and the
  // setter takes nothing but that enum; a bare integer raises TypeError.
  c.def_property(
      "backend", [](const DepthMapSettings& s) { return static_cast<velkora::DepthMapBackend>(s.backend); },
      [](DepthMapSettings& s, velkora::DepthMapBackend value) { s.backend = value; }, "The engine, a DepthMapBackend.");
  c.def("__repr__", &settings_repr);
  // With is_operator, comparing against another type returns NotImplemented instead of raising, so
  // Python falls back to its own rule and finds them unequal. Defining __eq__ without __hash__
  // also makes the records unhashable, which suits values that can change.
  c.def("__eq__", [](const DepthMapSettings& a, const DepthMapSettings& b) { return same_settings(a, b); },
        py::is_operator());
  c.def("__copy__", [](const DepthMapSettings& s) { return s; });
  // The record holds only plain values, so copying the struct is already a deep copy and the memo
  // has nothing to record.
  c.def("__deepcopy__", [](const DepthMapSettings& s, const py::dict&) { return s; }, py::arg("memo"));
}

// The pair is (width, height), the reverse of a numpy shape: an image of shape (480, 640) needs
// (640, 480).
cv::Size size_of(const Size& size) { return cv::Size(size.first, size.second); }

// A record of its own: the caller's arrays may change while the depth map
// works without the GIL, and the depth map keeps the calibration it was given.
velkora::CalibrationParameters own_copy(const velkora::CalibrationParameters& c) {
  // Copying a cv::Mat copies only its header and shares the elements, so each matrix is cloned to
  // cut the tie to the caller's record.
  return velkora::CalibrationParameters(c.M1.clone(), c.D1.clone(), c.M2.clone(), c.D2.clone(), c.R.clone(),
                                        c.T.clone());
}

// The pairs the depth map matches, and the disparity maps it reprojects:
// uint16 is the output of a subpixel object, and only such an object reads it
// as sixteenths.
void check_disparity(const py::handle& obj, const char* name, bool reprojected, bool subpixel = false) {
  // With reprojected false this checks an input image and accepts only 2-D uint8; with it true it
  // checks a disparity map, where subpixel decides about uint16. It runs before the header is
  // made, so a wrong argument gets a message naming it without waiting for the mutex.
  const py::array a = as_array(obj, name);
  if (a.ndim() != 2)
    throw py::value_error(std::string(name) + " must be a 2-D array (rows, cols), got " + std::to_string(a.ndim()) +
                          "-D");
  const int depth = depth_of(a.dtype(), name);
  if (!reprojected && depth != CV_8U)
    throw py::type_error(std::string(name) + " must have dtype uint8, got " + dtype_text(a.dtype()));
  // A uint16 map passes only through this flag. With subpixel false it stays false, the test below
  // finds no other match for CV_16U, and the error adds the hint about subpixel output.
  const bool sixteenths = subpixel && depth == CV_16U;
  if (reprojected && !sixteenths && depth != CV_8U && depth != CV_16S && depth != CV_32S && depth != CV_32F)
    throw py::type_error(std::string(name) + " must have dtype uint8, " + (subpixel ? "uint16 (x 16), " : "") +
                         "int16, int32 or float32, got " + dtype_text(a.dtype()) +
                         (depth == CV_16U ? " (uint16 is the output of a subpixel depth map)" : ""));
}

template <void (velkora::DepthMapImpl::*remap)(const cv::Mat&, cv::Mat&)>
py::array remap_image(DepthMap& d, const py::object& image) {
  // cv::remap has no path for the other dtypes OpenCV knows (int8, int32, float16).
  const py::dtype dtype = as_array(image, "image").dtype();
  // Checked ahead of image_from_array, whose own check would let int8 and int32 through. Both kind
  // and size are needed: size 2 alone would also match float16.
  const char kind = dtype.kind();
  const py::ssize_t size = dtype.itemsize();
  if (!((kind == 'u' && (size == 1 || size == 2)) || (kind == 'i' && size == 2) || (kind == 'f' && (size == 4 || size == 8))))
    throw py::type_error("image must have dtype uint8, uint16, int16, float32 or float64 for the remap, got " +
                         dtype_text(dtype));
  py::array holder;
  // src may point straight into the caller's array. holder keeps that memory alive while the GIL
  // is released, so it must outlive the call below.
  const cv::Mat src = image_from_array(image, "image", holder);
  cv::Mat dst;
  // When the library throws, unwinding frees the mutex first and then takes the GIL back, so the
  // exception is translated with the GIL held and no thread waits for the GIL while holding the
  // mutex.
  run_unlocked(d.mutex, [&] { (d.impl.*remap)(src, dst); });
  py::array out = array_from_mat(dst);
  // One channel comes back 2-D; an image of shape (rows, cols, 1) keeps its axis.
  if (holder.ndim() == 3 && out.ndim() == 2) out = out.reshape({out.shape(0), out.shape(1), py::ssize_t{1}});
  return out;
}

template <cv::Mat velkora::DepthMapImpl::*member>
void add_transform(py::class_<DepthMap>& c, const char* name, const char* doc) {
  // The matrix is a template argument, so the getter captures nothing and one body serves each
  // transform registered at the end of bind_depth_map.
  c.def_property_readonly(
      name,
      [](DepthMap& d) {
        // The lambda returns by value, so the header is copied while the mutex is held. That copy
        // counts as a user of the buffer, which keeps the array's memory valid even if the object
        // later drops its own reference. Before init_params the matrix is empty and yields an
        // empty float64 array.
        const cv::Mat m = run_unlocked(d.mutex, [&] { return d.impl.*member; });
        // Read-only: the object rectifies and reprojects with these very matrices.
        py::array a = array_from_mat(m);
        a.attr("setflags")(py::arg("write") = false);
        return a;
      },
      doc);
}

}  // namespace

std::string float_text(float value) {
  // NaN and infinity have no Python literal, so they are written as calls that eval can read back;
  // this keeps settings_repr's text valid source.
  if (std::isnan(value)) return "float('nan')";
  if (std::isinf(value)) return value > 0 ? "float('inf')" : "-float('inf')";
  char text[32];
  const std::to_chars_result end = std::to_chars(text, text + sizeof(text), value);  // shortest, as in the C locale
  // to_chars writes no terminating zero, so the end of the text comes from the pointer it returns.
  // Shortest output drops a needless fraction: 1.0f gives "1".
  return std::string(text, end.ptr);
}

double written(float value) {
  // The texts for NaN and infinity are Python calls that from_chars cannot parse, which would
  // leave result at 0; these values convert to double exactly anyway.
  if (!std::isfinite(value)) return static_cast<double>(value);
  const std::string text = float_text(value);
  double result = 0;
  // Goes through decimal text because a direct cast keeps the float's rounding error: 0.95f would
  // become 0.949999988..., while its text "0.95" parses to the double nearest 0.95.
  std::from_chars(text.data(), text.data() + text.size(), result);
  return result;
}

void bind_depth_map(py::module_& m) {
  // Registered first so that DepthMapSettings is a known type by the time the DepthMap class below
  // uses it.
  bind_settings(m);
  py::class_<DepthMap> c(m, "DepthMap",
                         "The depth map of a calibrated camera pair: rectification, disparity (semi-global "
                         "matching, 64, 128 or 256 disparities, whole pixels or sixteenths) and the point "
                         "cloud.\n\n"
                         "Calls on one object take turns; calls on different objects run in parallel. "
                         "Each releases the GIL while it computes.");
  c.def(py::init([](const py::object& settings) {
          // Returned through a pointer because the mutex makes a DepthMap neither copyable nor
          // movable.
          if (settings.is_none()) return std::make_unique<DepthMap>();
          if (!py::isinstance<DepthMapSettings>(settings))
            throw py::type_error("settings must be a velkora.DepthMapSettings or None, got " + type_name(settings));
          // A copy, so changing the Python record later does not affect this depth map.
          DepthMapSettings s = settings.cast<DepthMapSettings>();
          s.size = sizeof(DepthMapSettings);
          return std::make_unique<DepthMap>(s);  // the library checks every field
        }),
        py::arg("settings") = py::none(),
        "A depth map with these settings (a velkora.DepthMapSettings, copied), or with the defaults for None: "
        "64 disparities, uint8 output. A value out of its range raises velkora.ArgumentError naming the field.");
  // The lambda's return type is a plain value, so the settings are copied before the mutex is
  // released and no reference into the object escapes.
  c.def_property_readonly(
      "settings", [](DepthMap& d) { return run_unlocked(d.mutex, [&] { return d.impl.Settings(); }); },
      "A copy of the settings the depth map was made with.");
  // The name is turned into a std::string while the mutex is held, so the conversion to a Python
  // str afterwards reads nothing that belongs to the object.
  c.def_property_readonly(
      "engine_name", [](DepthMap& d) { return run_unlocked(d.mutex, [&] { return std::string(d.impl.EngineName()); }); },
      "The engine computing the disparity: \"AVX512\", \"AVX2\", \"PORTABLE\", \"REFERENCE\" or \"GPU\"; "
      "\"\" before the first compute_disparity.");
  c.def_property_readonly(
      "device_name", [](DepthMap& d) { return run_unlocked(d.mutex, [&] { return d.impl.DeviceName(); }); },
      "With the GPU engine, its Vulkan device's name (\" (CPU driver)\" added for an emulation on the "
      "processor); \"\" otherwise.");

  // The three init_params overloads are told apart by their arguments: a record and a size, two
  // paths and a size, or a size alone. pybind11 tries them in the order registered and raises
  // TypeError when none fits.
  c.def(
      "init_params",
      [](DepthMap& d, const velkora::CalibrationParameters& calibration, const Size& image_size) {
        // Cloned before run_unlocked, while the GIL still keeps other Python threads from altering
        // the record.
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
        "The left image rectified: an array of its shape and dtype (uint8, uint16, int16, float32 or "
        "float64). The image must have the size init_params was given (velkora.ArgumentError otherwise).");
  c.def("remap_right", &remap_image<&velkora::DepthMapImpl::RemapRight>, py::arg("image"),
        "The right image rectified: an array of its shape and dtype.");

  c.def(
      "compute_disparity",
      [](DepthMap& d, const py::object& left, const py::object& right) {
        // Only dimensions and dtype are checked here, for each image alone; the two shapes are not
        // compared with each other before the library gets them.
        check_disparity(left, "left", false);
        check_disparity(right, "right", false);
        // Each header needs its own holder, since either image may have been replaced by a packed
        // copy of its own.
        py::array left_holder;
        py::array right_holder;
        const cv::Mat l = image_from_array(left, "left", left_holder);
        const cv::Mat r = image_from_array(right, "right", right_holder);
        cv::Mat disparity;
        run_unlocked(d.mutex, [&] { d.impl.ComputeDisparity(l, r, disparity); });
        // The local matrix ends here, but the array's capsule holds another reference to its
        // buffer, so the result is returned without a copy.
        return array_from_mat(disparity);
      },
      py::arg("left"), py::arg("right"),
      "The disparity of the left image of a rectified pair, an array of the images' shape: uint8 in "
      "pixels (0 .. disparities - 1), or for a subpixel depth map uint16 in sixteenths of a pixel "
      "(0 .. disparities * 16 - 1); 0 where no match passes the checks. Both images: 2-D uint8 of one "
      "shape.");
  c.def(
      "disparity_normalized",
      [](DepthMap& d, const py::object& disparity) {
        py::array holder;
        const cv::Mat src = image_from_array(disparity, "disparity", holder);
        cv::Mat normalized;
        run_unlocked(d.mutex, [&] { d.impl.DisparityNormalized(src, normalized); });
        // The dtype comes from the matrix the library filled, not from the input, so a uint16 map
        // can come back as uint8.
        return array_from_mat(normalized);
      },
      py::arg("disparity"),
      "The disparity scaled to the whole range for viewing: pixels times 256 / disparities (x 4 at 64), "
      "saturated to the dtype; the uint16 disparity of a subpixel depth map gives uint8.");
  c.def(
      "point_cloud",
      [](DepthMap& d, const py::object& disparity) {
        // Read in a locked call of its own, because check_disparity needs the GIL and so cannot
        // run inside the later one. The mutex is free between the two calls; that is acceptable
        // because Python has no setter for a depth map's settings.
        const bool subpixel = run_unlocked(d.mutex, [&] { return d.impl.Settings().subpixel != 0; });
        check_disparity(disparity, "disparity", true, subpixel);
        py::array holder;
        const cv::Mat src = image_from_array(disparity, "disparity", holder);
        cv::Mat cloud;
        run_unlocked(d.mutex, [&] { d.impl.Disparity2PointCloud(src, cloud); });
        return array_from_mat(cloud);
      },
      py::arg("disparity"),
      "The points (X, Y, Z) of a disparity map, in the unit of the calibration's T, in the rectified "
      "left camera's frame: a float32 array (rows, cols, 3). A subpixel depth map reads 16-bit "
      "disparities (uint16, and int16 as OpenCV's StereoSGBM gives) as sixteenths of a pixel; "
      "another reads int16 as whole pixels. A disparity of 0 gets Z = 10000.");

  // The limit is an unsigned 64-bit count, so a negative Python integer is refused with TypeError
  // before the setter runs. Both directions take the mutex and therefore wait for a computation in
  // progress on the same object.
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
