#!/usr/bin/env bash
# Runs the sample jobs: generates the sample sources (scripts/make-samples.sh into
# build/samples/, or $MORVANE_SAMPLES), then runs each line of the job list (default
# samples/jobs.txt; "#" lines and blank lines skipped) as
#   morvane <line> -v -c {out}/Morvane.xml
# in the caller's folder, into an emptied build/sample-out/ (or $MORVANE_SAMPLE_OUT). In a line, {samples}
# stands for the sample folder and {out} for the output folder. Prints each command, its exit code and
# its output; stops at the first job that fails and returns its code. After the last job it lists
# the files of the output folder (the part files of a multi-part database counted beside its .hdd,
# backups left out).
# An empty list prints "no sample jobs yet" and returns 0.
#   scripts/run-samples.sh [job list] [program]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${1:-$root/samples/jobs.txt}"
program="${2:-}"
if [ -z "$program" ]; then
  "$root/scripts/build.sh" default morvane device_config_gen
  program="$root/build/default/app/morvane"
fi
samples="${MORVANE_SAMPLES:-$root/build/samples}"
out="${MORVANE_SAMPLE_OUT:-$root/build/sample-out}"
"$root/scripts/make-samples.sh" "$samples"
rm -rf "$out"
mkdir -p "$out"

count=0
while IFS= read -r line || [ -n "$line" ]; do
  trimmed="${line#"${line%%[![:space:]]*}"}"
  [ -z "$trimmed" ] && continue
  [ "${trimmed:0:1}" = "#" ] && continue
  line="${trimmed//\{samples\}/$samples}"
  line="${line//\{out\}/$out}"
  read -r -a words <<<"$line"
  count=$((count + 1))
  echo "\$ morvane ${words[*]} -v -c $out/Morvane.xml"
  code=0
  output="$("$program" "${words[@]}" -v -c "$out/Morvane.xml" 2>&1)" || code=$?
  [ -n "$output" ] && printf '%s\n' "$output"
  echo "exit code $code"
  if [ "$code" -ne 0 ]; then
    exit "$code"
  fi
done <"$jobs"
if [ "$count" -eq 0 ]; then
  echo "no sample jobs yet"
  exit 0
fi

# Part files are named <database>.<YYYY-MM-DD_hh-mm-ss>.<ext>.
part_stamp='[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]_[0-9][0-9]-[0-9][0-9]-[0-9][0-9]'
LC_ALL=C  # names in byte order
echo "Outputs:"
for path in "$out"/*; do
  [ -f "$path" ] || continue
  name="${path##*/}"
  [[ "$name" == *.$part_stamp.* || "$name" == *.bak ]] && continue
  if [[ "$name" == *.hdd ]]; then
    parts=("$out/${name%.hdd}".$part_stamp.*)
    [ -e "${parts[0]}" ] || parts=()
    echo "  $path (with ${#parts[@]} part files ${name%.hdd}.<date>.* beside it)"
  else
    echo "  $path"
  fi
done
exit 0
