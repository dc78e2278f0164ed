#!/usr/bin/env bash
# Kill/restart cycles of the built server: SIGKILL at random moments while it
# is written to and saves, then a restart on the same data, checking what it
# loads (bench/crash_cycles.py; bench/README.md tells what it checks).
# Usage: bench/crash_cycles.sh [--cycles N] [--seed N] [other options, --help] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/crash_cycles.py "$@"
