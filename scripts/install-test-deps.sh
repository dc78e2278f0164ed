#!/usr/bin/env bash
# Installs what scripts/install-deps.sh installs and everything the tests
# need on top: test and benchmark libraries, clang and clang-tidy, the Python
# client suite, headless Chromium and its fonts, the sharding proxy, Node.js,
# and lintian for the package check.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-tidy
  python3 python3-redis python3-pytest python3-prometheus-client
  chromium fonts-wqy-microhei fonts-noto-color-emoji
  nutcracker
  lintian adduser
)
# Node.js and npm for the browser test and the Node client suite: Debian's,
# unless a Node.js that brings its own npm is installed already (such a
# package conflicts with Debian's npm).
if ! command -v node > /dev/null || ! command -v npm > /dev/null; then
  packages+=(nodejs npm)
fi

exec bash scripts/install-deps.sh "${packages[@]}"
