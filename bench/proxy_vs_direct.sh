#!/usr/bin/env bash
# Requests per second through the sharding proxy with three instances behind
# it, against one instance direct: same load client, same run. Also requests
# per CPU-second of the serving processes (the instance; the proxy and the
# instances), which a busy machine disturbs less than the wall-clock rate.
# Usage: bench/proxy_vs_direct.sh [requests] [connections] [pipeline]
set -euo pipefail
cd "$(dirname "$0")/.."
# The server runs as the start script and the service unit run it.
source scripts/huge-page-heap.sh
requests=${1:-500000}
conns=${2:-50}
pipe=${3:-16}
work=$(mktemp -d)
cleanup() {
  bash deploy/cluster.sh stop "$work/cluster" > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

[ -x build/quorvel-server ] && [ -x build/quorvel-benchmark ] || bash scripts/build.sh build -DQUORVEL_TESTS=OFF

export QUORVEL_PASSWORD=benchpass
export QUORVEL_PORT=${QUORVEL_PORT:-27001}
export QUORVEL_WEB_PORT=${QUORVEL_WEB_PORT:-27101}
export QUORVEL_PROXY_PORT=${QUORVEL_PROXY_PORT:-27201}
export QUORVEL_PROXY_STATS_PORT=${QUORVEL_PROXY_STATS_PORT:-27202}
bash deploy/cluster.sh start "$work/cluster" 3 > /dev/null

hz=$(getconf CLK_TCK)
cpu_ticks() {  # summed user and system ticks of the given PIDs
  local total=0 pid
  for pid in "$@"; do total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done
  echo "$total"
}
instance_pids=()
for i in 1 2 3; do instance_pids+=("$(cat "$work/cluster/instance-$i/pid")"); done
proxy_pid=$(cat "$work/cluster/proxy/pid")

# Prints "requests-per-second requests-per-CPU-second" for one benchmark test
# against port, counting the CPU time of the given PIDs.
measure() {  # port "pids" test
  local port=$1 pids=$2 test=$3
  local before after line
  # shellcheck disable=SC2086
  before=$(cpu_ticks $pids)
  line=$(build/quorvel-benchmark -h 127.0.0.1 -p "$port" -a benchpass -c "$conns" -P "$pipe" \
    -n "$requests" -r 100000 -t "$test" --csv -q | tail -n 1)
  # shellcheck disable=SC2086
  after=$(cpu_ticks $pids)
  # CSV: test,requests,seconds,rps,p50_ms,p99_ms,p999_ms,max_ms
  echo "$line" | awk -F, -v t=$((after - before)) -v hz="$hz" '{printf "%.0f %.0f\n", $4, $2 / (t / hz)}'
}

echo "$conns connections, $pipe requests in flight each, $requests requests per figure"
printf '%-22s %28s %28s\n' "" "one instance direct" "proxy + 3 instances"
printf '%-22s %14s %13s %14s %13s\n' "" "requests/s" "per CPU-s" "requests/s" "per CPU-s"
for cmd in set get; do
  read -r d_rate d_cpu <<< "$(measure "$QUORVEL_PORT" "${instance_pids[0]}" "$cmd")"
  read -r p_rate p_cpu <<< "$(measure "$QUORVEL_PROXY_PORT" "$proxy_pid ${instance_pids[*]}" "$cmd")"
  printf '%-22s %14s %13s %14s %13s\n' "$cmd" "$d_rate" "$d_cpu" "$p_rate" "$p_cpu"
done
