#!/usr/bin/env bash
# Builds and runs the test suites: ./test.sh [default|slow|asan|tsan]
# default: every suite, the long fault campaigns (label slow) bounded: every kind of point,
# layout and fault with fewer seeds. slow: only those campaigns, at full size, in the default
# build (MORVANE_TEST_SIZE=full). The tsan build runs the suites labelled threads; the asan
# build leaves out the Python references' own tests (label oracle), the campaigns (label slow)
# and the program tests whose Python side loads a built library through ctypes (label ctypes:
# an instrumented library cannot load into an uninstrumented interpreter), which the default
# build runs.
set -euo pipefail
cd "$(dirname "$0")"
preset="${1:-default}"
build="$preset"
label_args=()
case "$preset" in
  default) ;;
  slow) build=default; label_args=(-L slow); export MORVANE_TEST_SIZE=full ;;
  asan) label_args=(-LE "oracle|slow|ctypes") ;;
  tsan) label_args=(-L threads) ;;
  *) echo "usage: ./test.sh [default|slow|asan|tsan]" >&2; exit 2 ;;
esac
scripts/build.sh "$build"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
ctest --test-dir "build/$build" --output-on-failure -j "$(nproc)" "${label_args[@]}"
