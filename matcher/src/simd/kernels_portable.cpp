// The row kernels for the build's baseline instruction set: SSE2 on x86-64,
// NEON on ARM64, through OpenCV's universal intrinsics.
#define SGM_ISA SGM_ISA_PORTABLE
#include "kernel_table.hpp"
