#!/usr/bin/env bash
# Builds the program and runs it: without arguments the sample jobs (scripts/run-samples.sh),
# otherwise morvane with the given arguments.
set -euo pipefail
cd "$(dirname "$0")"
if [ $# -eq 0 ]; then
  exec scripts/run-samples.sh
fi
scripts/build.sh default morvane >/dev/null
exec build/default/app/morvane "$@"
