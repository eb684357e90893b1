#pragma once

// The aggregation passes of one instruction set's kernels for D = 64, 128
// and 256 disparities: pass_row.hpp defines them, and CMake generates one
// file for each instruction set, D and pass from pass_kernels.cpp.in, so
// that they compile in parallel. Arguments as Kernels::first and ::second.

#include "kernel_common.hpp"

namespace sgm {
namespace simd {
namespace SGM_SIMD_NS {

template <int D>
void first_pass_d(const PassArgs& a, int t0, int t1);
template <int D>
void second_pass_d(const PassArgs& a, int t0, int t1);

}  // namespace SGM_SIMD_NS
}  // namespace simd
}  // namespace sgm
