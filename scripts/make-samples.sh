#!/usr/bin/env bash
# Generates the sample sources of the sample jobs into the folder given (build/samples/).
# No generator exists yet: the folder is made empty.
set -euo pipefail
samples="${1:?usage: scripts/make-samples.sh FOLDER}"
rm -rf "$samples"
mkdir -p "$samples"
