# Sourced by the benchmark scripts that start quorvel-server themselves: a
# scratch directory removed on exit, free loopback ports, and a server run
# on core 1 from a directory of its own.
#   run_server <binary> [line ...]: starts it with a config.ini whose [server]
#     section also holds the given lines; sets port and pid
#   stop_server: stops it with SIGINT and waits for it
work=$(mktemp -d /tmp/quorvel-bench-XXXXXX)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

run_server() {
  local bin=$1
  shift
  local dir=$work/server-$RANDOM
  mkdir -p "$dir"
  port=$(free_port)
  {
    printf '[server]\nhost = 127.0.0.1\nport = %s\npassword = pw\n' "$port"
    for line in "$@"; do printf '%s\n' "$line"; done
    printf '[web]\nhost = 127.0.0.1\nport = %s\n[persistence]\nenabled = false\n' "$(free_port)"
  } > "$dir/config.ini"
  (cd "$dir" && exec taskset -c 1 "$bin" > server.log 2>&1) &
  pid=$!
  for _ in $(seq 100); do
    grep -q "server started" "$dir/server.log" 2>/dev/null && return
    sleep 0.05
  done
  echo "server did not start" >&2; exit 1
}
stop_server() {
  kill -INT "$pid"; wait "$pid" 2>/dev/null || true
  pid=
}
