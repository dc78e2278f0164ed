#!/usr/bin/env bash
# Installs what building and running need (not the tests' packages:
# scripts/install-test-deps.sh), builds in Release and runs the server in the
# repository root with config.ini from there (built-in defaults when absent),
# its heap on huge pages.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DQUORVEL_TESTS=OFF
source scripts/huge-page-heap.sh
exec build/quorvel-server
