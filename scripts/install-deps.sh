#!/usr/bin/env bash
# Installs every Debian 12 package the build, the server and the tests need.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libasio-dev libabsl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-tidy
  python3 python3-redis python3-pytest
  libcpp-httplib-dev libkainjow-mustache-dev nlohmann-json3-dev
  chromium fonts-wqy-microhei fonts-noto-color-emoji
  nutcracker
)
# Node.js and npm for the browser test and the Node client suite: Debian's,
# unless a Node.js that brings its own npm is installed already (such a
# package conflicts with Debian's npm).
if ! command -v node > /dev/null || ! command -v npm > /dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
