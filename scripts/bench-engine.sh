#!/usr/bin/env bash
# The engine benchmark (writes, then reads) at full size: scripts/bench-engine.sh [folder] [options...]
# Builds hdb_engine_bench, runs it in the folder (default: a new one under $TMPDIR or /tmp; it
# must be on a real disk), prints the Markdown report and writes the CSV beside it. Further
# options go to the program (--scale f, --rounds n, --allow-tmpfs).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" default hdb_engine_bench >/dev/null
folder="${1:-$(mktemp -d "${TMPDIR:-/tmp}/morvane-engine-bench.XXXX")}"
shift || true
mkdir -p "$folder"
report="$folder/engine-bench.md"
"$root/build/default/bench/hdb_engine_bench" --folder "$folder/runs" --csv "$folder/engine-bench.csv" "$@" |
  tee "$report"
status=${PIPESTATUS[0]}
rm -rf "$folder/runs"
echo "Report: $report; CSV: $folder/engine-bench.csv"
exit "$status"
