#!/usr/bin/env bash
# Snapshot figures of the built server: SAVE time, file size and start to
# serving for 1,000,000 string keys (14-byte keys, 16-byte values) and for one
# 1,000,000-element list, hash, set and sorted set; SET/GET latency on the
# same database during a BGSAVE of the string keys.
# With two or more CPUs the server runs on core 1 alone and this client on
# core 0, as in a container limited to one CPU: the save then shares its core
# with the threads that serve clients.
# Usage: bench/snapshot_bench.sh [count] [build-dir] [data-sets, e.g. strings,list]
set -euo pipefail
cd "$(dirname "$0")/.."
# The server runs as the start script and the service unit run it.
source scripts/huge-page-heap.sh
count=${1:-1000000}
build=${2:-build}
sets=${3:-}
case $build in /*) ;; *) build=$PWD/$build ;; esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[ -x "$build/quorvel-server" ] || bash scripts/build.sh "$build" -DQUORVEL_TESTS=OFF
g++ -O2 -std=c++20 -o "$work/snapshot_client" bench/snapshot_client.cpp -lpthread
if [ "$(nproc)" -ge 2 ]; then
  taskset -c 0 "$work/snapshot_client" "$build/quorvel-server" "$work" "$count" 1 $sets
else
  "$work/snapshot_client" "$build/quorvel-server" "$work" "$count" -1 $sets
fi
