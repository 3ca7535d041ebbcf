#!/usr/bin/env bash
# Captures a real session on the loopback interface, the C++ example guest (with the library) against
# qor-host-sim, and checks the dissector on it: no decoding errors, the handshake fields the guest sends,
# and the same number of log lines, heartbeats and upload pieces as the simulator, which decodes the bytes
# with its own code, reports.
#   tools/wireshark/test_dissector_live.sh BUILD_DIR WORK_DIR
# Installs tshark only when it is absent; exits 77 (skipped) when it cannot be installed or the loopback
# interface cannot be captured on this machine.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

if ! command -v tshark >/dev/null 2>&1; then
    echo "tshark is absent: installing it"
    if ! bash "$root/scripts/deps.sh" tshark >install.log 2>&1 || ! command -v tshark >/dev/null 2>&1; then
        echo "SKIPPED: tshark could not be installed (see $work/install.log); the live capture is not checked"
        exit 77
    fi
fi

cp "$build/examples/cpp_guest/qor_cpp_guest" .
"$build/qor-host-sim" --keygen host.key >/dev/null
printf 'abc\n' >host.pw
chmod 600 host.pw
printf 'HOST_PASSWORD=abc\nHOST_PUBLIC_KEY=%s\nHEART_BEAT=3\nLOG_LEVEL=3\n' "$(cat host.key.pub)" >config.ini
for i in $(seq 1 40); do echo "line $i of the uploaded file"; done >upload.txt

# 'online': the resume phase is over; requests may follow at once.
cat >operator.txt <<OPS
wait online 15000
login-check admin pw1
start
set interval_ms 50
set label live
upload $work/upload.txt $work/uploaded.txt 100
wait upload_result 10000
sleep 1500
stop
wait operate_result 5000
sleep 2500
close
wait close 5000
echo operator done
OPS

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

: >sim.out  # exists before the simulator's redirect does: the first read below must not fail
"$build/qor-host-sim" --port 0 --key host.key --password-file host.pw --script operator.txt --no-stdin \
    --quiet-heartbeats >sim.out 2>&1 &
sim=$!
pids+=($sim)
port=""
for _ in $(seq 1 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' sim.out | head -1)
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { echo "FAILED: qor-host-sim did not start"; cat sim.out; exit 1; }

# tshark prints each packet it captures (-P -l); UDP probes to the port show when the capture is running.
tshark -n -i lo -f "port $port" -w live.pcapng -P -l >capture.out 2>&1 &
capture=$!
pids+=($capture)
for _ in $(seq 1 100); do
    kill -0 $capture 2>/dev/null || break
    echo probe 2>/dev/null >/dev/udp/127.0.0.1/"$port" || true
    grep -q 'UDP' capture.out && break
    sleep 0.1
done
if ! grep -q 'UDP' capture.out; then
    echo "SKIPPED: the loopback interface cannot be captured here:"
    cat capture.out
    exit 77
fi

QOR_EXAMPLE_MONITOR_USER=admin QOR_EXAMPLE_MONITOR_PASSWORD=pw1 ./qor_cpp_guest 127.0.0.1 "$port" guest1 \
    >guest.out 2>&1 &
guest=$!
pids+=($guest)
for _ in $(seq 1 300); do
    grep -q 'operator done' sim.out && break
    sleep 0.1
done
grep -q 'operator done' sim.out || { echo "FAILED: the operator script did not finish"; cat sim.out | head -40; exit 1; }
kill -TERM $guest
wait $guest || true
sleep 0.3 # the last segments reach the capture
kill -TERM $capture
wait $capture || true

tshark -n -r live.pcapng -X lua_script:"$here/qor_monitor.lua" -d tcp.port=="$port",qor -T pdml \
    >decoded.pdml 2>tshark.err || { head -20 tshark.err; exit 1; }
if grep -q -i 'lua error\|malformed\|qor.short_body\|qor.bad_size' decoded.pdml tshark.err; then
    echo "FAILED: the dissector reported an error on the live capture:"
    grep -i -m5 'lua error\|malformed\|qor.short_body\|qor.bad_size' decoded.pdml tshark.err
    exit 1
fi
sed -n 's/.*<field name="\(qor\.[^"]*\)".* show="\([^"]*\)".*/\1=\2/p' decoded.pdml >decoded.txt

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
for row in "qor.si.name=qor_client" "qor.si.version=1.1.18.17" "qor.si.type=10" "qor.login.user=guest1" \
    "qor.login.param_count=4" "qor.login.param=3" "qor.term.local_ip=127.0.0.1" "qor.term.user_type=0" \
    "qor.login.uid=1" "qor.resume.count=0" "qor.mon.user_name=admin" "qor.mon.error_id=0" \
    "qor.param.key=interval_ms" "qor.log.topic=live" "qor.upload.filename=$work/uploaded.txt" \
    "qor.upload.result=0" "qor.op.operate=1"; do
    grep -q -x -F -- "$row" decoded.txt || fail "no decoded field $row"
done

# Per message code, what the guest sent (to the simulator's port) on the first link as the dissector
# counts it; the guest reconnects after the close, and that second link is left out.
count_sent() {
    tshark -n -r live.pcapng -X lua_script:"$here/qor_monitor.lua" -d tcp.port=="$port",qor \
        -Y "tcp.stream == 0 && tcp.dstport == $port && qor" -T fields -e qor.code -E occurrence=a -E aggregator=' ' 2>/dev/null |
        tr ' ' '\n' | grep -c -x "$1" || true
}
count_received() {
    tshark -n -r live.pcapng -X lua_script:"$here/qor_monitor.lua" -d tcp.port=="$port",qor \
        -Y "tcp.stream == 0 && tcp.srcport == $port && qor" -T fields -e qor.code -E occurrence=a -E aggregator=' ' 2>/dev/null |
        tr ' ' '\n' | grep -c -x "$1" || true
}
sim_logs=$(grep -c 'link 1 <- log ' sim.out || true)
cap_logs=$(count_sent 8025)
[ "$sim_logs" -gt 0 ] && [ "$sim_logs" -eq "$cap_logs" ] ||
    fail "log lines: the simulator received $sim_logs, the dissector decoded $cap_logs"
sim_hb=$(sed -n 's/.*link 1 closed.* \([0-9][0-9]*\) heartbeats received.*/\1/p' sim.out)
cap_hb=$(count_sent 5)
# A heartbeat that the guest sends as the simulator closes the link is on the wire but not read by it.
[ -n "$sim_hb" ] && [ "$sim_hb" -gt 0 ] && [ "$cap_hb" -ge "$sim_hb" ] && [ "$cap_hb" -le $((sim_hb + 1)) ] ||
    fail "heartbeats: the simulator received ${sim_hb:-?}, the dissector decoded $cap_hb"
pieces=$(count_received 8032)
size=$(stat -c %s upload.txt)
want=$(((size + 99) / 100 + 1))
[ "$pieces" -eq "$want" ] || fail "upload: $((want - 1)) pieces of at most 100 bytes and a closing message expected, decoded $pieces"
[ "$(count_sent 8031)" -eq 1 ] || fail "upload: one result expected"
cmp -s upload.txt uploaded.txt || fail "the uploaded file differs from the original"

if [ $failures -ne 0 ]; then
    echo "decoded fields: $work/decoded.txt; simulator: $work/sim.out"
    exit 1
fi
echo "live session: $cap_logs log lines, $cap_hb heartbeats and $pieces upload messages decoded as the simulator saw them"
