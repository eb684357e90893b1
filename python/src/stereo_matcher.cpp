// velkora.StereoMatcher over sgm::StereoSGM.
#include <memory>
#include <mutex>
#include <string>

#include "binding.hpp"
#include "sgm/stereo_sgm.hpp"

namespace velkora_python {
namespace {

// Keeps the size and parameters next to the sgm::StereoSGM so that it can be made again for
// another input depth. The class takes no lock itself: compute and backend may replace matcher_,
// so callers must hold mutex around them. Size and parameters are fixed after construction and may
// be read without it.
class StereoMatcher {
 public:
  // The first matcher is for 8-bit input. An exception from rebuild leaves the constructor, so an
  // object that exists was once built successfully.
  StereoMatcher(int width, int height, int disparities, const sgm::Parameters& parameters)
      : width_(width), height_(height), disparities_(disparities), parameters_(parameters) {
    // Made now, so that a bad size or parameter is refused here.
    rebuild(8);
  }

  // The matcher is made for one input depth; the first pair of the other
  // depth makes it again.
  void compute(const void* left, const void* right, int input_bits, void* out) {
    // For pairs of uint8, uint16, uint16 the second call rebuilds and the third reuses the
    // matcher; alternating depths rebuild on each call. After a failed rebuild input_bits_ is 0,
    // which differs from 8 and 16, so the next call tries again.
    if (input_bits != input_bits_) rebuild(input_bits);
    matcher_->execute(left, right, &out);
  }

  int width() const { return width_; }
  int height() const { return height_; }
  int disparities() const { return disparities_; }
  const sgm::Parameters& parameters() const { return parameters_; }
  // A matcher whose remaking failed (out of memory) is made again first.
  sgm::Backend backend() {
    // Building for 8 bits is enough to learn the backend; a following 16-bit pair makes compute
    // rebuild.
    if (!matcher_) rebuild(8);
    return matcher_->backend();
  }

  // Public because the bindings lock it through run_unlocked. It also makes the class neither
  // copyable nor movable, which is why instances are created with make_unique.
  std::mutex mutex;  // one compute at a time: the matcher's buffers are its own

 private:
  void rebuild(int input_bits) {
    matcher_.reset();  // the old buffers go before the new ones are taken
    // Cleared before the construction, which may throw. With the old depth left in place, compute
    // would skip the rebuild and dereference a null matcher_.
    input_bits_ = 0;
    // The output depth, 16 bits with subpixel and 8 without, must agree with the dtype of the
    // array that the compute binding allocates.
    matcher_ = std::make_unique<sgm::StereoSGM>(width_, height_, disparities_, input_bits,
                                                parameters_.subpixel ? 16 : 8, sgm::EXECUTE_INOUT_HOST2HOST,
                                                parameters_);
    // Recorded only once the matcher exists, so a non-zero value implies a non-null matcher_.
    input_bits_ = input_bits;
  }

  int width_;
  int height_;
  int disparities_;
  sgm::Parameters parameters_;
  std::unique_ptr<sgm::StereoSGM> matcher_;
  // 0 means that there is no matcher.
  int input_bits_ = 0;
};

// A 2-D uint8 or uint16 array of the matcher's size with packed rows (a
// packed copy when its rows are not).
py::array pair_image(const StereoMatcher& s, const py::object& obj, const char* name) {
  // Raises TypeError for the dtype and ValueError for the shape. An array that is already packed
  // and in native byte order comes back without a copy; others are converted, since a big-endian
  // uint16 1 would otherwise be read as 256 on a little-endian machine.
  py::array a = as_array(obj, name);
  const int depth = depth_of(a.dtype(), name);
  if (depth != CV_8U && depth != CV_16U)
    throw py::type_error(std::string(name) + " must have dtype uint8 or uint16, got " + dtype_text(a.dtype()));
  if (a.ndim() != 2)
    throw py::value_error(std::string(name) + " must be a 2-D array (rows, cols), got " + std::to_string(a.ndim()) + "-D");
  // numpy puts rows first: a matcher made with width 640 and height 480 takes shape (480, 640).
  // execute is given bare pointers and no size, so a smaller array would be read past its end.
  if (a.shape(0) != s.height() || a.shape(1) != s.width())
    throw py::value_error(std::string(name) + " has shape (" + std::to_string(a.shape(0)) + ", " +
                          std::to_string(a.shape(1)) + "), but the matcher was made for (height, width) = (" +
                          std::to_string(s.height()) + ", " + std::to_string(s.width()) + ")");
  // The matcher reads width * height packed pixels.
  return py::module_::import("numpy").attr("ascontiguousarray")(a, a.dtype().attr("newbyteorder")("="));
}

}  // namespace

void bind_stereo_matcher(py::module_& m) {
  // The defaults below are converted to Python objects while the class is being defined, so this
  // local need not outlive the function.
  const sgm::Parameters defaults;
  py::class_<StereoMatcher> c(m, "StereoMatcher",
                              "The semi-global matcher alone, on rectified pairs: census transform, Hamming "
                              "cost plus intensity term, path aggregation, winner-takes-all, uniqueness and "
                              "left-right checks, 3x3 median.\n\n"
                              "Calls on one object take turns; each releases the GIL while it computes.");
  // The lambda's parameters and the py::arg list are matched by position and must keep the same
  // order. After subpixel everything is keyword-only, so a fifth positional argument is refused.
  c.def(py::init([](int width, int height, int disparities, bool subpixel, int P1, int P2, int P2_intensity_scale,
                    int intensity_weight, float uniqueness, sgm::PathType path_type, int LR_max_diff,
                    sgm::CensusType census_type, sgm::Backend backend) {
          sgm::Parameters p;
          p.P1 = P1;
          p.P2 = P2;
          p.P2_intensity_scale = P2_intensity_scale;
          p.intensity_weight = intensity_weight;
          p.uniqueness = uniqueness;
          p.subpixel = subpixel;
          p.path_type = path_type;
          p.LR_max_diff = LR_max_diff;
          p.census_type = census_type;
          p.backend = backend;
          return std::make_unique<StereoMatcher>(width, height, disparities, p);
        }),
        py::arg("width"), py::arg("height"), py::arg("disparities") = 64, py::arg("subpixel") = false, py::kw_only(),
        py::arg("P1") = defaults.P1, py::arg("P2") = defaults.P2,
        py::arg("P2_intensity_scale") = defaults.P2_intensity_scale,
        py::arg("intensity_weight") = defaults.intensity_weight, py::arg_v("uniqueness", defaults.uniqueness, "0.95"),
        py::arg_v("path_type", defaults.path_type, "PathType.SCAN_8PATH"), py::arg("LR_max_diff") = defaults.LR_max_diff,
        py::arg_v("census_type", defaults.census_type, "CensusType.CENSUS_9x7"),
        py::arg_v("backend", defaults.backend, "Backend.AUTO"),
        "A matcher for pairs of width x height pixels and 64, 128 or 256 disparities. The keyword "
        "parameters: P1 and P2 (penalties of a disparity change of one and of more), P2_intensity_scale "
        "(P2 shrinks at edges; 0 keeps it), intensity_weight (0 .. 4), uniqueness (0 < u <= 1), path_type, "
        "LR_max_diff (< 0 skips the left-right check), census_type, backend. Raises ValueError for a bad "
        "size or parameter.");
  c.def(
      "compute",
      [](StereoMatcher& s, const py::object& left, const py::object& right) {
        const py::array l = pair_image(s, left, "left");
        const py::array r = pair_image(s, right, "right");
        // Both are uint8 or uint16 by now, so the item size alone tells the dtypes apart. Byte
        // order was already made native and cannot cause a mismatch.
        if (l.itemsize() != r.itemsize())
          throw py::type_error("left and right differ in dtype: " + dtype_text(l.dtype()) + " and " +
                               dtype_text(r.dtype()));
        // 1 byte gives 8 and 2 bytes give 16, the depth that decides whether the matcher is
        // rebuilt.
        const int input_bits = static_cast<int>(l.itemsize()) * 8;
        // The output dtype follows subpixel and not the input: a uint16 pair without subpixel
        // still gives uint8.
        py::array out = s.parameters().subpixel ? py::array(py::dtype("uint16"), {s.height(), s.width()})
                                                : py::array(py::dtype("uint8"), {s.height(), s.width()});
        // Fetched while the GIL is still held, as this goes through the Python array object.
        void* out_data = out.mutable_data();
        // l, r and out stay alive in this frame, so their buffers outlast the unlocked
        // computation. Without a copy, l and r share the caller's memory, which must not be
        // written to meanwhile.
        run_unlocked(s.mutex, [&] { s.compute(l.data(), r.data(), input_bits, out_data); });
        return out;
      },
      py::arg("left"), py::arg("right"),
      "The disparity of the left image of a rectified pair (2-D, uint8 or uint16, both alike, of shape "
      "(height, width)): uint8 in pixels, or with subpixel uint16 holding disparity * SUBPIXEL_SCALE; "
      "INVALID_DISPARITY where no match passes the checks.");
  c.def_property_readonly("width", &StereoMatcher::width, "Image width in pixels.");
  c.def_property_readonly("height", &StereoMatcher::height, "Image height in pixels.");
  c.def_property_readonly("disparities", &StereoMatcher::disparities, "Number of disparities searched.");
  c.def_property_readonly(
      "subpixel", [](const StereoMatcher& s) { return s.parameters().subpixel; }, "Whether the output is subpixel.");
  // Takes the mutex because backend may rebuild the matcher, so reading this property waits for a
  // running compute.
  c.def_property_readonly(
      "backend", [](StereoMatcher& s) { return run_unlocked(s.mutex, [&] { return s.backend(); }); },
      "The implementation in use (never AUTO).");
  c.def_property_readonly(
      "parameters",
      [](const StereoMatcher& s) {
        const sgm::Parameters& p = s.parameters();
        // A new dict on each read, so changing it does not affect the matcher. The keys are the
        // constructor's keyword names; size, disparities and subpixel have properties of their
        // own.
        py::dict d;
        d["P1"] = p.P1;
        d["P2"] = p.P2;
        d["P2_intensity_scale"] = p.P2_intensity_scale;
        d["intensity_weight"] = p.intensity_weight;
        d["uniqueness"] = written(p.uniqueness);
        d["path_type"] = p.path_type;
        d["LR_max_diff"] = p.LR_max_diff;
        d["census_type"] = p.census_type;
        // The backend asked for, which may be AUTO; the backend property gives the one in use.
        d["backend"] = p.backend;
        return d;
      },
      "The keyword parameters the matcher was made with, as a dict.");
  // Set on the class, so results can be masked and scaled without a matcher at hand.
  c.attr("INVALID_DISPARITY") = sgm::StereoSGM::INVALID_DISPARITY;
  c.attr("SUBPIXEL_SCALE") = sgm::StereoSGM::SUBPIXEL_SCALE;
}

}  // namespace velkora_python
