#!/usr/bin/env bash
# Runs each fuzzer for a while from its seed corpus. Usage: fuzz/run.sh <build dir> <seconds>
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
seconds=${2:-20}
for target in resp_parser_fuzz ini_reader_fuzz score_fuzz collections_fuzz snapshot_reader_fuzz; do
  seeds="fuzz/seeds/${target%_fuzz}"
  work="fuzz/corpus-${target%_fuzz}"
  mkdir -p "$work"
  echo "fuzzing $target for ${seconds}s"
  "$build/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$work" "$seeds" 2>&1 | tail -n 3
done
