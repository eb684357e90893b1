#!/usr/bin/env bash
# The arm64 stage of CI: cross-builds the library, the matcher and their tests
# for aarch64 with Debian's cross toolchain against an arm64 sysroot, and runs
# the tests that matter on ARM under qemu-aarch64 (the suites with the ctest
# label "arm64": the matcher (its parameters and backends, the reference
# stages), the fast engine against the reference, the records and
# their document grammar, the depth-map object and its memory limit).
#   scripts/arm64.sh            sysroot (if missing), build, tests
#   scripts/arm64.sh sysroot    only make the sysroot
# The sysroot is arm64 Debian packages unpacked with dpkg -x into
# build-arm64-sysroot/root, never installed: the machine's own packages stay
# as they are. It is made once per checkout and made again when the package
# lists below change. ARM64_JOBS sets the build's parallelism (default: nproc).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${ARM64_JOBS:-$(nproc)}
build="$root/build-arm64"
cache="$root/build-arm64-sysroot"
sysroot="$cache/root"
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
security_mirror=${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
suite=bookworm
# Raised when the way the sysroot is made changes, so that old ones are redone.
layout=1

# Installed with their dependencies: what the test programs load at run time.
runtime=(libc6 libstdc++6 libgcc-s1
         libopencv-core406 libopencv-imgproc406 libopencv-calib3d406 libopencv-imgcodecs406)
# Unpacked alone: headers, static GoogleTest, zlib's link library, and
# OpenCV's CMake package, which checks that the file of every OpenCV module
# exists although only the modules above are linked.
unpacked=(libopencv-dev libopencv-core-dev libopencv-imgproc-dev libopencv-calib3d-dev
          libopencv-imgcodecs-dev libopencv-features2d-dev libopencv-flann-dev libgtest-dev zlib1g-dev
          libopencv-contrib406 libopencv-dnn406 libopencv-highgui406 libopencv-ml406
          libopencv-objdetect406 libopencv-photo406 libopencv-shape406 libopencv-stitching406
          libopencv-superres406 libopencv-video406 libopencv-videoio406 libopencv-videostab406
          libopencv-viz406)

host_packages() {
  local p missing=()
  for p in g++-aarch64-linux-gnu qemu-user debian-archive-keyring; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

make_sysroot() {
  local stamp
  stamp=$(printf '%s\n' "$suite" "$layout" "${runtime[@]}" -- "${unpacked[@]}" | sha256sum | cut -c1-16)
  if [ -f "$sysroot/.velkora-sysroot" ] && [ "$(cat "$sysroot/.velkora-sysroot")" = "$stamp" ]; then
    echo "arm64 sysroot: $sysroot (cached)"
    return
  fi
  echo "arm64 sysroot: making $sysroot"
  # A private apt state for arm64: package lists and downloads stay in the
  # cache folder; nothing of the machine's apt or dpkg state is touched.
  local apt="$cache/apt"
  mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/etc/apt.conf.d" "$apt/etc/preferences.d"
  : >"$apt/status"
  local key=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$apt/etc/sources.list" <<EOF
deb [signed-by=$key] $mirror $suite main
deb [signed-by=$key] $mirror $suite-updates main
deb [signed-by=$key] $security_mirror $suite-security main
EOF
  cat >"$apt/apt.conf" <<EOF
APT::Architecture "arm64";
APT::Architectures { "arm64"; };
APT::Install-Recommends "false";
APT::Sandbox::User "root";
Dir::State "$apt";
Dir::State::status "$apt/status";
Dir::Cache "$apt";
Dir::Etc "$apt/etc";
Dir::Etc::sourcelist "$apt/etc/sources.list";
Dir::Etc::sourceparts "-";
Dir::Etc::parts "$apt/etc/apt.conf.d";
Dir::Etc::preferencesparts "$apt/etc/preferences.d";
Debug::NoLocking "true";
EOF
  export APT_CONFIG="$apt/apt.conf"
  apt-get update -qq
  apt-get install -qq --download-only -y "${runtime[@]}" >/dev/null
  (cd "$apt/archives" && apt-get download -qq "${unpacked[@]}")
  # Unpack into a fresh folder that replaces the old one only when complete.
  local tmp="$sysroot.tmp" deb
  rm -rf "$tmp"
  mkdir -p "$tmp"
  for deb in "$apt/archives"/*.deb; do
    dpkg-deb -x "$deb" "$tmp"
  done
  # Links to absolute paths (zlib1g-dev's libz.so) point into the sysroot.
  local link target
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    [ "${target#/}" != "$target" ] || continue
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$tmp$target")" "$link"
  done < <(find "$tmp" -type l -print0)
  # What the maintainer scripts would have done: the BLAS and LAPACK
  # alternatives, looked up by soname in the library folder.
  local lib="$tmp/usr/lib/aarch64-linux-gnu" alt f
  for alt in blas lapack; do
    for f in "$lib/$alt"/lib*.so.*; do
      [ -e "$f" ] && [ ! -e "$lib/$(basename "$f")" ] && ln -s "$alt/$(basename "$f")" "$lib/$(basename "$f")"
    done
  done
  echo "$stamp" >"$tmp/.velkora-sysroot"
  rm -rf "$sysroot"
  mv "$tmp" "$sysroot"
  rm -f "$apt/archives"/*.deb
  unset APT_CONFIG
  echo "arm64 sysroot: $(du -sh "$sysroot" | cut -f1)"
}

host_packages
make_sysroot
[ "${1:-}" = sysroot ] && exit 0

run_suite() {  # program: its tests in one process, its output to a log
  local program=$1 log="$build/arm64-logs/$(basename "$1").log" start=$SECONDS rc=0
  (cd "$(dirname "$program")" && timeout 1800 qemu-aarch64 -L "$sysroot" "$program" --gtest_brief=1) \
    >"$log" 2>&1 || rc=$?
  if [ $rc -eq 0 ]; then
    local passed skipped
    passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\.$/\1/p' "$log")
    skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}[.,].*/\1/p' "$log")
    echo "$(basename "$program"): ${passed:-0} passed, ${skipped:-0} skipped ($((SECONDS - start)) s)"
  else
    # One write, so that suites ending at once do not interleave.
    printf '%s\n%s\n' "$(basename "$program"): FAILED (exit $rc, $((SECONDS - start)) s); $log:" \
      "$(tail -n 60 "$log")"
  fi
  return $rc
}

start=$SECONDS
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" -DVELKORA_ARM64_SYSROOT="$sysroot" \
  -DVELKORA_BUILD_BENCH=OFF -DVELKORA_BUILD_TOOLS=OFF -DVELKORA_BUILD_FUZZ=OFF >/dev/null
# arm64_tests: every test program whose tests carry the label arm64.
ninja -C "$build" -j"$jobs" --quiet arm64_tests
echo "arm64 build: $((SECONDS - start)) s"

# The programs of the suites labelled arm64, each run whole: one process
# per test (ctest) would load OpenCV under emulation and build the test
# scenes again for every test, several times the work of the tests.
mapfile -t programs < <(ctest --test-dir "$build" -L arm64 -N -V |
  sed -n 's/.*Test command: .* "\([^"]*\)" "--gtest_filter=.*/\1/p' | sort -u)
[ ${#programs[@]} -gt 0 ] || { echo "arm64: no test programs labelled arm64" >&2; exit 1; }
rm -rf "$build/arm64-logs"
mkdir -p "$build/arm64-logs"
start=$SECONDS
failed=0
running=0
for program in "${programs[@]}"; do
  if [ $running -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_suite "$program" &
  running=$((running + 1))
done
while [ $running -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
echo "arm64 tests under qemu-aarch64: $((SECONDS - start)) s"
[ $failed -eq 0 ] || { echo "arm64: test failures (logs in $build/arm64-logs)" >&2; exit 1; }
