#!/usr/bin/env bash
# Generates the sample sources of the sample jobs into the folder given (build/samples/):
# memexport/, a memory-export tree with its manifest.json (tests/generators/memexport_tree.py,
# fixed seed), whose configuration versions come from device_config_gen
# ($MORVANE_DEVICE_CONFIG_GEN, else build/default/tests/device_config_gen), and a copy of the
# export settings in samples/*.xml.
set -euo pipefail
samples="${1:?usage: scripts/make-samples.sh FOLDER}"
root="$(cd "$(dirname "$0")/.." && pwd)"
generator="${MORVANE_DEVICE_CONFIG_GEN:-$root/build/default/tests/device_config_gen}"
rm -rf "$samples"
mkdir -p "$samples"
python3 "$root/tests/generators/memexport_tree.py" sample "$samples/memexport" --config-gen "$generator" >/dev/null
cp "$root"/samples/*.xml "$samples"/
