#!/usr/bin/env bash
# Checks the Lua dissector on a capture built from hand-encoded bytes: a whole guest session (description
# exchange, name-server query, login, resume, heartbeat, the monitor commands and their answers, an
# upload, log lines, logout), with a frame split over two TCP segments, two frames in one segment and a
# message carried in two frames. text2pcap turns the bytes into a capture, tshark decodes it with the
# dissector, and the decoded fields must match the expected values in order.
#   tools/wireshark/test_dissector.sh [work-folder]
# Installs tshark only when it is absent; exits 77 (skipped) when it cannot be installed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="${1:-$(mktemp -d)}"
mkdir -p "$work"

if ! command -v tshark >/dev/null 2>&1 || ! command -v text2pcap >/dev/null 2>&1; then
    echo "tshark or text2pcap is absent: installing it"
    if ! bash "$root/scripts/deps.sh" tshark >"$work/install.log" 2>&1 ||
        ! command -v tshark >/dev/null 2>&1 || ! command -v text2pcap >/dev/null 2>&1; then
        echo "SKIPPED: tshark could not be installed (see $work/install.log); the dissector is not checked"
        exit 77
    fi
fi

# ---- byte encoding, little-endian, every byte written explicitly -----------------------------------
le() { # value width: the value's low <width> bytes, lowest first
    local v=$1 n=$2 i out=""
    for ((i = 0; i < n; i++)); do out+=$(printf '%02x ' $(((v >> (8 * i)) & 255))); done
    printf '%s' "$out"
}
text() { printf '%s' "$1" | od -An -v -tx1 | tr -s ' \n' '  ' | sed 's/^ //'; }
fixed() { # text width: the text, then zero bytes up to width
    local t h pad i
    t=$(text "$1")
    h=$((${#t} / 3))
    pad=""
    for ((i = h; i < $2; i++)); do pad+="00 "; done
    printf '%s%s' "$t" "$pad"
}
counted() { # text: signed 32-bit length counting the NUL, the bytes, the NUL
    printf '%s%s00 ' "$(le $((${#1} + 1)) 4)" "$(text "$1")"
}
bytes_of() { local h="${1// /}"; echo $((${#h} / 2)); }
# message code acc_id status body: the 16-byte service-call header and the body
message() {
    printf '00 00 00 00 %s%s%s%s' "$(le "$1" 2)" "$(le $((($2 << 2) | $3)) 2)" "$(le 0 8)" "$4"
}
# frame seq flag data [magic]: 32-byte frame header (seq in bytes 8..12 and the low half of byte 13,
# flag in the high half of byte 13, size in bytes 14..15) and the data
frame() {
    local size=$((32 + $(bytes_of "$3")))
    local magic=${4:-0}
    printf '%s00 00 00 00 %s%s%s%s%s' "$(le "$magic" 4)" "$(le "$1" 5)" \
        "$(printf '%02x ' $(((($1 >> 40) & 15) | ($2 << 4))))" "$(le $size 2)" "$(le 0 16)" "$3"
}
EOM=2
g=0   # frames sent by the guest
h=0   # frames sent by the host
seg="" # frames of the TCP segment being built
gframe() { g=$((g + 1)); seg+=$(frame $g "$@"); }
hframe() { h=$((h + 1)); seg+=$(frame $h "$@"); }
capture="$work/capture.txt"
: >"$capture"
# One TCP segment guest -> host (I) or host -> guest (O): the given bytes, else the frames built so far.
guest() { printf 'I 000000 %s\n' "${1:-$seg}" >>"$capture"; seg=""; }
host() { printf 'O 000000 %s\n' "${1:-$seg}" >>"$capture"; seg=""; }

# ---- the session ------------------------------------------------------------------------------------
md5_abc="900150983cd24fb0d6963f7d28e17f72"
gframe $EOM "$(message 6 0 0 "$(le 1 8)01 01 12 11 $(fixed qor_client 32)$(le 0 4)")"
guest
hframe $EOM "$(message 6 0 0 "$(le 77 8)02 00 05 01 $(fixed host_sim 32)$(le 10 4)")"
host
gframe $EOM "$(message 7 0 0 "$(fixed guest-01 32)$(fixed $md5_abc 33)00 00 00 $(le 10 4)")"
guest
hframe $EOM "$(message 7 0 0 "$(fixed 10.0.0.5 16)$(le 9100 2)00 00 $(le 1 4)")"
host
hframe $EOM "$(message 7 0 1 "")"
host
params="4#2#150#16#c2VhbGVkLXB3ZA==0#"
terminal="$(le 0 4)$(fixed 127.0.0.1 16)$(fixed 001A2B3C4D5E 16)$(fixed DISK-0001 24)01 00 00 00 "
gframe $EOM "$(message 19 0 0 "$(fixed guest-01 32)$(fixed $md5_abc 33)$(counted "$params")$terminal")"
login="$seg"
guest "${login:0:150}" # the login request arrives in two TCP segments, cut inside a field
guest "${login:150}"
hframe $EOM "$(message 1 0 0 "$(le 7 2)$(fixed welcome 256)")"
host
gframe $EOM "$(message 12 0 0 "$(le 0 4)")"
guest
hframe $EOM "$(message 9 0 0 "")"
hframe $EOM "$(message 5 0 0 "")"
host # two frames in one segment
monitor_user="$(fixed alice 16)$(fixed secret 64)$(fixed 10.1.2.3 16)$(fixed AABBCCDDEEFF 16)"
hframe $EOM "$(message 8024 0 0 "$monitor_user")"
host
gframe $EOM "$(message 8023 7 0 "$monitor_user$(le 0 4)")"
guest
hframe $EOM "$(message 8022 0 0 "$(fixed alice 16)$(le 1 4)")"
host
gframe $EOM "$(message 8021 7 0 "$(fixed alice 16)$(le 1 4)$(le 5 4)")"
guest
hframe $EOM "$(message 8034 0 0 "$(counted speed)$(counted 10)")"
host
gframe $EOM "$(message 8033 7 0 "$(counted speed)$(le 0 4)")"
guest
hframe $EOM "$(message 8032 0 0 "$(le 1 8)$(counted out.txt)$(le 6 8)00 $(counted abc)")"
host
hframe $EOM "$(message 8032 0 0 "$(le 2 8)$(counted out.txt)$(le 6 8)01 ")"
host
gframe $EOM "$(message 8031 7 0 "$(counted out.txt)$(le 0 4)$(le 0 4)")"
guest
gframe $EOM "$(message 8031 7 0 "$(counted out.txt)$(le 101 4)$(counted "Upload file sequence is not matching.")")"
guest
# A frame header whose unused fields hold old bytes, as after the sender's buffer has wrapped.
gframe $EOM "$(message 8025 7 0 "$(le 3 4)$(fixed status 32)$(le 7 4)$(counted "up and running")")" 3735928559
guest
# One log message in two frames: the head and the length in the first, the text in the second.
gframe 0 "$(message 8025 7 0 "$(le 1 4)$(fixed alarm 32)$(le -1 4)$(le 12 4)")"
gframe $EOM "$(text "second part")00 "
guest
gframe $EOM "$(message 2 0 0 "")"
guest
# The other forms of code 1: an older login request (the 65-byte record and the appended terminal
# information), then a multi-user login of two users and its answer.
gframe $EOM "$(message 1 0 0 "$(fixed old-user 32)$(fixed $md5_abc 33)$terminal")"
guest
users="$(le 2 4)$(counted alice)$(le 16 4)$(fixed pw-a 16)$(counted bob)$(le 16 4)$(fixed pw-b 16)"
gframe $EOM "$(message 1 0 0 "$(le 1 8)01 01 12 11 $(fixed qor_client 32)$(le 0 4)$users")"
guest
hframe $EOM "$(message 1 0 0 "$(le 2 4)$(le 11 2)$(counted ok)$(le 0 2)$(counted "unknown user")")"
host

# ---- decode -----------------------------------------------------------------------------------------
pcap="$work/capture.pcapng"
text2pcap -q -D -4 127.0.0.1,127.0.0.2 -T 40000,9000 "$capture" "$pcap" 2>"$work/text2pcap.err" ||
    { cat "$work/text2pcap.err"; exit 1; }
tshark -n -r "$pcap" -X lua_script:"$here/qor_monitor.lua" -d tcp.port==9000,qor -T pdml \
    >"$work/decoded.pdml" 2>"$work/tshark.err" || { head -20 "$work/tshark.err"; exit 1; }
if grep -q -i 'lua error\|malformed' "$work/decoded.pdml" "$work/tshark.err"; then
    echo "FAILED: the dissector raised an error:"
    grep -i -m5 'lua error\|malformed' "$work/decoded.pdml" "$work/tshark.err"
    exit 1
fi
sed -n 's/.*<field name="\(qor\.[^"]*\)".* show="\([^"]*\)".*/\1=\2/p' "$work/decoded.pdml" >"$work/decoded.txt"
# A second pass over the packets (as Wireshark's window makes it) must show the same.
tshark -2 -n -r "$pcap" -X lua_script:"$here/qor_monitor.lua" -d tcp.port==9000,qor -T pdml 2>/dev/null |
    sed -n 's/.*<field name="\(qor\.[^"]*\)".* show="\([^"]*\)".*/\1=\2/p' >"$work/decoded-2pass.txt"
if ! cmp -s "$work/decoded.txt" "$work/decoded-2pass.txt"; then
    echo "FAILED: a two-pass decode differs from the one-pass decode:"
    diff "$work/decoded.txt" "$work/decoded-2pass.txt" | head -20
    exit 1
fi

# ---- expected fields, in order (a field's other occurrences in between are allowed) -----------------
expected="$work/expected.txt"
cat >"$expected" <<'EOF'
qor.frame.seq=1
qor.frame.eom=1
qor.frame.size=96
qor.frame.part=whole message
qor.code=6
qor.si.id=1
qor.si.version=1.1.18.17
qor.si.name=qor_client
qor.si.type=0
qor.frame.seq=1
qor.code=6
qor.si.id=77
qor.si.version=2.0.5.1
qor.si.name=host_sim
qor.si.type=10
qor.code=7
qor.qs.user=guest-01
qor.qs.pwd_md5=&lt;hidden, 32 characters&gt;
qor.qs.type=10
qor.code=7
qor.status=0
qor.qs.ip=10.0.0.5
qor.qs.port=9100
qor.qs.sock_type=1
qor.code=7
qor.status=1
qor.body_len=0
qor.frame.seq=3
qor.code=19
qor.login.user=guest-01
qor.login.pwd_md5=&lt;hidden, 32 characters&gt;
qor.login.param_len=30
qor.login.params=4#2#150#16#c2VhbGVkLXB3ZA==0#
qor.login.param_count=4
qor.login.param=15
qor.login.param=
qor.login.param=c2VhbGVkLXB3ZA==
qor.login.param=
qor.term.user_type=0
qor.term.local_ip=127.0.0.1
qor.term.mac_addr=001A2B3C4D5E
qor.term.hd=DISK-0001
qor.term.is_start=1
qor.code=1
qor.login.uid=7
qor.login.msg=welcome
qor.code=12
qor.resume.count=0
qor.frame.seq=5
qor.code=9
qor.frame.seq=6
qor.frame.size=48
qor.code=5
qor.body_len=0
qor.code=8024
qor.mon.user_name=alice
qor.mon.password=&lt;hidden, 6 characters&gt;
qor.mon.local_ip=10.1.2.3
qor.mon.mac_addr=AABBCCDDEEFF
qor.code=8023
qor.acc_id=7
qor.mon.user_name=alice
qor.mon.error_id=0
qor.code=8022
qor.op.user_name=alice
qor.op.operate=1
qor.code=8021
qor.status=0
qor.acc_id=7
qor.sender=guest
qor.op.operate=1
qor.op.error_id=5
qor.code=8034
qor.sender=host
qor.param.key_len=6
qor.param.key=speed
qor.param.value_len=3
qor.param.value=10
qor.code=8033
qor.param.key=speed
qor.param.error_code=0
qor.code=8032
qor.upload.buff_seq=1
qor.upload.filename=out.txt
qor.upload.file_len=6
qor.upload.is_last=0
qor.upload.text_len=4
qor.upload.text=abc
qor.code=8032
qor.upload.buff_seq=2
qor.upload.filename=out.txt
qor.upload.is_last=1
qor.code=8031
qor.upload.filename=out.txt
qor.upload.result=0
qor.upload.msg_len=0
qor.code=8031
qor.upload.result=101
qor.upload.msg=Upload file sequence is not matching.
qor.frame.magic=0xdeadbeef
qor.frame.eom=1
qor.code=8025
qor.acc_id=7
qor.log.level=3
qor.log.topic=status
qor.log.sound_index=7
qor.log.text_len=15
qor.log.text=up and running
qor.frame.flag=0
qor.frame.eom=0
qor.frame.part=first frame
qor.frame.flag=2
qor.frame.part=last of 2 frames
qor.code=8025
qor.log.level=1
qor.log.topic=alarm
qor.log.sound_index=-1
qor.log.text_len=12
qor.log.text=second part
qor.code=2
qor.body_len=0
qor.code=1
qor.login.user=old-user
qor.term.local_ip=127.0.0.1
qor.code=1
qor.si.name=qor_client
qor.mlogin.count=2
qor.mlogin.name=alice
qor.mlogin.passwd=&lt;hidden, 16 bytes&gt;
qor.mlogin.name=bob
qor.code=1
qor.mlogin.count=2
qor.mlogin.uid=11
qor.mlogin.msg=ok
qor.mlogin.uid=0
qor.mlogin.msg=unknown user
EOF

# Every expected row must appear after the one before it.
if ! awk -v wantfile="$expected" '
    BEGIN { n = 0; while ((getline line < wantfile) > 0) want[++n] = line; i = 1 }
    i <= n && $0 == want[i] { i++ }
    END {
        if (i <= n) { printf "FAILED: expected row %d \"%s\" not found after row %d \"%s\"\n", i, want[i], i - 1, want[i - 1]; exit 1 }
    }' "$work/decoded.txt"; then
    echo "decoded fields are in $work/decoded.txt"
    exit 1
fi
# The guest sent 14 messages (one in two frames) and the host 12; each header is decoded once.
codes=$(grep -c '^qor\.code=' "$work/decoded.txt")
if [ "$codes" -ne 26 ]; then
    echo "FAILED: expected 26 decoded message headers, found $codes"
    exit 1
fi
# With the preference switched on, the secrets are shown as they travel.
shown=$(tshark -n -r "$pcap" -X lua_script:"$here/qor_monitor.lua" -d tcp.port==9000,qor -o qor.show_secrets:TRUE \
    -Y qor.code==8024 -T fields -e qor.mon.password -e qor.code 2>/dev/null)
if [ "$shown" != "$(printf 'secret\t8024')" ]; then
    echo "FAILED: with show_secrets the monitor password should read secret, got: $shown"
    exit 1
fi
# Faulty input is marked, never a Lua error: a body too short for its fields, an unknown code, a frame
# with a stray flag bit (which still ends its message, as for the library's receiver), and last a frame
# whose size is below 32, after which the stream is broken.
g=0
seg=""
capture="$work/faulty.txt"
: >"$capture"
hframe $EOM "$(message 8022 0 0 "$(fixed alice 10)")"
host
hframe $EOM "$(message 4242 0 0 "01 02 03 ")"
host
hframe 3 "$(message 9 0 0 "")"
host
host "00 00 00 00 00 00 00 00 01 00 00 00 00 20 1f 00 $(le 0 16)"
text2pcap -q -D -4 127.0.0.1,127.0.0.2 -T 40000,9000 "$capture" "$work/faulty.pcapng" 2>/dev/null
experts=$(tshark -n -r "$work/faulty.pcapng" -X lua_script:"$here/qor_monitor.lua" -d tcp.port==9000,qor \
    -T fields -e frame.number -e _ws.expert.message -E occurrence=f 2>"$work/tshark-faulty.err")
if grep -q -i 'lua error' "$work/tshark-faulty.err" || grep -q -i 'lua error' <<<"$experts"; then
    echo "FAILED: the dissector raised a Lua error on faulty input: $experts"
    exit 1
fi
while IFS='|' read -r frame text; do
    if ! grep -q -P "^$frame\t.*$text" <<<"$experts"; then
        echo "FAILED: packet $frame should be marked \"$text\"; got:"
        echo "$experts"
        exit 1
    fi
done <<'ROWS'
1|Body ends before its fields do
2|Unknown message code
3|Frame flag bits other than end-of-message
4|Frame size 31 outside 32..65532
ROWS
if ! tshark -n -r "$work/faulty.pcapng" -X lua_script:"$here/qor_monitor.lua" -d tcp.port==9000,qor \
    -Y 'frame.number == 3' -T fields -e qor.code 2>/dev/null | grep -q -x 9; then
    echo "FAILED: the frame with a stray flag bit should still carry a whole message with code 9"
    exit 1
fi

echo "dissector decodes all $(grep -c . "$expected") expected fields"
