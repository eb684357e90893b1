# Cross build for 64-bit ARM Linux with Debian's aarch64 toolchain
# (g++-aarch64-linux-gnu) against an arm64 sysroot of Debian packages
# unpacked into a folder (scripts/arm64.sh makes one). Tests run under
# qemu-aarch64 (qemu-user) through ctest:
#   cmake -S . -B build-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#     -DVELKORA_ARM64_SYSROOT=/path/to/sysroot
# The sysroot defaults to build-arm64-sysroot/root next to this folder, or to
# the environment's VELKORA_ARM64_SYSROOT.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)

if(NOT VELKORA_ARM64_SYSROOT)
  if(DEFINED ENV{VELKORA_ARM64_SYSROOT})
    set(VELKORA_ARM64_SYSROOT "$ENV{VELKORA_ARM64_SYSROOT}")
  else()
    get_filename_component(VELKORA_ARM64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-arm64-sysroot/root" ABSOLUTE)
  endif()
endif()
set(VELKORA_ARM64_SYSROOT "${VELKORA_ARM64_SYSROOT}" CACHE PATH "Unpacked arm64 Debian packages")
# try_compile projects read this file again and need the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELKORA_ARM64_SYSROOT)
if(NOT EXISTS "${VELKORA_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "no arm64 sysroot at ${VELKORA_ARM64_SYSROOT} (scripts/arm64.sh makes one)")
endif()

# The compiler keeps its own C library and startup files
# (/usr/aarch64-linux-gnu); packages and libraries come from the sysroot.
set(CMAKE_FIND_ROOT_PATH "${VELKORA_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The linker resolves the libraries OpenCV's libraries need in the sysroot.
set(_velkora_arm64_libs "")
foreach(dir usr/lib/aarch64-linux-gnu lib/aarch64-linux-gnu usr/lib lib)
  string(APPEND _velkora_arm64_libs "${VELKORA_ARM64_SYSROOT}/${dir}:")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_velkora_arm64_libs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_velkora_arm64_libs}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_velkora_arm64_libs}")

# ctest and gtest_discover_tests run the test programs under user-mode
# emulation, with the sysroot as the root for the dynamic loader.
find_program(VELKORA_QEMU_AARCH64 qemu-aarch64)
if(VELKORA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VELKORA_QEMU_AARCH64};-L;${VELKORA_ARM64_SYSROOT}")
endif()
