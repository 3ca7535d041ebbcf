#!/usr/bin/env bash
# Renders the two installed manual pages with man -l and checks what each must cover: qor-host-sim(1)
# every option that `qor-host-sim --help` lists and the exit statuses, libqormonitorguestapi(3) the
# eight functions, their threads, the errors and the configuration keys. groff's warnings fail the test.
#   tests/packaging/test_man.sh PREFIX MANDIR BINDIR WORK
# Installs man-db and groff only when absent; exits 77 (skipped) when they cannot be installed.
set -euo pipefail
prefix="$1" mandir="$2" bindir="$3" work="$4"
root="$(cd "$(dirname "$0")/../.." && pwd)"
mkdir -p "$work"
if ! command -v man >/dev/null 2>&1 || ! command -v nroff >/dev/null 2>&1; then
    if ! bash "$root/scripts/deps.sh" man >"$work/install.log" 2>&1 || ! command -v man >/dev/null 2>&1; then
        echo "SKIPPED: man-db or groff could not be installed (see $work/install.log)"
        exit 77
    fi
fi
fail=0
# One line per paragraph (no wrapping, no hyphenation) in plain ASCII.
render() { LC_ALL=C MANWIDTH=2000 man --warnings -l "$1" 2>"$work/warnings.txt"; }
need() { # page text what
    if ! grep -qF -- "$2" <<<"$1"; then
        echo "FAILED: $3 lacks: $2"
        fail=1
    fi
}

for page in "$prefix/$mandir/man1/qor-host-sim.1" "$prefix/$mandir/man3/libqormonitorguestapi.3"; do
    if [ ! -f "$page" ]; then
        echo "FAILED: $page is not installed"
        exit 1
    fi
    if ! render "$page" >"$work/$(basename "$page").txt"; then
        echo "FAILED: man -l $page"
        exit 1
    fi
    if [ -s "$work/warnings.txt" ]; then
        echo "FAILED: groff warns about $page:"
        cat "$work/warnings.txt"
        fail=1
    fi
done

sim_page="$(cat "$work/qor-host-sim.1.txt")"
help="$("$prefix/$bindir/qor-host-sim" --help)"
options="$(grep -oE '^  --[a-z-]+' <<<"$help" | sort -u)"
[ -n "$options" ] || { echo "FAILED: no options found in --help"; exit 1; }
for option in $options; do
    need "$sim_page" "$option" "qor-host-sim(1)"
done
for piece in "EXIT STATUS" "expect TEXT" "status" "upload_progress"; do
    need "$sim_page" "$piece" "qor-host-sim(1)"
done
for code in 0 1 2 3; do
    grep -qE "^ {7}$code +[A-Z]" <<<"$sim_page" || { echo "FAILED: qor-host-sim(1) lacks exit status $code"; fail=1; }
done

lib_page="$(cat "$work/libqormonitorguestapi.3.txt")"
for piece in RegisterMonitorClientLoginFunc RegisterStartFunc RegisterStopFunc RegisterDisconnectedFunc \
    RegisterSetParameterFunc RegisterConnectedFunc ConnectToMonitor SendMsg GetApiLastError GetLibraryVersion \
    THREADS ERRORS CONFIGURATION LOG_LEVEL HEART_BEAT CLIENT_ID HOST_PASSWORD HOST_PUBLIC_KEY AUTO_RECONNECT \
    RECONNECT_MIN_MS RECONNECT_MAX_MS CONNECT_TIMEOUT_MS ANSWER_TIMEOUT_MS SEND_STALL_MS "[QOR:n]" "[OS:n]" "[file:line]" \
    "10230003" "api work" "qor_string_encrypt.h"; do
    need "$lib_page" "$piece" "libqormonitorguestapi(3)"
done

[ "$fail" -eq 0 ] && echo "both manual pages render and cover what they must"
exit "$fail"
