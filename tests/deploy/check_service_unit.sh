#!/usr/bin/env bash
# Checks deploy/quorvel.service with systemd-analyze verify, pointing its
# ExecStart at the built binary. Any warning fails the check. Where
# systemd-analyze cannot verify even a trivial unit, says so and passes.
# Usage: tests/deploy/check_service_unit.sh <server binary>
set -euo pipefail
cd "$(dirname "$0")/../.."
binary=$(readlink -f "$1")

if ! command -v systemd-analyze > /dev/null; then
  echo "systemd-analyze is not installed: unit not verified"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '[Service]\nExecStart=/bin/true\n' > "$work/probe.service"
if ! systemd-analyze verify "$work/probe.service" > /dev/null 2>&1; then
  echo "systemd-analyze cannot verify units here: unit not verified"
  exit 0
fi

sed "s|^ExecStart=.*|ExecStart=$binary|" deploy/quorvel.service > "$work/quorvel.service"
grep -q "^ExecStart=$binary\$" "$work/quorvel.service"
if ! out=$(systemd-analyze verify "$work/quorvel.service" 2>&1) || [ -n "$out" ]; then
  echo "deploy/quorvel.service:"
  echo "${out//$work\//}"
  exit 1
fi
echo "deploy/quorvel.service verified"
