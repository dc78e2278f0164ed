#!/usr/bin/env bash
# Builds the Debian package from a build, checks it with lintian, installs it
# with dpkg, runs the installed server as its user from /etc/quorvel (without
# systemd) on free loopback ports, and removes and purges the package again.
# It installs on this machine: it refuses to run where a quorvel package,
# /etc/quorvel or /var/lib/quorvel exists, and cleans up also when it fails.
# Usage: tests/deploy/check_package.sh <build dir>
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: tests/deploy/check_package.sh <build dir>}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Status of the package in dpkg's database: "" when unknown or purged.
package_state() {
  local s
  s=$(dpkg-query -W -f='${db:Status-Status}' quorvel 2> /dev/null) || true
  [ "$s" = "not-installed" ] && s=""
  echo "$s"
}
owner_mode() { stat -c '%U:%G %a' "$1"; }

[ "$(id -u)" -eq 0 ] || fail "needs root (it installs the package)"
if [ -n "$(package_state)" ] || [ -e /etc/quorvel ] || [ -e /var/lib/quorvel ]; then
  fail "a quorvel installation is present on this machine; not touching it"
fi
user_existed=
getent passwd quorvel > /dev/null && user_existed=1

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -KILL "$server_pid" 2> /dev/null || true
    wait "$server_pid" 2> /dev/null || true
  fi
  [ -n "$(package_state)" ] && dpkg --purge quorvel > /dev/null 2>&1
  rm -rf /var/lib/quorvel /etc/quorvel
  if [ -z "$user_existed" ] && getent passwd quorvel > /dev/null; then
    userdel quorvel 2> /dev/null || true
    getent group quorvel > /dev/null && groupdel quorvel 2> /dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== package"
deb=$(bash scripts/package.sh "$build" | tail -1)
[ -f "$deb" ] || fail "scripts/package.sh made no package"
echo "$deb"

echo "== lintian"
# Accepted: no-manual-page (the programs are documented in README.md and
# bench/README.md, and quorvel-benchmark --help).
lintian --fail-on error,warning --suppress-tags no-manual-page "$deb"

echo "== install"
dpkg -i "$deb"
[ "$(package_state)" = installed ] || fail "not installed: $(package_state)"
for bin in quorvel-server quorvel-benchmark; do
  [ -x /usr/bin/$bin ] || fail "/usr/bin/$bin missing"
done
uid=$(id -u quorvel) || fail "no user quorvel"
[ "$uid" -lt 1000 ] || fail "quorvel is not a system user (uid $uid)"
[ "$(owner_mode /var/lib/quorvel)" = "quorvel:quorvel 700" ] || fail "/var/lib/quorvel: $(owner_mode /var/lib/quorvel)"
[ "$(readlink /etc/quorvel/data)" = /var/lib/quorvel ] || fail "/etc/quorvel/data does not link to /var/lib/quorvel"
conf=/etc/quorvel/config.ini
[ "$(owner_mode $conf)" = "root:quorvel 640" ] || fail "$conf: $(owner_mode $conf)"

# The password of one section of config.ini.
password_in() { awk -v s="[$1]" '/^\[/ { in_s = ($0 == s) } in_s && /^password = / { print $3 }' "$2"; }
server_password=$(password_in server $conf)
web_password=$(password_in web $conf)
for pw in "$server_password" "$web_password"; do
  [[ $pw =~ ^[A-Za-z0-9_-]{24}$ ]] || fail "not a generated password in $conf: '$pw'"
done
[ "$server_password" != "$web_password" ] || fail "both passwords are the same"
for section in server web; do
  [ "$(password_in $section config.ini.example)" != "$(password_in $section $conf)" ] ||
    fail "the built-in [$section] password was installed"
done

unit=/lib/systemd/system/quorvel.service
for line in WorkingDirectory=/etc/quorvel ExecStart=/usr/bin/quorvel-server User=quorvel; do
  grep -qx "$line" $unit || fail "$unit lacks $line"
done
printf '[Service]\nExecStart=/bin/true\n' > "$work/probe.service"
if systemd-analyze verify "$work/probe.service" > /dev/null 2>&1; then
  out=$(systemd-analyze verify $unit 2>&1) || fail "$unit: $out"
  [ -z "$out" ] || fail "$unit: $out"
  echo "$unit verified"
else
  echo "systemd-analyze cannot verify units here: $unit not verified"
fi

echo "== run the installed server as quorvel from /etc/quorvel"
read -r port web_port < <(/usr/bin/python3 -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))')
sed -i -e "s/^host = .*/host = 127.0.0.1/" -e "s/^port = 6379\$/port = $port/" \
  -e "s/^port = 8080\$/port = $web_port/" $conf
[ "$(grep -c "^port = \($port\|$web_port\)\$" $conf)" = 2 ] || fail "ports not set in $conf"
(cd /etc/quorvel && exec setpriv --reuid=quorvel --regid=quorvel --init-groups /usr/bin/quorvel-server) \
  > "$work/server.log" 2>&1 &
server_pid=$!

PORT=$port PASSWORD=$server_password PID=$server_pid /usr/bin/python3 - << 'PY' || { cat "$work/server.log"; fail "server check"; }
import os, time, redis

port, password, pid = int(os.environ["PORT"]), os.environ["PASSWORD"], int(os.environ["PID"])
deadline = time.monotonic() + 30
while True:
    try:
        redis.Redis(port=port, socket_timeout=5).ping()
        raise SystemExit("PING answered without AUTH")
    except redis.ConnectionError as e:
        if isinstance(e, redis.AuthenticationError):
            break
        os.kill(pid, 0)  # fails when the server has exited
        if time.monotonic() > deadline:
            raise SystemExit("the server does not answer")
        time.sleep(0.1)
    except redis.ResponseError as e:
        assert "NOAUTH" in str(e), e
        break
client = redis.Redis(port=port, password=password, socket_timeout=10)
assert client.ping() is True
assert client.set("packaged", "kept") is True
assert client.save() is True
print("PING answered with the installed password; SAVE done")
PY

snapshot=/var/lib/quorvel/dump.rdb
[ -f $snapshot ] || fail "no snapshot at $snapshot"
[ "$(owner_mode $snapshot)" = "quorvel:quorvel 600" ] || fail "$snapshot: $(owner_mode $snapshot)"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
[ $status -eq 0 ] || { cat "$work/server.log"; fail "the server exited with status $status"; }
grep -q packaged $snapshot || fail "the key is not in $snapshot"
echo "$snapshot: $(owner_mode $snapshot)"

echo "== reinstall: configuration and data kept"
conf_sum=$(sha256sum < $conf)
data_sum=$(sha256sum < $snapshot)
dpkg -i "$deb" > /dev/null
[ "$(sha256sum < $conf)" = "$conf_sum" ] || fail "reinstalling changed $conf"
[ "$(owner_mode $conf)" = "root:quorvel 640" ] || fail "$conf after reinstall: $(owner_mode $conf)"

echo "== remove: configuration and data kept"
dpkg -r quorvel
[ "$(package_state)" = config-files ] || fail "after dpkg -r: $(package_state)"
[ ! -e /usr/bin/quorvel-server ] || fail "dpkg -r left the binary"
[ "$(sha256sum < $snapshot)" = "$data_sum" ] || fail "dpkg -r changed $snapshot"
[ "$(owner_mode /var/lib/quorvel)" = "quorvel:quorvel 700" ] || fail "/var/lib/quorvel after dpkg -r"
[ "$(sha256sum < $conf)" = "$conf_sum" ] || fail "dpkg -r changed $conf"

echo "== purge: configuration and data gone"
dpkg --purge quorvel
[ -z "$(package_state)" ] || fail "after dpkg --purge: $(package_state)"
[ ! -e /var/lib/quorvel ] || fail "purge left /var/lib/quorvel"
[ ! -e /etc/quorvel ] || fail "purge left /etc/quorvel"

echo "package check passed"
