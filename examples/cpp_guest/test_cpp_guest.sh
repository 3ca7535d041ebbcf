#!/usr/bin/env bash
# Runs the C++ example guest against qor-host-sim: an operator starts it, changes its parameters (one
# unknown key, one bad value), checks two monitor logins, closes the link and later stops it. The guest
# must apply the parameters, forward log lines from all three workers with the new topic, reconnect by
# itself after the close and report its started state at the new login.
#   examples/cpp_guest/test_cpp_guest.sh BUILD_DIR WORK_DIR
set -euo pipefail
build="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# The library reads config.ini beside the executable, so the guest runs from a copy in the work folder.
cp "$build/examples/cpp_guest/qor_cpp_guest" .
"$build/qor-host-sim" --keygen host.key >/dev/null
printf 'abc\n' >host.pw
chmod 600 host.pw
printf 'HOST_PASSWORD=abc\nHOST_PUBLIC_KEY=%s\nHEART_BEAT=3\nLOG_LEVEL=3\n' "$(cat host.key.pub)" >config.ini

# 'online': the resume phase is over; requests may follow at once.
cat >operator.txt <<'OPS'
wait online 15000
start
set interval_ms 50
set label demo
set alarm_threshold 11
set nope 1
login-check admin pw1
login-check admin wrong
wait login_check_result 5000
sleep 600
close
wait online 15000
sleep 400
stop
wait operate_result 5000
echo operator done
OPS

"$build/qor-host-sim" --port 0 --key host.key --password-file host.pw --script operator.txt --no-stdin \
    --quiet-heartbeats >sim.out 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT
port=""
for _ in $(seq 1 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' sim.out | head -1)
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { echo "FAILED: qor-host-sim did not start"; cat sim.out; exit 1; }

# The guest runs until the operator is done (at most 30 s), then ends by SIGTERM.
QOR_EXAMPLE_MONITOR_USER=admin QOR_EXAMPLE_MONITOR_PASSWORD=pw1 ./qor_cpp_guest 127.0.0.1 "$port" guest1 \
    >guest.out 2>&1 &
guest=$!
for _ in $(seq 1 300); do
    grep -q 'operator done' sim.out && break
    sleep 0.1
done
kill -TERM $guest
wait $guest || { echo "FAILED: the guest exited with $?"; cat guest.out; exit 1; }

failures=0
# file | extended regular expression | what it shows
while IFS='|' read -r file pattern what; do
    [ -z "$file" ] && continue
    if ! grep -E -q -- "$pattern" "$file"; then
        echo "FAILED: $what (no match for /$pattern/ in $file)"
        failures=$((failures + 1))
    fi
done <<'ROWS'
guest.out|^\[guest\] header version 1\.1\.18\.17$|the guest names the version of its header as such
guest.out|set interval_ms = 50: applied|the interval parameter is applied
guest.out|set alarm_threshold = 11: bad value|an out-of-range value is refused
sim.out|param_result .*key="label" error_id=0|the label parameter is answered as applied
sim.out|param_result .*key="alarm_threshold" error_id=2|a bad value is answered with 2
sim.out|param_result .*key="nope" error_id=1|an unknown key is answered with 1
sim.out|login_check_result .*user="admin" error_id=0|the configured monitor user is accepted
sim.out|login_check_result .*user="admin" error_id=1|a wrong monitor password is refused
sim.out|link 1 <- log .*\["demo"\] "worker 1 |worker 1 forwards lines with the new topic
sim.out|link 1 <- log .*\["demo"\] "worker 2 |worker 2 forwards lines with the new topic
sim.out|link 1 <- log .*\["demo"\] "worker 3 |worker 3 forwards lines with the new topic
sim.out|link 2 <- login .*started=1|the guest reconnects and reports that it is started
sim.out|link 2 <- log |log lines flow again after the reconnection
sim.out|link 2 <- operate_result .*operate=1 .*error_id=0|the stop request on the new link is carried out
ROWS
if [ $(grep -c 'logged in to' guest.out) -lt 2 ]; then
    echo "FAILED: the guest should have logged in twice"
    failures=$((failures + 1))
fi
if [ $failures -ne 0 ]; then
    echo "--- guest.out"; cat guest.out
    echo "--- sim.out (without log lines)"; grep -v ' <- log ' sim.out | head -60
    exit 1
fi
echo "the C++ example guest passed every check"
