// numpy arrays to cv::Mat headers and back, without copies where the memory
// layout allows.
#include <memory>
#include <string>
#include <vector>

#include "binding.hpp"

namespace velkora_python {
namespace {

// Moves matrices between numpy and OpenCV by describing one side's memory to the other, copying
// where strides, alignment or byte order do not fit. On the way in, depth_of maps the dtype, and
// the shape and strides become a header; image_from_array leaves the array behind it in the
// caller's holder, while matrix_from_array clones and needs none. On the way out, array_from_mat
// turns sizes and steps into shape and strides and ties the buffer to a capsule. These functions
// touch Python objects, so callers hold the GIL.
py::dtype dtype_of_depth(int depth) {
  switch (depth) {
    case CV_8U: return py::dtype("uint8");
    case CV_8S: return py::dtype("int8");
    case CV_16U: return py::dtype("uint16");
    case CV_16S: return py::dtype("int16");
    case CV_32S: return py::dtype("int32");
    case CV_32F: return py::dtype("float32");
    case CV_64F: return py::dtype("float64");
    case CV_16F: return py::dtype("float16");
    default: break;
  }
  throw py::type_error("a matrix of OpenCV depth " + std::to_string(depth) + " has no numpy dtype");
}

py::array numpy_call(const char* function, const py::array& a) {
  return py::module_::import("numpy").attr(function)(a);
}

}  // namespace

std::string type_name(const py::handle& obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

std::string dtype_text(const py::dtype& dtype) { return py::str(py::handle(dtype)); }

// Goes by kind and item size, so byte order does not show: a big-endian int16 also gives CV_16S,
// and the callers swap the bytes themselves.
int depth_of(const py::dtype& dtype, const char* name) {
  const char kind = dtype.kind();
  const py::ssize_t size = dtype.itemsize();
  if (kind == 'u' && size == 1) return CV_8U;
  if (kind == 'i' && size == 1) return CV_8S;
  if (kind == 'u' && size == 2) return CV_16U;
  if (kind == 'i' && size == 2) return CV_16S;
  if (kind == 'i' && size == 4) return CV_32S;
  if (kind == 'f' && size == 4) return CV_32F;
  if (kind == 'f' && size == 8) return CV_64F;
  throw py::type_error(std::string(name) + " has dtype " + dtype_text(dtype) +
                       "; OpenCV takes uint8, int8, uint16, int16, int32, float32 or float64");
}

py::array as_array(const py::handle& obj, const char* name) {
  if (!py::isinstance<py::array>(obj))
    throw py::type_error(std::string(name) + " must be a numpy array, got " + type_name(obj));
  return py::reinterpret_borrow<py::array>(obj);
}

cv::Mat image_from_array(const py::handle& obj, const char* name, py::array& holder) {
  py::array a = as_array(obj, name);
  const int depth = depth_of(a.dtype(), name);
  if (a.ndim() != 2 && a.ndim() != 3)
    throw py::value_error(std::string(name) + " must be a 2-D array (rows, cols) or a 3-D one (rows, cols, channels), got " +
                          std::to_string(a.ndim()) + "-D");
  const py::ssize_t rows = a.shape(0);
  const py::ssize_t cols = a.shape(1);
  const py::ssize_t channels = a.ndim() == 3 ? a.shape(2) : 1;
  if (channels < 1 || channels > CV_CN_MAX)
    throw py::value_error(std::string(name) + " has " + std::to_string(channels) + " channels; OpenCV takes 1 .. " +
                          std::to_string(CV_CN_MAX));
  if (rows > INT32_MAX || cols > INT32_MAX)
    throw py::value_error(std::string(name) + " is too large for OpenCV (more than 2^31 - 1 rows or columns)");
  const int type = CV_MAKETYPE(depth, static_cast<int>(channels));
  // An empty array has no element to point at, so the header carries only the shape and type; the
  // stride tests below are skipped.
  if (rows == 0 || cols == 0) {
    holder = a;
    return cv::Mat(static_cast<int>(rows), static_cast<int>(cols), type);
  }

  if (!a.dtype().attr("isnative").cast<bool>()) a = a.attr("astype")(a.dtype().attr("newbyteorder")("="));
  const auto packed_rows = [&](const py::array& b) {
    const py::ssize_t item = b.itemsize();
    // A dimension of length 1 may carry any stride: it is never stepped over.
    const bool channels_packed = channels == 1 || b.strides(2) == item;
    // For uint8 of shape (480, 640, 3) the strides are (1920, 3, 1). A crop 100 columns wide keeps
    // them and passes, as 1920 >= 300; taking every second column makes the pixel stride 6, not 3,
    // and forces a copy.
    const bool pixels_packed = cols == 1 || b.strides(1) == item * channels;
    // A flipped image has a negative row stride and fails here. The step must also be a whole
    // number of elements, as cv::Mat requires.
    const bool rows_spaced = rows == 1 || (b.strides(0) >= item * channels * cols && b.strides(0) % item == 0);
    return channels_packed && pixels_packed && rows_spaced && b.attr("flags").attr("aligned").cast<bool>();
  };
  if (!packed_rows(a)) a = numpy_call("ascontiguousarray", a);
  // A single row may carry a meaningless stride, so its step is computed from the packed width
  // instead.
  const size_t step = rows == 1 ? static_cast<size_t>(a.itemsize() * channels * cols) : static_cast<size_t>(a.strides(0));
  // Set only now, because the conversions above may have replaced the array; the header points
  // into this last one.
  holder = a;
  // OpenCV headers take non-const memory; inputs are only read.
  return cv::Mat(static_cast<int>(rows), static_cast<int>(cols), type, const_cast<void*>(a.data()), step);
}

cv::Mat matrix_from_array(const py::handle& obj, const char* name) {
  if (obj.is_none()) return cv::Mat();
  py::array a = py::module_::import("numpy").attr("asarray")(obj);
  const int depth = depth_of(a.dtype(), name);
  if (a.ndim() != 1 && a.ndim() != 2)
    throw py::value_error(std::string(name) + " must be a 1-D array (a column) or a 2-D one (a matrix), got " +
                          std::to_string(a.ndim()) + "-D");
  if (a.size() == 0) return cv::Mat();
  if (a.shape(0) > INT32_MAX || (a.ndim() == 2 && a.shape(1) > INT32_MAX))
    throw py::value_error(std::string(name) + " is too large for OpenCV");
  // astype may keep a column-major layout, as of a transposed matrix, so the packing into row
  // order has to come after it.
  a = numpy_call("ascontiguousarray", a.attr("astype")(a.dtype().attr("newbyteorder")("=")));
  const int rows = static_cast<int>(a.shape(0));
  const int cols = a.ndim() == 2 ? static_cast<int>(a.shape(1)) : 1;
  // The header points into the local array, which is gone on return; clone gives the matrix its
  // own buffer.
  return cv::Mat(rows, cols, CV_MAKETYPE(depth, 1), const_cast<void*>(a.data())).clone();
}

py::array array_from_mat(const cv::Mat& m) {
  if (m.empty()) {
    // A default cv::Mat has 0 dimensions and becomes an array of shape (0, 0).
    std::vector<py::ssize_t> shape(static_cast<size_t>(std::max(m.dims, 2)), 0);
    for (int i = 0; i < m.dims; ++i) shape[static_cast<size_t>(i)] = m.size[i];
    return py::array(py::dtype("float64"), shape);
  }
  const py::dtype dtype = dtype_of_depth(m.depth());
  std::vector<py::ssize_t> shape;
  std::vector<py::ssize_t> strides;
  for (int i = 0; i < m.dims; ++i) {
    shape.push_back(m.size[i]);
    strides.push_back(static_cast<py::ssize_t>(m.step[i]));
  }
  // Channels become a last axis: 480 x 640 CV_32FC3 gives shape (480, 640, 3) and, when packed,
  // strides (7680, 12, 4).
  if (m.channels() > 1) {
    shape.push_back(m.channels());
    strides.push_back(static_cast<py::ssize_t>(m.elemSize1()));
  }
  // A header copy shares the buffer and counts as one more user of it; the
  // capsule drops it when numpy frees the array.
  auto owner = std::make_unique<cv::Mat>(m);
  void* data = owner->data;
  // The capsule is made before owner lets go, so if making it throws, the header is still freed.
  py::capsule capsule(owner.get(), [](void* p) { delete static_cast<cv::Mat*>(p); });
  owner.release();
  return py::array(dtype, shape, strides, data, capsule);
}

}  // namespace velkora_python
