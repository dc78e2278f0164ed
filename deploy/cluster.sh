#!/usr/bin/env bash
# Runs N Quorvel instances, each in its own directory, behind the sharding
# proxy (Debian's nutcracker), and stops them by PID.
#
#   deploy/cluster.sh start DIR [N]  start N instances (default 3) and the proxy;
#                                    run again, it starts whichever is not running
#   deploy/cluster.sh stop DIR       stop the proxy, then every instance
#   deploy/cluster.sh status DIR     show each process and its PID
#
# DIR/instance-I/ holds that instance's config.ini, data/ and server.log;
# DIR/proxy/ the proxy's nutcracker.yml (made from deploy/nutcracker.yml) and
# nutcracker.log. A first start reads these settings from the environment and
# keeps them in DIR/settings; later starts and stops use the kept ones:
#   QUORVEL_SERVER            server binary (default: build/quorvel-server here)
#   QUORVEL_HOST              address everything listens on (default 127.0.0.1)
#   QUORVEL_PORT              command port of instance 1; instance I gets
#                             QUORVEL_PORT + I - 1 (default 7001)
#   QUORVEL_WEB_PORT          console port of instance 1, likewise (default 7101)
#   QUORVEL_PROXY_PORT        the proxy's port (default 22121)
#   QUORVEL_PROXY_STATS_PORT  the proxy's statistics port (default 22222)
#   QUORVEL_PASSWORD          password of every instance, its console (user
#                             admin) and the proxy (default: a random one,
#                             kept in DIR/password)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
template="$here/nutcracker.yml"

usage() {
  sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

die() {
  echo "cluster.sh: $*" >&2
  exit 1
}

# Waits until the command after the log file succeeds, checking every 0.1 s
# for at most `tenths` tries; dies with the log's tail when the process exits
# or the time runs out.
await_ready() {  # pid tenths name log command...
  local pid=$1 tenths=$2 name=$3 log=$4 waited=0
  shift 4
  until "$@"; do
    kill -0 "$pid" 2> /dev/null || die "$name exited; its output:
$(tail -n 20 "$log")"
    [ "$waited" -lt "$tenths" ] || die "$name was not ready in $((tenths / 10))s; its output:
$(tail -n 20 "$log")"
    sleep 0.1
    waited=$((waited + 1))
  done
}

# True when PID runs the executable EXE (a PID file may outlive its process).
runs() {
  local pid=$1 exe=$2
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$exe")" ]
}

# PID of the process recorded in DIR's pid file if it still runs EXE.
live_pid() {
  local dir=$1 exe=$2 pid
  [ -f "$dir/pid" ] || return 1
  pid=$(cat "$dir/pid")
  runs "$pid" "$exe" && echo "$pid"
}

port_open() {
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

# SIGTERM, then SIGKILL once timeout seconds have passed.
stop_pid() {
  local pid=$1 exe=$2 name=$3 timeout=$4
  kill -TERM "$pid" 2>/dev/null || return 0
  local waited=0
  while runs "$pid" "$exe"; do
    if [ "$waited" -ge $((timeout * 10)) ]; then
      echo "$name (PID $pid) did not stop in ${timeout}s: SIGKILL" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  echo "stopped $name (PID $pid)"
}

load_settings() {
  # shellcheck source=/dev/null
  [ -f "$dir/settings" ] && source "$dir/settings"
}

save_settings() {
  local count=$1
  server=${QUORVEL_SERVER:-$here/../build/quorvel-server}
  server=$(readlink -f "$server")
  [ -x "$server" ] || die "no server binary at $server (build it or set QUORVEL_SERVER)"
  command -v nutcracker > /dev/null || die "nutcracker is not installed (apt-get install nutcracker)"
  host=${QUORVEL_HOST:-127.0.0.1}
  port=${QUORVEL_PORT:-7001}
  web_port=${QUORVEL_WEB_PORT:-7101}
  proxy_port=${QUORVEL_PROXY_PORT:-22121}
  stats_port=${QUORVEL_PROXY_STATS_PORT:-22222}
  instances=$count
  local password=${QUORVEL_PASSWORD:-$(head -c 64 /dev/urandom | base64 -w0 | tr -dc 'A-Za-z0-9' | cut -c1-24)}
  # The password goes into INI and YAML files unquoted.
  [[ $password =~ ^[A-Za-z0-9._~+=@%-]+$ ]] || die "QUORVEL_PASSWORD may hold only letters, digits and . _ ~ + = @ % -"
  mkdir -p "$dir"
  (umask 077 && printf '%s\n' "$password" > "$dir/password")
  printf 'server=%q\nhost=%q\nport=%q\nweb_port=%q\nproxy_port=%q\nstats_port=%q\ninstances=%q\n' \
    "$server" "$host" "$port" "$web_port" "$proxy_port" "$stats_port" "$instances" > "$dir/settings"
}

start_instance() {
  local i=$1 idir="$dir/instance-$1" password
  password=$(cat "$dir/password")
  if pid=$(live_pid "$idir" "$server"); then
    echo "instance $i already runs (PID $pid)"
    return
  fi
  mkdir -p "$idir/data"
  (
    umask 077
    cat > "$idir/config.ini" << EOF
[server]
host = $host
port = $((port + i - 1))
password = $password
[web]
host = $host
port = $((web_port + i - 1))
username = admin
password = $password
EOF
  )
  : > "$idir/server.log"
  (cd "$idir" && exec nohup "$server" >> server.log 2>&1 < /dev/null) &
  local pid=$!
  echo "$pid" > "$idir/pid"
  await_ready "$pid" 150 "instance $i" "$idir/server.log" grep -q 'Quorvel server started on' "$idir/server.log"
  echo "started instance $i on $host:$((port + i - 1)) (PID $pid)"
}

# The proxy's configuration: the template with this cluster's address,
# password and instances.
write_proxy_config() {
  local password
  password=$(cat "$dir/password")
  awk -v listen="$host:$proxy_port" -v auth="$password" -v host="$host" -v port="$port" -v n="$instances" '
    /^  listen:/ { print "  listen: " listen; next }
    /^  redis_auth:/ { print "  redis_auth: " auth; next }
    /^  servers:/ {
      print
      for (i = 1; i <= n; i++) printf "   - %s:%d:1 quorvel-%d\n", host, port + i - 1, i
      skipping = 1
      next
    }
    skipping && /^   - / { next }
    { skipping = 0; print }
  ' "$template" > "$dir/proxy/nutcracker.yml"
  chmod 600 "$dir/proxy/nutcracker.yml"
}

start_proxy() {
  local pdir="$dir/proxy" nutcracker
  nutcracker=$(command -v nutcracker)
  if pid=$(live_pid "$pdir" "$nutcracker"); then
    echo "proxy already runs (PID $pid)"
    return
  fi
  mkdir -p "$pdir"
  write_proxy_config
  nutcracker -t -c "$pdir/nutcracker.yml" > /dev/null 2>&1 || die "the proxy refuses $pdir/nutcracker.yml"
  nohup nutcracker -c "$pdir/nutcracker.yml" -o "$pdir/nutcracker.log" \
    -a "$host" -s "$stats_port" < /dev/null > /dev/null 2>&1 &
  local pid=$!
  echo "$pid" > "$pdir/pid"
  await_ready "$pid" 100 "the proxy" "$pdir/nutcracker.log" port_open "$host" "$proxy_port"
  echo "started the proxy on $host:$proxy_port (PID $pid)"
}

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then usage; fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

case $cmd in
  start)
    if [ -f "$dir/settings" ]; then
      load_settings
      [ -z "${3:-}" ] || [ "$3" = "$instances" ] || die "$dir holds $instances instances; stop it and use a new directory to change that"
    else
      count=${3:-3}
      [[ $count =~ ^[1-9][0-9]*$ ]] || die "the number of instances must be a positive integer"
      save_settings "$count"
    fi
    for ((i = 1; i <= instances; i++)); do start_instance "$i"; done
    start_proxy
    echo "clients connect to $host:$proxy_port with the password in $dir/password"
    ;;
  stop)
    [ -f "$dir/settings" ] || die "$dir holds no cluster"
    load_settings
    if pid=$(live_pid "$dir/proxy" "$(command -v nutcracker || echo /usr/sbin/nutcracker)"); then
      stop_pid "$pid" "$(command -v nutcracker)" proxy 10
    fi
    for ((i = 1; i <= instances; i++)); do
      if pid=$(live_pid "$dir/instance-$i" "$server"); then
        stop_pid "$pid" "$server" "instance $i" 60
      fi
    done
    ;;
  status)
    [ -f "$dir/settings" ] || die "$dir holds no cluster"
    load_settings
    show() {
      if pid=$(live_pid "$1" "$2"); then echo "$3: running (PID $pid) on $4"; else echo "$3: not running"; fi
    }
    show "$dir/proxy" "$(command -v nutcracker || echo /usr/sbin/nutcracker)" proxy "$host:$proxy_port"
    for ((i = 1; i <= instances; i++)); do
      show "$dir/instance-$i" "$server" "instance $i" "$host:$((port + i - 1))"
    done
    ;;
  *) usage ;;
esac
