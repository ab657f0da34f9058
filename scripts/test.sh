#!/usr/bin/env bash
# Installs the dependencies, configures, builds and runs every test.
#   scripts/test.sh [--asan | --tsan] [ctest arguments...]
# --asan builds with clang under AddressSanitizer and UndefinedBehaviorSanitizer (into build-asan)
# and runs the suite there. --tsan builds the tests of the threaded layers (label "threads") with
# clang under ThreadSanitizer (into build-tsan) and runs them. Extra arguments go to ctest (for
# example: -L foundation).
# JOBS sets the build parallelism (default: the number of processors); TEST_JOBS the number of
# tests run at once (default: JOBS; most tests wait on a process, a socket or a deadline, so more
# can run at once on an otherwise idle machine).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=plain
case "${1:-}" in
  --asan) mode=asan; shift ;;
  --tsan) mode=tsan; shift ;;
esac
jobs="${JOBS:-$(nproc)}"
test_jobs="${TEST_JOBS:-$jobs}"

bash scripts/install-deps.sh

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

case "$mode" in
  asan)
    cmake --preset asan "${launcher[@]}"
    cmake --build build-asan -j "$jobs"
    # The test preset carries the sanitizers' options (see CMakePresets.json).
    ctest --preset asan -j "$test_jobs" "$@"
    ;;
  tsan)
    cmake --preset tsan "${launcher[@]}"
    cmake --build build-tsan -j "$jobs" --target threads_tests
    ctest --preset tsan -j "$test_jobs" "$@"
    ;;
  plain)
    preset=default
    if [ "${CI:-}" = "true" ]; then preset=ci; fi
    cmake --preset "$preset" "${launcher[@]}"
    cmake --build build -j "$jobs"
    cd build
    ctest --output-on-failure -j "$test_jobs" --timeout 600 "$@"
    ;;
esac
