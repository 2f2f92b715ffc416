#!/usr/bin/env bash
# Builds the program and runs it: with no arguments on the bundled sample data,
# otherwise with the given arguments.
set -euo pipefail
cd "$(dirname "$0")"
scripts/build.sh default morvane >/dev/null
exec build/default/app/morvane "$@"
