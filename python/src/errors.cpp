// cv::Exception as Python exceptions: velkora.Error (a RuntimeError) with
// OpenCV's message, and velkora.ArgumentError (also a ValueError) for the
// codes that say an argument is wrong.
#include "binding.hpp"

namespace velkora_python {
namespace {

PyObject* error_type = nullptr;
PyObject* argument_error_type = nullptr;

bool names_an_argument(int code) {
  switch (code) {
    case cv::Error::StsBadArg:
    case cv::Error::StsBadSize:
    case cv::Error::StsBadFlag:
    case cv::Error::StsUnmatchedFormats:
    case cv::Error::StsUnmatchedSizes:
    case cv::Error::StsUnsupportedFormat:
    case cv::Error::StsOutOfRange:
      return true;
    default:
      return false;
  }
}

void raise(const cv::Exception& e) {
  PyObject* type = names_an_argument(e.code) ? argument_error_type : error_type;
  // The message may name a file whose name is not UTF-8.
  py::object exception = py::reinterpret_borrow<py::object>(type)(shown(e.what()));
  // The parts of the message, as cv2.error carries them.
  exception.attr("code") = e.code;
  exception.attr("err") = shown(e.err);
  exception.attr("func") = shown(e.func);
  exception.attr("file") = shown(e.file);
  exception.attr("line") = e.line;
  PyErr_SetObject(type, exception.ptr());
}

}  // namespace

py::str shown(const std::string& text) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
}

void bind_errors(py::module_& m) {
  error_type = PyErr_NewExceptionWithDoc(
      "velkora.Error",
      "An OpenCV error (cv::Exception) raised in the library. str() is OpenCV's whole message; "
      "the attributes code, err (the bare message), func, file and line hold its parts.",
      PyExc_RuntimeError, nullptr);
  if (error_type == nullptr) throw py::error_already_set();
  m.add_object("Error", py::handle(error_type));

  py::tuple bases = py::make_tuple(py::handle(error_type), py::handle(PyExc_ValueError));
  argument_error_type = PyErr_NewExceptionWithDoc(
      "velkora.ArgumentError",
      "A velkora.Error whose code says an argument is wrong (bad argument, size, flag or format, "
      "unmatched sizes, out of range); also a ValueError.",
      bases.ptr(), nullptr);
  if (argument_error_type == nullptr) throw py::error_already_set();
  m.add_object("ArgumentError", py::handle(argument_error_type));

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const cv::Exception& e) {
      raise(e);
    }
  });
}

}  // namespace velkora_python
