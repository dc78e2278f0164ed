#!/usr/bin/env bash
# Installs every Debian 12 package the build, the server and the tests need.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libasio-dev libabsl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3 python3-redis python3-pytest
  libcpp-httplib-dev libkainjow-mustache-dev nlohmann-json3-dev
  chromium nodejs fonts-wqy-microhei fonts-noto-color-emoji
)
# npm comes with Debian's nodejs as its own package; a nodejs that already
# brings npm (and conflicts with Debian's) is left as it is.
command -v npm > /dev/null || packages+=(npm)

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
