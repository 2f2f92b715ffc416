#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz: clang, address and undefined
# sanitizers) and runs each one for a bounded time on a copy of its seed
# corpus fuzz/corpus/<name>/. Fails when any target finds a crash, leak or
# timeout; the input that showed it lands in build/fuzz/findings/<name>/. A
# dictionary fuzz/<name>.dict, when present, is passed along.
#   scripts/fuzz.sh [seconds per target, default $FUZZ_SECONDS or 30] [target name...]
# Without names every target runs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-30}}"
shift || true
scripts/build.sh fuzz fuzz_targets

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
targets=()
for name in "$@"; do targets+=("build/fuzz/fuzz/${name}_fuzz"); done
[ ${#targets[@]} -gt 0 ] || targets=(build/fuzz/fuzz/*_fuzz)
for target in "${targets[@]}"; do
  name="$(basename "$target" _fuzz)"
  findings="build/fuzz/findings/$name/"
  work="$(mktemp -d)"
  mkdir -p "$findings"
  echo "== $name: ${seconds} s"
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "${dict[@]}" \
      -artifact_prefix="$findings" -print_final_stats=1 "$work" "fuzz/corpus/$name" 2>"$work.log"; then
    tail -n 40 "$work.log" >&2
    echo "== $name: finding in $findings" >&2
    status=1
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "$work.log" || true
  rm -rf "$work" "$work.log"
done
exit "$status"
