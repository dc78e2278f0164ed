#!/usr/bin/env bash
# Snapshot figures of the built server: SAVE time, file size and start to
# serving for 1,000,000 string keys (14-byte keys, 16-byte values) and for one
# 1,000,000-element list, hash, set and sorted set; SET/GET latency on the
# same database during a BGSAVE of the string keys.
# Usage: bench/snapshot_bench.sh [count] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-1000000}
build=${2:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[ -x "$build/quorvel-server" ] || bash scripts/build.sh "$build" -DQUORVEL_TESTS=OFF
g++ -O2 -std=c++20 -o "$work/snapshot_client" bench/snapshot_client.cpp -lpthread
"$work/snapshot_client" "$PWD/$build/quorvel-server" "$work" "$count"
