#!/usr/bin/env bash
# Generates the sample sources of the sample jobs into the folder given (build/samples/), all
# with fixed seeds:
#   memexport/  a memory-export tree with its manifest.json (tests/generators/memexport_tree.py)
#   ring/       the ring-data set "main-le" (tests/generators/ring_set.py), its description renamed
#               Ring.ExternalDataStorage-xml
#   sample-*.xml  copies of the export settings in samples/
# The configuration versions of both come from device_config_gen ($MORVANE_DEVICE_CONFIG_GEN,
# else build/default/tests/device_config_gen).
set -euo pipefail
samples="${1:?usage: scripts/make-samples.sh FOLDER}"
root="$(cd "$(dirname "$0")/.." && pwd)"
generator="${MORVANE_DEVICE_CONFIG_GEN:-$root/build/default/tests/device_config_gen}"
rm -rf "$samples"
mkdir -p "$samples"
python3 "$root/tests/generators/memexport_tree.py" sample "$samples/memexport" --config-gen "$generator" >/dev/null
sets="$samples/.ring-sets"
python3 "$root/tests/generators/ring_set.py" "$sets" --config-gen "$generator" --seed 1 --only main-le
mv "$sets/main-le" "$samples/ring"
mv "$samples/ring/main-le.ExternalDataStorage-xml" "$samples/ring/Ring.ExternalDataStorage-xml"
rm -rf "$sets"
cp "$root"/samples/*.xml "$samples"/
