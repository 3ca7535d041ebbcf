#!/usr/bin/env bash
# The main job: installs what is missing, builds the library, the example guest and qor-host-sim, then plays
# a short operator session between the two and prints what each side saw:
#   1. qor-host-sim starts on a free port of 127.0.0.1 with a fresh key pair and a fresh random password;
#   2. the example guest gets a config.ini beside it (HOST_PASSWORD, HOST_PUBLIC_KEY) and logs in;
#   3. the operator script checks two monitor logins, starts the strategy, sets a parameter, uploads a
#      small file, stops the strategy and closes the link; the guest forwards log lines and an alarm and
#      sees its disconnected callback.
#   bash scripts/demo.sh            build in ./build, run in ./build/demo
#   bash scripts/demo.sh --http     instead: qor-host-sim with its web console and two C++ example guests,
#                                   running until Ctrl-C; open the printed address in a browser
#                                   (QOR_DEMO_HTTP=ADDR:PORT, default 127.0.0.1:8765)
# BUILD_DIR overrides the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

dir="${BUILD_DIR:-build}"
cmake -S . -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" -j "$(nproc)" --target qormonitorguestapi qor_example_guest qor_cpp_guest qor-host-sim

if [ "${1:-}" = "--http" ]; then
    demo="$dir/demo-http"
    rm -rf "$demo"
    mkdir -p "$demo"
    demo="$(cd "$demo" && pwd)"
    "$dir/qor-host-sim" --keygen "$demo/host.key" >/dev/null
    QOR_DEMO_PASSWORD="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)"
    export QOR_DEMO_PASSWORD
    pids=()
    trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
    : >"$demo/host.out"
    "$dir/qor-host-sim" --key "$demo/host.key" --password-env QOR_DEMO_PASSWORD --quiet-heartbeats --no-stdin \
        --http "${QOR_DEMO_HTTP:-127.0.0.1:8765}" >"$demo/host.out" 2>&1 &
    pids+=($!)
    for _ in $(seq 1 100); do
        grep -q 'web console on' "$demo/host.out" && break
        sleep 0.1
    done
    grep -q 'web console on' "$demo/host.out" || { cat "$demo/host.out" >&2; exit 1; }
    port="$(sed -n -E 's/.*listening on 127\.0\.0\.1:([0-9]+).*/\1/p' "$demo/host.out")"
    for user in guest1 guest2; do
        mkdir -p "$demo/$user"
        cp "$dir/examples/cpp_guest/qor_cpp_guest" "$demo/$user/"
        (umask 077 && printf 'HOST_PASSWORD=%s\nHOST_PUBLIC_KEY=%s\nHEART_BEAT=15\nLOG_LEVEL=3\n' "$QOR_DEMO_PASSWORD" \
            "$(cat "$demo/host.key.pub")" >"$demo/$user/config.ini")
        (cd "$demo/$user" && QOR_EXAMPLE_MONITOR_USER=operator QOR_EXAMPLE_MONITOR_PASSWORD=op-pass \
            exec ./qor_cpp_guest 127.0.0.1 "$port" "$user" >guest.out 2>&1) &
        pids+=($!)
    done
    echo "== $(grep -m1 'web console on' "$demo/host.out" | sed 's/^\[[^]]*\] //')"
    echo "   two guests (guest1, guest2) log in; monitor login: operator / op-pass; parameters: interval_ms,"
    echo "   alarm_threshold, label. The simulator's lines are in $demo/host.out. Ctrl-C ends the demo."
    wait "${pids[0]}"
    exit 0
fi

demo="$dir/demo"
rm -rf "$demo"
mkdir -p "$demo"
demo="$(cd "$demo" && pwd)"
# The guest reads config.ini and writes its log folder beside its own executable: give it a folder of its own.
cp "$dir/examples/qor_example_guest" "$demo/"
printf 'speed=fast\nlimit=100\nmode=demo\n' >"$demo/strategy.txt"
upload_target="$demo/received-strategy.txt"

# A fresh password for this run, handed to the simulator through its environment (not its command line).
QOR_DEMO_PASSWORD="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)"
export QOR_DEMO_PASSWORD

cat >"$demo/operator.script" <<EOF
wait connect 15000
wait resume 15000
sleep 300
echo ---- operator: check two monitor logins (the guest knows only 'operator')
login-check operator op-pass 10.0.0.7 001A2B3C4D5E
wait login_check_result
login-check intruder guess 10.0.0.8 001A2B3C4D5F
wait login_check_result
echo ---- operator: start the strategy
start
wait operate_result
wait log 3000
echo ---- operator: set a parameter
set speed fast
wait param_result
wait log 3000
echo ---- operator: upload a small file to the guest, in chunks of 16 bytes
upload $demo/strategy.txt $upload_target 16
wait upload_result
echo ---- operator: stop the strategy
stop
wait operate_result
wait log 3000
sleep 300
echo ---- operator: close the link: the guest logs in again by itself
close
wait connect 15000
wait resume 15000
sleep 300
quit
EOF

host_out="$demo/host.out"
: >"$host_out"
echo "== starting qor-host-sim (fresh key pair, random password, free port)"
"$dir/qor-host-sim" --password-env QOR_DEMO_PASSWORD --user demo-guest --uid 7 --quiet-heartbeats \
    --script "$demo/operator.script" --no-stdin 2>&1 | tee "$host_out" | sed -u 's/^/  host  | /' &
sim_pid=$!

listening=""
for _ in $(seq 1 100); do
    listening="$(grep -m1 'listening on' "$host_out" || true)"
    [ -n "$listening" ] && break
    sleep 0.1
done
if [ -z "$listening" ]; then
    echo "qor-host-sim did not start" >&2
    exit 1
fi
port="$(sed -E 's/.*listening on 127\.0\.0\.1:([0-9]+).*/\1/' <<<"$listening")"
public_key="$(sed -E 's/.*public key ([0-9a-f]{64}).*/\1/' <<<"$listening")"

umask 077
cat >"$demo/config.ini" <<EOF
LOG_LEVEL=4
HEART_BEAT=15
CLIENT_ID=1
HOST_PASSWORD=$QOR_DEMO_PASSWORD
HOST_PUBLIC_KEY=$public_key
AUTO_RECONNECT=1
EOF
umask 022
echo "== wrote $demo/config.ini (password hidden, host public key $public_key)"

echo "== starting the example guest: qor_example_guest 127.0.0.1 $port demo-guest"
guest_status=0
"$demo/qor_example_guest" 127.0.0.1 "$port" demo-guest 2>&1 | sed -u 's/^/  guest | /' || guest_status=$?
wait "$sim_pid" || true

echo "== result"
if cmp -s "$demo/strategy.txt" "$upload_target"; then
    echo "  uploaded file $upload_target is identical to what the operator sent:"
    sed 's/^/    /' "$upload_target"
else
    echo "  the uploaded file is missing or differs" >&2
    guest_status=1
fi
log_file="$(ls "$demo"/log/monitor.guest.log.* 2>/dev/null | head -1 || true)"
if [ -n "$log_file" ]; then
    echo "  guest library log $log_file (last lines):"
    tail -n 8 "$log_file" | sed 's/^/    /'
    if grep -qF "$QOR_DEMO_PASSWORD" "$log_file"; then
        echo "  the password appears in the log" >&2
        guest_status=1
    fi
fi
if [ "$guest_status" -eq 0 ]; then
    echo "== demo finished"
else
    echo "== demo failed" >&2
fi
exit "$guest_status"
