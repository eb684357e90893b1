// The fast engine's row kernels, compiled once per instruction set: the
// including file defines SGM_SIMD_NS and the CV_* feature macros (see
// kernel_common.hpp). Only the table returned by kernels() is visible
// outside.

#include "census_kernel.hpp"
#include "check_kernel.hpp"
#include "median_kernel.hpp"
#include "pass_row.hpp"

namespace sgm {
namespace simd {
namespace SGM_SIMD_NS {

const Kernels& kernels() {
  static const Kernels table = {
#if CV_SIMD512
    "avx512",
#elif CV_SIMD256
    "avx2",
#else
    "portable",
#endif
    v_uint8::nlanes,
    census_rows,
    first_pass,
    second_pass,
    median_rows,
    check_row
  };
  return table;
}

}  // namespace SGM_SIMD_NS
}  // namespace simd
}  // namespace sgm
