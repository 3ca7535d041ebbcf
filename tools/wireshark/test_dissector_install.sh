#!/usr/bin/env bash
# Installs the build's tools component into WORK/home/.local, the prefix whose lib/wireshark/plugins is
# the personal Lua plug-in folder of a user with that home, and checks that tshark then knows the qor
# protocol without any -X option (and does not know it without the installation).
#   tools/wireshark/test_dissector_install.sh BUILD_DIR WORK_DIR LIBDIR
# Installs tshark only when it is absent; exits 77 (skipped) when it cannot be installed.
set -euo pipefail
build="$1" work="$2" libdir="$3"
root="$(cd "$(dirname "$0")/../.." && pwd)"
rm -rf "$work"
mkdir -p "$work/home" "$work/empty"
if ! command -v tshark >/dev/null 2>&1; then
    if ! bash "$root/scripts/deps.sh" tshark >"$work/install.log" 2>&1 || ! command -v tshark >/dev/null 2>&1; then
        echo "SKIPPED: tshark could not be installed (see $work/install.log)"
        exit 77
    fi
fi
if [ "$libdir" != "lib" ]; then
    echo "SKIPPED: the build installs libraries into $libdir, not lib, so ~/.local/$libdir is no plug-in folder"
    exit 77
fi
cmake --install "$build" --prefix "$work/home/.local" --component tools >"$work/cmake-install.log"
knows_qor() { HOME="$1" tshark -G protocols 2>/dev/null | grep -qE $'\tqor$'; }
if knows_qor "$work/empty"; then
    echo "FAILED: tshark knows qor without the installation (is the dissector installed system-wide?)"
    exit 1
fi
if ! knows_qor "$work/home"; then
    echo "FAILED: tshark does not load $work/home/.local/lib/wireshark/plugins/qor_monitor.lua"
    HOME="$work/home" tshark -G folders 2>&1 | grep -i lua
    exit 1
fi
echo "tshark loads the installed dissector from the prefix's lib/wireshark/plugins"
