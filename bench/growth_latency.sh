#!/usr/bin/env bash
# The slowest single SET while a database grows: one client loads N new keys
# (pipelined), another sends single SETs beside it, one at a time, and
# reports their p99 and maximum. Each table that grows is rehashed under its
# lock, so the maximum shows the longest such hold a request waited for.
# With --floor each run is done twice, the second time over keys already
# loaded (no table grows): what the same measure shows on this machine
# without any growth, its floor (a virtual machine's pauses, the clients'
# scheduling).
# Usage: bench/growth_latency.sh [--keys N] [--runs N] [--floor] [server-binary ...]
#   (default: build/quorvel-server; give several to compare them in one run)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
keys=5000000
runs=3
floor=
servers=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --keys) keys=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --floor) floor=1; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) servers+=("$(realpath "$1")"); shift ;;
  esac
done
[[ ${#servers[@]} -gt 0 ]] || servers=("$root/build/quorvel-server")
bench_bin=$root/build/quorvel-benchmark
source bench/server_run.sh

# One load of N keys with single SETs beside it; prints the line for it.
measure() {
  local name=$1 run=$2
  local start seconds loader
  start=$(date +%s.%N)
  taskset -c 0 "$bench_bin" -p "$port" -a pw -c 1 -P 64 -n "$keys" -q SET 'grow:__seq__' v > "$work/load.out" &
  loader=$!
  # Single SETs, one in flight, until the load is done.
  : > "$work/probe.csv"
  while kill -0 "$loader" 2>/dev/null; do
    taskset -c 0 "$bench_bin" -p "$port" -a pw -c 1 -r 1000000 -n 2000 --csv SET 'probe:__rand__' v >> "$work/probe.csv"
  done
  wait "$loader"
  seconds=$(echo "$(date +%s.%N) - $start" | bc)
  # Per batch of 2000: p99 and max; the run's figures are the batches' worst.
  awk -F, -v name="$name" -v run="$run" -v s="$seconds" '
    $1 != "test" { n += $2; if ($6 > p99) p99 = $6; if ($8 > max) max = $8 }
    END { printf "%-40s %4s %10.1f %10d %10.3f %10.3f\n", name, run, s, n, p99, max }' "$work/probe.csv"
}

printf '%-40s %4s %10s %10s %10s %10s\n' server run "load s" "probes" "p99 ms" "max ms"
for server in "${servers[@]}"; do
  name="$(basename "$(dirname "$server")")/$(basename "$server")"
  for run in $(seq "$runs"); do
    run_server "$server"
    measure "$name" "$run"
    [[ -n $floor ]] && measure "$name (keys present)" "$run"
    stop_server
  done
done
