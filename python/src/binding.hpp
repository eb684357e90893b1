// Pieces the binding's files share: the numpy <-> cv::Mat conversions, the
// GIL-free locked call, and one registration function per part of the module.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include <mutex>
#include <string>
#include <utility>

namespace velkora_python {

namespace py = pybind11;

void bind_errors(py::module_& m);
void bind_records(py::module_& m);
void bind_depth_map(py::module_& m);
void bind_stereo_matcher(py::module_& m);

// The name of an object's type, and a dtype as numpy writes it, for messages.
std::string type_name(const py::handle& obj);
std::string dtype_text(const py::dtype& dtype);

// The OpenCV depth (CV_8U ..) of a numpy dtype; TypeError naming `name` for
// a dtype OpenCV has no depth for.
int depth_of(const py::dtype& dtype, const char* name);

// `obj` as a numpy array; TypeError naming `name` otherwise.
py::array as_array(const py::handle& obj, const char* name);

// A cv::Mat header over the memory of an image array: 2-D (rows, cols) is one
// channel, 3-D (rows, cols, channels) many. No copy when each row's elements
// are packed and the rows evenly spaced (a region of a larger image is fine);
// otherwise, and for a foreign byte order or unaligned memory, over a packed
// copy. `holder` receives the array whose memory the header uses: the caller
// keeps it for as long as the header lives.
cv::Mat image_from_array(const py::handle& obj, const char* name, py::array& holder);

// A calibration matrix: None gives an empty matrix, a 1-D array a column,
// a 2-D array a matrix. Copied into memory of the matrix's own, so that the
// caller's array and the record never change each other behind their backs.
cv::Mat matrix_from_array(const py::handle& obj, const char* name);

// An array over the matrix's memory, no copy: the array holds a reference to
// the matrix's buffer, which then lives as long as the array does. An empty
// matrix gives an empty float64 array of its shape.
py::array array_from_mat(const cv::Mat& m);

// Runs `f` without the GIL and with `mutex` held, so that other Python
// threads run meanwhile and calls on one object never overlap. The GIL goes
// first: a thread waiting for the mutex then blocks no Python thread.
template <typename F>
auto run_unlocked(std::mutex& mutex, F&& f) -> decltype(f()) {
  py::gil_scoped_release released;
  std::lock_guard<std::mutex> lock(mutex);
  return std::forward<F>(f)();
}

// A float32 setting as Python shows it: the shortest decimal that reads back as the same float
// (0.95, not 0.949999988), in any locale. written() gives it as a Python float, float_text() as
// Python source ("float('inf')" for an infinity).
double written(float value);
std::string float_text(float value);

// A record's text, which holds bytes as stored, in any encoding: in Python a str whose bytes that
// are not UTF-8 are surrogate escapes (as os.fsdecode gives a file name), so that reading a text and
// setting it back keeps its bytes.
struct Text {
  std::string bytes;
};

// A text shown to a person (str() of a record, an error's message): bytes that are not UTF-8
// appear as backslash escapes, which any stream can print.
py::str shown(const std::string& text);

}  // namespace velkora_python

namespace pybind11 {
namespace detail {

template <>
struct type_caster<velkora_python::Text> {
  PYBIND11_TYPE_CASTER(velkora_python::Text, const_name("str"));

  bool load(handle src, bool) {
    if (!PyUnicode_Check(src.ptr())) return false;
    const object bytes = reinterpret_steal<object>(PyUnicode_AsEncodedString(src.ptr(), "utf-8", "surrogateescape"));
    if (!bytes) {  // a lone surrogate that escapes no byte
      PyErr_Clear();
      return false;
    }
    value.bytes.assign(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    return true;
  }

  static handle cast(const velkora_python::Text& text, return_value_policy, handle) {
    return PyUnicode_DecodeUTF8(text.bytes.data(), static_cast<Py_ssize_t>(text.bytes.size()), "surrogateescape");
  }
};

}  // namespace detail
}  // namespace pybind11
