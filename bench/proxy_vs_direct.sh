#!/usr/bin/env bash
# Requests per second through the sharding proxy with three instances behind
# it, against one instance direct: same load client, same run.
# Usage: bench/proxy_vs_direct.sh [seconds] [connections] [pipeline]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
conns=${2:-50}
pipe=${3:-16}
work=$(mktemp -d)
cleanup() {
  bash deploy/cluster.sh stop "$work/cluster" > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

g++ -O2 -std=c++20 -o "$work/load_client" bench/load_client.cpp
[ -x build/quorvel-server ] || bash scripts/build.sh build -DQUORVEL_TESTS=OFF

export QUORVEL_PASSWORD=benchpass
export QUORVEL_PORT=${QUORVEL_PORT:-27001}
export QUORVEL_WEB_PORT=${QUORVEL_WEB_PORT:-27101}
export QUORVEL_PROXY_PORT=${QUORVEL_PROXY_PORT:-27201}
export QUORVEL_PROXY_STATS_PORT=${QUORVEL_PROXY_STATS_PORT:-27202}
bash deploy/cluster.sh start "$work/cluster" 3 > /dev/null

rate() {  # port command...
  local port=$1
  shift
  "$work/load_client" 127.0.0.1 "$port" benchpass "$conns" "$pipe" "$seconds" "$@" | awk '{print $(NF-1)}'
}

echo "$conns connections, $pipe requests in flight each, ${seconds}s per figure"
for cmd in "SET key:__rand__ xyz" "GET key:__rand__"; do
  # shellcheck disable=SC2086
  direct=$(rate "$QUORVEL_PORT" $cmd)
  # shellcheck disable=SC2086
  proxied=$(rate "$QUORVEL_PROXY_PORT" $cmd)
  awk -v c="$cmd" -v d="$direct" -v p="$proxied" \
    'BEGIN {printf "%-22s one instance direct %9.0f/s   proxy + 3 instances %9.0f/s   ratio %.2f\n", c, d, p, p / d}'
done
