#!/usr/bin/env bash
# Runs one file of the Python binding's tests for ctest, against the build's library and qor-host-sim:
#   run_pytest.sh PYTHON LIBRARY HOST_SIM SANITIZE SANITIZER_RUNTIME BASETEMP TEST_FILE
# SANITIZE is empty, address or thread (then SANITIZER_RUNTIME is libasan's or libtsan's path). Exit
# status 77 (a skip for ctest) when PYTHON has no pytest.
set -euo pipefail
python="$1" lib="$2" sim="$3" sanitize="$4" runtime="$5" base="$6" file="$7"

if ! "$python" -c 'import pytest' 2>/dev/null; then
    echo "SKIPPED: $python has no pytest (bash scripts/deps.sh python installs python3-pytest)"
    exit 77
fi
case "$sanitize" in
    address)
        # A sanitized library needs its runtime loaded before everything else in the interpreter, and
        # ASan the C++ runtime with it: the interpreter does not link libstdc++, and ASan finds the real
        # __cxa_throw (for its interceptor) only in what is loaded when it starts. The interpreter's own
        # memory, held until exit, is no leak of the library's.
        export LD_PRELOAD="$runtime:libstdc++.so.6${LD_PRELOAD:+:$LD_PRELOAD}"
        export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
        ;;
    thread)
        export LD_PRELOAD="$runtime${LD_PRELOAD:+:$LD_PRELOAD}"
        ;;
esac
export QOR_MONITOR_LIB="$lib" QOR_HOST_SIM="$sim" PYTHONDONTWRITEBYTECODE=1
mkdir -p "$(dirname "$base")"
cd "$(dirname "$0")/.."
exec "$python" -m pytest -q -rs -p no:cacheprovider --basetemp="$base" "tests/$file"
