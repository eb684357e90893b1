#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz) and runs them.
#
#   scripts/fuzz.sh TARGET|all SECONDS [--merge] [-- LIBFUZZER_OPTION...]
#
# TARGET is one of the names below, or "all" to run every target at the same
# time. Each run starts from the seed corpus in fuzz/corpus/TARGET and keeps
# what it finds in build-fuzz/corpus/TARGET; a crashing input lands in
# build-fuzz/artifacts/TARGET/ and the whole log in build-fuzz/logs/TARGET.log.
# --merge adds the new inputs that widen coverage to fuzz/corpus/TARGET (for
# long runs whose corpus is worth keeping). Prints one line per target:
# seconds, executions, corpus size, and what it found. Exits 1 when a target
# found something: a crash, a sanitizer report, a broken property or an input
# that runs past the target's -timeout (a document that the grammar accepts
# must be read by OpenCV quickly, so a hang is a finding like any other).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
targets=(calibration_load camera_information_load init_parameters_load document_grammar matcher depth_args
  depth_calibration)

usage() {
  echo "usage: scripts/fuzz.sh TARGET|all SECONDS [--merge] [-- LIBFUZZER_OPTION...]" >&2
  echo "targets: ${targets[*]}" >&2
  exit 2
}
[ $# -ge 2 ] || usage
which=$1
seconds=$2
shift 2
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage
merge=0
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --merge) merge=1 ;;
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
# fuzz/CMakeLists.txt). Tests, benchmark, tools' tests and the Python module are
# not needed here.
sanitizers="-fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$sanitizers" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DVELKORA_BUILD_FUZZ=ON -DVELKORA_BUILD_TESTS=OFF -DVELKORA_BUILD_BENCH=OFF -DVELKORA_BUILD_PYTHON=OFF >/dev/null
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

# Per target: -timeout (seconds after which an input counts as a hang) and
# -max_len. Documents go up to 20000 bytes, past the grammar's line cap (8192)
# and far past its depth cap; the timeouts leave a wide margin for
# AddressSanitizer on a loaded two-core machine, where one such input takes
# well under a second: 10 s for the grammar alone (three reads of a document
# from memory), 30 s for the records (each input is loaded, saved and loaded
# again in three framings), 60 s for the matcher and the tool.
limits() {
  case "$1" in
    document_grammar) echo "-timeout=10 -max_len=20000" ;;
    calibration_load|camera_information_load|init_parameters_load) echo "-timeout=30 -max_len=20000" ;;
    depth_calibration) echo "-timeout=60 -max_len=20000" ;;
    *) echo "-timeout=60" ;;
  esac
}

run_one() {
  local t=$1
  local corpus="$build/corpus/$t" artifacts="$build/artifacts/$t" log="$build/logs/$t.log"
  mkdir -p "$corpus" "$artifacts"
  rm -f "$artifacts"/*
  local status=0
  "$build/fuzz/fuzz_$t" $(dictionary "$t") $(limits "$t") -max_total_time="$seconds" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" ${extra[@]+"${extra[@]}"} \
    "$corpus" "$root/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  local execs size found
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  size=$(find "$corpus" "$root/fuzz/corpus/$t" -type f | wc -l)
  found=$(ls "$artifacts" 2>/dev/null | head -1)
  if [ $status -eq 0 ] && [ -z "$found" ]; then
    printf '%-24s %5ss %10s execs %6s inputs  nothing found\n' "$t" "$seconds" "${execs:-?}" "$size"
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
