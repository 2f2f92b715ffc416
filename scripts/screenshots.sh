#!/usr/bin/env bash
# Writes screenshots of the windows into a folder (default build/screenshots) under a virtual
# X server: scripts/screenshots.sh [dir]
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/screenshots}"
mkdir -p "$out"
scripts/build.sh default morvane_screenshots >/dev/null
env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY xvfb-run -a -s "-screen 0 1280x1024x24" \
  build/default/tests/morvane_screenshots "$out"
ls "$out"
