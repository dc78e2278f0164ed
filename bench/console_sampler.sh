#!/usr/bin/env bash
# What the console's sampler costs the command port: the same load against a
# server with the sampler on and one with it off (QUORVEL_CONSOLE_SAMPLER=off),
# alternating, the server on core 1 and the load generator on core 0.
# Usage: bench/console_sampler.sh [build-dir=build] [requests=2000000] [rounds=2]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
requests=${2:-2000000}
rounds=${3:-2}
work=$(mktemp -d /tmp/quorvel-sampler-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# rps of set and get, one line: "<set> <get>"
run() {
  local sampler=$1 port web
  port=$(free_port)
  web=$(free_port)
  rm -rf "$work/$sampler" && mkdir -p "$work/$sampler"
  printf '[server]\nhost = 127.0.0.1\nport = %s\npassword = pw\n[web]\nhost = 127.0.0.1\nport = %s\n[persistence]\nenabled = false\n' \
    "$port" "$web" > "$work/$sampler/config.ini"
  (cd "$work/$sampler" && QUORVEL_CONSOLE_SAMPLER=$sampler exec taskset -c 1 "$OLDPWD/$build/quorvel-server" > out.txt 2>&1) &
  pid=$!
  for _ in $(seq 100); do grep -q 'server started on' "$work/$sampler/out.txt" 2> /dev/null && break; sleep 0.05; done
  taskset -c 0 "$build/quorvel-benchmark" -p "$port" -a pw -c 50 -n "$requests" -r 100000 -t set,get --csv |
    awk -F, '$1=="\"SET\""{s=$4} $1=="\"GET\""{g=$4} END{print s, g}'
  kill "$pid"
  wait "$pid" 2> /dev/null || true
  pid=""
}

printf '%-6s %-8s %12s %12s\n' round sampler set_rps get_rps
on_set=0 on_get=0 off_set=0 off_get=0
for round in $(seq "$rounds"); do
  for sampler in on off; do
    read -r set get < <(run "$sampler")
    printf '%-6s %-8s %12.0f %12.0f\n' "$round" "$sampler" "$set" "$get"
    if [ "$sampler" = on ]; then
      on_set=$(echo "$on_set + $set" | bc -l) on_get=$(echo "$on_get + $get" | bc -l)
    else
      off_set=$(echo "$off_set + $set" | bc -l) off_get=$(echo "$off_get + $get" | bc -l)
    fi
  done
done
printf 'on/off ratio (mean of the rounds): set %.3f  get %.3f\n' "$(echo "$on_set / $off_set" | bc -l)" \
  "$(echo "$on_get / $off_get" | bc -l)"
