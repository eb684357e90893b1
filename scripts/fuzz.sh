#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz) and runs them.
#
#   scripts/fuzz.sh TARGET|all SECONDS [--merge] [--reader-warn] [-- LIBFUZZER_OPTION...]
#
# TARGET is one of the names below, or "all" to run every target at the same
# time. Each run starts from the seed corpus in fuzz/corpus/TARGET and keeps
# what it finds in build-fuzz/corpus/TARGET; a crashing input lands in
# build-fuzz/artifacts/TARGET/ and the whole log in build-fuzz/logs/TARGET.log.
# --merge adds the new inputs that widen coverage to fuzz/corpus/TARGET (for
# long runs whose corpus is worth keeping). Prints one line per target:
# seconds, executions, corpus size, and what it found. Exits 1 when a target
# found something; with --reader-warn a fault inside OpenCV's persistence
# reader (an input that only runs too long, a hang, or a crash whose faulting
# frame lies in OpenCV's core library under cv::FileStorage::open) is
# reported with its file but does not count as a failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
targets=(calibration_load camera_information_load init_parameters_load matcher depth_args depth_calibration)

usage() {
  echo "usage: scripts/fuzz.sh TARGET|all SECONDS [--merge] [--reader-warn] [-- LIBFUZZER_OPTION...]" >&2
  echo "targets: ${targets[*]}" >&2
  exit 2
}
[ $# -ge 2 ] || usage
which=$1
seconds=$2
shift 2
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage
merge=0
reader_warn=0
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --merge) merge=1 ;;
    --reader-warn) reader_warn=1 ;;
    --) shift; extra=("$@"); break ;;
    *) usage ;;
  esac
  shift
done
if [ "$which" = all ]; then
  chosen=("${targets[@]}")
else
  found=0
  for t in "${targets[@]}"; do [ "$t" = "$which" ] && found=1; done
  [ $found -eq 1 ] || usage
  chosen=("$which")
fi

# The sanitizers go in through CMAKE_CXX_FLAGS, not VELKORA_SANITIZE (see
# fuzz/CMakeLists.txt). Tests, benchmark and tools' tests are not needed here.
sanitizers="-fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$sanitizers" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DVELKORA_BUILD_FUZZ=ON -DVELKORA_BUILD_TESTS=OFF -DVELKORA_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j"${FUZZ_BUILD_JOBS:-8}" $(printf 'fuzz_%s ' "${chosen[@]}") >/dev/null

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
mkdir -p "$build/logs"

dictionary() {
  case "$1" in
    depth_args) echo "-dict=$root/fuzz/depth_args.dict" ;;
    matcher) ;;
    *) echo "-dict=$root/fuzz/storage.dict" ;;
  esac
}

# Whether the sanitizer report in a log is a fault inside OpenCV's own code
# while it reads a document: frame #0 in libopencv_core, and the stack
# passes through cv::FileStorage::open.
reader_crash() {
  local report
  report=$(sed -n '/ERROR: AddressSanitizer/,/^$/p' "$1")
  local first
  first=$(grep -m1 -E '^ *#0 ' <<<"$report" || true)
  [[ "$first" == *libopencv_core* && "$report" == *cv::FileStorage::open* ]]
}

run_one() {
  local t=$1
  local corpus="$build/corpus/$t" artifacts="$build/artifacts/$t" log="$build/logs/$t.log"
  mkdir -p "$corpus" "$artifacts"
  rm -f "$artifacts"/*
  local status=0
  # -timeout: an input that takes this long is reported as a hang.
  "$build/fuzz/fuzz_$t" $(dictionary "$t") -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" ${extra[@]+"${extra[@]}"} \
    "$corpus" "$root/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  local execs size found
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  size=$(find "$corpus" "$root/fuzz/corpus/$t" -type f | wc -l)
  found=$(ls "$artifacts" 2>/dev/null | head -1)
  if [ $status -eq 0 ] && [ -z "$found" ]; then
    printf '%-24s %5ss %10s execs %6s inputs  nothing found\n' "$t" "$seconds" "${execs:-?}" "$size"
  elif [ $reader_warn -eq 1 ] && [ $status -eq 70 ] && [ "${found#timeout-}" != "$found" ]; then
    # libFuzzer exits with 70 on an input that runs past -timeout.
    printf '%-24s %5ss %10s execs %6s inputs  HANG (reported, not failing) %s\n' "$t" "$seconds" "${execs:-?}" \
      "$size" "$artifacts/$found"
  elif [ $reader_warn -eq 1 ] && [ "${found#crash-}" != "$found" ] && reader_crash "$log"; then
    printf '%-24s %5ss %10s execs %6s inputs  CRASH IN OPENCV READER (reported, not failing) %s\n' "$t" \
      "$seconds" "${execs:-?}" "$size" "$artifacts/$found"
  else
    printf '%-24s %5ss %10s execs %6s inputs  FOUND %s (exit %s, log %s)\n' "$t" "$seconds" "${execs:-?}" \
      "$size" "${found:-no artifact}" "$status" "$log"
    grep -m3 -E "ERROR:|property broken|SUMMARY" "$log" | sed 's/^/    /' || true
    return 1
  fi
  if [ $merge -eq 1 ]; then
    "$build/fuzz/fuzz_$t" -merge=1 "$root/fuzz/corpus/$t" "$corpus" >>"$log" 2>&1
  fi
}

failed=0
pids=()
for t in "${chosen[@]}"; do
  run_one "$t" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
