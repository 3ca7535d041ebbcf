#!/usr/bin/env bash
# The ABI check: the exported interface of a fresh build (abidw, Debian's abigail-tools, limited to the
# public headers) is compared with the record in abi/libqormonitorguestapi.abi by abidiff. An
# incompatible change (a function removed or changed, a public record resized, ...) fails; a compatible
# one (a function added) passes with the report, as a reminder to renew the record. The check also
# proves on a stub library, whose interface lacks most functions, that abidiff fails it.
#   tests/packaging/test_abi.sh LIBRARY WORK_DIR            check
#   tests/packaging/test_abi.sh --record LIBRARY            write the record anew (after a deliberate change)
# Installs abigail-tools only when absent; exits 77 (skipped) when they cannot be installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
record="$root/abi/libqormonitorguestapi.abi"
mode=check
if [ "${1:-}" = "--record" ]; then
    mode=record
    shift
fi
library="$1"
work="${2:-$(mktemp -d)}"
mkdir -p "$work"

if ! command -v abidw >/dev/null 2>&1 || ! command -v abidiff >/dev/null 2>&1; then
    echo "abigail-tools are absent: installing them"
    if ! bash "$root/scripts/deps.sh" abigail >"$work/install.log" 2>&1 || ! command -v abidiff >/dev/null 2>&1; then
        echo "SKIPPED: abigail-tools could not be installed (see $work/install.log); the ABI is not checked"
        exit 77
    fi
fi

headers=()
for h in api/host_guest/qor_monitor_guest_api.h api/host_guest/qor_string_encrypt.h \
    include/host/qor_monitor_api_struct_common.h api/include/qor_api_error.h api/include/qor_api_version.h \
    include/qor_base.h include/qor_errno_base.h; do
    headers+=(--header-file "$root/$h")
done
# The interface of a library as abidw sees it through the public headers, with the source paths made
# relative so that the record does not depend on where the tree lies.
describe() { # library output
    abidw --no-corpus-path --no-show-locs --no-comp-dir-path --drop-private-types --type-id-style hash \
        "${headers[@]}" --out-file "$2.raw" "$1"
    sed "s|$root/||g" "$2.raw" >"$2"
    rm -f "$2.raw"
}

if [ "$mode" = record ]; then
    describe "$library" "$record"
    echo "recorded the interface of $library in $record"
    exit 0
fi

describe "$library" "$work/fresh.abi"
set +e
abidiff --no-added-syms "$record" "$work/fresh.abi" >"$work/abidiff.txt" 2>&1
rc=$?
abidiff "$record" "$work/fresh.abi" >"$work/abidiff-all.txt" 2>&1
rc_all=$?
set -e
# abidiff's status bits: 1 error, 2 usage error, 4 an ABI change, 8 an incompatible change.
if [ $((rc & 3)) -ne 0 ]; then
    echo "FAILED: abidiff could not compare (status $rc)"
    cat "$work/abidiff.txt"
    exit 1
fi
if [ $((rc & 8)) -ne 0 ]; then
    echo "FAILED: the exported interface changed incompatibly against abi/libqormonitorguestapi.abi:"
    cat "$work/abidiff.txt"
    exit 1
fi
if [ "$rc_all" -ne 0 ]; then
    echo "note: compatible interface changes; renew the record with tests/packaging/test_abi.sh --record:"
    cat "$work/abidiff-all.txt"
fi

# The check must catch an incompatible change: a stub with one function of another signature and the
# others missing fails it.
cat >"$work/stub.c" <<'STUB'
__attribute__((visibility("default"))) int SendMsg(int level) { return level; }
STUB
cc -g -shared -fPIC -Wl,-soname,libqormonitorguestapi.so.1 -o "$work/libstub.so" "$work/stub.c"
describe "$work/libstub.so" "$work/stub.abi"
set +e
abidiff "$record" "$work/stub.abi" >"$work/abidiff-stub.txt" 2>&1
rc_stub=$?
set -e
if [ $((rc_stub & 8)) -eq 0 ]; then
    echo "FAILED: abidiff did not report the stub's incompatible interface (status $rc_stub)"
    cat "$work/abidiff-stub.txt"
    exit 1
fi
echo "the exported interface matches abi/libqormonitorguestapi.abi"
