#!/usr/bin/env bash
# Installs, through apt-get, whichever of the build and test packages are missing.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libopencv-dev zlib1g-dev libgtest-dev libbenchmark-dev opencv-doc locales
          clang libclang-rt-14-dev
          python3-dev python3-pybind11 python3-numpy python3-pytest
          glslang-tools libvulkan-dev libvulkan1 mesa-vulkan-drivers vulkan-validationlayers)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
