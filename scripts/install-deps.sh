#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, and generates the
# German locale the text-export tests switch to. Idempotent: does nothing when every package
# and the locale are already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkgconf
  zlib1g-dev liblzo2-dev libcrypto++-dev qt6-base-dev fonts-dejavu-core
  qt6-translations-l10n  # Qt's own dialog texts in the window's language
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-lzo libxml2-utils sox xvfb openssl clang
  libsqlite3-dev  # the engine benchmark only
  libhdf5-dev  # the engine benchmark only
  python3-pandas locales  # the text-export tests only
)

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# de_DE.UTF-8, for the tests that check that no number text follows LC_NUMERIC.
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  if ! grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'de_DE.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
  fi
  $sudo locale-gen de_DE.UTF-8 >/dev/null
fi
