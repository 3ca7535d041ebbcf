#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang under ASan+UBSan in build-fuzz and runs each one for a
# bounded time, starting from its committed seeds (fuzz/corpus/<name>). Any crash, leak, sanitizer report
# or time-out fails the script; the input that caused it is kept in build-fuzz/artifacts/.
#   FUZZ_TIME     seconds per target (default 45)
#   FUZZ_TARGETS  space-separated target names (default: every fuzz/fuzz_<name>.cpp)
#   BUILD_DIR     build folder (default build-fuzz)
# A summary (executions, corpus size, result per target) is printed and kept in build-fuzz/fuzz-summary.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzzer_lib() { clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null; }
if ! command -v clang++ >/dev/null 2>&1 || [ ! -e "$(fuzzer_lib)" ]; then
  bash scripts/deps.sh clang
fi

dir="${BUILD_DIR:-build-fuzz}"
mkdir -p "$dir"
# Absolute paths throughout: a target may change its working folder.
dir="$(cd "$dir" && pwd)"
time_per_target="${FUZZ_TIME:-45}"
targets="${FUZZ_TARGETS:-$(for f in fuzz/fuzz_*.cpp; do n=$(basename "$f" .cpp); echo "${n#fuzz_}"; done)}"

cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQOR_SANITIZE=address -DQOR_FUZZ=ON -DQOR_BUILD_TESTS=OFF >/dev/null
build_targets=()
for t in $targets; do build_targets+=("fuzz_$t"); done
cmake --build "$dir" -j "$(nproc)" --target "${build_targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

mkdir -p "$dir/artifacts" "$dir/work" "$dir/logs"
summary="$dir/fuzz-summary.txt"
printf '%-16s %12s %8s %8s  %s\n' target executions exec/s corpus result >"$summary"
failed=0
for t in $targets; do
  seeds="$PWD/fuzz/corpus/$t"
  work="$dir/work/$t"
  mkdir -p "$work"
  extra=()
  # The frame receiver's raw mode needs room for a whole largest frame.
  [ "$t" = frame_receiver ] && extra+=(-max_len=70000)
  log="$dir/logs/$t.log"
  echo "== fuzz $t for ${time_per_target}s"
  set +e
  # The bundled timeout is a backstop only; libFuzzer stops itself at max_total_time.
  timeout $((time_per_target + 120)) "$dir/fuzz/fuzz_$t" -max_total_time="$time_per_target" -timeout=25 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" "${extra[@]}" \
    "$work" "$seeds" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  corpus=$(find "$work" -type f | wc -l)
  if [ $rc -eq 0 ]; then
    result=ok
  else
    result="FAILED (exit $rc, log $log)"
    failed=1
    tail -n 60 "$log"
  fi
  printf '%-16s %12s %8s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$corpus" "$result" | tee -a "$summary"
done
echo
cat "$summary"
exit $failed
