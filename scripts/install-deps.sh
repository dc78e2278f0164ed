#!/usr/bin/env bash
# Installs the Debian 12 packages that building and running the server need
# (a build with -DQUORVEL_TESTS=OFF), and the packages named as arguments.
# Nothing is fetched when all of them are installed already.
# Usage: scripts/install-deps.sh [more packages...]
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  liburing-dev libabsl-dev
  libcpp-httplib-dev libkainjow-mustache-dev nlohmann-json3-dev
  "$@"
)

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
