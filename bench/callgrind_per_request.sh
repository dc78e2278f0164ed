#!/usr/bin/env bash
# Instructions the server spends per request, counted by callgrind: one
# unpipelined connection sends N1 and then N2 requests (default GET of a missing
# key), and the difference of the two counts over N2 - N1 is the figure, so
# the connection's set-up (connect, AUTH) and the start cancel out.
# Usage: bench/callgrind_per_request.sh [--build-dir DIR] SERVER_BINARY [N1 N2 [command words...]]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=build
if [ "${1:-}" = --build-dir ]; then
  build_dir=$2
  shift 2
fi
[ $# -ge 1 ] || { sed -n 2,6p "$0" >&2; exit 2; }
server_bin=$(realpath "$1")
n1=${2:-10000}
n2=${3:-30000}
shift $(($# < 3 ? $# : 3))
[ $# -gt 0 ] || set -- GET missing
bench=$PWD/$build_dir/quorvel-benchmark
[ -x "$bench" ] || { echo "no $bench: build quorvel-benchmark first" >&2; exit 2; }

work=$(mktemp -d /tmp/quorvel-callgrind-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2> /dev/null
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
web_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
password=callgrindpass
cat > "$work/config.ini" <<EOF
[server]
host = 127.0.0.1
port = $port
password = $password
[web]
host = 127.0.0.1
port = $web_port
[persistence]
enabled = false
EOF
# One event loop: the process may run on one CPU only.
(cd "$work" && exec taskset -c 0 valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" \
  "$server_bin" > "$work/out.txt" 2>&1) &
pid=$!
for _ in $(seq 600); do
  "$bench" -p "$port" -a "$password" -c 1 -n 1 PING > /dev/null 2>&1 && break
  sleep 0.1
done

# Instructions counted from a zeroing to the dump after the load.
count_n() {  # requests words...
  local n=$1
  shift
  callgrind_control -z "$pid" > /dev/null 2>&1
  "$bench" -p "$port" -a "$password" -c 1 -n "$n" "$@" > /dev/null
  rm -f "$work"/cg.out.*
  callgrind_control -d "$pid" > /dev/null 2>&1
  awk '/^summary:/ {s += $2} END {print s}' "$work"/cg.out.*
}
i1=$(count_n "$n1" "$@")
i2=$(count_n "$n2" "$@")
echo "server: $server_bin"
echo "request: $*, unpipelined, one connection"
echo "instructions: $i1 for $n1 requests, $i2 for $n2"
awk -v a="$i1" -v b="$i2" -v n1="$n1" -v n2="$n2" 'BEGIN {printf "per request: %.0f\n", (b - a) / (n2 - n1)}'
