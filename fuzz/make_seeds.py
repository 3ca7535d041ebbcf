#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/ (run from anywhere).

Seeds are small, hand-built byte strings at explicit offsets: typical well-formed inputs and the edges
around them. Inputs that libFuzzer later finds worth keeping can be added to the same folders."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def sc_hdr(code, status=0):
    return struct.pack("<IHHQ", 0, code, status & 3, 0)


def frame(seq, flag, data):
    size = 32 + len(data)
    word = (seq & ((1 << 44) - 1)) | ((flag & 0xF) << 44) | ((size & 0xFFFF) << 48)
    return struct.pack("<QQQQ", 0, word, 0, 0) + data


def message(seq, code, body, status=0):
    return frame(seq, 2, sc_hdr(code, status) + body)


def counted(text):
    if text is None:
        return struct.pack("<i", 0)
    b = text.encode() + b"\0"
    return struct.pack("<i", len(b)) + b


# ---- base64 ----
for name, text in [
    ("empty", b""), ("man", b"TWFu"), ("pad1", b"TWE="), ("pad2", b"TQ=="),
    ("hello", b"SGVsbG8gd29ybGQ="), ("spaces", b"SGVs\r\nbG8g d29y bGQ="), ("bad_chars", b"T*Fu!!=="),
    ("short_group", b"TWFuTQ"), ("early_pad", b"A===TWFu"), ("all_chars", bytes(range(1, 256))),
]:
    write("base64", name, text)

# ---- login parameter strings: u8 count, five u8 destination sizes, the text ----
def login_param(count, sizes, text):
    return bytes([count]) + bytes(sizes) + text

write("login_param", "two_values", login_param(2, [2, 4, 0, 0, 0], b"2#1#a3#xyz"))
write("login_param", "two_values_tight", login_param(2, [1, 3, 0, 0, 0], b"2#1#a3#xyz"))
write("login_param", "trailing_byte", login_param(2, [8, 8, 0, 0, 0], b"2#1#a3#xyzq"))
write("login_param", "empty_length", login_param(1, [8, 0, 0, 0, 0], b"1##"))
write("login_param", "zero", login_param(0, [0, 0, 0, 0, 0], b"0#"))
write("login_param", "four_login", login_param(4, [16, 128, 16, 16, 0], b"4#2#15#8#c2VhbGVk1#1#1#0#"))
write("login_param", "long_length", login_param(1, [255, 0, 0, 0, 0], b"1#99999999999999999999#a"))
write("login_param", "no_hash", login_param(1, [8, 0, 0, 0, 0], b"1#3abc"))

# ---- monitor packs: u8 item room, the text ----
write("monitor_pack", "two_items", bytes([4]) + b"name=value\x01level=3\x01")
write("monitor_pack", "empty", bytes([4]))
write("monitor_pack", "too_many", bytes([1]) + b"a=1\x01b=2\x01")
write("monitor_pack", "no_separator", bytes([4]) + b"a=1")
write("monitor_pack", "no_equals", bytes([4]) + b"a\x01")
write("monitor_pack", "equals_in_value", bytes([4]) + b"k==v=\x01=\x01")

# ---- configuration files ----
KEY = "0123456789abcdef" * 4
write("config", "typical", ("LOG_LEVEL=4\nHEART_BEAT=1\nCLIENT_ID=3\nHOST_PASSWORD = pw1 \n"
                            "HOST_PUBLIC_KEY=" + KEY + "\n").encode())
write("config", "crlf_spaces", b"  LOG_LEVEL = 5 \r\nHEART_BEAT=0\r\nHOST_PASSWORD=\r\n")
write("config", "long_line", b"HOST_PASSWORD=" + b"p" * 1500 + b"\nCLIENT_ID=-7\n")
write("config", "bad_key", ("HOST_PUBLIC_KEY=" + KEY[:-1] + "g\nHEART_BEAT=99999999999999\n").encode())
write("config", "keys_together", b"CLIENT_ID LOG_LEVEL=2\nA=1 LOG_LEVEL\n=\n\x00LOG_LEVEL=1\n")

# ---- frame receiver: u8 mode, u8 script length, script, [chunk sizes], then the stream ----
# Script bytes: low 3 bits the read kind, the next 4 bits the index of the size (see kSizes).
def script(*groups):
    """One group of read operations per message, used round and round."""
    body = b"".join(bytes([len(g)]) + bytes(g) for g in groups)
    return bytes([len(body)]) + body

READ4 = 0 | (4 << 3)    # read_some of 4 bytes
PTR20 = 2 | (8 << 3)    # read_ptr of 20 bytes
TEXT = 4                # counted text in place
STRING16 = 5 | (7 << 3)  # counted text into 16 bytes
RAW_PTR = 6             # counted bytes in place
READ_BIG = 0 | (13 << 3)  # read_some of 65500 bytes

hb = message(1, 5, b"")
op = message(2, 8022, struct.pack("<iiiii", 0, 1, 2, 3, 4))
param = message(3, 8034, counted("key") + counted("value"))
write("frame_receiver", "raw_heartbeat_then_messages",
      bytes([0]) + script([PTR20], [TEXT, TEXT]) + hb + op + param)
big_unit = b"\x5a" * 65500
two_frames = frame(1, 0, sc_hdr(8032)) + frame(2, 2, big_unit)
write("frame_receiver", "raw_unit_in_own_frame", bytes([0]) + script([READ_BIG, READ4]) + two_frames)
op1 = message(1, 8022, struct.pack("<iiiii", 0, 1, 2, 3, 4))
write("frame_receiver", "raw_size_too_large", bytes([0]) + script([READ4]) + op1[:14] + b"\xfd\xff" + op1[16:])
write("frame_receiver", "raw_size_too_small", bytes([0]) + script([READ4]) + op1[:14] + b"\x1f\x00" + op1[16:])
write("frame_receiver", "raw_wrong_seq", bytes([0]) + script([READ4]) + op1 + message(7, 8022, b"\0" * 20))
write("frame_receiver", "raw_cut_mid_frame", bytes([0]) + script([READ4]) + op1 + message(2, 8034, b"\0" * 30)[:40])
write("frame_receiver", "raw_short_body", bytes([0]) + script([PTR20]) + message(1, 8022, b"\0" * 8))
# Chunked arrival: mode bits 5-7 give the number of receive-size bytes after the script.
write("frame_receiver", "raw_chunked", bytes([3 << 5]) + script([STRING16, RAW_PTR], [TEXT, STRING16]) + bytes([0, 1, 2])
      + message(1, 8034, counted("k") + counted("v")) + message(2, 8034, counted("0123456789abcdef") + counted(None)))


# Structured mode: u8 repeat, u32 corrupt offset, u8 corrupt xor, then messages:
#   u8 kind (kind & 7 == 0: heartbeat; else (kind >> 3) % 4 + 1 frames), u16 code, u32 pattern seed,
#   per frame u16 data size.
def structured(repeat, msgs, corrupt_at=0, corrupt_xor=0):
    out = bytes([repeat - 1]) + struct.pack("<IB", corrupt_at, corrupt_xor)
    for m in msgs:
        if m is None:
            out += bytes([0])
            continue
        code, sizes = m
        out += bytes([1 | ((len(sizes) - 1) << 3)]) + struct.pack("<HI", code, 7) + b"".join(
            struct.pack("<H", s) for s in sizes)
    return out

write("frame_receiver", "structured_mixed",
      bytes([1]) + script([PTR20], [READ4, READ4, PTR20, READ4, READ4, READ4, READ_BIG]) + structured(2, [None, (8022, [20]), (8032, [40, 65500, 3])]))
write("frame_receiver", "structured_wraps",
      bytes([1 | (2 << 5)]) + script([READ4]) + bytes([9, 200]) + structured(20, [(8025, [60000, 65500]), None]))
write("frame_receiver", "structured_corrupt",
      bytes([1]) + script([READ4], [READ4, READ4]) + structured(3, [(8024, [100]), (8034, [8, 8])], corrupt_at=46, corrupt_xor=0x40))
write("frame_receiver", "structured_fails_at_boundary",
      bytes([1]) + script([PTR20, READ4]) + structured(1, [(8022, [10, 30])]))

# ---- guest handlers: messages of u8 kind, [u16 code when kind % 8 >= 5], then either u16 body length,
# u16 split offset and the body, or (8032 with kind bit 3) a well-formed upload piece:
# u8 seq + 1, u8 name (bit 0: "a" or "b"), u16 file length, u8 last, [u8 text length, text]. ----
def handler_msg(kind, body, split=0, code=None):
    out = bytes([kind])
    if code is not None:
        out += struct.pack("<H", code)
    return out + struct.pack("<HH", len(body), split) + body


def field(text, size):
    b = text.encode()[:size]
    return b + b"\0" * (size - len(b))


def piece(seq, name_b, last, text=b""):
    out = bytes([2 | 8, seq + 1, 1 if name_b else 0]) + struct.pack("<H", 0) + bytes([1 if last else 0])
    if not last:
        out += bytes([len(text)]) + text
    return out


OPERATE, LOGIN, UPLOAD, PARAM, RESUME_END, OTHER = 0, 1, 2, 3, 4, 5
login_rec = field("monitor", 16) + field("secret", 64) + field("10.1.2.3", 16) + field("AABBCCDDEEFF", 16)
full_login = b"m" * 16 + b"p" * 64 + b"9" * 16 + b"F" * 16
write("guest_handlers", "operate_start_stop_pause",
      handler_msg(OPERATE, field("admin", 16) + struct.pack("<i", 0))
      + handler_msg(OPERATE, field("admin", 16) + struct.pack("<i", 1))
      + handler_msg(OPERATE, field("admin", 16) + struct.pack("<i", 2)))
write("guest_handlers", "monitor_login", handler_msg(LOGIN, login_rec) + handler_msg(LOGIN, full_login))
write("guest_handlers", "set_parameter",
      handler_msg(PARAM, counted("speed") + counted("fast"))
      + handler_msg(PARAM, counted(None) + counted(None))
      + handler_msg(PARAM, struct.pack("<i", 3) + b"abc" + struct.pack("<i", 2) + b"xy"))
write("guest_handlers", "short_bodies",
      handler_msg(OPERATE, b"\0" * 8) + handler_msg(LOGIN, b"\0" * 50)
      + handler_msg(PARAM, struct.pack("<i", 100) + b"k"))
write("guest_handlers", "split_record", handler_msg(LOGIN, login_rec, split=40))
# The key in the first part, the value in the second: the key must have been copied before the value was read.
write("guest_handlers", "set_parameter_value_in_later_frame",
      handler_msg(PARAM, counted("speed") + struct.pack("<i", 6) + b"value\0", split=14)
      + handler_msg(PARAM, counted("k" * 300) + counted("v" * 300), split=309))
# The name in the first part, an empty text in the second: the failure answer echoes the name.
write("guest_handlers", "upload_text_in_later_frame",
      handler_msg(UPLOAD, struct.pack("<q", 1) + counted("a") + struct.pack("<qB", 0, 0) + struct.pack("<i", 1)
                  + b"\0", split=27))
write("guest_handlers", "resume_end_and_unknown",
      handler_msg(RESUME_END, b"") + handler_msg(OTHER, b"abcd", code=10000) + handler_msg(OTHER, b"", code=8025))
write("guest_handlers", "upload_in_order",
      piece(1, False, False, b"hello ") + piece(2, False, False, b"world") + piece(3, False, True))
write("guest_handlers", "upload_out_of_order",
      piece(1, True, False, b"one") + piece(3, True, False, b"three") + piece(3, True, True))
write("guest_handlers", "upload_interleaved",
      piece(1, False, False, b"a1") + piece(1, True, False, b"b1") + piece(2, False, False, b"a2")
      + piece(2, True, True) + piece(0, False, False) + piece(-1, True, False, b"x"))
write("guest_handlers", "upload_raw",
      handler_msg(UPLOAD, struct.pack("<q", 1) + counted("../../x") + struct.pack("<qB", 5, 0) + counted("data"))
      + handler_msg(UPLOAD, struct.pack("<q", 2) + struct.pack("<i", 70000) + b"zz"))
write("guest_handlers", "hook_codes_as_messages",
      handler_msg(OPERATE, field("admin", 16) + struct.pack("<i", 0))
      + handler_msg(OTHER, b"", code=53) + handler_msg(OTHER, b"\0" * 64, code=52) + handler_msg(OTHER, b"", code=51))

# ---- login handshake: u8 flags (bit 0: older login), u16 length, bytes of the first connection, bytes
# of the second. Descriptions: id, version, name (32), type (10 host, 1 name server). ----
def server_info(type_, name="host"):
    return struct.pack("<QI", 9, 0x01011211) + field(name, 32) + struct.pack("<i", type_)


def login_answer(uid, msg):
    return struct.pack("<H", uid) + field(msg, 256)


def qs_answer(ip, port, sock_type=1):
    return field(ip, 16) + struct.pack("<HHi", port, 0, sock_type)


def login_seed(flags, first, second=b""):
    return bytes([flags]) + struct.pack("<H", len(first)) + first + second


host_ok = message(1, 6, server_info(10)) + message(2, 1, login_answer(42, "welcome"))
write("login", "host_accepts", login_seed(0, host_ok))
write("login", "host_accepts_older", login_seed(1, host_ok))
write("login", "host_refuses", login_seed(0, message(1, 6, server_info(10)) + message(2, 1, login_answer(0, "bad password"))))
write("login", "answer_text_fills_field", login_seed(0, message(1, 6, server_info(10)) + message(2, 1, struct.pack("<H", 0) + b"x" * 256)))
write("login", "short_answer", login_seed(0, message(1, 6, server_info(10)) + message(2, 1, b"\x01")))
write("login", "wrong_answer_code", login_seed(0, message(1, 6, server_info(10)) + message(2, 8, login_answer(5, "?"))))
write("login", "no_description", login_seed(0, message(1, 7, b"")))
write("login", "name_server_redirect",
      login_seed(0, message(1, 6, server_info(1, "names")) + message(2, 7, qs_answer("127.0.0.1", 7)), host_ok))
write("login", "name_server_refuses",
      login_seed(0, message(1, 6, server_info(1, "names")) + message(2, 7, b"", status=1)))
write("login", "name_server_far_address",
      login_seed(0, message(1, 6, server_info(1, "names")) + message(2, 7, qs_answer("10.0.0.1", 7)), host_ok))
write("login", "name_server_ip_fills_field",
      login_seed(0, message(1, 6, server_info(1, "names")) + message(2, 7, b"127.0.0.1abcdefg" + struct.pack("<HHi", 7, 0, 1)), host_ok))
write("login", "redirect_to_name_server_again",
      login_seed(0, message(1, 6, server_info(1, "names")) + message(2, 7, qs_answer("127.0.0.1", 7)),
                 message(1, 6, server_info(1, "names2")) + message(2, 1, login_answer(3, "x"))))

# Empty continuation frames, all at once and arriving one receive at a time (1-byte receives at first).
READ8 = 0 | (6 << 3)
READ20 = 0 | (8 << 3)
write("frame_receiver", "structured_empty_frames",
      bytes([1]) + script([READ8, READ20]) + structured(2, [(8034, [8, 0, 0, 20])]))
write("frame_receiver", "structured_empty_frames_trickle",
      bytes([1 | (2 << 5)]) + script([READ8, READ20]) + bytes([0, 0]) + structured(2, [(8034, [8, 0, 0, 20])]))
