#!/usr/bin/env bash
# Builds the Debian packages the Debian way (dpkg-buildpackage -us -uc -b over debian/) from a copy of the
# source tree in WORK_DIR, so that the .debs, which dpkg-buildpackage writes into the parent folder of the
# tree, land in WORK_DIR and never beside the checkout. Then checks:
#   - the three packages and their -dbgsym packages exist, with the version of project(VERSION) and of
#     debian/changelog;
#   - what each package holds: the runtime only the library and its SONAME link, the development package
#     the headers, the .so link, the .pc file in the multiarch folder, the CMake package and the manual
#     page, qor-host-sim the tool, its manual page and the dissector; each its copyright file and
#     changelog.Debian.gz, manual pages compressed, binaries stripped (debug symbols in -dbgsym);
#   - the runtime package's symbols file, shlibs and ldconfig trigger, and its Depends: libsodium and the
#     C and C++ runtimes, nothing else; the development package's Depends on the runtime of the same
#     version and libsodium-dev;
#   - lintian reports no error and no warning on any of the three;
#   - the runtime package alone, extracted into a throw-away root, loads: a small C program dlopen()s the
#     library from there and calls GetLibraryVersion, with nothing of the tool present;
#   - the consumer project (the C and the C++ guest) builds and runs against the runtime and development
#     packages extracted together, through pkg-config and through find_package.
#   tests/packaging/test_deb.sh VERSION WORK_DIR CONSUMER_ARGS...
# CONSUMER_ARGS are -D definitions for tests/consumer/build_and_run.cmake (generator, compilers, flags).
# QOR_DEB_JOBS sets the build's parallel jobs (default 4). Installs dpkg-dev, debhelper, fakeroot and
# lintian through scripts/deps.sh when absent; exits 77 (skipped) when that fails or this is not Debian.
set -euo pipefail
version="$1" work="$2"
shift 2
root="$(cd "$(dirname "$0")/../.." && pwd)"
if ! command -v dpkg-deb >/dev/null 2>&1; then
    echo "SKIPPED: dpkg-deb is absent (not a Debian system)"
    exit 77
fi
rm -rf "$work"
mkdir -p "$work"
if ! command -v dpkg-buildpackage >/dev/null 2>&1 || ! command -v dh >/dev/null 2>&1 ||
    ! command -v lintian >/dev/null 2>&1; then
    echo "dpkg-buildpackage, debhelper or lintian is absent: installing them"
    if ! bash "$root/scripts/deps.sh" deb >"$work/install.log" 2>&1 || ! command -v dh >/dev/null 2>&1 ||
        ! command -v lintian >/dev/null 2>&1; then
        echo "SKIPPED: the Debian packaging tools could not be installed (see $work/install.log)"
        exit 77
    fi
fi

fail=0
failed() {
    echo "FAILED: $*"
    fail=1
}

# The tree as the repository has it (tracked files and new ones that are not ignored, so no build
# folder; a tracked file deleted in the work tree is left out), or, outside a git checkout, everything
# but build folders.
src="$work/src"
mkdir -p "$src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$root" && git ls-files -co --exclude-standard -z | tar -cf - --ignore-failed-read --null -T - 2>/dev/null) |
        tar -xf - -C "$src"
else
    tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$src"
fi

changelog_version="$(cd "$src" && dpkg-parsechangelog -S Version)"
[ "${changelog_version%-*}" = "$version" ] ||
    failed "debian/changelog's version $changelog_version is not the project's version $version"
deb_version="$changelog_version"

(cd "$src" && DEB_BUILD_OPTIONS="parallel=${QOR_DEB_JOBS:-4}" dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) ||
    {
        tail -60 "$work/build.log"
        echo "FAILED: dpkg-buildpackage (the whole log: $work/build.log)"
        exit 1
    }
echo "dpkg-buildpackage built:"
(cd "$work" && ls -1 ./*.deb)

runtime="$work/libqormonitorguestapi1_${deb_version}_amd64.deb"
dev="$work/libqormonitorguestapi-dev_${deb_version}_amd64.deb"
tool="$work/qor-host-sim_${deb_version}_amd64.deb"
for deb in "$runtime" "$dev" "$tool" "$work/libqormonitorguestapi1-dbgsym_${deb_version}_amd64.deb" \
    "$work/qor-host-sim-dbgsym_${deb_version}_amd64.deb"; do
    [ -f "$deb" ] || {
        echo "FAILED: no $(basename "$deb")"
        exit 1
    }
done

multiarch="usr/lib/x86_64-linux-gnu"
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./||; s|/$||' | grep -v '^$'; }
# need PACKAGE PATH...: each path is in the package.
need() {
    local deb="$1" path
    shift
    contents "$deb" >"$work/contents.txt"
    for path in "$@"; do
        grep -qxF "$path" "$work/contents.txt" || failed "$(basename "$deb") lacks $path"
    done
}
# only PACKAGE REGEX: every file of the package (folders aside) matches the extended regex.
only() {
    local deb="$1" pattern="$2" path
    while read -r path; do
        grep -qE "$pattern" <<<"$path" || failed "$(basename "$deb") holds $path, which belongs elsewhere"
    done < <(dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||')
}

for pkg in libqormonitorguestapi1 libqormonitorguestapi-dev qor-host-sim; do
    deb="$work/${pkg}_${deb_version}_amd64.deb"
    need "$deb" "usr/share/doc/$pkg/copyright" "usr/share/doc/$pkg/changelog.Debian.gz"
    [ "$(dpkg-deb -f "$deb" Version)" = "$deb_version" ] || failed "$pkg's version is not $deb_version"
done
need "$runtime" "$multiarch/libqormonitorguestapi.so.$version" "$multiarch/libqormonitorguestapi.so.1"
only "$runtime" "^($multiarch/libqormonitorguestapi\.so\.1(\.[0-9]+)*|usr/share/(doc|lintian/overrides)/libqormonitorguestapi1.*)$"
need "$dev" "$multiarch/libqormonitorguestapi.so" "$multiarch/pkgconfig/qormonitorguestapi.pc" \
    usr/include/qormonitorguestapi/qor_monitor_guest_api.h usr/include/qormonitorguestapi/qor_string_encrypt.h \
    usr/include/qormonitorguestapi/qor_api_error.h usr/include/qormonitorguestapi/qor_api_version.h \
    "$multiarch/cmake/QorMonitorGuestApi/QorMonitorGuestApiConfig.cmake" \
    "$multiarch/cmake/QorMonitorGuestApi/QorMonitorGuestApiConfigVersion.cmake" \
    "$multiarch/cmake/QorMonitorGuestApi/QorMonitorGuestApiTargets.cmake" \
    usr/share/man/man3/libqormonitorguestapi.3.gz
only "$dev" "^(usr/include/qormonitorguestapi/qor_[a-z_]+\.h|$multiarch/libqormonitorguestapi\.so|$multiarch/pkgconfig/qormonitorguestapi\.pc|$multiarch/cmake/QorMonitorGuestApi/[A-Za-z-]+\.cmake|usr/share/man/man3/libqormonitorguestapi\.3\.gz|usr/share/(doc|lintian/overrides)/libqormonitorguestapi-dev.*)$"
need "$tool" usr/bin/qor-host-sim usr/share/man/man1/qor-host-sim.1.gz "$multiarch/wireshark/plugins/qor_monitor.lua"
only "$tool" "^(usr/bin/qor-host-sim|usr/share/man/man1/qor-host-sim\.1\.gz|$multiarch/wireshark/plugins/qor_monitor\.lua|usr/share/qormonitorguestapi/wireshark/qor_monitor\.lua|usr/share/(doc|lintian/overrides)/qor-host-sim.*)$"
# Nothing of the build folder or of internal headers anywhere.
for deb in "$runtime" "$dev" "$tool"; do
    if contents "$deb" | grep -E '(^|/)(qbase_|qapi_|qor_host_guest_private|obj-)'; then
        failed "internal files in $(basename "$deb")"
    fi
done

# Stripped binaries, their debug symbols in the -dbgsym packages.
mkdir -p "$work/all"
for deb in "$runtime" "$dev" "$tool"; do dpkg-deb -x "$deb" "$work/all"; done
for binary in "$work/all/$multiarch/libqormonitorguestapi.so.$version" "$work/all/usr/bin/qor-host-sim"; do
    sections="$(readelf -S "$binary")"
    if grep -qE '\.(debug_info|symtab)\b' <<<"$sections"; then
        failed "$(basename "$binary") is not stripped"
    fi
done
for dbgsym in libqormonitorguestapi1 qor-host-sim; do
    contents "$work/${dbgsym}-dbgsym_${deb_version}_amd64.deb" >"$work/contents.txt"
    grep -qE 'usr/lib/debug/\.build-id/.*\.debug$' "$work/contents.txt" || failed "$dbgsym-dbgsym holds no debug file"
done

# The runtime's control files: symbols (or shlibs) and the ldconfig trigger; its Depends.
dpkg-deb -e "$runtime" "$work/runtime-control"
[ -s "$work/runtime-control/symbols" ] || [ -s "$work/runtime-control/shlibs" ] ||
    failed "the runtime package has neither a symbols nor a shlibs file"
grep -q 'GetLibraryVersion@Base' "$work/runtime-control/symbols" 2>/dev/null ||
    failed "the symbols file does not list GetLibraryVersion"
grep -qE '^activate-noawait ldconfig$' "$work/runtime-control/triggers" 2>/dev/null ||
    failed "the runtime package has no ldconfig trigger"
depends="$(dpkg-deb -f "$runtime" Depends)"
echo "libqormonitorguestapi1 Depends: $depends"
names="$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -v '^$' | sort | tr '\n' ' ')"
[ "$names" = "libc6 libgcc-s1 libsodium23 libstdc++6 " ] ||
    failed "the runtime package depends on '$names', not exactly libc6 libgcc-s1 libsodium23 libstdc++6"
dev_depends="$(dpkg-deb -f "$dev" Depends)"
echo "libqormonitorguestapi-dev Depends: $dev_depends"
grep -qF "libqormonitorguestapi1 (= $deb_version)" <<<"$dev_depends" ||
    failed "the development package does not depend on libqormonitorguestapi1 (= $deb_version)"
grep -qE '(^|, )libsodium-dev( |,|$)' <<<"$dev_depends" || failed "the development package does not depend on libsodium-dev"
echo "qor-host-sim Depends: $(dpkg-deb -f "$tool" Depends)"

# lintian: no error and no warning (its overrides are in debian/*.lintian-overrides, each with its reason).
set +e
lintian --fail-on error,warning "$runtime" "$dev" "$tool" >"$work/lintian.txt" 2>&1
lintian_rc=$?
set -e
grep -v 'running with root privileges is not recommended' "$work/lintian.txt" || true
[ "$lintian_rc" -eq 0 ] || failed "lintian reports errors or warnings (status $lintian_rc)"

# The runtime package alone in a throw-away root: the library loads and answers, with no tool there.
dpkg-deb -x "$runtime" "$work/runtime-root"
[ ! -e "$work/runtime-root/usr/bin" ] || failed "the runtime root holds usr/bin"
cat >"$work/load.c" <<'LOAD'
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
int main(int argc, char** argv) {
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    const char* (*get_version)(void);
    if (argc < 3 || library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    *(void**)&get_version = dlsym(library, "GetLibraryVersion");
    if (get_version == NULL) {
        fprintf(stderr, "dlsym: %s\n", dlerror());
        return 1;
    }
    printf("loaded %s: GetLibraryVersion() = %s\n", argv[1], get_version());
    return strcmp(get_version(), argv[2]) == 0 ? 0 : 1;
}
LOAD
cc -o "$work/load" "$work/load.c" -ldl
mkdir -p "$work/load-run"
cp "$work/load" "$work/load-run/"
"$work/load-run/load" "$work/runtime-root/$multiarch/libqormonitorguestapi.so.1" "$version" ||
    failed "the runtime package alone does not load, or GetLibraryVersion is not $version"
needed="$(readelf -d "$work/runtime-root/$multiarch/libqormonitorguestapi.so.1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')"
echo "the library needs: $needed"
grep -qE 'httplib|ssl|crypto|brotli|libz' <<<"$needed" && failed "the library needs a library of the tool"

# Guests built against the runtime and development packages together.
for via in pkg_config find_package; do
    cmake -DVIA=$via -DPREFIX="$work/all/usr" -DSOURCE_DIR="$root/tests/consumer" \
        -DWORK_DIR="$work/consumer-$via" -DLIBDIR=lib/x86_64-linux-gnu "$@" \
        -P "$root/tests/consumer/build_and_run.cmake" >"$work/consumer-$via.log" 2>&1 || {
        failed "the consumer does not build or run against the packages ($via)"
        cat "$work/consumer-$via.log"
    }
done

[ "$fail" -eq 0 ] && echo "the Debian packages are split, lintian-clean and hold what they must; the runtime loads alone"
exit "$fail"
