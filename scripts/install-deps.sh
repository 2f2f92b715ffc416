#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# Idempotent: does nothing when every package is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkgconf
  zlib1g-dev liblzo2-dev libcrypto++-dev qt6-base-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-lzo libxml2-utils sox xvfb openssl clang
  libsqlite3-dev  # the engine benchmark only
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
