// qor-host-sim's operator commands: the tokenizer and each command, encoded into the requests that the
// simulator sends to the guest.
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host_sim.h"

namespace hostsim {

struct Token {
    std::string text;
    std::string raw;  // the token as written on the line, quotes and escapes kept
    bool null = false;
};

// Splits a command line into tokens: blanks separate, double quotes group, '#' outside quotes at the
// start of a token ends the line. False on an unterminated quote or a bad escape.
bool tokenize(const std::string& line, std::vector<Token>* out, std::string* err) {
    size_t i = 0;
    out->clear();
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        if (i >= line.size() || line[i] == '#')
            break;
        Token t;
        const size_t start = i;
        bool quoted = false;
        bool was_quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t' && line[i] != '\r'))) {
            char c = line[i++];
            if (c == '"') {
                quoted = !quoted;
                was_quoted = true;
                continue;
            }
            if (c == '\\' && quoted) {
                if (i >= line.size())
                    break;
                char e = line[i++];
                if (e == 'n') {
                    t.text.push_back('\n');
                } else if (e == 't') {
                    t.text.push_back('\t');
                } else if (e == 'x' && i + 2 <= line.size()) {
                    Bytes v;
                    if (!from_hex(line.substr(i, 2), &v)) {
                        *err = "bad \\x escape";
                        return false;
                    }
                    t.text.push_back(static_cast<char>(v[0]));
                    i += 2;
                } else {
                    t.text.push_back(e);
                }
                continue;
            }
            t.text.push_back(c);
        }
        if (quoted) {
            *err = "unterminated quote";
            return false;
        }
        t.raw = line.substr(start, i - start);
        // "@null" written in quotes is that text itself.
        if (t.text == "@null" && !was_quoted) {
            t.text.clear();
            t.null = true;
        }
        out->push_back(t);
    }
    return true;
}

// Writes a text as two units, its length and its bytes, with the closing NUL counted in both. "ab"
// gives length 3 and three bytes, an empty text gives length 1 and one NUL, and a null token gives
// length 0 with no second unit.
void append_counted(FrameWriter& w, const Token& t) {
    Bytes len;
    if (t.null) {
        append_u32(len, 0);
        w.unit(len);
        return;
    }
    append_u32(len, static_cast<uint32_t>(t.text.size() + 1));
    w.unit(len);
    w.unit(t.text.c_str(), t.text.size() + 1);
}

// Lays out one upload message as units in a fixed order: sequence number, counted remote name,
// file length, one-byte last flag and, for messages with text, a length and the text.
// service_upload and the hand-made upload commands both go through here, so a change of layout
// reaches them together.
void frame_upload(FrameWriter& w, int64_t seq, const std::string& name, int64_t file_len, bool last,
                  const char* text, size_t text_len, bool with_text) {
    Bytes head;
    append_u64(head, static_cast<uint64_t>(seq));
    w.unit(head);
    Token nt;
    nt.text = name;
    append_counted(w, nt);
    Bytes mid;
    append_u64(mid, static_cast<uint64_t>(file_len));
    w.unit(mid);
    Bytes flag;
    append_u8(flag, last ? 1 : 0);
    w.unit(flag);
    // with_text is separate from text_len because a chunk of empty text still carries a length of
    // 1 and a NUL, while closing and abort messages leave out both units.
    if (with_text) {
        Bytes len;
        append_u32(len, static_cast<uint32_t>(text_len + 1));
        w.unit(len);
        // The caller's buffer has no NUL after text_len bytes. The copy provides one, which makes
        // it valid to send text_len + 1 bytes.
        std::string unit(text, text_len);
        w.unit(unit.c_str(), text_len + 1);
    }
}

// Begins sending a local file over the link; chunk must be at least 1 because it is used as a
// divisor. True means that the upload has begun, not that the guest has the file: the rest is done
// by later calls of service_upload.
bool Sim::start_upload(Link& l, const std::string& local, const std::string& remote, uint64_t chunk,
                       std::string* err) {
    // A link has room for one upload. Replacing a running one would lose its place in the file and
    // the record of chunks still in the queue.
    if (l.upload) {
        *err = "an upload to " + l.upload->remote + " is still being sent on this link";
        return false;
    }
    auto u = std::make_unique<Upload>();
    u->file = fopen(local.c_str(), "rb");
    if (!u->file) {
        *err = "cannot read " + local;
        return false;
    }
    // The size is found by seeking to the end, so a source that cannot seek is refused here,
    // before a message is framed.
    if (fseeko(u->file, 0, SEEK_END) != 0 || ftello(u->file) < 0) {
        *err = "cannot read " + local + " to its end";
        return false;
    }
    u->file_len = static_cast<uint64_t>(ftello(u->file));
    // The size check left the position at the end of the file; without going back, the first read
    // would find nothing.
    rewind(u->file);
    u->local = local;
    u->remote = remote;
    u->chunk = chunk;
    // Rounds up, so a partly filled last chunk is counted: 10000 bytes in chunks of 4096 give
    // (10000 + 4095) / 4096 = 3. An empty file gives 0, as the closing message is not counted.
    u->chunks_total = (u->file_len + chunk - 1) / chunk;
    u->started = now_ms();
    // On a terminal the interval is cut to at most 200 ms; with progress_ms at 1000 the first
    // report is due after 200 ms there and after 1000 ms elsewhere.
    u->next_report = u->started + (terminal_ ? std::min(opt_.progress_ms, 200) : opt_.progress_ms);
    // The guest takes text: it writes a chunk up to its first NUL and answers nothing to a lone closing
    // message. Sent as asked all the same, so such cases can be tried.
    if (u->file_len == 0)
        warn(local + " is empty: only the closing message is sent, which the guest does not answer", l.id);
    // The link must own the upload before the next call, since service_upload works on l.upload
    // and may already finish and release it.
    l.upload = std::move(u);
    service_upload(l);
    return true;
}

// Frames more chunks while the link's queue is short, counts what the socket has taken, reports
// progress now and then and once at the end.
void Sim::service_upload(Link& l) {
    Upload* u = l.upload.get();
    if (!u || l.fd < 0)
        return;
    // Framing stops once 1 MiB waits in the queue, so a large file is not read into memory whole.
    // The limit is tested before each message, so the queue can pass it by one message.
    const size_t queue_max = 1u << 20;
    std::vector<char> buf;
    while (!u->all_queued && l.fd >= 0 && l.out.size() - l.out_pos < queue_max) {
        buf.resize(u->chunk);
        // At the measured length no more is read and n becomes 0, which makes this message the
        // closing one. An empty file gets there on the first pass.
        size_t n = u->queued < u->file_len ? fread(buf.data(), 1, buf.size(), u->file) : 0;
        FrameWriter w(&l.send_seq, kCodeUpload, 0, 0);
        bool last = n == 0;
        // warned_nul limits the warning to one per upload, however many chunks hold a NUL.
        if (!last && !u->warned_nul && memchr(buf.data(), 0, n)) {
            u->warned_nul = true;
            warn(u->local + " holds NUL bytes: the guest writes each chunk only up to its first NUL", l.id);
        }
        frame_upload(w, u->next_seq++, u->remote, static_cast<int64_t>(u->file_len), last, buf.data(), n,
                     !last);
        // No line per message: the progress lines count them, and the last one says the upload is over.
        send(l, w, last ? "upload_end" : "upload_chunk", true);
        if (l.fd < 0)
            break;
        // Records where this message ends in the link's whole output: bytes already sent plus
        // bytes still queued. With 1000 sent and 500 waiting the mark is 1500, and the message has
        // left once bytes_sent reaches that.
        u->ends.push_back({l.bytes_sent + (l.out.size() - l.out_pos), n, last});
        u->queued += n;
        u->all_queued = last;
    }
    // The marks rise in queue order, so the loop can stop at the first one not yet reached. The
    // closing message has a mark too but adds nothing to the chunk and byte counts.
    while (!u->ends.empty() && u->ends.front().at <= l.bytes_sent) {
        if (!u->ends.front().closing) {
            u->bytes_sent += u->ends.front().bytes;
            ++u->chunks_sent;
        }
        u->ends.pop_front();
    }
    // Both conditions are needed: everything framed, and everything framed taken by the socket.
    // The reset frees the object that u points to, so nothing after it may use u.
    if (u->all_queued && u->ends.empty()) {
        report_upload(l, true, "complete");
        l.upload.reset();
        return;
    }
    int64_t now = now_ms();
    if (now >= u->next_report) {
        report_upload(l, false, "");
        u->next_report = now + (terminal_ ? std::min(opt_.progress_ms, 200) : opt_.progress_ms);
    }
}

// An upload stops counting as pending once its closing message is framed, even if bytes still wait
// in the queue. Later messages are queued behind it, so the order is already settled.
bool Sim::uploads_pending() const {
    for (const auto& kv : links_) {
        if (kv.second->fd >= 0 && kv.second->upload && !kv.second->upload->all_queued)
            return true;
    }
    return false;
}

// Names the commands that act on a link. run_command rejects a name that neither has its own
// branch above nor is listed here, and run_commands uses the list to decide what must wait for an
// upload, so a new link command needs an entry.
bool is_link_command(const std::string& cmd) {
    static const char* const link_commands[] = {"start",        "stop",       "pause",        "resume",
                                                "operate",      "set",        "login-check",  "upload",
                                                "upload-chunk", "upload-end", "upload-abort", "raw",
                                                "resume-end",   "heartbeat",  "close"};
    for (const char* c : link_commands) {
        if (cmd == c)
            return true;
    }
    return false;
}

// A line that does not tokenize, or holds no token, counts as needing no link. It then goes
// straight to run_command, which reports the error or ignores the blank line.
bool needs_link(const std::string& line) {
    std::vector<Token> t;
    std::string err;
    return tokenize(line, &t, &err) && !t.empty() && is_link_command(t[0].text);
}

// Each text must appear in the decoded summary of the message that the last wait took, ending there or
// before a blank (so error_id=0 does not match error_id=07).
bool Sim::expect(const std::vector<std::string>& texts, std::string* missing) const {
    // Cleared by a wait that times out, so expect cannot pass on a message taken by an earlier
    // wait.
    if (!have_taken_) {
        *missing = "no message to check: the last wait took none";
        return false;
    }
    for (const auto& want : texts) {
        bool found = false;
        for (size_t at = taken_summary_.find(want); at != std::string::npos && !found;
             at = taken_summary_.find(want, at + 1)) {
            // Just the end of a match is checked, not its start: "id=0" is found within
            // "error_id=0". If the text after one match goes on, the search resumes one character
            // later.
            size_t end = at + want.size();
            found = end == taken_summary_.size() || taken_summary_[end] == ' ';
        }
        if (!found) {
            *missing = taken_type_ + " lacks " + want + " (it has: " + taken_summary_ + ")";
            return false;
        }
    }
    return true;
}

// Looks through the messages seen so far for one that fits the current wait, oldest first, and
// takes it. A message that came before the wait command was given can therefore satisfy it.
bool Sim::wait_done() {
    for (size_t i = wait_cursor_; i < seen_.size(); ++i) {
        const std::string& t = seen_[i].type;
        bool match;
        if (wait_type_ == "any") {
            // "any" leaves out heartbeats and the events of a link's own life, which come without
            // a command having asked for them.
            match = t != "heartbeat" && t != "connect" && t != "close" && t != "online" && t != "ready";
        } else if (wait_type_ == "answer") {
            // "answer", the default of the wait command, stands for the four result messages.
            match = t == "operate_result" || t == "login_check_result" || t == "param_result" ||
                    t == "upload_result";
        } else {
            match = t == wait_type_;
        }
        if (!match)
            continue;
        Json j;
        j.str("event", "wait")
            .flag("ok", true)
            .str("type", wait_type_)
            .str("matched", t)
            .num("link", seen_[i].link);
        emit(j, "wait " + wait_type_ + ": got " + t + " on link " + std::to_string(seen_[i].link));
        have_taken_ = true;
        // t refers to the type inside seen_[i], so it has to be copied before the entry is blanked
        // below.
        taken_type_ = t;
        taken_summary_ = seen_[i].summary;
        seen_[i].type = "";  // consumed
        // The cursor passes leading blanked entries and no more. If the second of three messages
        // is taken, it stays at the first; once the first is taken too, it moves on to the third.
        while (wait_cursor_ < seen_.size() && seen_[wait_cursor_].type.empty())
            ++wait_cursor_;
        return true;
    }
    return false;
}

// Runs queued commands until one has to wait, then returns instead of blocking. The state stays in
// members, so the next call goes on from the same point.
void Sim::run_commands() {
    while (!quit_) {
        if (sleep_until_ >= 0) {
            if (now_ms() < sleep_until_)
                return;
            sleep_until_ = -1;
        }
        if (waiting_) {
            // Messages are looked at before the clock, so one that is already there counts even if
            // the deadline has passed. This also gives "wait 0" one look at what has been seen.
            if (wait_done()) {
                waiting_ = false;
            } else if (now_ms() >= wait_deadline_) {
                waiting_ = false;
                // A failed wait leaves nothing for expect to check. The script still goes on with
                // its next command, and the failure is kept through set_status.
                have_taken_ = false;
                set_status(kExitFailed);
                Json j;
                j.str("event", "wait").flag("ok", false).str("type", wait_type_);
                emit(j, "wait " + wait_type_ + ": timed out");
            } else {
                return;
            }
        }
        if (commands_.empty())
            return;
        // Messages to a link keep the order of their commands: while an upload is still being framed,
        // commands that send wait for it; the others (wait, status, quit, ...) go on.
        if (uploads_pending() && needs_link(commands_.front()))
            return;
        // The copy is needed because pop_front destroys the string that front() refers to.
        std::string line = commands_.front();
        commands_.pop_front();
        run_command(line);
    }
}

bool Sim::run_command(const std::string& line) {
    std::vector<Token> t;
    std::string err;
    if (!tokenize(line, &t, &err)) {
        fail(line, err);
        return false;
    }
    if (t.empty())
        return true;
    const std::string& cmd = t[0].text;
    auto arg = [&](size_t i) { return i < t.size() ? t[i].text : std::string(); };
    int64_t v = 0;

    if (cmd == "quit" || cmd == "exit") {
        quit_ = true;
        return true;
    }
    if (cmd == "sleep") {
        if (!parse_int(arg(1), 0, 3600000, &v)) {
            fail(line, "usage: sleep MS");
            return false;
        }
        sleep_until_ = now_ms() + v;
        return true;
    }
    if (cmd == "wait") {
        wait_type_ = "answer";
        int64_t ms = 5000;
        size_t i = 1;
        if (i < t.size() && !parse_int(arg(i), 0, 3600000, &v))
            wait_type_ = arg(i++);
        if (i < t.size() && !parse_int(arg(i), 0, 3600000, &ms)) {
            fail(line, "usage: wait [TYPE] [MS]");
            return false;
        }
        waiting_ = true;
        wait_deadline_ = now_ms() + ms;
        return true;
    }
    if (cmd == "echo") {
        std::string text;
        for (size_t i = 1; i < t.size(); ++i)
            text += (i > 1 ? " " : "") + t[i].text;
        Json j;
        j.str("event", "echo").str("text", text);
        emit(j, text);
        return true;
    }
    if (cmd == "login") {
        if (arg(1) == "accept") {
            login_mode_ = LOGIN_ACCEPT;
            if (t.size() > 2) {
                if (!parse_int(arg(2), 1, 65535, &v)) {
                    fail(line, "uid must be 1 to 65535");
                    return false;
                }
                uid_ = static_cast<int>(v);
            }
        } else if (arg(1) == "refuse") {
            login_mode_ = LOGIN_REFUSE;
            refuse_text_.clear();
            for (size_t i = 2; i < t.size(); ++i)
                refuse_text_ += (i > 2 ? " " : "") + t[i].text;
        } else if (arg(1) == "check") {
            login_mode_ = LOGIN_CHECK;
        } else {
            fail(line, "usage: login accept [UID] | refuse TEXT | check");
            return false;
        }
        return true;
    }
    if (cmd == "link") {
        if (t.size() == 1) {
            selected_link_ = 0;
        } else if (!parse_int(arg(1), 1, 1 << 30, &v)) {
            fail(line, "usage: link [N]");
            return false;
        } else {
            selected_link_ = static_cast<int>(v);
        }
        return true;
    }
    if (cmd == "links") {
        for (auto& kv : links_) {
            const Link& l = *kv.second;
            if (l.fd < 0)
                continue;
            Json j;
            j.str("event", "link").num("link", l.id).str("peer", l.peer).flag("logged_in", l.logged_in);
            j.num("uid", l.uid)
                .flag("online", l.online)
                .flag("ready", l.ready)
                .flag("heartbeat_on", l.heartbeat_on);
            j.unum("messages", l.messages_received).unum("heartbeats", l.heartbeats_received);
            j.num("heartbeat_gap_max_ms", l.heartbeat_gap_max);
            emit(j, "link " + std::to_string(l.id) + " from " + l.peer +
                        (l.logged_in ? ", uid " + std::to_string(l.uid) : ", not logged in") +
                        (l.ready    ? ", ready"
                         : l.online ? ", online"
                                    : "") +
                        ", " + std::to_string(l.messages_received) + " messages, " +
                        std::to_string(l.heartbeats_received) + " heartbeats");
        }
        return true;
    }
    if (cmd == "help") {
        fputs(kUsage, stdout);
        fflush(stdout);
        return true;
    }

    if (cmd == "status") {
        int64_t wall = wall_ms();
        std::vector<Json> rows;
        std::vector<std::string> lines;
        for (auto& kv : links_) {
            if (kv.second->fd < 0)
                continue;
            std::string text;
            rows.push_back(link_status(*kv.second, wall, &text));
            lines.push_back(text);
        }
        std::string readable =
            "status: " + std::to_string(rows.size()) + (rows.size() == 1 ? " link" : " links");
        for (const auto& text : lines)
            readable += "\n  " + text;
        Json j;
        j.str("event", "status").unum("count", rows.size()).objs("links", rows);
        emit(j, readable);
        return true;
    }
    if (cmd == "expect") {
        if (t.size() < 2) {
            fail(line, "usage: expect TEXT...");
            return false;
        }
        // Matched as written: the line shows texts in quotes with \xHH escapes, and so may the script.
        std::vector<std::string> texts;
        for (size_t i = 1; i < t.size(); ++i)
            texts.push_back(t[i].raw);
        std::string missing;
        if (!expect(texts, &missing)) {
            fail(line, missing, kExitFailed);
            return false;
        }
        Json j;
        j.str("event", "expect").flag("ok", true).str("type", taken_type_);
        emit(j, "expect: " + taken_type_ + " has " + line.substr(line.find("expect") + 7));
        return true;
    }

    if (!is_link_command(cmd)) {
        fail(line, "unknown command (try help)");
        return false;
    }
    Link* lp = current_link();
    if (!lp) {
        fail(line, "no link", kExitFailed);
        return false;
    }
    Link& l = *lp;
    uint16_t acc = 0;

    if (cmd == "start" || cmd == "stop" || cmd == "pause" || cmd == "resume" || cmd == "operate") {
        int64_t op = cmd == "start" ? 0 : cmd == "stop" ? 1 : cmd == "pause" ? 2 : cmd == "resume" ? 3 : -1;
        size_t user_arg = 1;
        if (cmd == "operate") {
            if (!parse_int(arg(1), INT32_MIN, INT32_MAX, &op)) {
                fail(line, "usage: operate N [USER]");
                return false;
            }
            user_arg = 2;
        }
        std::string user = t.size() > user_arg ? arg(user_arg) : "operator";
        Bytes req;
        append_fixed(req, user, 16);
        append_u32(req, static_cast<uint32_t>(op));
        FrameWriter w(&l.send_seq, kCodeOperate, 0, acc);
        w.unit(req);
        send(l, w, "operate");
        return true;
    }
    if (cmd == "set") {
        if (t.size() < 2 || t.size() > 3) {
            fail(line, "usage: set KEY [VALUE]");
            return false;
        }
        Token value;
        value.null = t.size() < 3;
        if (t.size() == 3)
            value = t[2];
        FrameWriter w(&l.send_seq, kCodeParam, 0, acc);
        append_counted(w, t[1]);
        append_counted(w, value);
        send(l, w, "param");
        return true;
    }
    if (cmd == "login-check") {
        if (t.size() < 3 || t.size() > 5) {
            fail(line, "usage: login-check USER PASSWORD [IP [MAC]]");
            return false;
        }
        Bytes info;
        append_fixed(info, arg(1), 16);
        append_fixed(info, arg(2), 64);
        append_fixed(info, t.size() > 3 ? arg(3) : "127.0.0.1", 16);
        append_fixed(info, t.size() > 4 ? arg(4) : "000000000000", 16);
        FrameWriter w(&l.send_seq, kCodeLoginCheck, 0, acc);
        w.unit(info);
        send(l, w, "login_check");
        return true;
    }
    if (cmd == "upload" || cmd == "upload-chunk" || cmd == "upload-end" || cmd == "upload-abort") {
        auto upload_msg = [&](int64_t seq, const std::string& name, int64_t file_len, bool last,
                              const char* text, size_t text_len, bool with_text) {
            FrameWriter w(&l.send_seq, kCodeUpload, 0, acc);
            frame_upload(w, seq, name, file_len, last, text, text_len, with_text);
            send(l, w, last ? "upload_end" : seq == 0 ? "upload_abort" : "upload_chunk");
        };
        if (cmd == "upload") {
            int64_t chunk = 4096;
            if (t.size() < 3 || t.size() > 4 || (t.size() == 4 && !parse_int(arg(3), 1, 65499, &chunk))) {
                fail(line, "usage: upload LOCAL REMOTE [CHUNK 1..65499]");
                return false;
            }
            std::string err;
            if (!start_upload(l, arg(1), arg(2), static_cast<uint64_t>(chunk), &err)) {
                fail(line, err, kExitFailed);
                return false;
            }
            return true;
        }
        if (cmd == "upload-abort") {
            if (t.size() != 2) {
                fail(line, "usage: upload-abort REMOTE");
                return false;
            }
            upload_msg(0, arg(1), 0, false, nullptr, 0, false);
            return true;
        }
        int64_t seq = 0, len = 0;
        bool chunk = cmd == "upload-chunk";
        size_t want = chunk ? 4 : 3;
        if (t.size() < want || t.size() > want + 1 || !parse_int(arg(1), INT64_MIN, INT64_MAX, &seq) ||
            (t.size() == want + 1 && !parse_int(arg(want), 0, INT64_MAX, &len))) {
            fail(line,
                 chunk ? "usage: upload-chunk SEQ REMOTE TEXT [LEN]" : "usage: upload-end SEQ REMOTE [LEN]");
            return false;
        }
        if (chunk && t[3].text.size() > 65499) {
            fail(line, "a chunk holds at most 65499 bytes");
            return false;
        }
        if (chunk) {
            if (t.size() == want)
                len = static_cast<int64_t>(t[3].text.size());
            upload_msg(seq, arg(2), len, false, t[3].text.data(), t[3].text.size(), true);
        } else {
            upload_msg(seq, arg(2), len, true, nullptr, 0, false);
        }
        return true;
    }
    if (cmd == "raw") {
        if (!parse_int(arg(1), 0, 65535, &v)) {
            fail(line, "usage: raw CODE [HEX...]");
            return false;
        }
        std::vector<Bytes> units;
        for (size_t i = 2; i < t.size(); ++i) {
            Bytes u;
            if (!from_hex(t[i].text, &u) || u.size() > kUnitMax) {
                fail(line, "argument " + std::to_string(i) + " is not hex of at most 65500 bytes");
                return false;
            }
            units.push_back(std::move(u));
        }
        FrameWriter w(&l.send_seq, static_cast<uint16_t>(v));
        for (auto& u : units)
            w.unit(u);
        send(l, w, "raw");
        return true;
    }
    if (cmd == "resume-end") {
        FrameWriter w(&l.send_seq, kCodeResumeEnd);
        send(l, w, "resume_end");
        return true;
    }
    if (cmd == "heartbeat") {
        if (arg(1) == "on") {
            l.heartbeat_on = true;
            l.next_heartbeat = now_ms() + opt_.heartbeat_ms;
        } else if (arg(1) == "off") {
            l.heartbeat_on = false;
        } else if (arg(1) == "once") {
            FrameWriter w(&l.send_seq, kCodeHeartbeat);
            send(l, w, "heartbeat");
        } else {
            fail(line, "usage: heartbeat on|off|once");
            return false;
        }
        return true;
    }
    if (cmd == "close") {
        if (t.size() > 2 || (t.size() == 2 && arg(1) != "reset")) {
            fail(line, "usage: close [reset]");
            return false;
        }
        if (t.size() == 2) {
            // A zero linger time makes close() send a reset instead of the orderly end.
            struct linger lg = {1, 0};
            setsockopt(l.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            close_link(l, "reset by the simulator");
            return true;
        }
        l.closing = true;
        l.heartbeat_on = false;
        flush_link(l);
        return true;
    }
    return false;
}

}  // namespace hostsim
