/*
 * Maps a requested backend to a kernel table after probing the processor at run time. AUTO tries
 * AVX-512, then AVX2, then portable, so it yields a table on every build; a named backend yields
 * its own table or null, with no fallback to a narrower one.
 */
#include "simd/kernel_select.hpp"

#include <opencv2/core/utility.hpp>

namespace sgm {
namespace simd {

#if defined(VELKORA_SGM_HAVE_AVX2)
namespace {

// The AVX2 kernels are built with -mavx2 -mfma -mbmi2 -mpopcnt.
bool avx2_runs() {
  // OpenCV's answers turn false after cv::setUseOptimized(false), so AUTO then lands on the
  // portable table. BMI2 is asked of the compiler builtin alone.
  return cv::checkHardwareSupport(CV_CPU_AVX2) && cv::checkHardwareSupport(CV_CPU_FMA3) &&
         cv::checkHardwareSupport(CV_CPU_POPCNT) && __builtin_cpu_supports("avx2") &&
         __builtin_cpu_supports("bmi2");
}

// The AVX-512 kernels are built with the AVX2 flags and -mavx512f -mavx512cd
// -mavx512bw -mavx512dq -mavx512vl -mavx512vbmi -mavx512bitalg
// -mavx512vpopcntdq; the operating system must save the 512-bit state.
bool avx512_runs() {
  return avx2_runs() && cv::checkHardwareSupport(CV_CPU_AVX_512F) && cv::checkHardwareSupport(CV_CPU_AVX_512CD) &&
         cv::checkHardwareSupport(CV_CPU_AVX_512BW) && cv::checkHardwareSupport(CV_CPU_AVX_512DQ) &&
         cv::checkHardwareSupport(CV_CPU_AVX_512VL) && cv::checkHardwareSupport(CV_CPU_AVX_512VBMI) &&
         cv::checkHardwareSupport(CV_CPU_AVX_512BITALG) && cv::checkHardwareSupport(CV_CPU_AVX_512VPOPCNTDQ) &&
         __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512bitalg") && __builtin_cpu_supports("avx512vpopcntdq");
}

}  // namespace
#endif

const Kernels* select_kernels(Backend requested, Backend* chosen) {
  const Kernels* k = nullptr;
  Backend got = requested;
  switch (requested) {
    case Backend::AUTO:
#if defined(VELKORA_SGM_HAVE_AVX2)
      // The probe must come before the call: kernels() is itself compiled with the wider processor
      // flags and could fault on a processor without them.
      if (avx512_runs()) {
        k = &avx512::kernels();
        got = Backend::AVX512;
        break;
      }
      if (avx2_runs()) {
        k = &avx2::kernels();
        got = Backend::AVX2;
        break;
      }
#endif
      k = &portable::kernels();
      got = Backend::PORTABLE;
      break;
    case Backend::PORTABLE:
      k = &portable::kernels();
      break;
    case Backend::AVX2:
#if defined(VELKORA_SGM_HAVE_AVX2)
      if (avx2_runs()) k = &avx2::kernels();
#endif
      break;
    case Backend::AVX512:
#if defined(VELKORA_SGM_HAVE_AVX2)
      if (avx512_runs()) k = &avx512::kernels();
#endif
      break;
    default:
      break;
  }
  // On failure *chosen keeps its old value. For a named backend, got still holds the request it
  // was initialised with.
  if (k && chosen) *chosen = got;
  return k;
}

}  // namespace simd
}  // namespace sgm
