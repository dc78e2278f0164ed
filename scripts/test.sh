#!/usr/bin/env bash
# Installs, builds and runs every test: unit and integration tests, a short
# run of the kill/restart cycles, the client-library suites, the console in
# headless Chromium, the sharding-proxy setup and the service unit, a clang
# build that checks the lock annotations, the same tests under
# AddressSanitizer+UBSan with assertions on, the concurrency tests under
# ThreadSanitizer, and a short run of each fuzzer.
# Every build treats warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

step() { printf '\n==== %s\n' "$*"; }

step "dependencies"
bash scripts/install-deps.sh

step "release build and tests"
bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs"

step "kill/restart cycles (snapshot survives SIGKILL)"
bash bench/crash_cycles.sh --cycles 10 build

step "client-library suite"
QUORVEL_SERVER="$root/build/quorvel-server" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/client

step "browser test (headless Chromium)"
(cd tests/browser && npm ci --no-audit --no-fund)
QUORVEL_SERVER="$root/build/quorvel-server" node tests/browser/console.test.mjs

step "Node client suite"
(
  cd tests/client-node
  npm ci --no-audit --no-fund --loglevel=error
  QUORVEL_SERVER="$root/build/quorvel-server" node --test ./*.test.mjs
)

step "sharding proxy"
QUORVEL_SERVER="$root/build/quorvel-server" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/deploy

step "systemd unit"
bash tests/deploy/check_service_unit.sh build/quorvel-server

step "lock annotations (clang -Wthread-safety)"
# A compile-only check: data marked ABSL_GUARDED_BY read or written without
# its lock fails this build.
CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_TESTS=OFF > /dev/null
ninja -C build-clang quorvel-server

step "address and undefined-behaviour sanitizers (assertions on)"
bash scripts/build.sh build-asan -DQUORVEL_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

step "thread sanitizer (concurrency tests)"
# Only the in-process concurrency tests run here: build just them.
cmake -S . -B build-tsan -G Ninja -DQUORVEL_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C build-tsan concurrency_tests
# The connection-churn soak runs QUORVEL_SOAK_SECONDS (25 here; set it to run longer).
QUORVEL_SOAK_SECONDS="${QUORVEL_SOAK_SECONDS:-25}" TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -L concurrency

step "fuzzers"
CXX=clang++ bash scripts/build.sh build-fuzz -DQUORVEL_TESTS=OFF -DQUORVEL_FUZZ=ON
bash fuzz/run.sh build-fuzz "${QUORVEL_FUZZ_SECONDS:-20}"

step "all tests passed"
