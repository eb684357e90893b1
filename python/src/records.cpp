// The enumerations and the records: CalibrationParameters, CameraInformation,
// InitParameters.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "binding.hpp"
#include "sgm/stereo_sgm.hpp"
#include "velkora/calibration_parameters.hpp"
#include "velkora/camera_information.hpp"
#include "velkora/init_parameters.hpp"
#include "velkora/velkora.hpp"

namespace velkora_python {
namespace {

using velkora::CalibrationParameters;
using velkora::CameraInformation;
using velkora::InitParameters;
namespace fs = std::filesystem;

// Works for whatever has an operator<< for std::ostream. T is deduced from the argument, so the
// static type at the call decides which operator is used.
template <typename T>
std::string text_of(const T& value) {
  // A fresh stream for each call, so no formatting flags or precision carry over from one value to
  // the next.
  std::ostringstream os;
  os << value;
  return os.str();
}

// A text member of a record, as Text.
template <typename Record, auto member, typename Class>
void add_text_member(Class& c, const char* name, const char* doc) {
  // The getter wraps a copy of the member in Text and the setter takes the bytes back out, so
  // Python does not hold a reference into the record's string. The member pointer is an auto
  // template parameter, independent of Record: InitParametersHolder can therefore be passed a
  // member of its base InitParameters.
  c.def_property(
      name, [](const Record& r) { return Text{r.*member}; }, [](Record& r, const Text& t) { r.*member = t.bytes; }, doc);
}

// str() of an enumerator is the library's own text for it.
template <typename E>
void add_text(py::enum_<E>& e) {
  // Assigned rather than def'd: def would add an overload behind pybind11's own __str__.
  e.attr("__str__") = py::cpp_function([](E value) { return text_of(value); }, py::name("__str__"), py::is_method(e),
                                       py::doc("The library's text for the value."));
}

// The sgm enumerations have no text of their own in C++: their names.
template <typename E>
void add_name_text(py::enum_<E>& e) {
  // Takes the bare Python handle rather than an E, because the name is looked up on the Python
  // object, where py::enum_ defines it. Like add_text it replaces __str__ by assignment, so it
  // must run after the py::enum_ has been constructed.
  e.attr("__str__") = py::cpp_function([](py::handle self) { return self.attr("name"); }, py::name("__str__"),
                                       py::is_method(e), py::doc("The enumerator's name."));
}

// InitParameters borrows its calibration; the Python record keeps the
// calibration's Python object alive for as long as it points at it.
struct InitParametersHolder : InitParameters {
  // Goes together with calib_params of the base: either this is None and the pointer is null, or
  // the pointer addresses the C++ record inside this object. Change the two through
  // set_calibration, since a pointer without its object would dangle once Python drops the
  // calibration.
  py::object calibration = py::none();
};

// Used by the constructor and by the calib_params property, so both accept the same values. It
// moves the borrowed pointer first and the owning reference last.
void set_calibration(InitParametersHolder& p, const py::object& value) {
  // None is tested on its own: it is how a caller removes the calibration, and it is no instance
  // of CalibrationParameters.
  if (value.is_none()) {
    p.calib_params = nullptr;
  } else if (py::isinstance<CalibrationParameters>(value)) {
    // The cast to a pointer yields the address of the instance held by the Python object, without
    // a copy. Later changes to that calibration are therefore seen through this record too.
    p.calib_params = value.cast<CalibrationParameters*>();
  } else {
    // Thrown before either member has changed, so after a refused assignment the record still
    // refers to its former calibration.
    throw py::type_error("calib_params must be a velkora.CalibrationParameters or None, got " +
                         type_name(value));
  }
  // Assigning here drops the reference to the former calibration, which may destroy it. By now
  // calib_params no longer points there. Assigning the same object again is harmless, as value
  // holds a reference of its own.
  p.calibration = value;
}

// The velkora enumerations call export_values, which also puts their enumerators into the module
// itself: velkora.MODE_CPU is the same as velkora.Mode.MODE_CPU. A new enumerator there must not
// clash with another name in the module.
void bind_enums(py::module_& m) {
  // The load and save methods bound below return this type instead of raising when a file cannot
  // be opened, so a Python caller has to compare the result with SUCCESS.
  py::enum_<velkora::ErrorCode> error_code(m, "ErrorCode", "Result of the records' load and save.");
  error_code.value("SUCCESS", velkora::SUCCESS)
      .value("ERROR_FAILURE", velkora::ERROR_FAILURE)
      .value("ERROR_FILE_OPEN_FAILED", velkora::ERROR_FILE_OPEN_FAILED)
      .value("ERROR_CAMERA_OPEN_FAILED", velkora::ERROR_CAMERA_OPEN_FAILED)
      .value("ERROR_CAMERA_NOT_OPENED", velkora::ERROR_CAMERA_NOT_OPENED)
      .value("ERROR_CAMERA_GRAB_FAILED", velkora::ERROR_CAMERA_GRAB_FAILED)
      .value("ERROR_CAMERA_RETRIEVE_FAILED", velkora::ERROR_CAMERA_RETRIEVE_FAILED)
      .value("ERROR_CAMERA_RETRIEVE_NOT_READY", velkora::ERROR_CAMERA_RETRIEVE_NOT_READY)
      .value("ERROR_FEATURE_NOT_ACTIVATED", velkora::ERROR_FEATURE_NOT_ACTIVATED)
      .value("ERROR_LAST", velkora::ERROR_LAST)
      .export_values();
  // Comes after the constructor of py::enum_, which installs a __str__ of its own; the assignment
  // replaces that one.
  add_text(error_code);

  py::enum_<velkora::Mode> mode(m, "Mode", "Where a feature computes.");
  mode.value("MODE_AUTO_DETECT", velkora::MODE_AUTO_DETECT)
      .value("MODE_CPU", velkora::MODE_CPU)
      .value("MODE_GPU", velkora::MODE_GPU)
      .value("MODE_LAST", velkora::MODE_LAST)
      .export_values();
  add_text(mode);

  py::enum_<velkora::View> view(m, "View", "An image a camera runtime offers.");
  view.value("VIEW_LEFT", velkora::VIEW_LEFT)
      .value("VIEW_RIGHT", velkora::VIEW_RIGHT)
      .value("VIEW_LEFT_UNRECTIFIED", velkora::VIEW_LEFT_UNRECTIFIED)
      .value("VIEW_RIGHT_UNRECTIFIED", velkora::VIEW_RIGHT_UNRECTIFIED)
      .value("VIEW_DEPTH_MAP", velkora::VIEW_DEPTH_MAP)
      .value("VIEW_DEPTH_MAP_UNNORMALIZED", velkora::VIEW_DEPTH_MAP_UNNORMALIZED)
      .value("VIEW_POINT_CLOUD", velkora::VIEW_POINT_CLOUD)
      .value("VIEW_LAST", velkora::VIEW_LAST)
      .export_values();
  add_text(view);

  py::enum_<velkora::Process> process(m, "Process", "A stage of a camera runtime's pipeline.");
  process.value("PROC_GRAB", velkora::PROC_GRAB)
      .value("PROC_RECTIFY", velkora::PROC_RECTIFY)
      .value("PROC_DEPTH_MAP", velkora::PROC_DEPTH_MAP)
      .value("PROC_POINT_CLOUD", velkora::PROC_POINT_CLOUD)
      .value("PROC_LAST", velkora::PROC_LAST)
      .export_values();
  add_text(process);

  py::enum_<velkora::Gravity> gravity(m, "Gravity", "A corner of an image.");
  gravity.value("TOP_LEFT", velkora::TOP_LEFT)
      .value("TOP_RIGHT", velkora::TOP_RIGHT)
      .value("BOTTOM_LEFT", velkora::BOTTOM_LEFT)
      .value("BOTTOM_RIGHT", velkora::BOTTOM_RIGHT)
      .value("GRAVITY_LAST", velkora::GRAVITY_LAST)
      .export_values();
  add_text(gravity);

  // The matcher's own enumerations, for StereoMatcher's parameters.
  py::enum_<sgm::PathType> path_type(m, "PathType", "The aggregation paths of the matcher: 4 or 8 directions.");
  // No export_values for the sgm enumerations: their enumerators are reached through the type, as
  // in velkora.PathType.SCAN_8PATH, and short names such as AUTO or GPU stay out of the module.
  path_type.value("SCAN_4PATH", sgm::PathType::SCAN_4PATH).value("SCAN_8PATH", sgm::PathType::SCAN_8PATH);
  add_name_text(path_type);

  py::enum_<sgm::CensusType> census_type(m, "CensusType",
                                         "The matcher's census: 9x7 against the centre (62 bits) or "
                                         "centre-symmetric pairs (31 bits).");
  census_type.value("CENSUS_9x7", sgm::CensusType::CENSUS_9x7)
      .value("SYMMETRIC_CENSUS_9x7", sgm::CensusType::SYMMETRIC_CENSUS_9x7);
  add_name_text(census_type);

  py::enum_<sgm::Backend> backend(m, "Backend",
                                  "The matcher's implementation. AUTO takes a discrete or integrated GPU when the Vulkan "
                                  "loader finds one, else the fastest engine the processor runs; GPU is the Vulkan "
                                  "compute engine (RuntimeError when no Vulkan device can be had).");
  // Every value is registered whatever the processor or graphics device. Nothing is probed here,
  // so that a name exists does not mean that the engine can run on this machine.
  backend.value("AUTO", sgm::Backend::AUTO)
      .value("REFERENCE", sgm::Backend::REFERENCE)
      .value("PORTABLE", sgm::Backend::PORTABLE)
      .value("AVX2", sgm::Backend::AVX2)
      .value("AVX512", sgm::Backend::AVX512)
      .value("GPU", sgm::Backend::GPU);
  add_name_text(backend);
}

// The member is a template argument, so each call creates its own getter and setter and only the
// name has to be captured. The setter keeps the bare pointer for as long as the class exists,
// hence name must be a string literal or otherwise live that long. Assigning puts a new matrix
// into the member, whereas load may write into the old one.
template <cv::Mat CalibrationParameters::*member>
void add_matrix(py::class_<CalibrationParameters>& c, const char* name, const char* doc) {
  c.def_property(
      name, [](const CalibrationParameters& p) { return array_from_mat(p.*member); },
      [name](CalibrationParameters& p, const py::object& value) { p.*member = matrix_from_array(value, name); },
      doc);
}

void bind_calibration(py::module_& m) {
  py::class_<CalibrationParameters> c(m, "CalibrationParameters",
                                      "Stereo calibration of a camera pair: camera matrices M1, M2, distortion "
                                      "D1, D2, rotation R and translation T of the right camera.\n\n"
                                      "Reading a matrix gives an array over the record's own memory (writing "
                                      "into it changes the record); assigning one copies the array (None or an "
                                      "empty array clears the matrix; a 1-D array becomes a column). load() "
                                      "reads a stored matrix of the same shape and dtype into the memory that "
                                      "arrays read earlier still see.");
  // The parameters are taken as plain objects, so None reaches matrix_from_array and stands for an
  // empty matrix. pybind11 matches the lambda's parameters to the py::arg list by position: keep
  // both in the order M1, D1, M2, D2, R, T.
  c.def(py::init([](const py::object& M1, const py::object& D1, const py::object& M2, const py::object& D2,
                    const py::object& R, const py::object& T) {
          // Each matrix is converted with its own name. C++ leaves the order in which these
          // arguments are evaluated open, so with two bad matrices either may be the one reported.
          return CalibrationParameters(matrix_from_array(M1, "M1"), matrix_from_array(D1, "D1"),
                                       matrix_from_array(M2, "M2"), matrix_from_array(D2, "D2"),
                                       matrix_from_array(R, "R"), matrix_from_array(T, "T"));
        }),
        py::arg("M1") = py::none(), py::arg("D1") = py::none(), py::arg("M2") = py::none(),
        py::arg("D2") = py::none(), py::arg("R") = py::none(), py::arg("T") = py::none(),
        "A calibration from its matrices (each copied); None leaves one empty.");
  // One instantiation per matrix; the pointer and the Python name have to be kept in step by hand,
  // as the compiler cannot notice M1 bound under the name of M2.
  add_matrix<&CalibrationParameters::M1>(c, "M1", "Left camera matrix, 3x3.");
  add_matrix<&CalibrationParameters::D1>(c, "D1", "Left distortion: 4, 5, 8, 12 or 14 coefficients, or empty.");
  add_matrix<&CalibrationParameters::M2>(c, "M2", "Right camera matrix, 3x3.");
  add_matrix<&CalibrationParameters::D2>(c, "D2", "Right distortion: 4, 5, 8, 12 or 14 coefficients, or empty.");
  add_matrix<&CalibrationParameters::R>(c, "R", "Rotation of the right camera: 3x3 matrix or 3x1 vector.");
  add_matrix<&CalibrationParameters::T>(c, "T", "Translation of the right camera, 3x1.");
  // The fs::path parameter lets callers pass a str or an os.PathLike such as pathlib.Path. Nothing
  // here releases the GIL, so other Python threads wait while the file is read.
  c.def(
      "load", [](CalibrationParameters& p, const fs::path& path) { return p.Load(path.string()); },
      py::arg("path"),
      "Reads M1, D1, M2, D2, R and T from one file (YAML, XML or JSON, gzip allowed). Returns "
      "ErrorCode.ERROR_FILE_OPEN_FAILED when the file cannot be read; raises velkora.Error for a file "
      "that holds no valid matrices.");
  // A second overload of the same name. pybind11 tries overloads in the order of registration and
  // tells these two apart by the number of arguments: load(a) takes the first, load(a, b) falls
  // through to this one.
  c.def(
      "load",
      [](CalibrationParameters& p, const fs::path& intrinsics, const fs::path& extrinsics) {
        return p.Load(intrinsics.string(), extrinsics.string());
      },
      py::arg("intrinsics"), py::arg("extrinsics"),
      "Reads M1, D1, M2, D2 from the intrinsics file and R, T from the extrinsics file. Returns "
      "ErrorCode.ERROR_FILE_OPEN_FAILED when either cannot be read (the intrinsics stay read when only "
      "the extrinsics fail).");
  // A file that cannot be written is reported by the returned ErrorCode, not by an exception, so
  // ignoring the result hides the failure.
  c.def(
      "save", [](CalibrationParameters& p, const fs::path& path) { return p.Save(path.string()); },
      py::arg("path"),
      "Writes the six matrices to one file: XML for .xml, JSON for .json, YAML otherwise, gzip-compressed "
      "with a further .gz. The old file stays whole if writing fails (ErrorCode.ERROR_FILE_OPEN_FAILED).");
  // pybind11 decodes a returned std::string as UTF-8 and raises if the bytes are not valid. The
  // two records with text members therefore pass their text through shown, while this one returns
  // it directly.
  c.def("__str__", [](const CalibrationParameters& p) { return text_of(p); });
}

void bind_camera_information(py::module_& m) {
  py::class_<CameraInformation> c(m, "CameraInformation",
                                  "What a camera tells about itself: serial number, versions, product, "
                                  "manufacturer, USB product and vendor id.");
  // pid and vid are unsigned short, and pybind11 refuses integers that do not fit instead of
  // wrapping them: 70000 gives a TypeError, not 4464. The strings given to arg_v are just how the
  // defaults appear in the signature, so a changed default needs its string changed too.
  c.def(py::init([](const Text& sn, const Text& ver, const Text& pro, const Text& mfr, unsigned short pid,
                    unsigned short vid) {
          // All six members are set from the arguments, so nothing depends on what a default-made
          // record contains.
          CameraInformation info;
          info.sn = sn.bytes;
          info.ver = ver.bytes;
          info.pro = pro.bytes;
          info.mfr = mfr.bytes;
          info.pid = pid;
          info.vid = vid;
          return info;
        }),
        py::arg_v("sn", Text(), "''"), py::arg_v("ver", Text(), "''"), py::arg_v("pro", Text(), "''"),
        py::arg_v("mfr", Text(), "''"), py::arg("pid") = 0, py::arg("vid") = 0);
  add_text_member<CameraInformation, &CameraInformation::sn>(c, "sn", "Serial number.");
  add_text_member<CameraInformation, &CameraInformation::ver>(c, "ver", "Firmware version.");
  add_text_member<CameraInformation, &CameraInformation::pro>(c, "pro", "Product name.");
  add_text_member<CameraInformation, &CameraInformation::mfr>(c, "mfr", "Manufacturer.");
  // Assignment goes through the same integer conversion as the constructor, so values below 0 or
  // above 65535 raise a TypeError and leave the member unchanged.
  c.def_readwrite("pid", &CameraInformation::pid, "USB product id, 0 .. 65535.")
      .def_readwrite("vid", &CameraInformation::vid, "USB vendor id, 0 .. 65535.");
  c.def(
      "load", [](CameraInformation& info, const fs::path& path) { return info.Load(path.string()); },
      py::arg("path"), "Reads the record from a file; ErrorCode.ERROR_FILE_OPEN_FAILED when it cannot be read.");
  c.def(
      "save", [](CameraInformation& info, const fs::path& path) { return info.Save(path.string()); },
      py::arg("path"), "Writes the record to a file; ErrorCode.ERROR_FILE_OPEN_FAILED when that fails.");
  c.def("__str__", [](const CameraInformation& info) { return shown(text_of(info)); });
}

void bind_init_parameters(py::module_& m) {
  // The class is registered as InitParametersHolder, and its base InitParameters is not made known
  // to pybind11. Another binding that wants to accept this record has to take the holder type.
  py::class_<InitParametersHolder> c(m, "InitParameters",
                                     "How a camera runtime opens a camera: its name, the frame rate and "
                                     "the calibration to use (a reference, never copied).");
  c.def(py::init([](const Text& name, int framerate, const py::object& calib_params) {
          // Built on the heap and handed over as a unique_ptr, which pybind11 adopts without
          // copying. If set_calibration throws, the pointer frees the record and no Python object
          // is made.
          auto p = std::make_unique<InitParametersHolder>();
          p->name = name.bytes;
          p->framerate = framerate;
          set_calibration(*p, calib_params);
          return p;
        }),
        py::arg_v("name", Text{"0"}, "'0'"), py::arg("framerate") = 60, py::arg("calib_params") = py::none());
  add_text_member<InitParametersHolder, &InitParameters::name>(c, "name", "Camera name or index, as text.");
  c.def_readwrite("framerate", &InitParametersHolder::framerate, "Frames per second.");
  // Returns the stored Python object and not a conversion of calib_params, so identity holds:
  // after p.calib_params = c, p.calib_params is c.
  c.def_property(
      "calib_params", [](const InitParametersHolder& p) { return p.calibration; }, &set_calibration,
      "The calibration record referred to (the same object, kept alive by this record), or None. "
      "load and save leave it alone.");
  // Load fills the InitParameters part of the holder. The pairing of calib_params and calibration
  // relies on it leaving the pointer alone.
  c.def(
      "load", [](InitParametersHolder& p, const fs::path& path) { return p.Load(path.string()); },
      py::arg("path"),
      "Reads name and framerate from a file; ErrorCode.ERROR_FILE_OPEN_FAILED when it cannot be read.");
  c.def(
      "save", [](InitParametersHolder& p, const fs::path& path) { return p.Save(path.string()); },
      py::arg("path"), "Writes name and framerate to a file; ErrorCode.ERROR_FILE_OPEN_FAILED when that fails.");
  // The cast makes text_of deduce InitParameters, the type the library prints, instead of the
  // holder.
  c.def("__str__", [](const InitParametersHolder& p) { return shown(text_of(static_cast<const InitParameters&>(p))); });
}

}  // namespace

// Enumerations come first for the signatures as well: pybind11 writes a function's signature when
// it is defined, and a type not yet registered appears there under its C++ name.
void bind_records(py::module_& m) {
  bind_enums(m);
  bind_calibration(m);
  bind_camera_information(m);
  bind_init_parameters(m);
}

}  // namespace velkora_python
