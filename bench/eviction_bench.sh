#!/usr/bin/env bash
# The memory budget's figures: miss ratios of the server's eviction against
# exact LRU on the cache-aside traces, peak RSS against the budget, SET
# throughput per server CPU-second with every SET evicting against eviction
# off, and how fast RSS falls after a mass expiry and after FLUSHALL.
# Usage: bench/eviction_bench.sh [--keys N] [--build-dir DIR] [--sections LIST]
#   --keys N          trace keys (default 1000000); requests are 5 x N, and the
#                     budget is a tenth of the trace's data (N x 1.17 KB / 10)
#   --sections LIST   any of trace,throughput,trim (default all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
keys=1000000
build=build
sections=trace,throughput,trim
while [[ $# -gt 0 ]]; do
  case $1 in
    --keys) keys=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --sections) sections=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
server_bin=$root/$build/quorvel-server
bench_bin=$root/$build/quorvel-benchmark
budget_mib=$(( (keys * 1170 / 10 + (1 << 20) - 1) >> 20 ))
source bench/server_run.sh
kib() { awk -v f="$2" '$1 == f":" {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# start_server <eviction> <max_memory MiB>
start_server() { run_server "$server_bin" "max_memory = $2" "eviction = $1"; }
bench() { taskset -c 0 "$bench_bin" -p "$port" -a pw "$@"; }

if [[ $sections == *trace* ]]; then
  echo "== traces: $keys keys, $((5 * keys)) requests, budget $budget_mib MiB (a tenth of the data) =="
  start_server off 1024
  idle=$(kib "$pid" VmRSS)
  stop_server
  echo "idle server: VmRSS $idle kB"
  for trace in steady scans shift; do
    case $trace in
      steady) extra=() ;;
      scans) extra=(--scan 20000:5000) ;;
      shift) extra=(--shift) ;;
    esac
    start_server any "$budget_mib"
    line=$(bench --trace -r "$keys" -q "${extra[@]}")
    hwm=$(kib "$pid" VmHWM)
    echo "$trace: $line"
    awk -v h="$hwm" -v b="$budget_mib" -v i="$idle" 'BEGIN {
      printf "  peak RSS (VmHWM) %d kB = %.3f x budget + idle (%d kB)\n", h, (h - i) / (b * 1024), i }'
    stop_server
  done
fi

if [[ $sections == *throughput* ]]; then
  # Random keys over a key space far larger than the budget holds: once it
  # is full, every SET of a new key evicts one.
  n=1000000
  echo "== SET throughput, $n requests of 100-byte values over 10,000,000 keys, 50 connections =="
  for mode in off any; do
    for pipeline in 1 16; do
      start_server "$mode" 64
      bench -n 500000 -P 16 -r 10000000 -d 100 -t set -q > /dev/null  # fill to the budget first
      before=$(cpu_ticks "$pid")
      out=$(bench -n "$n" -P "$pipeline" -r 10000000 -d 100 -t set --csv)
      after=$(cpu_ticks "$pid")
      awk -F, -v m="$mode" -v p="$pipeline" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$n" '
        /^"?SET/ || /^set/ { printf "eviction %-4s -P %-2s  %9.0f req/s  %9.0f req per server CPU-s  p99.9 %s ms\n",
                             m, p, $4, n / (t / hz), $7 }' <<< "$out"
      stop_server
    done
  done
fi

if [[ $sections == *trim* ]]; then
  echo "== RSS after 1,000,000 keys expire, and after FLUSHALL (budget 1024 MiB, eviction any) =="
  start_server any 1024
  sample() {  # label, seconds: VmRSS every half second
    local out="$1:"
    for _ in $(seq $(( $2 * 2 ))); do out+=" $(( $(kib "$pid" VmRSS) / 1024 ))"; sleep 0.5; done
    echo "$out (MiB, every 0.5 s)"
  }
  bench -n 1000000 -P 16 -c 50 SET "e:__seq__" "$(head -c 200 /dev/zero | tr '\0' x)" EX 3 -q > /dev/null
  echo "loaded: VmRSS $(( $(kib "$pid" VmRSS) / 1024 )) MiB"
  sample "expiring" 10
  bench -n 1000000 -P 16 -c 50 SET "f:__seq__" "$(head -c 200 /dev/zero | tr '\0' x)" -q > /dev/null
  echo "loaded again: VmRSS $(( $(kib "$pid" VmRSS) / 1024 )) MiB"
  bench -n 1 -c 1 FLUSHALL -q > /dev/null
  sample "after FLUSHALL" 3
  stop_server
fi
