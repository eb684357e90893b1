#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the pipeline on the built-in default.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build"
# With no arguments velkora-depth runs the built-in synthetic rig end to end and
# writes its outputs to velkora-depth-out/ in the repository root.
cd "$root"
"$root/build/bin/velkora-depth"
