#!/bin/bash
# Sets the machine up and runs every test: a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, then CTest in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."

dev/install-deps.sh

BUILD=${NRP_TEST_BUILD:-build-test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNRP_SANITIZE=ON >/dev/null
cmake --build "$BUILD"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD"
# Tests spend about half their time waiting on daemons, peers and timers, so
# twice as many run as there are cores.
ctest --output-on-failure -j "$((2 * $(nproc)))" "$@"
