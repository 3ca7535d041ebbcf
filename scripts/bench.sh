#!/usr/bin/env bash
# Builds the library and the benchmark program (plain optimised build) and runs every figure: the guest
# library against the raw socket limit on loopback, side by side in one run (about two minutes).
#   scripts/bench.sh                 build in ./build, run, print the table
#   BUILD_DIR=<dir> scripts/bench.sh another build folder
# Arguments go to the program: --keep keeps the temporary folders, --idle-seconds N sets figure 6's span.
# QOR_BENCH_ROUNDS=N changes the number of alternating rounds, QOR_BENCH_VERBOSE=1 prints every run.
# QOR_BENCH_STALL_TRACE=1 prints figure 9's calls of 50 us or more with their times into the stall.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

dir="${BUILD_DIR:-build}"
cmake -S . -B "$dir" -G Ninja -DQOR_SANITIZE= >/dev/null
cmake --build "$dir" -j "$(nproc)" --target qor_bench
exec "$dir/bench/qor_bench" "$@"
