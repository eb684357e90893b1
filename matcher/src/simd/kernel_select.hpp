#pragma once

// Which copy of the row kernels runs: the widest instruction set that both
// this build and the processor have.

#include "sgm/stereo_sgm.hpp"
#include "simd/kernels.hpp"

namespace sgm {
namespace simd {

// The kernels for `requested`, or nullptr when they cannot run on this build
// or processor. AUTO takes the widest that can; *chosen gets its name.
const Kernels* select_kernels(Backend requested, Backend* chosen);

}  // namespace simd
}  // namespace sgm
