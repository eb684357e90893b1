#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the pipeline on the built-in default.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build"
"$root/build/examples/records_tour"
