#!/usr/bin/env bash
# Measures the server's tracked figures in one go: throughput and latency per
# test (with requests per server CPU-second, optionally against another server
# run the same way), memory per item, the sorted-set build, and the snapshot's
# save and load times. Every figure is the median over --runs runs.
# Usage: bench/measure.sh --help
set -euo pipefail
cd "$(dirname "$0")/.."
# The server runs as the start script and the service unit run it.
source scripts/huge-page-heap.sh
root=$PWD

usage() {
  cat <<'EOF'
Usage: bench/measure.sh [options]

  --runs N             runs per figure; the median is reported (default 3)
  --quick              a quick check of the script: 1 run, 20000 requests per test
  --requests N         requests per unpipelined test (default 200000; pipelined: 5 times as many)
  --items N            items for the memory and snapshot figures (default 1000000)
  --tests LIST         throughput tests, as quorvel-benchmark -t takes them (default all)
  --sections LIST      any of throughput,memory,idle,zset,snapshot (default all)
  --compare-bin PATH   another server of the protocol, started and loaded the same way in the
                       same run; throughput ratios are printed. A .c file is compiled with
                       gcc -O2 first (e.g. ../shared/bench/ceiling.c, the fixed-reply ceiling).
                       May be given more than once (e.g. also ../shared/bench/ceiling_uring.c):
                       each gets its own columns, cmp1, cmp2, ... in the order given.
  --compare-args ARGS  their arguments; {port} becomes the port (default "{port} 127.0.0.1")
  --idle N             connections of the idle section (default 10000)
  --server-bin PATH    the quorvel-server to measure (default <build-dir>/quorvel-server)
  --build-dir DIR      where quorvel-server and quorvel-benchmark are built (default build)
  --event-loop KIND    event_loop in the server's [server] section: auto (default), io_uring or epoll

The server runs on core 1 (taskset -c 1) in its own temporary directory with its own
config.ini on free loopback ports; quorvel-benchmark runs on core 0. Requests per server
CPU-second divide the requests of one test by the utime+stime the server process (all its
threads) spent during it, read from /proc/PID/stat before and after. An uncounted pipelined
pass of every test comes first, so each counted run finds the keys already created.
EOF
}

runs=3
requests=200000
items=1000000
tests=ping,set,get,incr,lpush,rpush,lpop,rpop,sadd,spop,hset,zadd,mset,lrange_100
sections=throughput,memory,idle,zset,snapshot
compare_bins=()
idle_connections=10000
compare_args="{port} 127.0.0.1"
server_bin=""
build_dir=build
event_loop=auto
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --quick) runs=1; requests=20000; shift ;;
    --requests) requests=$2; shift 2 ;;
    --items) items=$2; shift 2 ;;
    --tests) tests=$2; shift 2 ;;
    --sections) sections=$2; shift 2 ;;
    --compare-bin) compare_bins+=("$2"); shift 2 ;;
    --idle) idle_connections=$2; shift 2 ;;
    --compare-args) compare_args=$2; shift 2 ;;
    --server-bin) server_bin=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --event-loop) event_loop=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
for n in "$runs" "$requests" "$items" "$idle_connections"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "not a positive number: $n" >&2; exit 2; }
done
want() { [[ ",$sections," == *",$1,"* ]]; }

work=$(mktemp -d /tmp/quorvel-measure-XXXXXX)
started=()
cleanup() {
  for pid in "${started[@]}"; do kill -9 "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "$server_bin" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
  ninja -C "$build_dir" quorvel-server quorvel-benchmark > /dev/null
  server_bin=$root/$build_dir/quorvel-server
else
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
  ninja -C "$build_dir" quorvel-benchmark > /dev/null
  server_bin=$(realpath "$server_bin")
fi
bench=$root/$build_dir/quorvel-benchmark
for i in "${!compare_bins[@]}"; do
  if [[ ${compare_bins[$i]} == *.c ]]; then
    # liburing only for the sources that use it.
    libs=()
    grep -q '<liburing.h>' "${compare_bins[$i]}" && libs=(-luring)
    gcc -O2 -o "$work/compare-server-$i" "${compare_bins[$i]}" "${libs[@]}"
    compare_bins[$i]=$work/compare-server-$i
  else
    compare_bins[$i]=$(realpath "${compare_bins[$i]}")
  fi
done

server_core=1
client_core=0
if [ "$(nproc)" -lt 2 ]; then
  echo "note: one CPU only; server and client share it" >&2
  server_core=0
fi
hz=$(getconf CLK_TCK)
password=measurepass

# A loopback port nobody answers on right now and no server of this run was
# given yet (a server started a moment ago may not listen yet); sets $picked_port.
# Ports come from below the system's range for outgoing connections, where
# the benchmark's own connections cannot be holding them.
given_ports=" "
read -r ephemeral_low _ < /proc/sys/net/ipv4/ip_local_port_range || ephemeral_low=32768
port_low=10000
port_count=$((ephemeral_low - port_low))
[ "$port_count" -ge 1000 ] || { port_low=20000; port_count=40000; }
free_port() {
  while :; do
    picked_port=$((port_low + (RANDOM * 32768 + RANDOM) % port_count))
    [[ $given_ports == *" $picked_port "* ]] && continue
    if ! (exec 3<> "/dev/tcp/127.0.0.1/$picked_port") 2> /dev/null; then
      given_ports+="$picked_port "
      return
    fi
  done
}

# Seconds since the epoch with nanoseconds.
now() { date +%s.%N; }

# utime + stime in clock ticks of the whole process: the process line of
# /proc/PID/stat sums all its threads, including ones that have ended.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# Runs quorvel-benchmark on the client core; prints its last CSV line.
# Fails when the tool fails (an error reply, a lost connection).
load() {  # port args...
  local port=$1
  shift
  taskset -c "$client_core" "$bench" -p "$port" -a "$password" --csv "$@" | tail -n 1
}

# Waits until the server answers PING (after AUTH); fails after 120 seconds.
wait_serving() {  # port
  local deadline=$((SECONDS + 120))
  until "$bench" -p "$1" -a "$password" -c 1 -n 1 --csv PING > /dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then
      echo "server on port $1 did not start serving; the servers' last lines:" >&2
      tail -n 3 "$work"/*/out.txt >&2 2> /dev/null || true
      return 1
    fi
    sleep 0.01
  done
}

# Starts a server binary pinned to the server core in directory $1, with a
# config.ini of its own. Sets server_pid, server_port and server_started_at.
start_server() {  # dir binary args-template
  local dir=$1 bin=$2 args=$3
  free_port
  server_port=$picked_port
  local web_port
  free_port
  web_port=$picked_port
  mkdir -p "$dir"
  cat > "$dir/config.ini" <<EOF
[server]
host = 127.0.0.1
port = $server_port
password = $password
event_loop = $event_loop
[web]
host = 127.0.0.1
port = $web_port
[persistence]
enabled = false
rdb_file = dump.rdb
EOF
  local -a argv=()
  # shellcheck disable=SC2206
  [ -n "$args" ] && argv=(${args//\{port\}/$server_port})
  server_started_at=$(now)
  (cd "$dir" && exec taskset -c "$server_core" "$bin" "${argv[@]}" > "$dir/out.txt" 2>&1) &
  server_pid=$!
  started+=("$server_pid")
}

stop_server() {  # pid
  kill -9 "$1" 2> /dev/null || true
  wait "$1" 2> /dev/null || true
}

# One RESP request on a fresh connection after AUTH; prints the first line of the reply.
call() {  # port words...
  local port=$1
  shift
  exec 3<> "/dev/tcp/127.0.0.1/$port"
  {
    # shellcheck disable=SC2016
    printf '*2\r\n$4\r\nAUTH\r\n$%d\r\n%s\r\n' ${#password} "$password"
    printf '*%d\r\n' $#
    local w
    for w; do printf '$%d\r\n%s\r\n' ${#w} "$w"; done
  } >&3
  local line
  IFS= read -r line <&3
  IFS= read -r line <&3
  exec 3<&-
  printf '%s\n' "${line%$'\r'}"
}

results=$work/results.txt  # section key run value
record() { echo "$1 $2 $3 ${4:-n/a}" >> "$results"; }

# The median of the values recorded for one key, or n/a.
median() {  # section key
  awk -v s="$1" -v k="$2" '$1 == s && $2 == k && $4 != "n/a" {print $4}' "$results" | sort -g |
    awk '{v[NR] = $1} END {
      if (NR == 0) { print "n/a"; exit }
      if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2
    }'
}

# How far apart the runs of one key were: (max - min) / median, in percent, or n/a.
spread() {  # section key
  awk -v s="$1" -v k="$2" '$1 == s && $2 == k && $4 != "n/a" {print $4}' "$results" | sort -g |
    awk '{v[NR] = $1} END {
      if (NR < 2) { print "n/a"; exit }
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      if (m > 0) printf "%.0f", 100 * (v[NR] - v[1]) / m; else print "n/a"
    }'
}

fmt() {  # printf-format value
  # shellcheck disable=SC2059
  if [ "$2" = n/a ]; then printf '%s' n/a; else printf "$1" "$2"; fi
}

echo "quorvel-server: $server_bin"
for i in "${!compare_bins[@]}"; do echo "cmp$((i + 1)):           ${compare_bins[$i]} $compare_args"; done
echo "runs per figure: $runs$([ "$runs" -lt 3 ] && echo ' (fewer than 3: a quick check, not a measurement)')"
echo "server on core $server_core, quorvel-benchmark on core $client_core"
echo

IFS=, read -ra test_list <<< "$tests"
modes=(c50 P16)
declare -A mode_args=([c50]="-c 50" [P16]="-P 16 -c 50")

# Throughput: each test once per server per run, the servers interleaved so
# both see the same machine; requests per CPU-second and their ratio per run.
if want throughput; then
  servers=(quorvel)
  compares=()
  for i in "${!compare_bins[@]}"; do compares+=("cmp$((i + 1))"); done
  servers+=("${compares[@]}")
  declare -A pid_of port_of
  start_server "$work/tp-quorvel" "$server_bin" ""
  pid_of[quorvel]=$server_pid
  port_of[quorvel]=$server_port
  for i in "${!compare_bins[@]}"; do
    start_server "$work/tp-cmp$((i + 1))" "${compare_bins[$i]}" "$compare_args"
    pid_of[cmp$((i + 1))]=$server_pid
    port_of[cmp$((i + 1))]=$server_port
  done
  for s in "${servers[@]}"; do wait_serving "${port_of[$s]}"; done
  # One pass of every test that is not counted, so the first run does not
  # pay alone for creating the 100000 keys, fields and members that the later
  # runs only update: every run then meets the server in the same state.
  for t in "${test_list[@]}"; do
    for s in "${servers[@]}"; do
      # shellcheck disable=SC2086
      load "${port_of[$s]}" ${mode_args[P16]} -n "$((requests * 5))" -r 100000 -t "$t" > /dev/null
    done
  done
  for run in $(seq "$runs"); do
    for mode in "${modes[@]}"; do
      n=$requests
      [ "$mode" = P16 ] && n=$((requests * 5))
      for t in "${test_list[@]}"; do
        for s in "${servers[@]}"; do
          before=$(cpu_ticks "${pid_of[$s]}")
          # shellcheck disable=SC2086
          line=$(load "${port_of[$s]}" ${mode_args[$mode]} -n "$n" -r 100000 -t "$t")
          after=$(cpu_ticks "${pid_of[$s]}")
          IFS=, read -r _ reqs _ rps p50 p99 _ <<< "$line"
          key="$s|$mode|$t"
          record tp "$key|rps" "$run" "$rps"
          record tp "$key|p50" "$run" "$p50"
          record tp "$key|p99" "$run" "$p99"
          per_cpu=$(awk -v r="$reqs" -v a="$after" -v b="$before" -v hz="$hz" \
            'BEGIN {if (a > b) printf "%.0f", r / ((a - b) / hz); else print "n/a"}')
          record tp "$key|cpu" "$run" "$per_cpu"
        done
        for c_name in "${compares[@]}"; do
          q=$(awk -v k="quorvel|$mode|$t|cpu" -v r="$run" '$2 == k && $3 == r {print $4}' "$results")
          c=$(awk -v k="$c_name|$mode|$t|cpu" -v r="$run" '$2 == k && $3 == r {print $4}' "$results")
          record tp "ratio-$c_name|$mode|$t" "$run" "$(awk -v q="$q" -v c="$c" \
            'BEGIN {if (q != "n/a" && c != "n/a" && c > 0) printf "%.3f", q / c; else print "n/a"}')"
        done
      done
    done
  done
  for s in "${servers[@]}"; do stop_server "${pid_of[$s]}"; done

  echo "== Throughput: $requests requests per test ($((requests * 5)) pipelined), random keys below 100000"
  header=$(printf '%-12s %-11s %11s %8s %8s %11s %7s' mode test "req/s" "p50 ms" "p99 ms" "req/CPU-s" "spread")
  for c_name in "${compares[@]}"; do
    header+=$(printf ' | %11s %8s %8s %11s %7s %7s' "$c_name req/s" "p50 ms" "p99 ms" "req/CPU-s" "spread" ratio)
  done
  echo "$header"
  for mode in "${modes[@]}"; do
    for t in "${test_list[@]}"; do
      k="quorvel|$mode|$t"
      row=$(printf '%-12s %-11s %11s %8s %8s %11s %7s' "${mode_args[$mode]}" "$t" "$(fmt %.0f "$(median tp "$k|rps")")" \
        "$(fmt %.3f "$(median tp "$k|p50")")" "$(fmt %.3f "$(median tp "$k|p99")")" \
        "$(fmt %.0f "$(median tp "$k|cpu")")" "$(fmt %s%% "$(spread tp "$k|cpu")")")
      for c_name in "${compares[@]}"; do
        k="$c_name|$mode|$t"
        row+=$(printf ' | %11s %8s %8s %11s %7s %7s' "$(fmt %.0f "$(median tp "$k|rps")")" \
          "$(fmt %.3f "$(median tp "$k|p50")")" "$(fmt %.3f "$(median tp "$k|p99")")" \
          "$(fmt %.0f "$(median tp "$k|cpu")")" "$(fmt %s%% "$(spread tp "$k|cpu")")" \
          "$(fmt %.3f "$(median tp "ratio-$c_name|$mode|$t")")")
      done
      echo "$row"
    done
  done
  echo
fi

# Memory: resident-set growth per item on a fresh server. The string run also
# gives the snapshot figures: SAVE time, file size, and the time a new process
# takes from its start until it answers with the file loaded.
value16=vvvvvvvvvvvvvvvv
memory_kinds=()
want memory && memory_kinds+=(string hash zset)
want snapshot && ! want memory && memory_kinds+=(string)
for kind in "${memory_kinds[@]}"; do
  for run in $(seq "$runs"); do
    dir=$work/mem-$kind-$run
    start_server "$dir" "$server_bin" ""
    pid=$server_pid
    port=$server_port
    wait_serving "$port"
    before=$(rss_kb "$pid")
    case $kind in
      string) load "$port" -c 50 -P 16 -n "$items" SET "k:__seq__" "$value16" > /dev/null ;;
      hash) load "$port" -c 50 -P 16 -n "$items" HSET h "f:__seq__" "$value16" > /dev/null ;;
      zset) load "$port" -c 50 -P 16 -n "$items" -r 1000000000000 ZADD z __rand__ "m:__seq__" > /dev/null ;;
    esac
    after=$(rss_kb "$pid")
    record mem "$kind" "$run" "$(awk -v a="$after" -v b="$before" -v n="$items" 'BEGIN {printf "%.1f", (a - b) * 1024 / n}')"
    if [ "$kind" = string ] && want snapshot; then
      if line=$(load "$port" -c 1 -n 1 SAVE 2> /dev/null); then
        IFS=, read -r _ _ secs _ <<< "$line"
        record snap save "$run" "$secs"
        record snap size "$run" "$(stat -c %s "$dir/data/dump.rdb" 2> /dev/null || echo n/a)"
        stop_server "$pid"
        start_server "$dir" "$server_bin" ""
        pid=$server_pid
        port=$server_port
        wait_serving "$port"
        t1=$(now)
        record snap start "$run" "$(awk -v a="$t1" -v b="$server_started_at" 'BEGIN {printf "%.3f", a - b}')"
        keys=$(call "$port" DBSIZE)
        [ "$keys" = ":$items" ] || echo "warning: $keys keys after the restart, $items expected" >&2
      else
        record snap save "$run" n/a
        record snap size "$run" n/a
        record snap start "$run" n/a
      fi
    fi
    stop_server "$pid"
  done
done
if want memory; then
  echo "== Memory: resident-set growth per item at $items items"
  printf '%-40s %s\n' "string keys (14-byte keys, 16-byte values)" "$(fmt '%.1f bytes' "$(median mem string)")"
  printf '%-40s %s\n' "hash fields of one hash (14 + 16 bytes)" "$(fmt '%.1f bytes' "$(median mem hash)")"
  printf '%-40s %s\n' "sorted-set members of one set (14 bytes)" "$(fmt '%.1f bytes' "$(median mem zset)")"
  echo
fi
if want snapshot; then
  echo "== Snapshot with $items string keys (n/a: SAVE answered with an error)"
  printf '%-40s %s\n' "SAVE" "$(fmt '%.3f s' "$(median snap save)")"
  printf '%-40s %s\n' "file size" "$(fmt '%.0f bytes' "$(median snap size)")"
  printf '%-40s %s\n' "start until serving, file loaded" "$(fmt '%.3f s' "$(median snap start)")"
  echo
fi

# Idle connections: resident-set growth per connection once N clients have
# connected, authenticated and sent one PING each, then wait.
if want idle; then
  # The server inherits this limit: room for the clients and the reserve.
  ulimit -n "$(ulimit -Hn)" 2> /dev/null || true
  for run in $(seq "$runs"); do
    start_server "$work/idle-$run" "$server_bin" ""
    pid=$server_pid
    wait_serving "$server_port"
    before=$(rss_kb "$pid")
    /usr/bin/python3 - "$server_port" "$password" "$idle_connections" "$pid" > "$work/idle-$run.txt" <<'PY'
import socket, sys, time
port, password, count, pid = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3]), sys.argv[4]
request = b"*2\r\n$4\r\nAUTH\r\n$%d\r\n%s\r\n*1\r\n$4\r\nPING\r\n" % (len(password), password)
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    got = b""
    while len(got) < 12:
        got += s.recv(64)
    assert got == b"+OK\r\n+PONG\r\n", got
    held.append(s)
time.sleep(1)
with open(f"/proc/{pid}/status") as f:
    print(next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")))
PY
    after=$(cat "$work/idle-$run.txt")
    record idle conn "$run" "$(awk -v a="$after" -v b="$before" -v n="$idle_connections" 'BEGIN {printf "%.0f", (a - b) * 1024 / n}')"
    stop_server "$pid"
  done
  echo "== Idle connections: resident-set growth per connection, $idle_connections connected (AUTH and one PING each)"
  printf '%-40s %s\n' "per idle connection" "$(fmt '%.0f bytes' "$(median idle conn)")"
  echo
fi

# Sorted set: 200,000 single-member ZADDs (random scores, pipelined), then
# ZRANK of random members and ZRANGE of ten in the middle, one at a time.
if want zset; then
  for run in $(seq "$runs"); do
    start_server "$work/zset-$run" "$server_bin" ""
    pid=$server_pid
    port=$server_port
    wait_serving "$port"
    IFS=, read -r _ _ secs _ <<< "$(load "$port" -c 50 -P 16 -n 200000 -r 1000000000000 ZADD z __rand__ "m:__seq__")"
    record zset build "$run" "$secs"
    IFS=, read -r _ _ _ _ p50 p99 _ <<< "$(load "$port" -c 1 -n 20000 -r 200000 ZRANK z "m:__rand__")"
    record zset rank50 "$run" "$p50"
    record zset rank99 "$run" "$p99"
    IFS=, read -r _ _ _ _ p50 p99 _ <<< "$(load "$port" -c 1 -n 20000 ZRANGE z 100000 100009 WITHSCORES)"
    record zset range50 "$run" "$p50"
    record zset range99 "$run" "$p99"
    stop_server "$pid"
  done
  echo "== Sorted set of 200000 members"
  printf '%-40s %s\n' "build (ZADD, -c 50 -P 16)" "$(fmt '%.3f s' "$(median zset build)")"
  printf '%-40s p50 %s ms, p99 %s ms\n' "ZRANK of a random member (-c 1)" \
    "$(fmt %.3f "$(median zset rank50)")" "$(fmt %.3f "$(median zset rank99)")"
  printf '%-40s p50 %s ms, p99 %s ms\n' "ZRANGE z 100000 100009 WITHSCORES (-c 1)" \
    "$(fmt %.3f "$(median zset range50)")" "$(fmt %.3f "$(median zset range99)")"
  echo
fi
