#!/usr/bin/env bash
# Installs, builds and runs every test, or only the named steps:
#
#   scripts/test.sh                      every step below, in this order
#   scripts/test.sh unit integration     just those (and the builds they need)
#   scripts/test.sh --list               the steps
#
# Every build treats warnings as errors. The Node packages of the browser test
# and the Node client suite download, and the sanitizer builds and clang-tidy
# run at low priority, while the release build and its suites run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

# name|what it checks
steps=(
  "unit|unit tests (release build)"
  "integration|integration tests: the built server, exact bytes and console lines"
  "concurrency|concurrency tests, in-process server"
  "crash|kill/restart cycles (snapshot survives SIGKILL)"
  "client|client-library suite (Python)"
  "browser|the console in headless Chromium"
  "node|Node client suite"
  "proxy|sharding proxy"
  "service|systemd unit"
  "package|the Debian package: lintian, install, run as quorvel, remove, purge"
  "asan|address and undefined-behaviour sanitizers, assertions on"
  "tsan|thread sanitizer (concurrency tests)"
  "fuzz|a short run of each fuzzer"
  # Last: the suites before it wait on servers while it parses in the background.
  "tidy|clang-tidy rules and the lock annotations (clang -Wthread-safety)"
)

banner() { printf '\n==== %s\n' "$*"; }

# --- what several steps need, done once per run ---

release_built=
release_build() {
  [ -n "$release_built" ] && return
  banner "release build"
  # Tests on: the start command configures this directory without them.
  bash scripts/build.sh build -DQUORVEL_TESTS=ON
  release_built=1
}

# npm ci of one package directory, in the background; node_ready waits for it.
declare -A npm_jobs
npm_fetch() {
  local dir=$1
  [ -n "${npm_jobs[$dir]:-}" ] && return
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error > "$root/build/npm-ci-${dir//\//-}.log" 2>&1) &
  npm_jobs[$dir]=$!
}
node_ready() {
  local dir=$1
  npm_fetch "$dir"
  [ "${npm_jobs[$dir]}" = done ] && return
  if ! wait "${npm_jobs[$dir]}"; then
    cat "$root/build/npm-ci-${dir//\//-}.log"
    echo "npm ci failed in $dir" >&2
    return 1
  fi
  npm_jobs[$dir]=done
}

# Work that needs no other step (the sanitizer builds, clang-tidy) starts in
# the background at the lowest priority as soon as the run begins: it takes
# the time the release build and the suites that wait on the server leave
# idle. Its step waits for it; its output is in build/<name>.log.
declare -A background
start_background() {
  local name=$1
  shift
  [ -n "${background[$name]:-}" ] && return
  (renice -n 19 -p "$BASHPID" > /dev/null && "$@" > "$root/build/$name.log" 2>&1) &
  background[$name]=$!
}
await_background() {
  local name=$1
  [ "${background[$name]}" = done ] && return
  if ! wait "${background[$name]}"; then
    tail -n 60 "$root/build/$name.log"
    echo "$name failed (whole log: build/$name.log)" >&2
    return 1
  fi
  background[$name]=done
}

# One clang build with the address and undefined-behaviour sanitizers serves
# the sanitizer suites and, instrumented for coverage, the fuzzers. Optimised
# lightly (-O1): it builds much quicker and runs nearly as fast.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only")
asan_build() {
  # A directory configured by another compiler is made again.
  if [ -f build-asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' build-asan/CMakeCache.txt; then
    rm -rf build-asan
  fi
  CXX=clang++ cmake -S . -B build-asan -G Ninja -DQUORVEL_SANITIZE=address -DQUORVEL_FUZZ=ON "${sanitizer_flags[@]}" > /dev/null
  ninja -C build-asan
}
# Only the in-process concurrency tests run under the thread sanitizer.
tsan_build() {
  cmake -S . -B build-tsan -G Ninja -DQUORVEL_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" > /dev/null
  ninja -C build-tsan concurrency_tests
}
tidy_check() {
  # One clang parse of every source file checks both the .clang-tidy rules
  # and the lock annotations: the clang configuration compiles with
  # -Wthread-safety -Werror, so data marked ABSL_GUARDED_BY touched without
  # its lock is an error here. The headers are reached through links the
  # configuration makes.
  CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_TESTS=OFF -DQUORVEL_UNITY=OFF > /dev/null
  # Headers the build generates (the console's embedded chart library) must exist to be parsed.
  ninja -C build-clang quorvel_uplot_assets > /dev/null
  mapfile -t sources < <(find src -name '*.cpp' | sort)
  run-clang-tidy -quiet -j "$jobs" -p build-clang "${sources[@]/#/$root/}" > build-clang/tidy.log 2>&1 || true
  if grep -E '(warning|error):' build-clang/tidy.log; then
    echo "clang-tidy found the above" >&2
    return 1
  fi
  echo "clang-tidy: ${#sources[@]} files, nothing found"
}

server_env() { QUORVEL_SERVER="$root/build/quorvel-server" "$@"; }

# --- the steps ---

step_unit() { release_build; ctest --test-dir build --no-tests=error --output-on-failure -R '^unit$'; }
# The suites that serve the command port run on each event loop: the default
# (io_uring where the kernel allows it) and epoll, forced.
on_each_loop() {
  "$@"
  echo "-- again with event_loop = epoll"
  QUORVEL_TEST_EVENT_LOOP=epoll "$@"
}
step_integration() {
  release_build
  on_each_loop ctest --test-dir build --no-tests=error --output-on-failure -L integration -j $((jobs * 2))
}
step_concurrency() { release_build; on_each_loop ctest --test-dir build --no-tests=error --output-on-failure -R '^concurrency$'; }
step_crash() { release_build; bash bench/crash_cycles.sh --cycles 10 build; }
step_client() { release_build; server_env /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/client; }
step_browser() {
  release_build
  node_ready tests/browser
  server_env node tests/browser/console.test.mjs
}
step_node() {
  release_build
  node_ready tests/client-node
  (cd tests/client-node && server_env node --test ./*.test.mjs)
}
step_proxy() { release_build; server_env /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/deploy; }
step_service() { release_build; bash tests/deploy/check_service_unit.sh build/quorvel-server; }
step_package() { release_build; bash tests/deploy/check_package.sh build; }

step_tidy() {
  start_background tidy tidy_check
  await_background tidy
  cat build/tidy.log
}

step_asan() {
  start_background asan-build asan_build
  await_background asan-build
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --no-tests=error --output-on-failure -j $((jobs * 2))
}

step_tsan() {
  start_background tsan-build tsan_build
  await_background tsan-build
  # The connection-churn soak runs QUORVEL_SOAK_SECONDS on each loop (here 15 s
  # on the default one and 10 s on epoll; set it to run longer).
  local tsan=(env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    ctest --test-dir build-tsan --no-tests=error --output-on-failure -L concurrency)
  QUORVEL_SOAK_SECONDS="${QUORVEL_SOAK_SECONDS:-15}" "${tsan[@]}"
  echo "-- again with event_loop = epoll"
  QUORVEL_SOAK_SECONDS="${QUORVEL_SOAK_SECONDS:-10}" QUORVEL_TEST_EVENT_LOOP=epoll "${tsan[@]}"
}

step_fuzz() {
  start_background asan-build asan_build
  await_background asan-build
  bash fuzz/run.sh build-asan "${QUORVEL_FUZZ_SECONDS:-20}"
}

# --- which steps ---

names=()
for entry in "${steps[@]}"; do names+=("${entry%%|*}"); done
if [ "${1:-}" = "--list" ]; then
  for entry in "${steps[@]}"; do printf '  %-12s %s\n' "${entry%%|*}" "${entry#*|}"; done
  exit 0
fi
chosen=("$@")
[ ${#chosen[@]} -eq 0 ] && chosen=("${names[@]}")
for name in "${chosen[@]}"; do
  if [[ " ${names[*]} " != *" $name "* ]]; then
    echo "no step '$name'; the steps: ${names[*]}" >&2
    exit 2
  fi
done

banner "dependencies"
bash scripts/install-test-deps.sh

mkdir -p build
for name in "${chosen[@]}"; do
  case $name in
    browser) npm_fetch tests/browser ;;
    node) npm_fetch tests/client-node ;;
    tidy) start_background tidy tidy_check ;;
    asan | fuzz) start_background asan-build asan_build ;;
    tsan) start_background tsan-build tsan_build ;;
  esac
done

started=$SECONDS
for name in "${chosen[@]}"; do
  for entry in "${steps[@]}"; do [ "${entry%%|*}" = "$name" ] && banner "$name: ${entry#*|}"; done
  began=$SECONDS
  "step_$name"
  printf -- '---- %s passed in %d s\n' "$name" $((SECONDS - began))
done
banner "all passed: ${chosen[*]} ($((SECONDS - started)) s)"
