#!/usr/bin/env bash
# Builds the program and runs it: without arguments the sample jobs (scripts/run-samples.sh),
# otherwise morvane with the given arguments, in the caller's folder.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
if [ $# -eq 0 ]; then
  exec "$root/scripts/run-samples.sh"
fi
"$root/scripts/build.sh" default morvane
exec "$root/build/default/app/morvane" "$@"
