#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build"
# All CPUs, unless CTEST_PARALLEL_LEVEL says otherwise (as CMAKE_BUILD_PARALLEL_LEVEL does for the build).
ctest --test-dir "$root/build" --output-on-failure --no-tests=error -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}"
