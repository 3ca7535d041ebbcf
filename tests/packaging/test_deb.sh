#!/usr/bin/env bash
# Builds the Debian package with cpack in BUILD_DIR, checks its contents (dpkg-deb -c) and its Depends
# (dpkg-deb -f: libsodium), extracts it into a temporary folder and builds and runs the consumer project
# (the C and the C++ guest, through pkg-config) against the extracted files.
#   tests/packaging/test_deb.sh BUILD_DIR WORK_DIR CONSUMER_ARGS...
# CONSUMER_ARGS are -D definitions for tests/consumer/build_and_run.cmake (generator, compilers, flags).
# Exits 77 (skipped) when dpkg-deb is absent.
set -euo pipefail
build="$1" work="$2"
shift 2
root="$(cd "$(dirname "$0")/../.." && pwd)"
if ! command -v dpkg-deb >/dev/null 2>&1; then
    echo "SKIPPED: dpkg-deb is absent (not a Debian system)"
    exit 77
fi
rm -rf "$work"
mkdir -p "$work"
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb="$(ls "$work"/*.deb)"
echo "package: $deb"

fail=0
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' >"$work/contents.txt"
while read -r path; do
    [ -z "$path" ] && continue
    grep -qxF "$path" "$work/contents.txt" || { echo "FAILED: the package lacks $path"; fail=1; }
done <<'PATHS'
usr/lib/libqormonitorguestapi.so.1.1.18.17
usr/lib/libqormonitorguestapi.so.1
usr/lib/libqormonitorguestapi.so
usr/include/qormonitorguestapi/qor_monitor_guest_api.h
usr/include/qormonitorguestapi/qor_string_encrypt.h
usr/include/qormonitorguestapi/qor_api_error.h
usr/lib/cmake/QorMonitorGuestApi/QorMonitorGuestApiConfig.cmake
usr/lib/cmake/QorMonitorGuestApi/QorMonitorGuestApiConfigVersion.cmake
usr/lib/cmake/QorMonitorGuestApi/QorMonitorGuestApiTargets.cmake
usr/lib/pkgconfig/qormonitorguestapi.pc
usr/bin/qor-host-sim
usr/share/man/man1/qor-host-sim.1
usr/share/man/man3/libqormonitorguestapi.3
usr/lib/wireshark/plugins/qor_monitor.lua
usr/share/doc/QorMonitorGuestApi/CHANGELOG.md
PATHS
# Nothing of the build folder or of internal headers.
if grep -E '(^|/)(qbase_|qapi_|qor_host_guest_private)' "$work/contents.txt"; then
    echo "FAILED: internal files in the package"
    fail=1
fi
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
grep -qE '(^|, )libsodium[0-9]+( |,|$)' <<<"$depends" || { echo "FAILED: Depends does not name libsodium"; fail=1; }
[ "$(dpkg-deb -f "$deb" Package)" = "qormonitorguestapi" ] || { echo "FAILED: package name"; fail=1; }
[ "$(dpkg-deb -f "$deb" Version)" = "1.1.18.17" ] || { echo "FAILED: package version"; fail=1; }

dpkg-deb -x "$deb" "$work/root"
cmake -DVIA=pkg_config -DPREFIX="$work/root/usr" -DSOURCE_DIR="$root/tests/consumer" \
    -DWORK_DIR="$work/consumer" -DLIBDIR=lib "$@" -P "$root/tests/consumer/build_and_run.cmake" \
    >"$work/consumer.log" 2>&1 || { echo "FAILED: the consumer does not build or run against the package"; cat "$work/consumer.log"; exit 1; }
grep -h 'all checks passed' "$work/consumer.log" || true
[ "$fail" -eq 0 ] && echo "the Debian package holds what it must and the consumer builds against it"
exit "$fail"
