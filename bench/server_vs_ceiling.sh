#!/usr/bin/env bash
# Requests per server CPU-second, Quorvel against the fixed-reply ceiling
# server, same load client, same run. The server and the client are pinned to
# different cores. Usage: bench/server_vs_ceiling.sh [seconds] [connections] [pipeline]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
conns=${2:-50}
pipe=${3:-16}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT

g++ -O2 -std=c++20 -o "$work/load_client" bench/load_client.cpp
gcc -O2 -o "$work/ceiling" ../shared/bench/ceiling.c
[ -x build/quorvel-server ] || bash scripts/build.sh build -DQUORVEL_TESTS=OFF

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

measure() {  # name pid port password command...
  local name=$1 pid=$2 port=$3 password=$4
  shift 4
  local before after
  before=$(cpu_ticks "$pid")
  local line
  line=$(taskset -c 0 "$work/load_client" 127.0.0.1 "$port" "$password" "$conns" "$pipe" "$seconds" "$@")
  after=$(cpu_ticks "$pid")
  local reqs
  reqs=$(echo "$line" | awk '{print $1}')
  local cpu
  cpu=$(awk -v a="$after" -v b="$before" -v hz="$hz" 'BEGIN {printf "%.2f", (a - b) / hz}')
  echo "$name $* : $line; server CPU ${cpu}s; $(awk -v r="$reqs" -v c="$cpu" 'BEGIN {printf "%.0f", r / c}') requests per CPU-second"
  echo "$reqs $cpu" > "$work/$name.last"
}

mkdir -p "$work/q"
printf '[server]\nhost = 127.0.0.1\nport = 7791\npassword = benchpass\n[web]\nport = 7792\n[persistence]\nenabled = false\n' > "$work/q/config.ini"
(cd "$work/q" && exec taskset -c 1 "$OLDPWD/build/quorvel-server" > "$work/q/out.txt") &
qpid=$!
taskset -c 1 "$work/ceiling" 7793 127.0.0.1 &
cpid=$!
sleep 1

for cmd in "PING" "SET key:__rand__ xyz" "GET key:__rand__"; do
  # shellcheck disable=SC2086
  measure ceiling "$cpid" 7793 - $cmd
  c=$(cat "$work/ceiling.last")
  # shellcheck disable=SC2086
  measure quorvel "$qpid" 7791 benchpass $cmd
  q=$(cat "$work/quorvel.last")
  echo "$q $c" | awk -v cmd="$cmd" '{printf "ratio for %s: %.3f of the ceiling per CPU-second\n", cmd, ($1 / $2) / ($3 / $4)}'
done
