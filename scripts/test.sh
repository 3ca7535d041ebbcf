#!/usr/bin/env bash
# Builds the library and its test suite and runs every test.
#   scripts/test.sh                      plain build in ./build
#   QOR_SANITIZE=address scripts/test.sh ASan+UBSan build in ./build-asan
#   QOR_SANITIZE=thread scripts/test.sh  TSan build in ./build-tsan
# BUILD_DIR overrides the folder; CTEST_ARGS adds arguments to ctest (for example "-L unit").
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh openssl python

sanitize="${QOR_SANITIZE:-}"
case "$sanitize" in
  "") dir="${BUILD_DIR:-build}" ;;
  address) dir="${BUILD_DIR:-build-asan}" ;;
  thread) dir="${BUILD_DIR:-build-tsan}" ;;
  *) echo "QOR_SANITIZE must be empty, address or thread" >&2; exit 2 ;;
esac

jobs=$(nproc)
cmake -S . -B "$dir" -G Ninja -DQOR_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
# The library's threads may legitimately outlive main (the guest process exits while they run), so an
# unjoined thread at exit is not reported; races and lock-order faults still halt the run.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0}"
# Much of the suite waits on sockets and timers rather than computing, so even a two-core machine runs at
# least four test programs at once.
test_jobs=$(( jobs < 4 ? 4 : jobs ))
# shellcheck disable=SC2086
ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" ${CTEST_ARGS:-}
