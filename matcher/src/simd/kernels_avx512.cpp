// The row kernels for AVX-512 at the level of Ice Lake and Zen 4 (see
// instruction_set.hpp); only the AVX-512 kernel files are compiled with its
// flags (see CMakeLists.txt).
#define SGM_ISA SGM_ISA_AVX512
#include "kernel_table.hpp"
