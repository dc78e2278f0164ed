#!/usr/bin/env bash
# Runs the fuzzers. fuzz/README.md describes both modes.
#
#   fuzz/run.sh <build dir> [seconds]
#       every target for a while (20 s) from its seeds, as the test command does
#   fuzz/run.sh --long <build dir or binary dir> <seconds> <target>...
#       each named target (resp_parser, console_input, ...) in turn for that
#       long, keeping its corpus and what it finds, then a summary
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(resp_parser_fuzz ini_reader_fuzz score_fuzz collections_fuzz snapshot_reader_fuzz console_input_fuzz)

short_run() {
  local build=$1 seconds=${2:-20} target logs
  logs=$(mktemp -d)
  # One fuzzer per core at a time; each one's summary is printed in order.
  local slots=$(nproc) running=0
  for target in "${targets[@]}"; do
    if ((running == slots)); then
      wait -n
      running=$((running - 1))
    fi
    seeds="fuzz/seeds/${target%_fuzz}"
    work="fuzz/corpus-${target%_fuzz}"
    mkdir -p "$work"
    "$build/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$work" "$seeds" \
      > "$logs/$target.log" 2>&1 && echo 0 > "$logs/$target.status" || echo $? > "$logs/$target.status" &
    running=$((running + 1))
  done
  wait
  local failed=0
  for target in "${targets[@]}"; do
    echo "fuzzed $target for ${seconds}s"
    if [ "$(cat "$logs/$target.status")" != 0 ]; then
      cat "$logs/$target.log"
      failed=1
    else
      tail -n 3 "$logs/$target.log"
    fi
  done
  rm -rf "$logs"
  return $failed
}

# The last value of one of libFuzzer's final statistics in a log.
final_stat() { grep -o "stat::$2: *[0-9]*" "$1" | tail -n 1 | grep -o '[0-9]*$' || echo '?'; }

long_run() {
  if [[ $# -lt 3 ]]; then
    echo "usage: fuzz/run.sh --long <build dir or binary dir> <seconds> <target>..." >&2
    exit 2
  fi
  bins=$1
  seconds=$2
  shift 2
  # A slow input is reported as a timeout artifact rather than stalling the run.
  timeout=${QUORVEL_FUZZ_TIMEOUT:-30}
  max_len=${QUORVEL_FUZZ_MAX_LEN:-4096}

  found=0
  summaries=()
  for name in "$@"; do
    name=${name%_fuzz}
    binary="$bins/fuzz/${name}_fuzz"
    [[ -x $binary ]] || binary="$bins/${name}_fuzz"
    if [[ ! -x $binary ]]; then
      echo "no fuzzer ${name}_fuzz in $bins or $bins/fuzz" >&2
      exit 2
    fi
    seeds="fuzz/seeds/$name"
    corpus="fuzz/corpus-$name"
    artifacts="fuzz/artifacts-$name"
    mkdir -p "$corpus" "$artifacts"
    log=$(mktemp)
    since="$log.since"  # artifacts newer than this are this run's
    touch "$since"
    echo "==== $name: ${seconds}s from $corpus ($(find "$corpus" -type f | wc -l) inputs) and $seeds"
    # New finds go into the corpus directory, crash, leak, timeout and
    # out-of-memory inputs into the artifacts directory.
    status=0
    "$binary" -max_total_time="$seconds" -max_len="$max_len" -timeout="$timeout" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" "$seeds" 2>&1 | tee "$log" || status=$?
    # Keeps the smallest set of inputs that covers what the corpus and the
    # seeds cover; the old corpus is replaced only by a finished merge.
    merged=$(mktemp -d "fuzz/corpus-$name.merging.XXXXXX")
    if "$binary" -merge=1 -max_len="$max_len" -timeout="$timeout" "$merged" "$corpus" "$seeds" > "$log.merge" 2>&1; then
      rm -rf "$corpus"
      mv "$merged" "$corpus"
    else
      echo "merge failed; $corpus kept as it was (see below)"
      tail -n 5 "$log.merge"
      rm -rf "$merged"
    fi
    coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1 || true)
    # A slow unit only took long once, which on a busy machine says little; the
    # others are findings.
    mapfile -t new < <(find "$artifacts" -type f -newer "$since" | sort)
    findings=0
    slow=0
    for file in "${new[@]}"; do
      case $(basename "$file") in slow-unit-*) slow=$((slow + 1)) ;; *) findings=$((findings + 1)) ;; esac
    done
    summary="$name: $(final_stat "$log" number_of_executed_units) executions"
    summary+=" ($(final_stat "$log" average_exec_per_sec)/s), ${coverage:-cov: ?},"
    summary+=" corpus $(find "$corpus" -type f | wc -l) inputs ($(du -sk "$corpus" | cut -f1) KiB),"
    summary+=" findings $findings, slow units $slow (all in $artifacts/), exit $status"
    summaries+=("$summary")
    for file in "${new[@]}"; do summaries+=("  $file"); done
    if [[ $findings -gt 0 || $status -ne 0 ]]; then found=1; fi
    rm -f "$log" "$log.merge" "$since"
  done

  echo "==== summary"
  printf '%s\n' "${summaries[@]}"
  return "$found"
}

# One compound command: bash has read all of it before it starts, so editing
# this file does not disturb a run in progress.
{
  if [[ ${1:-} == --long ]]; then
    shift
    long_run "$@"
  else
    short_run "$@"
  fi
  exit
}
