#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh [default|asan|tsan|fuzz] [targets...]
# The build's progress and errors go to stderr; a build with nothing to do prints nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
"$(dirname "$0")/install-deps.sh"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
if [ ! -f "build/$preset/build.ninja" ]; then
  cmake --preset "$preset" >/dev/null
fi
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
quiet='ninja: no work to do\.|\[0/[0-9]+\] Re-checking globbed directories\.\.\.'
cmake --build --preset "$preset" "${targets[@]}" 2>&1 | { grep --line-buffered -vxE "$quiet" || true; } >&2
