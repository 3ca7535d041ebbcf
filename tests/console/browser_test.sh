#!/usr/bin/env bash
# The web console in a real browser: qor-host-sim with --http on 127.0.0.1 and two C++ example guests,
# then browser_test.py drives headless Chromium (chromium-driver, python3-selenium) through the page and
# saves a screenshot as WORK_DIR/console.png.
#   tests/console/browser_test.sh BUILD_DIR WORK_DIR
# Debian's own python3 runs the driver script, where python3-selenium lives. Installs Chromium, its driver
# and Selenium only when absent; exits 77 (skipped) when they cannot be installed or the browser cannot
# start on this machine.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "$1" && pwd)"
work="$2"
rm -rf "$work"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
cd "$work"

have_browser() {
    command -v chromium >/dev/null 2>&1 && command -v chromedriver >/dev/null 2>&1 &&
        /usr/bin/python3 -c 'import selenium' >/dev/null 2>&1
}
if ! have_browser; then
    echo "Chromium, chromium-driver or python3-selenium is absent: installing them"
    if ! bash "$root/scripts/deps.sh" chromium >install.log 2>&1 || ! have_browser; then
        echo "SKIPPED: Chromium could not be installed (see $work/install.log); the page is not checked"
        exit 77
    fi
fi

"$build/qor-host-sim" --keygen host.key >/dev/null
printf 'pw-console\n' >host.pw
chmod 600 host.pw

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

: >sim.out
"$build/qor-host-sim" --port 0 --key host.key --password-file host.pw --no-stdin --json --quiet-heartbeats \
    --http 127.0.0.1:0 >sim.out 2>sim.err &
pids+=($!)
sim_pid=$!
port="" http=""
for _ in $(seq 1 100); do
    port=$(sed -n 's/.*"event":"listening".*"port":\([0-9]*\).*/\1/p' sim.out | head -1)
    http=$(sed -n 's/.*"event":"http".*"port":\([0-9]*\).*/\1/p' sim.out | head -1)
    [ -n "$port" ] && [ -n "$http" ] && break
    sleep 0.05
done
[ -n "$http" ] || { echo "FAILED: qor-host-sim did not start its console"; cat sim.out sim.err; exit 1; }

for user in guest1 guest2; do
    mkdir -p "$user"
    cp "$build/examples/cpp_guest/qor_cpp_guest" "$user/"
    printf 'HOST_PASSWORD=pw-console\nHOST_PUBLIC_KEY=%s\nHEART_BEAT=5\nLOG_LEVEL=3\n' "$(cat host.key.pub)" \
        >"$user/config.ini"
    (cd "$user" && QOR_EXAMPLE_MONITOR_USER=admin QOR_EXAMPLE_MONITOR_PASSWORD=secret-1 \
        exec ./qor_cpp_guest 127.0.0.1 "$port" "$user" >guest.out 2>&1) &
    pids+=($!)
done

printf 'speed=fast\nlimit=100\nmode=console\n' >upload.txt
status=0
/usr/bin/python3 "$here/browser_test.py" "http://127.0.0.1:$http/" "$work" "$sim_pid" || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    echo "simulator output: $work/sim.out"
fi
exit "$status"
