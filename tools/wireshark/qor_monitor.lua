-- Wireshark dissector for the protocol between libqormonitorguestapi (the guest) and its host server.
--
-- What it shows: every frame (32-byte frame header: sequence number, end-of-message flag, size), the
-- 16-byte service-call header of every message (code with its name, status, account identifier), and the
-- bodies of the handshake messages, the monitor commands and their answers, the file upload pieces and
-- their results and the forwarded log lines. A message carried in several frames is put together and
-- decoded at its last frame. Integers on the wire are little-endian.
--
-- Use:
--   tshark -X lua_script:qor_monitor.lua -d tcp.port==9000,qor -r capture.pcapng -V
--   or copy the file into ~/.local/lib/wireshark/plugins/ and set the port under
--   Preferences > Protocols > QOR (the protocol also finds itself on any port with its heuristic).
-- Secrets (the monitor user's password, the digests of the login password) are hidden unless the
-- preference "Show secrets" is switched on.

local qor = Proto("qor", "QOR Monitor Protocol")

local FRAME_HEADER = 32
local SC_HEADER = 16
local FRAME_MIN = 32
local FRAME_MAX = 65532
local FLAG_END_OF_MESSAGE = 2

-- Message codes: the transport's, the login handshake's and the guest library's.
local codes = {
    [1] = "SC_LOGIN",
    [2] = "SC_LOGOUT",
    [5] = "SC_HEARTBEAT",
    [6] = "SC_SERVER_INFO",
    [7] = "SC_QUERY_SERVER",
    [9] = "SC_RESUME_END",
    [12] = "SC_RESUME",
    [19] = "SC_LOGIN_EX",
    [8021] = "OPERATE_RSP",
    [8022] = "OPERATE_REQ",
    [8023] = "GUEST_LOGIN_RSP",
    [8024] = "GUEST_LOGIN_REQ",
    [8025] = "LOG_MSG",
    [8031] = "UPLOAD_RSP",
    [8032] = "UPLOAD_REQ",
    [8033] = "PARAM_RSP",
    [8034] = "PARAM_REQ",
}
-- Who sends each code (1 and 6 travel both ways in some forms of the handshake).
local senders = {
    [2] = "guest", [12] = "guest", [19] = "guest", [7] = "guest or name server",
    [9] = "host", [8022] = "host", [8024] = "host", [8032] = "host", [8034] = "host",
    [8021] = "guest", [8023] = "guest", [8025] = "guest", [8031] = "guest", [8033] = "guest",
    [1] = "host (login answer) or client", [5] = "either", [6] = "either",
}
local server_types = { [0] = "SERVER_TYPE_CLIENT", [1] = "SERVER_TYPE_NAME", [10] = "SERVER_TYPE_HOST" }
local socket_types = { [1] = "TCP", [2] = "UDP" }
local user_types = { [0] = "QOR_HOST_USER_TYPE_SERVER", [1] = "QOR_HOST_USER_TYPE_MONITOR" }
local operates = {
    [0] = "QOR_HOST_OPERATE_START",
    [1] = "QOR_HOST_OPERATE_STOP",
    [2] = "QOR_HOST_OPERATE_PAUSE",
    [3] = "QOR_HOST_OPERATE_RESUME",
}
local log_levels = {
    [0] = "FATAL", [1] = "ERROR", [2] = "WARNING", [3] = "INFO", [4] = "DEBUG", [5] = "TRACE",
}
local upload_results = {
    [0] = "Success",
    [1] = "Cannot open file",
    [2] = "Cannot write byte data to file",
    [3] = "Chunk sequence not matching",
    [101] = "Closing sequence not matching",
}

local f = {
    frame_magic = ProtoField.uint32("qor.frame.magic", "Frame magic", base.HEX),
    frame_seq = ProtoField.uint64("qor.frame.seq", "Frame sequence", base.DEC),
    frame_flag = ProtoField.uint8("qor.frame.flag", "Frame flag", base.DEC),
    frame_eom = ProtoField.bool("qor.frame.eom", "End of message"),
    frame_size = ProtoField.uint16("qor.frame.size", "Frame size", base.DEC),
    frame_ack_seq = ProtoField.int64("qor.frame.ack_seq", "Acknowledged sequence (unused)", base.DEC),
    frame_ack_bytes = ProtoField.int64("qor.frame.ack_bytes", "Acknowledged bytes (unused)", base.DEC),
    frame_part = ProtoField.string("qor.frame.part", "Part of message"),
    frame_data = ProtoField.bytes("qor.frame.data", "Frame data"),

    magic = ProtoField.uint32("qor.magic", "Magic", base.HEX),
    code = ProtoField.uint16("qor.code", "Code", base.DEC, codes),
    status = ProtoField.uint16("qor.status", "Status", base.DEC, nil, 0x0003),
    acc_id = ProtoField.uint16("qor.acc_id", "Account id", base.DEC, nil, 0xFFFC),
    sequence = ProtoField.uint64("qor.sequence", "Sequence", base.DEC),
    body_len = ProtoField.uint32("qor.body_len", "Body length", base.DEC),
    sender = ProtoField.string("qor.sender", "Sent by"),
    body = ProtoField.bytes("qor.body", "Body"),

    si_id = ProtoField.uint64("qor.si.id", "Id", base.DEC),
    si_version = ProtoField.string("qor.si.version", "Version"),
    si_name = ProtoField.string("qor.si.name", "Name"),
    si_type = ProtoField.int32("qor.si.type", "Server type", base.DEC, server_types),

    qs_user = ProtoField.string("qor.qs.user", "User"),
    qs_pwd = ProtoField.string("qor.qs.pwd_md5", "Password digest"),
    qs_type = ProtoField.int32("qor.qs.type", "Wanted server type", base.DEC, server_types),
    qs_ip = ProtoField.string("qor.qs.ip", "Server address"),
    qs_port = ProtoField.uint16("qor.qs.port", "Server port", base.DEC),
    qs_sock_type = ProtoField.int32("qor.qs.sock_type", "Socket type", base.DEC, socket_types),

    login_user = ProtoField.string("qor.login.user", "User"),
    login_pwd = ProtoField.string("qor.login.pwd_md5", "Password digest"),
    login_param_len = ProtoField.int32("qor.login.param_len", "Login parameter string length", base.DEC),
    login_params = ProtoField.string("qor.login.params", "Login parameter string"),
    login_param_count = ProtoField.uint32("qor.login.param_count", "Parameter count", base.DEC),
    login_param = ProtoField.string("qor.login.param", "Parameter"),
    login_uid = ProtoField.uint16("qor.login.uid", "User id", base.DEC),
    login_msg = ProtoField.string("qor.login.msg", "Server text"),
    login_extra = ProtoField.bytes("qor.login.extra", "Appended bytes"),
    multi_count = ProtoField.int32("qor.mlogin.count", "User count", base.DEC),
    multi_name_len = ProtoField.int32("qor.mlogin.name_len", "User name length", base.DEC),
    multi_name = ProtoField.string("qor.mlogin.name", "User"),
    multi_passwd_len = ProtoField.int32("qor.mlogin.passwd_len", "Password length", base.DEC),
    multi_msg_len = ProtoField.int32("qor.mlogin.msg_len", "Server text length", base.DEC),
    multi_passwd = ProtoField.string("qor.mlogin.passwd", "Password"),
    multi_uid = ProtoField.uint16("qor.mlogin.uid", "User id", base.DEC),
    multi_msg = ProtoField.string("qor.mlogin.msg", "Server text"),

    term_user_type = ProtoField.int32("qor.term.user_type", "User type", base.DEC, user_types),
    term_local_ip = ProtoField.string("qor.term.local_ip", "Local IP"),
    term_mac = ProtoField.string("qor.term.mac_addr", "MAC address"),
    term_hd = ProtoField.string("qor.term.hd", "Disk id"),
    term_is_start = ProtoField.uint8("qor.term.is_start", "Started", base.DEC),

    resume_count = ProtoField.int32("qor.resume.count", "Resume count", base.DEC),
    resume_entry = ProtoField.uint64("qor.resume.entry", "Resume entry", base.HEX),

    mon_user = ProtoField.string("qor.mon.user_name", "Monitor user"),
    mon_password = ProtoField.string("qor.mon.password", "Monitor password"),
    mon_ip = ProtoField.string("qor.mon.local_ip", "Monitor IP"),
    mon_mac = ProtoField.string("qor.mon.mac_addr", "Monitor MAC address"),
    mon_error = ProtoField.int32("qor.mon.error_id", "Login check result", base.DEC),

    op_user = ProtoField.string("qor.op.user_name", "Monitor user"),
    op_operate = ProtoField.int32("qor.op.operate", "Operate", base.DEC, operates),
    op_error = ProtoField.int32("qor.op.error_id", "Operate result", base.DEC),

    param_key_len = ProtoField.int32("qor.param.key_len", "Key length", base.DEC),
    param_key = ProtoField.string("qor.param.key", "Key"),
    param_value_len = ProtoField.int32("qor.param.value_len", "Value length", base.DEC),
    param_value = ProtoField.string("qor.param.value", "Value"),
    param_error = ProtoField.int32("qor.param.error_code", "Set-parameter result", base.DEC),

    up_seq = ProtoField.int64("qor.upload.buff_seq", "Piece number", base.DEC),
    up_name_len = ProtoField.int32("qor.upload.name_len", "File name length", base.DEC),
    up_name = ProtoField.string("qor.upload.filename", "File name"),
    up_file_len = ProtoField.int64("qor.upload.file_len", "Announced file length", base.DEC),
    up_is_last = ProtoField.uint8("qor.upload.is_last", "Closing message", base.DEC),
    up_text_len = ProtoField.int32("qor.upload.text_len", "Text length", base.DEC),
    up_text = ProtoField.string("qor.upload.text", "Text"),
    up_result = ProtoField.int32("qor.upload.result", "Upload result", base.DEC, upload_results),
    up_msg_len = ProtoField.int32("qor.upload.msg_len", "Error text length", base.DEC),
    up_msg = ProtoField.string("qor.upload.msg", "Error text"),

    log_level = ProtoField.int32("qor.log.level", "Level", base.DEC, log_levels),
    log_topic = ProtoField.string("qor.log.topic", "Topic"),
    log_sound = ProtoField.int32("qor.log.sound_index", "Alarm sound index", base.DEC),
    log_text_len = ProtoField.int32("qor.log.text_len", "Text length", base.DEC),
    log_text = ProtoField.string("qor.log.text", "Text"),
}
local field_list = {}
for _, field in pairs(f) do
    field_list[#field_list + 1] = field
end
qor.fields = field_list

local ex_bad_size = ProtoExpert.new("qor.bad_size", "Frame size outside 32..65532: the stream is broken",
    expert.group.MALFORMED, expert.severity.ERROR)
local ex_bad_flag = ProtoExpert.new("qor.bad_flag", "Frame flag bits other than end-of-message are set",
    expert.group.PROTOCOL, expert.severity.WARN)
local ex_short = ProtoExpert.new("qor.short_body", "Body ends before its fields do",
    expert.group.MALFORMED, expert.severity.ERROR)
local ex_unknown = ProtoExpert.new("qor.unknown_code", "Unknown message code",
    expert.group.UNDECODED, expert.severity.NOTE)
qor.experts = { ex_bad_size, ex_bad_flag, ex_short, ex_unknown }

qor.prefs.ports = Pref.range("TCP ports", "", "TCP ports of the host server", 65535)
qor.prefs.show_secrets = Pref.bool("Show secrets", false,
    "Show the monitor user's password and the password digests instead of hiding them")

-- Frames of a message in progress, per direction of a TCP conversation, and what each complete frame
-- turned out to be, so that a second pass over the packets shows the same.
local open_messages = {}
local frame_results = {}
local current_packet, frame_index = nil, 0

function qor.init()
    open_messages = {}
    frame_results = {}
    current_packet, frame_index = nil, 0
end

-- Text of a fixed-width character array: up to its first NUL, or the whole array.
local function fixed_text(range)
    local s = range:raw()
    local nul = s:find("\0", 1, true)
    if nul then
        s = s:sub(1, nul - 1)
    end
    return s
end

local function secret(text)
    if qor.prefs.show_secrets then
        return text
    end
    return string.format("<hidden, %d characters>", #text)
end

local ShortBody = {}

-- Reads a message body field by field; running past the end raises ShortBody.
local Reader = {}
Reader.__index = Reader
local function new_reader(tvb, offset, tree)
    return setmetatable({ tvb = tvb, off = offset, tree = tree }, Reader)
end
function Reader:left()
    return self.tvb:len() - self.off
end
function Reader:take(n)
    if n < 0 or self:left() < n then
        error(ShortBody)
    end
    local range = self.tvb(self.off, n)
    self.off = self.off + n
    return range
end
function Reader:int32(field)
    local r = self:take(4)
    self.tree:add_le(field, r)
    return r:le_int()
end
function Reader:uint16(field)
    local r = self:take(2)
    self.tree:add_le(field, r)
    return r:le_uint()
end
function Reader:uint8(field)
    local r = self:take(1)
    self.tree:add(field, r)
    return r:uint()
end
function Reader:int64(field)
    local r = self:take(8)
    self.tree:add_le(field, r)
    return r:le_int64()
end
function Reader:uint64(field)
    local r = self:take(8)
    self.tree:add_le(field, r)
    return r:le_uint64()
end
function Reader:fixed(field, width, hide)
    local r = self:take(width)
    local text = fixed_text(r)
    self.tree:add(field, r, hide and secret(text) or text)
    return text
end
-- A counted text: a signed 32-bit length that counts the NUL (0 for none), then that many bytes.
function Reader:counted(len_field, text_field)
    local n = self:int32(len_field)
    if n <= 0 then
        return nil
    end
    local r = self:take(n)
    local text = fixed_text(r)
    self.tree:add(text_field, r, text)
    return text
end

-- Parameters of the login parameter string "count#len#value len#value ...", "0#" for an empty one.
local function parse_login_params(text)
    local count, pos = text:match("^(%d+)#()")
    if not count then
        return nil
    end
    local params = {}
    for _ = 1, tonumber(count) do
        local len, after = text:match("^(%d+)#()", pos)
        if not len then
            return tonumber(count), params
        end
        len = tonumber(len)
        params[#params + 1] = text:sub(after, after + len - 1)
        pos = after + len
    end
    return tonumber(count), params
end

local function terminal_info(rd, tree)
    local t = tree:add(qor, rd.tvb(rd.off, math.min(64, rd:left())), "Terminal information")
    local saved = rd.tree
    rd.tree = t
    rd:int32(f.term_user_type)
    local ip = rd:fixed(f.term_local_ip, 16)
    local mac = rd:fixed(f.term_mac, 16)
    rd:fixed(f.term_hd, 24)
    local started = rd:uint8(f.term_is_start)
    rd:take(3)
    rd.tree = saved
    return string.format("%s %s started=%d", ip, mac, started)
end

local function login_request(rd, tree, with_params)
    rd:fixed(f.login_user, 32)
    rd:fixed(f.login_pwd, 33, true)
    local summary = ""
    if with_params then
        local n = rd:int32(f.login_param_len)
        if n > 0 then
            local r = rd:take(n)
            local text = fixed_text(r)
            local pt = tree:add(f.login_params, r, text)
            local count, params = parse_login_params(text)
            if count then
                pt:add(f.login_param_count, r, count)
                for i, p in ipairs(params) do
                    pt:add(f.login_param, r, p):prepend_text(string.format("[%d] ", i))
                end
                if params[1] then
                    summary = " heartbeat=" .. params[1]
                end
            end
        end
    end
    if rd:left() >= 64 then
        summary = summary .. " " .. terminal_info(rd, tree)
    end
    if rd:left() > 0 then
        tree:add(f.login_extra, rd:take(rd:left()))
    end
    return summary
end

-- Body decoders by code: each returns a short summary for the Info column.
local bodies = {}
bodies[6] = function(rd)
    local id = rd:uint64(f.si_id)
    local v = rd:take(4)
    local version = string.format("%d.%d.%d.%d", v(0, 1):uint(), v(1, 1):uint(), v(2, 1):uint(), v(3, 1):uint())
    rd.tree:add(f.si_version, v, version)
    local name = rd:fixed(f.si_name, 32)
    local t = rd:int32(f.si_type)
    return string.format("id=%s %s %s type=%s", tostring(id), name, version, server_types[t] or t)
end
bodies[7] = function(rd, hdr)
    if rd:left() >= 72 then
        local user = rd:fixed(f.qs_user, 32)
        rd:fixed(f.qs_pwd, 33, true)
        rd:take(3)
        local t = rd:int32(f.qs_type)
        return string.format("query user=%s type=%s", user, server_types[t] or t)
    end
    if hdr.status ~= 0 then
        return "refused"
    end
    local ip = rd:fixed(f.qs_ip, 16)
    local port = rd:uint16(f.qs_port)
    rd:take(2)
    rd:int32(f.qs_sock_type)
    return string.format("use %s:%d", ip, port)
end
bodies[19] = function(rd, _, tree)
    return login_request(rd, tree, true)
end
-- The multi-user login shares code 1 with the login answer and the older login request; its request and
-- answer are told apart from those by whether their counted layout fills the body exactly.
local function walk_counted(tvb, pos, stop)
    if stop - pos < 4 then
        return nil
    end
    local n = tvb(pos, 4):le_int()
    if n < 0 or stop - pos - 4 < n then
        return nil
    end
    return pos + 4 + n
end
local function is_multi_request(tvb, pos, stop)
    if stop - pos < 52 then
        return false
    end
    local count = tvb(pos + 48, 4):le_int()
    if count < 1 or count > 4096 then
        return false
    end
    pos = pos + 52
    for _ = 1, count do
        pos = walk_counted(tvb, pos, stop)
        pos = pos and walk_counted(tvb, pos, stop)
        if not pos then
            return false
        end
    end
    return pos == stop
end
local function is_multi_answer(tvb, pos, stop)
    if stop - pos < 4 then
        return false
    end
    local count = tvb(pos, 4):le_int()
    if count < 1 or count > 4096 then
        return false
    end
    pos = pos + 4
    for _ = 1, count do
        if stop - pos < 2 then
            return false
        end
        pos = walk_counted(tvb, pos + 2, stop)
        if not pos then
            return false
        end
    end
    return pos == stop
end

bodies[1] = function(rd, _, tree)
    local stop = rd.tvb:len()
    if rd:left() == 258 then
        local uid = rd:uint16(f.login_uid)
        local msg = rd:fixed(f.login_msg, 256)
        return uid ~= 0 and string.format("accepted uid=%d", uid) or ("refused: " .. msg)
    end
    if is_multi_request(rd.tvb, rd.off, stop) then
        local st = tree:add(qor, rd.tvb(rd.off, 48), "Client description")
        local saved = rd.tree
        rd.tree = st
        local summary = bodies[6](rd)
        rd.tree = saved
        local count = rd:int32(f.multi_count)
        for _ = 1, count do
            rd:counted(f.multi_name_len, f.multi_name)
            local n = rd:int32(f.multi_passwd_len)
            local r = rd:take(n)
            tree:add(f.multi_passwd, r, qor.prefs.show_secrets and fixed_text(r) or
                string.format("<hidden, %d bytes>", n))
        end
        return string.format("multi-user login request, %d users from %s", count, summary)
    end
    if is_multi_answer(rd.tvb, rd.off, stop) then
        local count = rd:int32(f.multi_count)
        local accepted = 0
        for _ = 1, count do
            if rd:uint16(f.multi_uid) ~= 0 then
                accepted = accepted + 1
            end
            rd:counted(f.multi_msg_len, f.multi_msg)
        end
        return string.format("multi-user login answer, %d of %d accepted", accepted, count)
    end
    return "older login request" .. login_request(rd, tree, false)
end
bodies[12] = function(rd)
    local n = rd:int32(f.resume_count)
    for _ = 1, math.max(n, 0) do
        rd:uint64(f.resume_entry)
    end
    return string.format("count=%d", n)
end
local function monitor_user(rd)
    local user = rd:fixed(f.mon_user, 16)
    rd:fixed(f.mon_password, 64, true)
    local ip = rd:fixed(f.mon_ip, 16)
    rd:fixed(f.mon_mac, 16)
    return user, ip
end
bodies[8024] = function(rd)
    local user, ip = monitor_user(rd)
    return string.format("check %s from %s", user, ip)
end
bodies[8023] = function(rd)
    local user = monitor_user(rd)
    return string.format("%s result=%d", user, rd:int32(f.mon_error))
end
local function operate_request(rd)
    local user = rd:fixed(f.op_user, 16)
    local op = rd:int32(f.op_operate)
    return string.format("%s by %s", operates[op] or tostring(op), user)
end
bodies[8022] = operate_request
bodies[8021] = function(rd)
    local s = operate_request(rd)
    return string.format("%s result=%d", s, rd:int32(f.op_error))
end
bodies[8034] = function(rd)
    local key = rd:counted(f.param_key_len, f.param_key)
    local value = rd:counted(f.param_value_len, f.param_value)
    return string.format("%s=%s", key or "(none)", value or "(none)")
end
bodies[8033] = function(rd)
    local key = rd:counted(f.param_key_len, f.param_key)
    return string.format("%s result=%d", key or "(none)", rd:int32(f.param_error))
end
bodies[8032] = function(rd)
    local seq = rd:int64(f.up_seq)
    if seq == Int64(0) then
        return "sender reports an upload error"
    end
    local name = rd:counted(f.up_name_len, f.up_name)
    if not name then
        return string.format("piece %s without a name", tostring(seq))
    end
    rd:int64(f.up_file_len)
    local last = rd:uint8(f.up_is_last)
    if last ~= 0 then
        return string.format("%s closing, piece %s", name, tostring(seq))
    end
    local text = rd:counted(f.up_text_len, f.up_text)
    return string.format("%s piece %s, %d bytes", name, tostring(seq), text and #text or 0)
end
bodies[8031] = function(rd)
    local name = rd:counted(f.up_name_len, f.up_name)
    local result = rd:int32(f.up_result)
    rd:counted(f.up_msg_len, f.up_msg)
    return string.format("%s result=%d", name or "(none)", result)
end
bodies[8025] = function(rd)
    local level = rd:int32(f.log_level)
    local topic = rd:fixed(f.log_topic, 32)
    rd:int32(f.log_sound)
    local text = rd:counted(f.log_text_len, f.log_text)
    return string.format("[%s] %s: %s", log_levels[level] or tostring(level), topic, text or "")
end
local function no_body()
    return nil
end
bodies[2] = no_body
bodies[5] = no_body
bodies[9] = no_body

-- Decodes one whole message (service-call header and body) from tvb at offset.
local function dissect_message(tvb, offset, pinfo, tree)
    local len = tvb:len() - offset
    local mt = tree:add(qor, tvb(offset, len), "Message")
    if len < SC_HEADER then
        mt:add_proto_expert_info(ex_short, "Message shorter than its 16-byte header")
        return
    end
    local word = tvb(offset + 6, 2):le_uint()
    local hdr = { code = tvb(offset + 4, 2):le_uint(), status = bit.band(word, 3), acc_id = bit.rshift(word, 2) }
    mt:add_le(f.magic, tvb(offset, 4))
    mt:add_le(f.code, tvb(offset + 4, 2))
    mt:add_le(f.status, tvb(offset + 6, 2))
    mt:add_le(f.acc_id, tvb(offset + 6, 2))
    mt:add_le(f.sequence, tvb(offset + 8, 8))
    mt:add(f.body_len, tvb(offset + 12, 4), len - SC_HEADER):set_generated()
    if senders[hdr.code] then
        mt:add(f.sender, tvb(offset + 4, 2), senders[hdr.code]):set_generated()
    end
    local name = codes[hdr.code] or "unknown"
    mt:append_text(string.format(": %s (%d)", name, hdr.code))

    local summary
    local decoder = bodies[hdr.code]
    if decoder then
        local rd = new_reader(tvb, offset + SC_HEADER, mt)
        local ok, result = pcall(decoder, rd, hdr, mt)
        if ok then
            summary = result
            if rd:left() > 0 and hdr.code ~= 1 and hdr.code ~= 19 then
                mt:add(f.body, tvb(rd.off, rd:left())):append_text(" (trailing)")
            end
        elseif result == ShortBody then
            mt:add_proto_expert_info(ex_short)
            summary = "short body"
        else
            error(result, 0)
        end
    else
        mt:add_proto_expert_info(ex_unknown)
        if len > SC_HEADER then
            mt:add(f.body, tvb(offset + SC_HEADER, len - SC_HEADER))
        end
    end
    local info = string.format("%s(%d)", name, hdr.code)
    if hdr.status ~= 0 then
        info = info .. string.format(" status=%d", hdr.status)
    end
    summary = summary and summary:gsub("^%s+", "") or ""
    if summary ~= "" then
        info = info .. " " .. summary
    end
    pinfo.cols.info:append(info .. "; ")
end

local function direction_key(pinfo)
    return string.format("%s:%d>%s:%d", tostring(pinfo.src), pinfo.src_port, tostring(pinfo.dst), pinfo.dst_port)
end

-- Decides, once per complete frame, whether it is a whole message, the first, a middle or the last frame
-- of one, and keeps the bytes of a message in progress.
local function classify(pinfo, data_range, eom)
    if current_packet ~= pinfo.number then
        current_packet, frame_index = pinfo.number, 0
    end
    frame_index = frame_index + 1
    local key = pinfo.number .. ":" .. frame_index
    local known = frame_results[key]
    if known or pinfo.visited then
        return known or { part = "whole message" }
    end
    local dir = direction_key(pinfo)
    local open = open_messages[dir]
    local result
    if not open then
        if eom then
            result = { part = "whole message" }
        else
            open_messages[dir] = { bytes = data_range:bytes(), frames = 1 }
            result = { part = "first frame" }
        end
    else
        open.bytes:append(data_range:bytes())
        open.frames = open.frames + 1
        if eom then
            result = { part = string.format("last of %d frames", open.frames), message = open.bytes }
            open_messages[dir] = nil
        else
            result = { part = "continuation frame" }
        end
    end
    frame_results[key] = result
    return result
end

local function dissect_frame(tvb, offset, size, pinfo, tree)
    local ft = tree:add(qor, tvb(offset, size), "Frame")
    local word = tvb(offset + 8, 8):le_uint64()
    local seq = word:band(UInt64(0xFFFFFFFF, 0xFFF))
    local flag = tvb(offset + 13, 1):uint() / 16
    flag = flag - flag % 1
    ft:add_le(f.frame_magic, tvb(offset, 4))
    ft:add(f.frame_seq, tvb(offset + 8, 6), seq)
    local flag_item = ft:add(f.frame_flag, tvb(offset + 13, 1), flag)
    -- A receiver tests the end-of-message bit alone, so a frame with stray bits besides it still ends
    -- its message.
    local eom = bit.band(flag, FLAG_END_OF_MESSAGE) ~= 0
    ft:add(f.frame_eom, tvb(offset + 13, 1), eom)
    ft:add_le(f.frame_size, tvb(offset + 14, 2))
    ft:add_le(f.frame_ack_seq, tvb(offset + 16, 8))
    ft:add_le(f.frame_ack_bytes, tvb(offset + 24, 8))
    if flag ~= 0 and flag ~= FLAG_END_OF_MESSAGE then
        flag_item:add_proto_expert_info(ex_bad_flag)
    end
    ft:append_text(string.format(" seq %s, %d bytes", tostring(seq), size))

    local data_len = size - FRAME_HEADER
    local data = data_len > 0 and tvb(offset + FRAME_HEADER, data_len) or tvb(offset + FRAME_HEADER, 0)
    local result = classify(pinfo, data, eom)
    ft:add(f.frame_part, tvb(offset + 13, 1), result.part):set_generated()
    if result.part == "whole message" then
        dissect_message(tvb, offset + FRAME_HEADER, pinfo, ft)
    elseif result.message then
        local whole = result.message:tvb("QOR message")
        dissect_message(whole, 0, pinfo, ft)
    else
        if data_len > 0 then
            ft:add(f.frame_data, data)
        end
        if result.part == "first frame" and data_len >= 6 then
            local code = tvb(offset + FRAME_HEADER + 4, 2):le_uint()
            pinfo.cols.info:append(string.format("%s(%d) first frame; ", codes[code] or "unknown", code))
        else
            pinfo.cols.info:append("continuation; ")
        end
    end
end

local info_packet = nil
function qor.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    local offset = 0
    pinfo.cols.protocol:set("QOR")
    if info_packet ~= pinfo.number then
        info_packet = pinfo.number
        pinfo.cols.info:clear()
    end
    local top = tree:add(qor, tvb(), "QOR Monitor Protocol")
    while offset < len do
        if len - offset < FRAME_HEADER then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            return len
        end
        local size = tvb(offset + 14, 2):le_uint()
        if size < FRAME_MIN or size > FRAME_MAX then
            top:add_proto_expert_info(ex_bad_size, string.format("Frame size %d outside 32..65532", size))
            return len
        end
        if len - offset < size then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = size - (len - offset)
            return len
        end
        dissect_frame(tvb, offset, size, pinfo, top)
        offset = offset + size
    end
    return offset
end

-- Heuristic: a segment that starts with a frame header of a valid size and flag whose data begins with
-- a service-call header of a known code.
local function heuristic(tvb, pinfo, tree)
    if tvb:len() < FRAME_HEADER + SC_HEADER then
        return false
    end
    local size = tvb(14, 2):le_uint()
    local flag_byte = tvb(13, 1):uint()
    local high = flag_byte - flag_byte % 16
    if size < FRAME_HEADER + SC_HEADER or size > FRAME_MAX or (high ~= 0 and high ~= 0x20) then
        return false
    end
    if tvb(32, 4):le_uint() ~= 0 or not codes[tvb(36, 2):le_uint()] then
        return false
    end
    pcall(function()
        pinfo.conversation = qor
    end)
    qor.dissector(tvb, pinfo, tree)
    return true
end
qor:register_heuristic("tcp", heuristic)

-- "Decode As ... QOR" on any TCP port, and the ports of the preference.
DissectorTable.get("tcp.port"):add_for_decode_as(qor)
local registered_ports = ""
function qor.prefs_changed()
    local tcp = DissectorTable.get("tcp.port")
    if registered_ports ~= "" then
        tcp:remove(registered_ports, qor)
    end
    registered_ports = tostring(qor.prefs.ports)
    if registered_ports ~= "" then
        tcp:add(registered_ports, qor)
    end
end
