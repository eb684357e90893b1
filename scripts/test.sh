#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build"
ctest --test-dir "$root/build" --output-on-failure --no-tests=error -j"$(nproc)"
# The same suite under AddressSanitizer/UBSan and ThreadSanitizer, and a short fuzz run.
"$root/scripts/check.sh"
