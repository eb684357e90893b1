// The row kernels for AVX2 (see instruction_set.hpp); only the AVX2 kernel
// files are compiled with -mavx2 -mfma -mbmi2 -mpopcnt (see CMakeLists.txt).
#define SGM_ISA SGM_ISA_AVX2
#include "kernel_table.hpp"
