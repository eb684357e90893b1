// The table of the fast engine's row kernels, compiled once per instruction
// set: the including file defines SGM_ISA (see instruction_set.hpp). The
// census, check and median kernels are compiled here, the aggregation
// passes in files of their own (pass_kernels.hpp).

#include "census_kernel.hpp"
#include "check_kernel.hpp"
#include "median_kernel.hpp"
#include "pass_kernels.hpp"

namespace sgm {
namespace simd {
namespace SGM_SIMD_NS {
namespace {

void first_pass(const PassArgs& a, int t0, int t1) {
  switch (a.disparity_size) {
    case 64:
      first_pass_d<64>(a, t0, t1);
      break;
    case 128:
      first_pass_d<128>(a, t0, t1);
      break;
    default:
      first_pass_d<256>(a, t0, t1);
      break;
  }
}

void second_pass(const PassArgs& a, int t0, int t1) {
  switch (a.disparity_size) {
    case 64:
      second_pass_d<64>(a, t0, t1);
      break;
    case 128:
      second_pass_d<128>(a, t0, t1);
      break;
    default:
      second_pass_d<256>(a, t0, t1);
      break;
  }
}

}  // namespace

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
