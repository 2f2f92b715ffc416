#!/usr/bin/env bash
# Builds and runs the test suites: ./test.sh [default|asan|tsan]
# The tsan build runs the suites labelled threads; the asan build leaves out the Python
# references' own tests (label oracle), the long variants of the fault suites (label slow) and
# the program tests whose Python side loads a built library through ctypes (label ctypes: an
# instrumented library cannot load into an uninstrumented interpreter), which the default
# build runs.
set -euo pipefail
cd "$(dirname "$0")"
preset="${1:-default}"
case "$preset" in
  default|asan|tsan) ;;
  *) echo "usage: ./test.sh [default|asan|tsan]" >&2; exit 2 ;;
esac
scripts/build.sh "$preset"

label_args=()
[ "$preset" = tsan ] && label_args=(-L threads)
[ "$preset" = asan ] && label_args=(-LE "oracle|slow|ctypes")
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
ctest --test-dir "build/$preset" --output-on-failure -j "$(nproc)" "${label_args[@]}"
