#!/usr/bin/env bash
# The reliability stages of CI, each in its own build folder; any finding fails:
#   1. build-asan: the whole test suite built with AddressSanitizer (leaks
#      included) and UndefinedBehaviorSanitizer;
#   2. build-tsan: the threaded tests (ctest label "threads") built with
#      ThreadSanitizer;
#   3. build-fuzz: every fuzz target for FUZZ_SECONDS (default 60) seconds,
#      libFuzzer seed FUZZ_SEED (default 1); a hang fails as a crash does;
#   4. arm64 (only when named): the library, the matcher and their tests
#      cross-built for aarch64 and run under qemu-aarch64 (scripts/arm64.sh).
# Run by CI (.ci/run) after scripts/test.sh; also on its own:
#   scripts/check.sh [asan|tsan|fuzz|arm64]...   (no argument: the first three)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(asan tsan fuzz)

configure() {  # folder, cmake options...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKORA_BUILD_BENCH=OFF "$@" >/dev/null
}

timed() {  # name, command...
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}

asan() {
  # gcc's use-after-scope checks make the matcher's SIMD kernels take over ten
  # minutes to compile; everything else AddressSanitizer finds stays on.
  configure "$root/build-asan" -DVELKORA_SANITIZE=address,undefined \
    -DCMAKE_CXX_FLAGS=-fno-sanitize-address-use-after-scope
  ninja -C "$root/build-asan" -j"$jobs" >/dev/null
  # verify_asan_link_order=0: the install test builds a plain program against the
  # instrumented library, which then brings the runtime in after the program.
  ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:verify_asan_link_order=0" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    ctest --test-dir "$root/build-asan" --output-on-failure --no-tests=error -j"$jobs" --timeout 1200
}

tsan() {
  configure "$root/build-tsan" -DVELKORA_SANITIZE=thread
  # Only the programs that hold the tests labelled "threads" (a test program
  # that gets such tests joins this list).
  ninja -C "$root/build-tsan" -j"$jobs" matcher_fast_thread_tests matcher_scheduler_tests \
    reliability_threads_tests >/dev/null
  # No suppressions: Debian's TBB pool synchronises where the sanitizer cannot
  # see it, so the threaded tests run OpenCV's loops on the calling thread, or
  # (the matcher's workers) on plain threads through a backend of their own;
  # every report is about our threads.
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    ctest --test-dir "$root/build-tsan" -L threads --output-on-failure --no-tests=error -j"$jobs" --timeout 1200
}

fuzz() {
  # A crash, a sanitizer report, a broken property or a hang fails. The
  # records hand OpenCV's reader only documents inside a closed grammar
  # (src/document_grammar.cpp), so a document on which the reader loops or
  # crashes is a fault of the grammar; the input joins the corpus, whose
  # replay in the test suite then fails on any return of it.
  # The seed is fixed (FUZZ_SEED); long runs (scripts/fuzz.sh alone) take a
  # random one.
  "$root/scripts/fuzz.sh" all "${FUZZ_SECONDS:-60}" -- -seed="${FUZZ_SEED:-1}"
}

arm64() {
  # Cross-built for aarch64 against an arm64 sysroot, the tests that matter
  # on ARM run under qemu-aarch64 (see scripts/arm64.sh).
  "$root/scripts/arm64.sh"
}

"$root/scripts/deps.sh"  # clang and its sanitizer runtimes among them
total=$SECONDS
for s in "${stages[@]}"; do
  case "$s" in
    asan) timed "AddressSanitizer and UndefinedBehaviorSanitizer, whole suite" asan ;;
    tsan) timed "ThreadSanitizer, threaded tests" tsan ;;
    fuzz) timed "fuzz targets, ${FUZZ_SECONDS:-60} s each" fuzz ;;
    arm64) timed "arm64 cross build, tests under qemu-aarch64" arm64 ;;
    *) echo "usage: scripts/check.sh [asan|tsan|fuzz|arm64]..." >&2; exit 2 ;;
  esac
done
echo "== reliability checks passed in $((SECONDS - total)) s"
