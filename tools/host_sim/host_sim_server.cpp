// qor-host-sim's event loop: sockets, the handshake answers, decoding of the guest's messages, timers.
// One thread, one poll loop: sockets are non-blocking and each link has its own output queue, so a guest
// that floods the simulator with messages never blocks it while it is itself sending.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host_sim.h"

namespace hostsim {

// Milliseconds on the monotonic clock, which does not jump when the system time is set. Deadlines
// and intervals such as last_recv, next_heartbeat and resume_end_at are in this clock, so they
// must not be mixed with values from wall_ms().
int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds since the Unix epoch, for times that people read. This clock can jump when the
// system time is changed, so timeouts are built on now_ms() instead.
int64_t wall_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// UTC time as 2026-12-24T18:40:01.234Z.
std::string iso_time(int64_t wall) {
    // Whole seconds go through the calendar conversion and the remainder is printed as
    // milliseconds: wall 1234 gives second 1 and remainder 234, that is 1970-01-01T00:00:01.234Z.
    time_t sec = static_cast<time_t>(wall / 1000);
    struct tm tm;
    gmtime_r(&sec, &tm);
    char buf[96];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(wall % 1000));
    return buf;
}

// Local time of day for the human-readable output lines, in contrast to iso_time(), which gives
// UTC for the events.
std::string clock_text() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char buf[32];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
             static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

// Quotes text for a one-line display. Control bytes, quotes, backslashes and bytes from 0x7f up
// become \xNN, so a newline or escape sequence in a guest's field cannot break up the output line:
// a"b is shown as "a\x22b".
std::string shown(const std::string& s) {
    std::string out;
    // The loop variable is unsigned on purpose: a plain char may be signed, and a byte such as
    // 0x80 would then reach the format as a negative int and print as ffffff80.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        }
    }
    return "\"" + out + "\"";
}

// Accepts a number only if the whole string is consumed and the value lies in lo..hi, both ends
// included. On failure *out is left as it was, so a caller may preset a default.
bool parse_int(const std::string& s, int64_t lo, int64_t hi, int64_t* out) {
    if (s.empty())
        return false;
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so a stale
    // value from an earlier call would make a good number fail.
    errno = 0;
    // Decimal, or hexadecimal after 0x; a leading zero does not mean octal.
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    // Examples: 010 gives 10, 0x1F gives 31. A bare 0x is too short to count as hexadecimal, so it
    // is read as decimal, stops at the x and is rejected by the end check.
    long long v = strtoll(s.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

namespace {

// Read end and write end of the pipe that turns a signal into something poll() can wait for. run()
// creates it before it installs the handlers that write to it.
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, so it does nothing but write(), which is async-signal-safe. The pipe is
// non-blocking: if it is full the byte is lost, which does no harm because the bytes already in it
// wake the loop just as well.
void on_signal(int) {
    char c = 1;
    ssize_t n = write(g_signal_pipe[1], &c, 1);
    (void)n;
}

}  // namespace

// ---------------------------------------------------------------- output

Json upload_progress(int link, const std::string& remote, uint64_t bytes_sent, uint64_t bytes_total,
                     uint64_t chunks_sent, uint64_t chunks_total, int64_t elapsed_ms, bool done,
                     const std::string& end) {
    // Bytes per second, multiplied before dividing to keep precision: 5000000 bytes in 2000 ms
    // give 2500000. An elapsed time of 0 gives rate 0 instead of a division by zero.
    uint64_t rate = elapsed_ms > 0 ? bytes_sent * 1000 / static_cast<uint64_t>(elapsed_ms) : 0;
    Json j;
    j.str("event", "upload_progress").num("link", link).str("remote", remote);
    j.unum("bytes_sent", bytes_sent).unum("bytes_total", bytes_total);
    j.unum("chunks_sent", chunks_sent).unum("chunks_total", chunks_total);
    // The division rounds down, so 999 of 1000 bytes show as 99 percent and 100 appears only when
    // all bytes are counted as sent. An empty file has nothing to divide by and counts as 100.
    j.num("percent", bytes_total ? static_cast<int64_t>(bytes_sent * 100 / bytes_total) : 100);
    j.num("elapsed_ms", elapsed_ms).unum("rate_bps", rate).flag("done", done);
    if (done)
        j.str("end", end);
    return j;
}

// Prints one event either as a JSON line or as readable text, then hands the same event to the
// console hub if there is one. It works on a copy, so the caller's object does not gain the time
// field.
void Sim::emit(const Json& event, const std::string& readable) {
    // Every event carries the time it happened, so that a reader who comes later (a page that replays
    // the stream) shows when, not when it read it.
    Json j = event;
    // A caller that has set its own time keeps it, as run() does for the listening event.
    if (!j.tree().contains("time"))
        j.str("time", iso_time(wall_ms()));
    // The progress line of an upload is drawn without a newline at its end. Without this break the
    // next event would be printed on the same terminal line.
    if (progress_open_) {
        fputs("\n", stdout);  // the updating progress line stays as it was last drawn
        progress_open_ = false;
    }
    if (opt_.json) {
        // Line and newline go out in one fwrite by length, one event per line, which is what
        // line-based readers of the stream rely on.
        std::string line = j.text();
        line.push_back('\n');
        fwrite(line.data(), 1, line.size(), stdout);
    } else {
        fprintf(stdout, "[%s] %s\n", clock_text().c_str(), readable.c_str());
    }
    // Output to a pipe or file is fully buffered by default, so without the flush a program
    // reading the events would see them late and in blocks.
    fflush(stdout);
    if (hub_)
        api_observe(j);
}

// A link of 0 means that the warning concerns no particular link; the link field and the text
// prefix are then left out.
void Sim::warn(const std::string& text, int link) {
    Json j;
    j.str("event", "warning");
    if (link)
        j.num("link", link);
    j.str("text", text);
    emit(j, (link ? "link " + std::to_string(link) + ": " : std::string()) + "warning: " + text);
}

// Reports a command that went wrong and raises the exit status. It does not stop anything itself:
// the caller goes on, and the status takes effect when run() returns it.
void Sim::fail(const std::string& command, const std::string& text, int status) {
    set_status(status);
    Json j;
    j.str("event", "error").str("command", command).str("error", text).num("status", status);
    emit(j, "error: " + command + ": " + text);
}

// A bad script line outranks a failed wait: the script itself needs mending.
void Sim::set_status(int status) {
    // The larger value wins, so the order of failures does not matter: after 2 has been set, a
    // later 1 leaves 2 in place.
    status_ = std::max(status_, status);
}

// Builds the JSON form and the readable form of a link's state together. The readable text is
// assigned unconditionally, so the pointer must not be null. The wall time is passed in by the
// caller and must come from the same clock as login_wall_ms.
Json link_status(const Link& l, int64_t wall_now_ms, std::string* readable) {
    Json j;
    j.num("link", l.id).str("peer", l.peer).flag("logged_in", l.logged_in).str("user", l.user);
    // Before the guest has described itself there is no id, and null says so; a 0 could be
    // mistaken for an id that was really sent.
    if (l.have_client_id)
        j.unum("client_id", l.client_id);
    else
        j.raw("client_id", "null");
    j.num("uid", l.uid);
    // login_wall_ms is set only when a login is accepted, so 0 stands for not logged in yet.
    if (l.login_wall_ms > 0) {
        j.str("login_time", iso_time(l.login_wall_ms)).num("logged_in_ms", wall_now_ms - l.login_wall_ms);
    } else {
        j.raw("login_time", "null");
    }
    j.flag("online", l.online).flag("ready", l.ready);
    j.unum("heartbeats", l.heartbeats_received).unum("messages", l.messages_received);
    // The idle time is taken from now_ms() and not from wall_now_ms, because last_recv is a
    // monotonic time.
    j.num("heartbeat_gap_max_ms", l.heartbeat_gap_max).num("idle_ms", now_ms() - l.last_recv);
    *readable =
        "link " + std::to_string(l.id) + " " + l.peer + " user " + shown(l.user) + " client id " +
        (l.have_client_id ? std::to_string(l.client_id) : std::string("-")) + " " +
        (l.login_wall_ms > 0 ? "logged in at " + iso_time(l.login_wall_ms) + " uid " + std::to_string(l.uid)
                             : std::string("not logged in")) +
        ", " + std::to_string(l.heartbeats_received) + " heartbeats, " + std::to_string(l.messages_received) +
        " messages";
    return j;
}

// ---------------------------------------------------------------- keys

bool write_all(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // write() may take only part of the data, so the pointer and the remaining count move on
        // by what was accepted and the loop goes round again.
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        // A return of 0 is treated as failure too; going on would repeat the same call without
        // progress.
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Makes a new key pair in pk_ and sk_, stores the secret key as raw bytes in the file and the
// public key as a line of hex in the file with .pub added. With replace an existing secret key
// file is overwritten, without it the call fails.
bool Sim::write_key_pair(const std::string& file, bool replace) {
    crypto_box_keypair(pk_, sk_);
    // O_EXCL makes creation fail if the file has appeared since setup_keys() found it missing, so
    // a key written by another process is not overwritten. O_NOFOLLOW refuses a symbolic link as
    // the last part of the path.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (replace ? O_TRUNC : O_EXCL);
    int fd = open(file.c_str(), flags, 0600);
    if (fd < 0) {
        fprintf(stderr, "qor-host-sim: cannot create %s: %s\n", file.c_str(), strerror(errno));
        return false;
    }
    // An existing file keeps its old mode on O_TRUNC; a secret key is for its owner only.
    bool ok = fchmod(fd, 0600) == 0 && write_all(fd, sk_, sizeof sk_);
    // close() stands first in the expression so that the descriptor is closed even when the write
    // has failed. Its result counts because some file systems report a write error only here.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        fprintf(stderr, "qor-host-sim: cannot write %s: %s\n", file.c_str(), strerror(errno));
        return false;
    }
    std::string pub = file + ".pub";
    // The public half is meant to be handed out, so it gets mode 0644 and is overwritten without
    // asking, also when the secret file had to be new.
    fd = open(pub.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    std::string hex = to_hex(pk_, sizeof pk_) + "\n";
    if (fd < 0 || !write_all(fd, hex.data(), hex.size())) {
        fprintf(stderr, "qor-host-sim: cannot write %s: %s\n", pub.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    close(fd);
    return true;
}

// Fills pk_ and sk_ from one of three sources: a fresh pair written to the keygen file, a pair
// that lives only as long as this process when no key file is named, or the key file, which is
// created on first use. False means the reason has been printed and the simulator must not start.
bool Sim::setup_keys() {
    if (!opt_.keygen_file.empty())
        return write_key_pair(opt_.keygen_file, true);
    if (opt_.key_file.empty()) {
        crypto_box_keypair(pk_, sk_);
        return true;
    }
    int fd = open(opt_.key_file.c_str(), O_RDONLY | O_CLOEXEC);
    // Only a missing file leads to a new key. Other errors, such as a denied permission, are
    // reported, since replacing a key that merely cannot be read would lose it.
    if (fd < 0 && errno == ENOENT)
        return write_key_pair(opt_.key_file, false);
    if (fd < 0) {
        fprintf(stderr, "qor-host-sim: cannot open %s: %s\n", opt_.key_file.c_str(), strerror(errno));
        return false;
    }
    struct stat st;
    // One byte more than a key, so that a file that is too long is noticed: it reads as 33 bytes
    // and fails the length check, where a 32-byte buffer would accept its beginning.
    unsigned char buf[crypto_box_SECRETKEYBYTES + 1];
    ssize_t n = read(fd, buf, sizeof buf);
    // The mode is asked of the open descriptor, not of the path, so it belongs to the very file
    // that was read. The mask 077 covers all rights of group and others: 0600 passes, 0640 counts
    // as loose.
    bool loose = fstat(fd, &st) == 0 && (st.st_mode & 077) != 0;
    close(fd);
    if (n != static_cast<ssize_t>(crypto_box_SECRETKEYBYTES)) {
        fprintf(stderr, "qor-host-sim: %s does not hold a 32-byte secret key\n", opt_.key_file.c_str());
        return false;
    }
    memcpy(sk_, buf, sizeof sk_);
    // The stack copy of the secret key is wiped; sodium_memzero is used because an ordinary memset
    // of a dying buffer may be optimized away.
    sodium_memzero(buf, sizeof buf);
    // The public key is computed from the secret one, so the .pub file is not needed here and a
    // stale one does no harm.
    crypto_scalarmult_base(pk_, sk_);
    if (loose)
        fprintf(stderr, "qor-host-sim: warning: %s is readable by others\n", opt_.key_file.c_str());
    return true;
}

// ---------------------------------------------------------------- sockets

// The peer's address as "IP:PORT" ("[IP]:PORT" for IPv6).
static std::string peer_text(const sockaddr_storage& a) {
    // INET6_ADDRSTRLEN is large enough for both address families. The zeroed buffer leaves an
    // empty string if the conversion fails.
    char ip[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof ip);
        return "[" + std::string(ip) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(v4.sin_port));
}

// Opens the listening socket and stores the port really in use in port_. On failure the reason is
// on stderr and run() ends with its no-start status.
bool Sim::listen_on() {
    // The address was checked on the command line: a dotted IPv4 address or an IPv6 literal.
    sockaddr_storage a = {};
    socklen_t alen = 0;
    // A colon occurs in every IPv6 literal and in no dotted IPv4 address, so it is enough to
    // choose the family.
    bool v6 = opt_.listen.find(':') != std::string::npos;
    if (v6) {
        auto& s6 = reinterpret_cast<sockaddr_in6&>(a);
        s6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, opt_.listen.c_str(), &s6.sin6_addr);
        s6.sin6_port = htons(static_cast<uint16_t>(opt_.port));
        alen = sizeof s6;
    } else {
        auto& s4 = reinterpret_cast<sockaddr_in&>(a);
        s4.sin_family = AF_INET;
        inet_pton(AF_INET, opt_.listen.c_str(), &s4.sin_addr);
        s4.sin_port = htons(static_cast<uint16_t>(opt_.port));
        alen = sizeof s4;
    }
    listen_fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        fprintf(stderr, "qor-host-sim: cannot listen on %s: %s\n", opt_.listen.c_str(), strerror(errno));
        return false;
    }
    int one = 1;
    // Lets a restarted simulator bind its port again while connections of the previous run are
    // still in TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // "::" means IPv6 only, so that it never takes an IPv4 port that another program holds.
    if (v6)
        setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), alen) != 0 || listen(listen_fd_, 16) != 0) {
        fprintf(stderr, "qor-host-sim: cannot listen on %s port %d: %s\n", opt_.listen.c_str(), opt_.port,
                strerror(errno));
        return false;
    }
    // The bound address is read back because with port 0 the kernel picks a free port, and the
    // listening event has to announce the real one.
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ =
        ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port : reinterpret_cast<sockaddr_in&>(a).sin_port);
    return true;
}

// Takes every connection that is waiting, since one wakeup of the listener can stand for several.
// The loop ends when accept4 fails, normally because the queue is empty; the listener is
// non-blocking, so that last call does not hang.
void Sim::accept_links() {
    for (;;) {
        sockaddr_storage a = {};
        socklen_t len = sizeof a;
        int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        int one = 1;
        // Frames are small and the guest waits for the answers, so they are sent at once instead
        // of being held back to be joined with later data.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto l = std::make_unique<Link>();
        l->id = next_link_id_++;
        l->fd = fd;
        l->peer = peer_text(a);
        // Starting the silence clock at the connection means that the guest timeout also catches a
        // guest that connects and sends nothing.
        l->last_recv = now_ms();
        Json j;
        j.str("event", "connect").num("link", l->id).str("peer", l->peer);
        emit(j, "link " + std::to_string(l->id) + " connected from " + l->peer);
        record("connect", l->id);
        // The link enters the map only here, after its events have gone out; from this line on the
        // local pointer is empty.
        links_[l->id] = std::move(l);
    }
}

// Reads until the socket has no more data, feeds the bytes to the link's reader and handles each
// complete message at once. A closed link only gets fd -1 and stays in links_ until the end of the
// loop pass in run(), so the reference stays valid throughout.
void Sim::read_link(Link& l) {
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = recv(l.fd, buf, sizeof buf, 0);
        if (n > 0) {
            l.last_recv = now_ms();
            l.reader.feed(buf, static_cast<size_t>(n));
            Message m;
            // The descriptor is checked before each message because handling one may send an
            // answer, and a failed send closes the link. Messages still waiting in the reader are
            // then dropped.
            while (l.fd >= 0 && l.reader.next(&m))
                on_message(l, m);
            for (auto& w : l.reader.take_warnings())
                warn(w, l.id);
            // After a framing error the place where the next message starts is unknown, so the
            // link is closed rather than read further. The warnings gathered before are printed
            // first, which keeps them ahead of the closing line.
            if (!l.reader.error().empty()) {
                warn(l.reader.error(), l.id);
                close_link(l, "broken stream: " + l.reader.error());
            }
            if (l.fd < 0)
                return;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0 && errno == EINTR)
            continue;
        // A receive of 0 bytes is the peer's orderly end of the stream; the remaining cases are
        // real errors and carry the system's text.
        close_link(l, n == 0 ? "closed by the guest" : std::string("receive failed: ") + strerror(errno));
        return;
    }
}

// Sends what is queued from out_pos on, until the queue is empty, the socket is full or the
// trickle pause applies. What remains is retried when poll() reports the socket writable or from
// run_timers(). It can close the link, so callers must check fd afterwards.
void Sim::flush_link(Link& l) {
    while (l.fd >= 0 && l.out_pos < l.out.size()) {
        size_t left = l.out.size() - l.out_pos;
        if (opt_.send_piece > 0) {
            // Trickle mode: one small piece per pause, so the guest sees frames split across reads.
            if (now_ms() < l.next_piece)
                return;
            left = std::min(left, static_cast<size_t>(opt_.send_piece));
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, which is handled
        // below as a failed send.
        ssize_t n = ::send(l.fd, l.out.data() + l.out_pos, left, MSG_NOSIGNAL);
        if (n > 0) {
            l.out_pos += static_cast<size_t>(n);
            l.bytes_sent += static_cast<uint64_t>(n);
            // With a piece of 3 bytes and a pause of 20 ms, 10 queued bytes leave as 3, 3, 3 and
            // 1, with at least 20 ms between them. With a pause of 0 the loop goes straight on,
            // still in pieces.
            if (opt_.send_piece > 0) {
                l.next_piece = now_ms() + opt_.send_pause_ms;
                if (opt_.send_pause_ms > 0)
                    return;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0 && errno == EINTR)
            continue;
        close_link(l, std::string("send failed: ") + strerror(errno));
        return;
    }
    // The queue is released only once it has been sent completely; until then out_pos marks the
    // start of the unsent part. A link marked closing is closed here, after its last bytes were
    // handed to the kernel.
    if (l.fd >= 0 && l.out_pos == l.out.size()) {
        l.out.clear();
        l.out_pos = 0;
        if (l.closing)
            close_link(l, "closed by the simulator");
    }
}

// Closes the socket and reports the end of the link. A second call does nothing, since fd is
// already -1. The Link object is not destroyed here because callers further up the stack still
// hold references to it; run() erases it later.
void Sim::close_link(Link& l, const std::string& reason) {
    if (l.fd < 0)
        return;
    close(l.fd);
    // Marked closed before any event goes out, so that whatever the events below reach already
    // sees a dead link.
    l.fd = -1;
    // The report reads the upload object, so it has to come before the reset.
    if (l.upload) {
        report_upload(l, true, "link closed");
        l.upload.reset();
    }
    Json j;
    j.str("event", "close").num("link", l.id).str("reason", reason).unum("heartbeats", l.heartbeats_received);
    j.num("heartbeat_gap_max_ms", l.heartbeat_gap_max);
    j.unum("messages", l.messages_received);
    emit(j, "link " + std::to_string(l.id) + " closed (" + reason + "), " +
                std::to_string(l.messages_received) + " messages, " + std::to_string(l.heartbeats_received) +
                " heartbeats received");
    record("close", l.id);
}

// Finishes the frames of the writer, announces them unless quiet, and queues the bytes. Whoever
// calls this must expect the link to be closed on return, because the flush at the end may fail.
void Sim::send(Link& l, FrameWriter& w, const std::string& type, bool quiet) {
    Bytes b = w.finish();
    if (l.fd < 0)
        return;
    if (!quiet) {
        Json j;
        j.str("event", "sent").num("link", l.id).str("type", type).num("code", w.code());
        j.unum("frames", w.frame_count());
        j.unum("bytes", b.size());
        emit(j, "link " + std::to_string(l.id) + " -> " + type + " (" + std::to_string(b.size()) +
                    " bytes, " + std::to_string(w.frame_count()) + " frames)");
    }
    // New bytes always go behind those still unsent, even if the socket could take them now;
    // otherwise frames would be mixed up on the wire.
    l.out.insert(l.out.end(), b.begin(), b.end());
    flush_link(l);
}

// Picks the link a command applies to: the selected one if it is open and not closing, otherwise
// the best of the rest. Returns null if no link is usable, so callers have to check.
Link* Sim::current_link() {
    if (selected_link_) {
        auto it = links_.find(selected_link_);
        if (it != links_.end() && it->second->fd >= 0 && !it->second->closing)
            return it->second.get();
    }
    Link* best = nullptr;
    for (auto& kv : links_) {
        Link* l = kv.second.get();
        if (l->fd < 0 || l->closing)
            continue;
        // A logged-in link beats one that is not, and among equals the later one in the map's
        // order wins. With the states out, in, out the second is chosen; with in, in the last.
        if (!best || (l->logged_in && !best->logged_in) || (l->logged_in == best->logged_in))
            best = l;
    }
    return best;
}

// Appends to the history in the order of events. The entries are copies, so they remain after the
// link they name has been erased.
void Sim::record(const std::string& type, int link, const std::string& summary) {
    seen_.push_back(Seen{type, link, summary});
}

// Names are compared exactly, including upper and lower case.
bool Sim::user_refused(const std::string& name) const {
    for (const auto& u : opt_.refused_users) {
        if (u == name)
            return true;
    }
    return false;
}

// The resume phase is over on the simulator's side; requests may follow at once.
void Sim::mark_online(int link) {
    // The id must belong to an entry of links_: operator[] would insert an empty pointer for an
    // unknown id and the access would fail.
    links_[link]->online = true;
    // The moment is kept because on_message() trusts a heartbeat as proof of a finished login only
    // from 50 ms after it.
    links_[link]->online_at = now_ms();
    Json j;
    j.str("event", "online").num("link", link);
    emit(j, "link " + std::to_string(link) + " online");
    record("online", link);
}

// ---------------------------------------------------------------- messages from the guest

const char* type_of_code(uint16_t code) {
    // These names serve both as the type in the output and as the type in the recorded history,
    // and on_message() compares against two of them, so a renamed one must be changed there too.
    switch (code) {
        case kCodeServerInfo:
            return "info";
        case kCodeQueryServer:
            return "query";
        case kCodeLoginEx:
            return "login";
        case kCodeLogin:
            return "login_old";
        case kCodeResume:
            return "resume";
        case kCodeHeartbeat:
            return "heartbeat";
        case kCodeLogout:
            return "logout";
        case kCodeLog:
            return "log";
        case kCodeOperateResult:
            return "operate_result";
        case kCodeLoginCheckResult:
            return "login_check_result";
        case kCodeParamResult:
            return "param_result";
        case kCodeUploadResult:
            return "upload_result";
        default:
            return "unknown";
    }
}

// Handles one complete message in fixed steps: heartbeat bookkeeping, header checks, decoding by
// code into fields and r, the recv line, the record, the ready check and last the answers. The
// decoders do not send anything themselves; they put their answer into deferred_.
void Sim::on_message(Link& l, Message& m) {
    std::string type = type_of_code(m.code);
    Json j;
    std::string r;
    // Stays -1 for other messages and for the first heartbeat, which has no predecessor; gap_ms is
    // then left out of the event.
    int64_t gap = -1;
    if (m.code == kCodeHeartbeat) {
        ++l.heartbeats_received;
        int64_t now = now_ms();
        if (l.last_heartbeat > 0) {
            gap = now - l.last_heartbeat;
            l.heartbeat_gap_max = std::max(l.heartbeat_gap_max, gap);
        }
        l.last_heartbeat = now;
        if (!m.body.empty())
            r = "heartbeat with a body";
    } else {
        // Heartbeats have their own counter, so the number of messages does not include them.
        ++l.messages_received;
    }
    Json fields;
    bool secret_body = false;
    // The decoders add the names of unclean fields to this shared list, so it must start empty for
    // each message or a finding would be reported again for the next one.
    dirty_.clear();
    // Every header the guest builds has magic, status and sequence 0.
    if (m.magic != 0 || m.status != 0 || m.sequence != 0) {
        warn("header of code " + std::to_string(m.code) + " with magic " + std::to_string(m.magic) +
                 ", status " + std::to_string(m.status) + ", sequence " + std::to_string(m.sequence) +
                 " (all should be 0)",
             l.id);
    }
    // The guest's own messages carry the uid of its login, cut to 14 bits.
    bool guest_message = m.code == kCodeOperateResult || m.code == kCodeLoginCheckResult ||
                         m.code == kCodeLog || m.code == kCodeUploadResult || m.code == kCodeParamResult;
    // Only the low 14 bits are compared: a uid of 20000 has to come back as acc_id 3616, which is
    // 20000 - 16384. Before a login there is no uid to compare with.
    if (guest_message && l.logged_in && m.acc_id != (l.uid & 0x3fff)) {
        warn("acc_id " + std::to_string(m.acc_id) + " is not the uid " + std::to_string(l.uid & 0x3fff) +
                 " given at login",
             l.id);
    }
    switch (m.code) {
        case kCodeServerInfo:
            on_info(l, m, fields, r);
            break;
        case kCodeQueryServer:
            on_query(l, m, fields, r);
            // Query and login bodies contain password material. With this flag the hex dump of the
            // body is left out unless secrets were asked for.
            secret_body = true;
            break;
        case kCodeLoginEx:
            on_login_ex(l, m, fields, r);
            secret_body = true;
            break;
        case kCodeLogin:
            // The type is passed along because this code covers two forms of login; the handler
            // changes it to login_multi when it recognizes that form.
            on_login_code1(l, m, fields, r, &type);
            secret_body = true;
            break;
        case kCodeResume:
            on_resume(l, m, fields, r);
            break;
        case kCodeHeartbeat:
            fields.unum("count", l.heartbeats_received);
            if (gap >= 0)
                fields.num("gap_ms", gap);
            r = "#" + std::to_string(l.heartbeats_received) + (r.empty() ? "" : " " + r);
            break;
        case kCodeLogout:
            r = m.body.empty() ? "" : "logout with a body";
            break;
        case kCodeLog:
            decode_log(m, fields, r);
            break;
        case kCodeOperateResult:
        case kCodeLoginCheckResult:
        case kCodeParamResult:
        case kCodeUploadResult:
            decode_answer(m, fields, r);
            break;
        default:
            break;
    }
    j.str("event", "recv").num("link", l.id).str("type", type).num("code", m.code).num("status", m.status);
    j.num("acc_id", m.acc_id).unum("magic", m.magic).unum("sequence", m.sequence);
    j.unum("frames", m.frame_sizes.size());
    std::vector<uint64_t> sizes(m.frame_sizes.begin(), m.frame_sizes.end());
    j.nums("frame_sizes", sizes).unum("first_seq", m.first_seq).unum("body_len", m.body.size());
    if (!secret_body || opt_.show_secrets) {
        // One line stays readable by line-based tools: bodies beyond 1 MiB are shown cut.
        const size_t shown_max = 1u << 20;
        // Hex doubles the size, so the limit of 1 MiB allows up to about two million characters.
        // The true length is still given in body_len, and body_cut marks the shortened ones.
        j.str("body", to_hex(m.body.data(), std::min(m.body.size(), shown_max)));
        if (m.body.size() > shown_max)
            j.flag("body_cut", true);
    }
    std::string readable = "link " + std::to_string(l.id) + " <- " + type + " (code " +
                           std::to_string(m.code) + ", acc_id " + std::to_string(m.acc_id) + ", " +
                           std::to_string(m.body.size()) + " bytes";
    if (m.frame_sizes.size() > 1)
        readable += ", " + std::to_string(m.frame_sizes.size()) + " frames";
    readable += ")";
    // Checked after the switch, since the decoders fill the list. The warning is therefore printed
    // before the recv line of the same message.
    if (!dirty_.empty()) {
        fields.strs("unclean_fields", dirty_);
        std::string names;
        for (const auto& d : dirty_)
            names += (names.empty() ? "" : ", ") + d;
        warn("code " + std::to_string(m.code) + ": bytes after the text in " + names, l.id);
    }
    if (!fields.empty())
        j.obj("fields", fields);
    if (!r.empty())
        readable += " " + r;
    // For a code without a decoder the first 64 bytes at most are shown, so that the readable
    // output gives something to go by.
    if (type == "unknown")
        readable += " body " + to_hex(m.body.data(), m.body.size() < 64 ? m.body.size() : 64);
    // Quiet mode hides heartbeats from the output only; they are still counted and recorded below.
    if (!(m.code == kCodeHeartbeat && opt_.quiet_heartbeats))
        emit(j, readable);
    record(type, l.id, r);
    // The guest answers an upload once: at its end, or at its first failure (it cannot open the file,
    // say). A result while chunks are still being framed ends the upload here: nothing more of it goes.
    if (type == "upload_result" && l.upload && !l.upload->all_queued) {
        // A result message that could not be decoded has no result field and is reported as -1.
        int64_t result = fields.tree().value("result", static_cast<int64_t>(-1));
        report_upload(l, true, "refused by the guest: result " + std::to_string(result));
        l.upload.reset();
    }
    // The guest stores its session only when ConnectToMonitor returns, just after the resume list, and
    // answers no request before. Any of its own messages proves it is past that point; so does a
    // heartbeat of its maintenance thread (within a second) once it comes 50 ms or more after the
    // resume phase, far longer than the guest needs from registering the session to storing it.
    bool past_login = m.code != kCodeHeartbeat || now_ms() - l.online_at >= 50;
    // Happens once per link, guarded by ready. The resume request that leads to the online state
    // cannot trigger it itself, because online is set by its answer, which runs further down or
    // later from a timer.
    if (l.online && !l.ready && past_login) {
        l.ready = true;
        Json rj;
        rj.str("event", "ready").num("link", l.id);
        emit(rj, "link " + std::to_string(l.id) + " ready");
        record("ready", l.id);
    }
    // Answers go out after the line of the message they answer, so the output reads in order.
    std::vector<std::function<void()>> later;
    // The list is moved to a local one before it is run, so an answer that adds to deferred_
    // cannot disturb the iteration, and the next message starts with an empty list.
    later.swap(deferred_);
    for (auto& f : later)
        f();
}

// Notes `name` in `dirty` when a fixed text field holds anything but zero bytes after its text: the
// guest sends unused bytes of its arrays as zero.
void note_clean(std::vector<std::string>* dirty, const char* name, const uint8_t* p, size_t width) {
    // n becomes the length of the text. In an 8-byte field holding ab, two zeros, x and three
    // zeros, n is 2 and the x at index 4 is noted. A field filled to its full width has no bytes
    // after the text and counts as clean.
    size_t n = 0;
    while (n < width && p[n] != 0)
        ++n;
    for (size_t i = n; i < width; ++i) {
        if (p[i] != 0) {
            // One entry per field is enough, however many stray bytes it holds.
            dirty->push_back(name);
            return;
        }
    }
}

// Decodes the guest's 48-byte description: id at 0, four version bytes at 8, a 32-byte name at 12,
// the type at 44. The simulator's own description is sent back even if the guest's was too short
// to decode.
void Sim::on_info(Link& l, const Message& m, Json& j, std::string& r) {
    // The length is checked before any fixed offset is read. Extra bytes at the end are allowed
    // and only reported.
    if (m.body.size() < 48) {
        j.str("error", "description shorter than 48 bytes");
        r = "description shorter than 48 bytes";
    } else {
        const uint8_t* b = m.body.data();
        char version[32];
        snprintf(version, sizeof version, "%u.%u.%u.%u", b[8], b[9], b[10], b[11]);
        std::string name = fixed_text(b + 12, 32);
        note_clean(&dirty_, "name", b + 12, 32);
        int32_t type = static_cast<int32_t>(get_u32(b + 44));
        l.client_id = get_u64(b);
        l.have_client_id = true;
        j.unum("id", l.client_id).str("version", version).str("version_hex", to_hex(b + 8, 4));
        j.str("name", name).flag("name_nul", fixed_has_nul(b + 12, 32)).num("type", type);
        r = "id=" + std::to_string(get_u64(b)) + " version=" + version + " name=" + shown(name) +
            " type=" + std::to_string(type);
        if (m.body.size() != 48)
            j.unum("extra_len", m.body.size() - 48);
    }
    int link_id = l.id;
    // The callback keeps the id and looks the link up again. The entry still exists even if the
    // link was closed meanwhile, because entries are erased only at the end of a loop pass; send()
    // ignores a closed link.
    deferred_.push_back([this, link_id]() {
        Link& lk = *links_[link_id];
        // A stalled answer leaves the link open and the guest waiting, and the event shows that
        // the silence is intended.
        if (opt_.stall == "info") {
            Json a;
            a.str("event", "answer").num("link", link_id).str("type", "info").flag("stalled", true);
            emit(a, "link " + std::to_string(link_id) + " description not answered (--stall info)");
            return;
        }
        // An explicitly set type of 0 or more wins. Otherwise it is 1 for a name server and 10 for
        // a host server.
        int type = opt_.server_type >= 0 ? opt_.server_type : (opt_.name_server ? 1 : 10);
        Bytes info;
        // The reply has the same layout as the guest's description: 8 + 4 + 32 + 4 = 48 bytes.
        append_u64(info, opt_.server_id);
        const uint8_t version[4] = {1, 1, 18, 17};
        append_bytes(info, version, 4);
        append_fixed(info, opt_.server_name, 32);
        append_u32(info, static_cast<uint32_t>(type));
        // The code is taken from the options, so a run can answer with a code other than the one
        // the guest used.
        FrameWriter w(&lk.send_seq, static_cast<uint16_t>(opt_.info_code));
        w.unit(info);
        send(lk, w, "info");
    });
}

// Compares a 33-byte digest field with the MD5 text of the expected password; "" when it matches.
std::string Sim::check_password_digest(const uint8_t* pwd_field, Json& j, std::string& r) {
    // The field must hold 32 lowercase hex digits and a zero byte. Uppercase digits are reported
    // as a wrong format, and a digest of wrong format cannot match.
    std::string digest = fixed_text(pwd_field, 33);
    bool format_ok = digest.size() == 32 && pwd_field[32] == 0;
    for (char c : digest)
        format_ok = format_ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    j.flag("digest_format_ok", format_ok);
    if (opt_.show_secrets)
        j.str("digest", digest);
    // Without a configured password there is nothing to compare with, so the login is not refused
    // here, even if the format is wrong; the event still shows digest_format_ok.
    if (!opt_.have_password) {
        r += " digest=" + std::string(format_ok ? "well-formed" : "malformed") + " (unchecked)";
        return "";
    }
    std::string want = md5_hex(opt_.password.data(), opt_.password.size());
    bool ok = format_ok && digest == want;
    j.flag("digest_ok", ok);
    r += std::string(" digest=") + (ok ? "ok" : "WRONG");
    return ok ? "" : "wrong password digest";
}

// Decodes the 72-byte query: user at 0, digest at 32, three padding bytes at 65, wanted type at
// 68. The answer is either a refusal or the address from the options that the guest is to go to
// next.
void Sim::on_query(Link& l, const Message& m, Json& j, std::string& r) {
    if (m.body.size() < 72) {
        j.str("error", "query shorter than 72 bytes");
        r = "query shorter than 72 bytes";
    } else {
        const uint8_t* b = m.body.data();
        std::string user = fixed_text(b, 32);
        int32_t type = static_cast<int32_t>(get_u32(b + 68));
        j.str("user", user).num("wanted_type", type).str("padding_hex", to_hex(b + 65, 3));
        note_clean(&dirty_, "user", b, 32);
        note_clean(&dirty_, "pwd", b + 32, 33);
        if (b[65] || b[66] || b[67])
            dirty_.push_back("padding");
        r = "user=" + shown(user) + " wanted_type=" + std::to_string(type);
        // The result is not used: a wrong digest appears in the event, while the answer depends on
        // refuse_query alone.
        check_password_digest(b + 32, j, r);
        if (m.body.size() != 72)
            j.unum("extra_len", m.body.size() - 72);
    }
    int link_id = l.id;
    deferred_.push_back([this, link_id]() {
        Link& lk = *links_[link_id];
        Json a;
        a.str("event", "answer")
            .num("link", link_id)
            .str("type", "query")
            .flag("accepted", !opt_.refuse_query);
        if (opt_.refuse_query) {
            // A refusal is a frame with status 1 and no body.
            FrameWriter w(&lk.send_seq, kCodeQueryServer, 1);
            emit(a, "link " + std::to_string(link_id) + " query refused (status 1)");
            send(lk, w, "query_answer");
            return;
        }
        // The body is 24 bytes: 16 for the address text, 2 for the port, 2 zero bytes and 4 for
        // the socket type. The zero bytes bring the last field to offset 20, a multiple of 4.
        Bytes res;
        append_fixed(res, opt_.redirect_ip, 16);
        append_u16(res, static_cast<uint16_t>(opt_.redirect_port));
        append_u16(res, 0);
        append_u32(res, static_cast<uint32_t>(opt_.redirect_socket));
        a.str("ip", opt_.redirect_ip)
            .num("port", opt_.redirect_port)
            .num("socket_type", opt_.redirect_socket);
        emit(a, "link " + std::to_string(link_id) + " query answered: " + opt_.redirect_ip + ":" +
                    std::to_string(opt_.redirect_port) + " socket type " +
                    std::to_string(opt_.redirect_socket));
        FrameWriter w(&lk.send_seq, kCodeQueryServer);
        w.unit(res);
        send(lk, w, "query_answer");
    });
}

// Decodes the 64-byte terminal record that the guest appends to its login request.
void decode_terminal(const uint8_t* t, size_t n, Json& j, std::string& r, std::vector<std::string>* dirty) {
    // The raw bytes are reported before the length is judged, so a record of unexpected size can
    // still be examined in the event.
    j.str("extra_hex", to_hex(t, n)).unum("extra_len", n);
    if (n != 64) {
        r += " appended " + std::to_string(n) + " bytes (not a 64-byte terminal record)";
        return;
    }
    // Layout: user type at 0, address at 4, mac_addr at 20, hd at 36, start flag at 60, three
    // padding bytes at 61, so 4 + 16 + 16 + 24 + 1 + 3 = 64.
    Json term;
    int32_t user_type = static_cast<int32_t>(get_u32(t));
    std::string ip = fixed_text(t + 4, 16), mac = fixed_text(t + 20, 16), hd = fixed_text(t + 36, 24);
    term.num("user_type", user_type).str("local_ip", ip).str("mac_addr", mac).str("hd", hd);
    term.num("is_start", t[60]).str("padding_hex", to_hex(t + 61, 3));
    note_clean(dirty, "local_ip", t + 4, 16);
    note_clean(dirty, "mac_addr", t + 20, 16);
    note_clean(dirty, "hd", t + 36, 24);
    if (t[61] || t[62] || t[63])
        dirty->push_back("terminal padding");
    j.obj("terminal", term);
    r += " terminal: user_type=" + std::to_string(user_type) + " ip=" + shown(ip) + " mac=" + shown(mac) +
         " hd=" + shown(hd) + " started=" + std::to_string(t[60]);
}

// Decodes the login request: user at 0, digest at 32, length of the login string at 65, the string
// from 69 on and the terminal record behind it. It checks user, digest and sealed password, and
// the first objection found becomes the refusal text, except that a bad string length replaces an
// earlier one.
void Sim::on_login_ex(Link& l, const Message& m, Json& j, std::string& r) {
    // Empty means that nothing speaks against the login.
    std::string refusal;
    const uint8_t* b = m.body.data();
    if (m.body.size() < 69) {
        j.str("error", "login request shorter than 69 bytes");
        r = "login request shorter than 69 bytes";
        refusal = "malformed login request";
    } else {
        std::string user = fixed_text(b, 32);
        j.str("user", user);
        l.user = user;
        note_clean(&dirty_, "user", b, 32);
        note_clean(&dirty_, "pwd", b + 32, 33);
        r = "user=" + shown(user);
        if ((opt_.have_user && user != opt_.user) || user_refused(user))
            refusal = "unknown user";
        std::string digest_refusal = check_password_digest(b + 32, j, r);
        int32_t len = static_cast<int32_t>(get_u32(b + 65));
        j.num("param_len", len);
        // The sign is tested first, because a negative length would turn into a huge size_t. The
        // subtraction cannot wrap since at least 69 bytes are there. In a body of 100 bytes a
        // length of 31 is the largest accepted.
        if (len < 0 || static_cast<size_t>(len) > m.body.size() - 69) {
            j.str("error", "login string length " + std::to_string(len) + " beyond the body");
            r += " login string length " + std::to_string(len) + " beyond the body";
            refusal = "malformed login request";
        } else {
            std::string text;
            if (len > 0) {
                text = fixed_text(b + 69, static_cast<size_t>(len));
                // The length counts the closing NUL, and the text must end exactly there: abc with
                // length 4 needs a zero at offset 72 and a text of 3 characters. A NUL further
                // forward makes the flag false.
                j.flag("param_nul", b[69 + len - 1] == 0 && text.size() == static_cast<size_t>(len) - 1);
            }
            j.str("login_string", text);
            LoginParams p = parse_login_params(text);
            j.flag("params_ok", p.ok).strs("params", p.values);
            if (!p.ok)
                j.str("params_error", p.error);
            r += " params=[";
            for (size_t i = 0; i < p.values.size(); ++i) {
                std::string v = p.values[i];
                // Values of more than 24 characters, as the sealed password is, are shown only by
                // their length to keep the line readable.
                r += (i ? "," : "") + (v.size() > 24 ? "<" + std::to_string(v.size()) + " chars>" : shown(v));
            }
            r += "]" + std::string(p.ok ? "" : " (" + p.error + ")");
            if (!p.values.empty())
                j.str("heartbeat", p.values[0]);
            // The third parameter is the password sealed to our public key, as base64.
            std::string sealed_state = "missing";
            bool sealed_ok = false;
            if (p.ok && p.values.size() >= 3 && !p.values[2].empty()) {
                const std::string& b64 = p.values[2];
                // Decoded base64 is shorter than its text, so a buffer of the text's length is
                // sufficient.
                std::vector<unsigned char> box(b64.size());
                size_t box_len = 0;
                // No characters are ignored and no end pointer is given, so white space or
                // anything left over after the base64 text makes the decoding fail.
                if (sodium_base642bin(box.data(), box.size(), b64.data(), b64.size(), nullptr, &box_len,
                                      nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
                    sealed_state = "not base64";
                } else if (box_len < crypto_box_SEALBYTES) {
                    // Shorter than the overhead of a sealed box, so it cannot hold any message;
                    // the subtraction below would wrap around without this branch.
                    sealed_state = "too short";
                } else {
                    // The extra byte keeps the vector from being empty when the sealed message has
                    // length 0. The overhead is 48 bytes, so a box of 57 bytes opens to 9: a
                    // password of 8 characters and its NUL.
                    std::vector<unsigned char> plain(box_len - crypto_box_SEALBYTES + 1);
                    // Opening a sealed box needs the public key as well as the secret one. It
                    // fails when the guest used another public key, for instance one from an
                    // earlier run without a key file.
                    if (crypto_box_seal_open(plain.data(), box.data(), box_len, pk_, sk_) != 0) {
                        sealed_state = "does not open";
                    } else {
                        size_t plain_len = box_len - crypto_box_SEALBYTES;
                        j.unum("sealed_len", box_len).unum("sealed_plain_len", plain_len);
                        bool nul = plain_len > 0 && plain[plain_len - 1] == 0;
                        j.flag("sealed_nul", nul);
                        if (!opt_.have_password) {
                            sealed_state = "opened (unchecked)";
                            sealed_ok = true;
                        } else {
                            // The guest seals the password together with its closing NUL, so for a
                            // password of 3 characters exactly 4 bytes are expected.
                            std::string want = opt_.password + std::string(1, '\0');
                            sealed_ok =
                                plain_len == want.size() && memcmp(plain.data(), want.data(), plain_len) == 0;
                            sealed_state = sealed_ok ? "ok" : "WRONG";
                        }
                        // The opened password is overwritten before the vector gives its memory
                        // back.
                        sodium_memzero(plain.data(), plain.size());
                    }
                }
            }
            if (opt_.have_password)
                j.flag("sealed_ok", sealed_ok);
            j.str("sealed", sealed_state);
            r += " sealed password " + sealed_state;
            // An unknown user is named before a wrong digest, and that before a wrong sealed
            // password, so the guest is told only the first reason.
            if (refusal.empty() && !digest_refusal.empty())
                refusal = digest_refusal;
            if (refusal.empty() && opt_.have_password && !sealed_ok)
                refusal = "wrong sealed password";
            // What remains after the string: in a body of 153 bytes with a string of 20 it is 153
            // - 69 - 20 = 64, a complete terminal record.
            size_t extra = m.body.size() - 69 - static_cast<size_t>(len);
            decode_terminal(b + 69 + len, extra, j, r, &dirty_);
        }
    }
    int link_id = l.id;
    // The refusal is copied into the callback, as the local string is gone when it runs.
    deferred_.push_back([this, link_id, refusal]() {
        Json a;
        std::string ar;
        if (opt_.stall == "login") {
            a.str("event", "answer").num("link", link_id).str("type", "login").flag("stalled", true);
            emit(a, "link " + std::to_string(link_id) + " login not answered (--stall login)");
            return;
        }
        // A forced refusal or acceptance overrides what the checks found; otherwise the login is
        // accepted exactly when the refusal is empty.
        if (login_mode_ == LOGIN_REFUSE)
            return answer_login(*links_[link_id], false, refuse_text_, a, ar);
        if (login_mode_ == LOGIN_ACCEPT)
            return answer_login(*links_[link_id], true, "", a, ar);
        answer_login(*links_[link_id], refusal.empty(), refusal, a, ar);
    });
}

// Sends the login answer, a 2-byte uid and 256 bytes of text, and on acceptance puts the link into
// its logged-in state. The caller provides a and r as working storage for the event.
void Sim::answer_login(Link& l, bool accept, const std::string& text, Json& a, std::string& r) {
    // A refused login carries uid 0.
    uint16_t uid = accept ? static_cast<uint16_t>(uid_) : 0;
    Bytes res;
    append_u16(res, uid);
    append_fixed(res, text, 256);
    a.str("event", "answer").num("link", l.id).str("type", "login").flag("accepted", accept).num("uid", uid);
    // The event shows no more text than the 256-byte field can carry.
    a.str("text", text.size() > 256 ? text.substr(0, 256) : text);
    r = "link " + std::to_string(l.id) + " login " +
        (accept ? "accepted, uid " + std::to_string(uid) : "refused: " + shown(text));
    emit(a, r);
    FrameWriter w(&l.send_seq, static_cast<uint16_t>(opt_.login_code));
    w.unit(res);
    send(l, w, "login_answer");
    if (accept) {
        l.logged_in = true;
        l.login_wall_ms = wall_ms();
        l.uid = uid;
        // In silent mode the login succeeds but no heartbeats follow, which lets a test see how
        // the guest reacts to a quiet host. Otherwise the first one is due a full period after the
        // login.
        l.heartbeat_on = !opt_.silent;
        l.next_heartbeat = now_ms() + opt_.heartbeat_ms;
    }
}

void Sim::on_login_code1(Link& l, const Message& m, Json& j, std::string& r, std::string* type) {
    const uint8_t* b = m.body.data();
    size_t n = m.body.size();
    // A multi-user login starts with the client's 48-byte description and a user count; parse it
    // that way first and fall back to the older single login when the bytes do not add up exactly.
    std::vector<std::string> names;
    bool multi = false;
    // 48 bytes of description and 4 of user count are the least that a multi-user login can have.
    if (n >= 52) {
        int32_t count = static_cast<int32_t>(get_u32(b + 48));
        size_t pos = 52;
        // The upper limit keeps a random number, read from a body of the other form, from being
        // taken for a count.
        bool ok = count > 0 && count <= 1024;
        for (int32_t i = 0; ok && i < count; ++i) {
            // pos never exceeds n: each step first checks that the bytes are there and only then
            // moves on. This is why n - pos cannot wrap.
            if (n - pos < 4) {
                ok = false;
                break;
            }
            int32_t len = static_cast<int32_t>(get_u32(b + pos));
            pos += 4;
            // The 4 additional bytes are the length of the password that follows, so that it can
            // be read below without a check of its own.
            if (len < 0 || n - pos < static_cast<size_t>(len) + 4) {
                ok = false;
                break;
            }
            names.push_back(len > 0 ? fixed_text(b + pos, static_cast<size_t>(len)) : std::string());
            pos += static_cast<size_t>(len);
            int32_t plen = static_cast<int32_t>(get_u32(b + pos));
            pos += 4;
            if (plen < 0 || n - pos < static_cast<size_t>(plen)) {
                ok = false;
                break;
            }
            // The password is skipped; it is neither checked nor shown.
            pos += static_cast<size_t>(plen);
        }
        // The entries must end exactly at the end of the body. One user with a 5-byte name and a
        // 33-byte password needs 52 + 4 + 5 + 4 + 33 = 98 bytes; with any other size the body is
        // read as a single login.
        multi = ok && pos == n;
    }
    int link_id = l.id;
    if (multi) {
        *type = "login_multi";
        j.str("client_name", fixed_text(b + 12, 32)).unum("client_id", get_u64(b)).strs("users", names);
        l.user.clear();
        for (size_t i = 0; i < names.size(); ++i)
            l.user += (i ? "," : "") + names[i];
        l.client_id = get_u64(b);
        l.have_client_id = true;
        r = "users=[";
        for (size_t i = 0; i < names.size(); ++i)
            r += (i ? "," : "") + shown(names[i]);
        r += "]";
        deferred_.push_back([this, link_id, names]() {
            Link& lk = *links_[link_id];
            bool refuse = login_mode_ == LOGIN_REFUSE;
            FrameWriter w(&lk.send_seq, static_cast<uint16_t>(opt_.login_code));
            Bytes count;
            append_u32(count, static_cast<uint32_t>(names.size()));
            // The answer is the number of users, then for each user three units: the uid, the text
            // length and the text.
            w.unit(count);
            std::vector<uint64_t> uids;
            bool all = true;
            for (size_t i = 0; i < names.size(); ++i) {
                Bytes u;
                bool refused_user = user_refused(names[i]);
                bool no = refuse || refused_user;
                all = all && !no;
                // Accepted users get consecutive uids by position, and a refused one leaves a gap:
                // from 1000 on, three users with the second refused get 1000, 0 and 1002.
                uint16_t uid = no ? 0 : static_cast<uint16_t>(uid_ + static_cast<int>(i));
                uids.push_back(uid);
                append_u16(u, uid);
                w.unit(u);
                std::string text = refuse         ? refuse_text_
                                   : refused_user ? std::string("unknown user")
                                                  : std::string();
                Bytes t;
                // The length includes the NUL, so an accepted user with no text has length 1 and a
                // single zero byte.
                append_u32(t, static_cast<uint32_t>(text.size() + 1));
                w.unit(t);
                w.unit(text.c_str(), text.size() + 1);
            }
            Json a;
            a.str("event", "answer").num("link", link_id).str("type", "login_multi").flag("accepted", all);
            a.nums("uids", uids);
            emit(a,
                 "link " + std::to_string(link_id) + " multi-user login " + (all ? "accepted" : "refused"));
            send(lk, w, "login_answer");
            if (!refuse) {
                lk.logged_in = true;
                lk.login_wall_ms = wall_ms();
                lk.uid = static_cast<uint16_t>(uid_);
            }
        });
        return;
    }
    std::string refusal;
    // The single form is 32 bytes of user and 33 of digest; whatever follows is taken as the
    // terminal record.
    if (n < 65) {
        j.str("error", "login request shorter than 65 bytes");
        r = "login request shorter than 65 bytes";
        refusal = "malformed login request";
    } else {
        std::string user = fixed_text(b, 32);
        j.str("user", user);
        l.user = user;
        note_clean(&dirty_, "user", b, 32);
        note_clean(&dirty_, "pwd", b + 32, 33);
        r = "user=" + shown(user);
        if ((opt_.have_user && user != opt_.user) || user_refused(user))
            refusal = "unknown user";
        std::string d = check_password_digest(b + 32, j, r);
        // The user check has priority; the digest result counts only if the user was acceptable.
        if (refusal.empty())
            refusal = d;
        decode_terminal(b + 65, n - 65, j, r, &dirty_);
    }
    deferred_.push_back([this, link_id, refusal]() {
        Json a;
        std::string ar;
        if (opt_.stall == "login") {
            a.str("event", "answer").num("link", link_id).str("type", "login").flag("stalled", true);
            emit(a, "link " + std::to_string(link_id) + " login not answered (--stall login)");
            return;
        }
        if (login_mode_ == LOGIN_REFUSE)
            return answer_login(*links_[link_id], false, refuse_text_, a, ar);
        if (login_mode_ == LOGIN_ACCEPT)
            return answer_login(*links_[link_id], true, "", a, ar);
        answer_login(*links_[link_id], refusal.empty(), refusal, a, ar);
    });
}

// Decodes the resume list, a count followed by 8-byte entries, and ends the resume phase in one of
// three ways: without a closing message, with one after a delay, or with one at once.
void Sim::on_resume(Link& l, const Message& m, Json& j, std::string& r) {
    if (m.body.size() < 4) {
        j.str("error", "resume list shorter than 4 bytes");
        r = "resume list shorter than 4 bytes";
    } else {
        int32_t count = static_cast<int32_t>(get_u32(m.body.data()));
        std::vector<uint64_t> seqs;
        // Entries are read as far as the body reaches and not as far as the count claims, so a
        // wrong count cannot lead past the end. A rest of less than 8 bytes is left out.
        for (size_t p = 4; p + 8 <= m.body.size(); p += 8)
            seqs.push_back(get_u64(m.body.data() + p));
        j.num("count", count).nums("entries", seqs);
        // A count of 2 needs exactly 4 + 16 = 20 bytes. The sign is checked before the conversion
        // to size_t.
        bool exact = count >= 0 && m.body.size() == 4 + 8 * static_cast<size_t>(count);
        if (!exact)
            j.str("error", "count does not match the body");
        r = "count=" + std::to_string(count) + (exact ? "" : " (count does not match the body)");
    }
    int link_id = l.id;
    deferred_.push_back([this, link_id]() {
        Link& lk = *links_[link_id];
        if (!opt_.resume_end) {
            mark_online(link_id);
            return;
        }
        if (opt_.resume_end_delay > 0) {
            // Only the time is noted; run_timers() sends the message and marks the link online
            // when it is reached.
            lk.resume_end_at = now_ms() + opt_.resume_end_delay;
            return;
        }
        FrameWriter w(&lk.send_seq, kCodeResumeEnd);
        send(lk, w, "resume_end");
        mark_online(link_id);
    });
}

// Length-prefixed text at *pos: a signed 32-bit length counting the NUL, then the bytes. False when the
// body ends early. `null` is set for a length of 0 or less.
bool read_counted(const Bytes& body, size_t* pos, std::string* text, int32_t* len, bool* nul) {
    // *pos must not lie beyond the end, or the subtraction would wrap. With length 4 followed by
    // abc and a NUL, the text is abc, nul is true and *pos moves on by 8.
    if (body.size() - *pos < 4)
        return false;
    *len = static_cast<int32_t>(get_u32(body.data() + *pos));
    *pos += 4;
    *nul = false;
    text->clear();
    // Only the four length bytes are consumed then; the text is empty and nul is false.
    if (*len <= 0)
        return true;
    if (body.size() - *pos < static_cast<size_t>(*len))
        return false;
    *text = fixed_text(body.data() + *pos, static_cast<size_t>(*len));
    *nul = body[*pos + static_cast<size_t>(*len) - 1] == 0 && text->size() == static_cast<size_t>(*len) - 1;
    *pos += static_cast<size_t>(*len);
    return true;
}

// Decodes the four kinds of results the guest sends back. Each branch sets used to the number of
// bytes it understood, or short_body if something is missing, and the end of the function turns
// these into an error or a note on trailing bytes.
void Sim::decode_answer(const Message& m, Json& j, std::string& r) {
    const Bytes& body = m.body;
    const uint8_t* b = body.data();
    size_t n = body.size();
    size_t used = 0;
    bool short_body = false;
    if (m.code == kCodeOperateResult) {
        // 16 bytes of user name, the operation at 16 and the error number at 20. The first 20
        // bytes are also given as hex.
        if (n < 24) {
            short_body = true;
        } else {
            std::string user = fixed_text(b, 16);
            int32_t op = static_cast<int32_t>(get_u32(b + 16)), err = static_cast<int32_t>(get_u32(b + 20));
            j.str("user_name", user)
                .str("request_hex", to_hex(b, 20))
                .num("operate", op)
                .num("error_id", err);
            r = "operate=" + std::to_string(op) + " user=" + shown(user) + " error_id=" + std::to_string(err);
            used = 24;
        }
    } else if (m.code == kCodeLoginCheckResult) {
        // 112 bytes of user data, with the address at 80 and the mac_addr at 96, followed by the
        // error number.
        if (n < 116) {
            short_body = true;
        } else {
            std::string user = fixed_text(b, 16);
            int32_t err = static_cast<int32_t>(get_u32(b + 112));
            j.str("user_name", user)
                .str("local_ip", fixed_text(b + 80, 16))
                .str("mac_addr", fixed_text(b + 96, 16));
            j.str("user_info_hex", to_hex(b, 112)).num("error_id", err);
            r = "user=" + shown(user) + " error_id=" + std::to_string(err);
            used = 116;
        }
    } else if (m.code == kCodeParamResult) {
        size_t pos = 0;
        std::string key;
        int32_t klen = 0;
        bool nul = false;
        // The second test relies on the first: only after a successful read does pos lie behind
        // the key, with the error number next.
        if (!read_counted(body, &pos, &key, &klen, &nul) || n - pos < 4) {
            short_body = true;
        } else {
            int32_t err = static_cast<int32_t>(get_u32(b + pos));
            j.num("key_len", klen).str("key", key).flag("key_nul", nul).num("error_id", err);
            r = "key=" + (klen > 0 ? shown(key) : std::string("(none)")) + " error_id=" + std::to_string(err);
            used = pos + 4;
        }
    } else if (m.code == kCodeUploadResult) {
        size_t pos = 0;
        std::string name, text;
        int32_t nlen = 0, mlen = 0;
        bool nnul = false, mnul = false;
        if (!read_counted(body, &pos, &name, &nlen, &nnul) || n - pos < 4) {
            short_body = true;
        } else {
            int32_t code = static_cast<int32_t>(get_u32(b + pos));
            pos += 4;
            if (!read_counted(body, &pos, &text, &mlen, &mnul)) {
                short_body = true;
            } else {
                // on_message() looks for the field name result when it ends a refused upload, so
                // the name must stay the same in both places.
                j.num("name_len", nlen).str("filename", name).num("result", code).num("text_len", mlen);
                j.str("text", text);
                r = "file=" + shown(name) + " result=" + std::to_string(code) +
                    (mlen > 0 ? " text=" + shown(text) : std::string());
                used = pos;
            }
        }
    }
    if (short_body) {
        j.str("error", "body too short");
        r = "body too short";
    } else if (used != n) {
        j.unum("trailing", n - used);
        r += " (" + std::to_string(n - used) + " trailing bytes)";
    }
}

const char* level_name(int32_t level) {
    static const char* names[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
    // The level comes from the guest, so it is checked against the table before it is used as an
    // index.
    return level >= 0 && level <= 5 ? names[level] : "?";
}

// Decodes a log message: level at 0, a 32-byte topic at 4, the sound index at 36 and a counted
// text from 40 on.
void Sim::decode_log(const Message& m, Json& j, std::string& r) {
    const uint8_t* b = m.body.data();
    // 44 is the fixed part of 40 bytes plus the length of the text, so the read at offset 40
    // starts inside the body.
    if (m.body.size() < 44) {
        j.str("error", "body too short");
        r = "body too short";
        return;
    }
    int32_t level = static_cast<int32_t>(get_u32(b)), sound = static_cast<int32_t>(get_u32(b + 36));
    std::string topic = fixed_text(b + 4, 32);
    note_clean(&dirty_, "topic", b + 4, 32);
    j.num("level", level).str("level_name", level_name(level)).str("topic", topic);
    j.flag("topic_nul", fixed_has_nul(b + 4, 32))
        .str("topic_hex", to_hex(b + 4, 32))
        .num("sound_index", sound);
    size_t pos = 40;
    std::string text;
    int32_t len = 0;
    bool nul = false;
    if (!read_counted(m.body, &pos, &text, &len, &nul)) {
        j.str("error", "text beyond the body");
        r = "text beyond the body";
        return;
    }
    j.num("text_len", len).str("text", text).flag("text_nul", nul);
    if (pos != m.body.size())
        j.unum("trailing", m.body.size() - pos);
    // The readable line cuts the text after 200 characters; the event has it in full.
    r = std::string("[") + level_name(level) + "(" + std::to_string(level) + ")][" + shown(topic) + "]" +
        (sound != 0 ? " sound=" + std::to_string(sound) : std::string()) + " " +
        (len > 0 ? shown(text.size() > 200 ? text.substr(0, 200) + "..." : text) : std::string("(no text)"));
}

// ---------------------------------------------------------------- timers and commands

void Sim::run_timers() {
    // One time is used for the whole pass, so all links are measured against the same moment.
    int64_t now = now_ms();
    for (auto& kv : links_) {
        Link& l = *kv.second;
        // Links closed earlier in this pass are still in the map and have to be skipped. The flush
        // and the timeout below can close one as well, hence the repeated checks of fd.
        if (l.fd < 0)
            continue;
        if (opt_.send_piece > 0 && l.out_pos < l.out.size() && now >= l.next_piece)
            flush_link(l);
        // Like a real host server, drop a guest that has gone quiet.
        if (l.fd >= 0 && opt_.guest_timeout_ms > 0 && now - l.last_recv >= opt_.guest_timeout_ms)
            close_link(l, "guest silent for " + std::to_string(now - l.last_recv) + " ms");
        if (l.fd < 0)
            continue;
        if (l.resume_end_at >= 0 && now >= l.resume_end_at) {
            // Disarmed before sending, so that the message goes out once.
            l.resume_end_at = -1;
            FrameWriter w(&l.send_seq, kCodeResumeEnd);
            send(l, w, "resume_end");
            mark_online(l.id);
        }
        if (l.fd >= 0 && l.heartbeat_on && now >= l.next_heartbeat) {
            // Counting from the planned time avoids drift: with a period of 1000, due at 5000 and
            // run at 5020, the next is 6000. If the loop was held up until 7300, 6000 is already
            // past and the next becomes 8300, so missed heartbeats are not sent in a burst.
            l.next_heartbeat += opt_.heartbeat_ms;
            if (l.next_heartbeat <= now)
                l.next_heartbeat = now + opt_.heartbeat_ms;
            FrameWriter w(&l.send_seq, kCodeHeartbeat);
            // Sent quietly, or the output would fill with one line per period and link.
            send(l, w, "heartbeat", true);
        }
    }
}

// One progress report of the link's upload: an updating line on a terminal, else a line (or a JSON
// event) of its own.
void Sim::report_upload(Link& l, bool final, const std::string& end) {
    // The link must have an upload; callers check this or have just used it.
    const Upload& u = *l.upload;
    int64_t elapsed = now_ms() - u.started;
    uint64_t rate = elapsed > 0 ? u.bytes_sent * 1000 / static_cast<uint64_t>(elapsed) : 0;
    // snprintf cuts a line that does not fit, for instance because of a long remote name.
    char text[256];
    snprintf(text, sizeof text, "link %d upload %s: %llu/%llu bytes (%d%%), %llu/%llu chunks, %.2f MB/s",
             l.id, shown(u.remote).c_str(), static_cast<unsigned long long>(u.bytes_sent),
             static_cast<unsigned long long>(u.file_len),
             u.file_len ? static_cast<int>(u.bytes_sent * 100 / u.file_len) : 100,
             static_cast<unsigned long long>(u.chunks_sent), static_cast<unsigned long long>(u.chunks_total),
             static_cast<double>(rate) / 1e6);
    std::string readable = text;
    // The word complete marks a normal end; any other text is printed as the reason for stopping.
    if (final)
        readable += end == "complete" ? ", sent in " + std::to_string(elapsed) + " ms" : ", stopped: " + end;
    if (terminal_ && !opt_.json) {
        // The carriage return goes back to the start of the line and the escape sequence clears
        // what is left of a longer previous text.
        fprintf(stdout, "\r[%s] %s\033[K", clock_text().c_str(), readable.c_str());
        // Tells emit() that the cursor stands at the end of an unfinished line. After the final
        // report the newline is written here instead.
        progress_open_ = !final;
        if (final)
            fputs("\n", stdout);
        fflush(stdout);
        return;
    }
    emit(upload_progress(l.id, u.remote, u.bytes_sent, u.file_len, u.chunks_sent, u.chunks_total, elapsed,
                         final, end),
         readable);
}

// Prepares keys, commands, signals and the listening socket in that order, runs the event loop
// until it is told to quit and returns the exit status. Failures before the loop return without an
// exit event.
int Sim::run() {
    terminal_ = !opt_.json && isatty(1);
    if (!setup_keys())
        return kExitNoStart;
    // In key generation mode the pair is already written at this point; the public key is printed
    // and no socket is opened.
    if (!opt_.keygen_file.empty()) {
        printf("%s\n", to_hex(pk_, sizeof pk_).c_str());
        return 0;
    }
    uid_ = opt_.uid;
    if (opt_.refuse) {
        login_mode_ = LOGIN_REFUSE;
        refuse_text_ = opt_.refuse_text;
    }
    if (!opt_.script.empty()) {
        std::ifstream in(opt_.script);
        if (!in) {
            fprintf(stderr, "qor-host-sim: cannot read %s\n", opt_.script.c_str());
            return kExitNoStart;
        }
        std::string line;
        // The script is read completely before the port is opened, so a file that cannot be opened
        // is noticed before any guest can connect.
        while (std::getline(in, line))
            commands_.push_back(line);
    }
    // Both ends are non-blocking, and the pipe must exist before the handlers below are installed
    // because they write to it.
    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return kExitNoStart;
    // Writing to a pipe whose reader has gone would otherwise end the process, for example when
    // the program that reads the events stops.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (!listen_on())
        return kExitNoStart;
    stdin_open_ = opt_.read_stdin;
    if (stdin_open_)
        fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);

    std::string mode = opt_.name_server ? "name" : "host";
    Json j;
    j.str("event", "listening").str("host", opt_.listen).num("port", port_).str("mode", mode);
    j.str("public_key", to_hex(pk_, sizeof pk_));
    j.str("time", iso_time(wall_ms()));  // the console's stream starts with this very line
    std::string where = opt_.listen.find(':') != std::string::npos ? "[" + opt_.listen + "]" : opt_.listen;
    emit(j, "listening on " + where + ":" + std::to_string(port_) + " as " + mode + " server, public key " +
                to_hex(pk_, sizeof pk_));
    // The hub receives j itself, while emit() adds a missing time only to its copy; that is why
    // the time was set by hand above.
    if (!api_start(j))
        return kExitNoStart;

    // Each pass runs the queued commands, waits in poll(), handles input, then timers, the console
    // and uploads, and finally removes closed links. Removal comes last because the steps before
    // it may hold references to links.
    while (!quit_) {
        run_commands();
        if (quit_)
            break;
        // The list is built anew in each pass and its order matters below: signal pipe, listener,
        // standard input if open, the links in the order of ids, and last the console's wake
        // descriptor, where it shifts no other index.
        std::vector<pollfd> fds;
        fds.push_back({g_signal_pipe[0], POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        if (stdin_open_)
            fds.push_back({0, POLLIN, 0});
        std::vector<int> ids;
        for (auto& kv : links_) {
            Link& l = *kv.second;
            if (l.fd < 0)
                continue;
            short ev = POLLIN;
            // Writability is asked for only when there is something to send and the trickle pause
            // is over. An idle socket is nearly always writable, so poll() would return at once
            // and the loop would spin.
            if (l.out_pos < l.out.size() && (opt_.send_piece == 0 || now_ms() >= l.next_piece))
                ev |= POLLOUT;
            fds.push_back({l.fd, ev, 0});
            ids.push_back(l.id);
        }
        if (api_wake_fd() >= 0)
            fds.push_back({api_wake_fd(), POLLIN, 0});
        int64_t now = now_ms();
        // The wait is at most one second, shortened to the nearest deadline of any link, sleep,
        // wait or the console. A new kind of timer has to be added here as well, or it may fire up
        // to a second late.
        int64_t next = now + 1000;
        for (auto& kv : links_) {
            Link& l = *kv.second;
            if (l.fd < 0)
                continue;
            if (l.heartbeat_on)
                next = std::min(next, l.next_heartbeat);
            if (l.resume_end_at >= 0)
                next = std::min(next, l.resume_end_at);
            if (opt_.guest_timeout_ms > 0)
                next = std::min(next, l.last_recv + opt_.guest_timeout_ms);
            if (opt_.send_piece > 0 && l.out_pos < l.out.size())
                next = std::min(next, l.next_piece);
            if (l.upload)
                next = std::min(next, l.upload->next_report);
        }
        if (sleep_until_ >= 0)
            next = std::min(next, sleep_until_);
        if (waiting_)
            next = std::min(next, wait_deadline_);
        next = std::min(next, api_next_ms(now));
        // An overdue deadline gives 0 and makes poll() return at once. A negative timeout would
        // mean waiting without limit.
        int timeout = static_cast<int>(std::max<int64_t>(0, next - now));
        int rc = poll(fds.data(), fds.size(), timeout);
        // An interrupted poll is not an error: the pass goes on to the timers without looking at
        // the results.
        if (rc < 0 && errno != EINTR)
            break;
        if (rc > 0) {
            if (fds[0].revents)
                quit_ = true;
            if (fds[1].revents & POLLIN)
                accept_links();
            // Determined before standard input is handled, because that step may clear stdin_open_
            // while the list still contains its entry.
            size_t first_link = 2;
            if (stdin_open_) {
                first_link = 3;
                if (fds[2].revents) {
                    char buf[4096];
                    // One read per pass is enough; if more is waiting, the next poll() returns
                    // immediately.
                    ssize_t n = read(0, buf, sizeof buf);
                    if (n > 0) {
                        stdin_buf_.append(buf, static_cast<size_t>(n));
                        size_t nl;
                        // Only complete lines become commands. A partial one stays in the buffer
                        // until its rest arrives.
                        while ((nl = stdin_buf_.find('\n')) != std::string::npos) {
                            commands_.push_back(stdin_buf_.substr(0, nl));
                            stdin_buf_.erase(0, nl + 1);
                        }
                    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                        // The end of the input ends the simulator once the commands before it are done,
                        // so a simulator whose controlling test died does not linger.
                        stdin_open_ = false;
                        // A last line without a newline is still a command.
                        if (!stdin_buf_.empty())
                            commands_.push_back(stdin_buf_);
                        stdin_buf_.clear();
                        if (hub_) {
                            // The web console is the operator's input now: it serves until quit or a
                            // signal, so a simulator started in the background keeps its console.
                            Json e;
                            e.str("event", "stdin_closed").flag("serving", true);
                            emit(e,
                                 "standard input ended; the web console keeps serving until quit, "
                                 "SIGINT or SIGTERM");
                        } else {
                            // Placed at the end of the queue, so the commands read before it run
                            // first.
                            commands_.push_back("quit");
                        }
                    }
                }
            }
            for (size_t i = first_link; i < first_link + ids.size(); ++i) {
                // ids runs parallel to the link entries of fds. Links accepted in this pass are
                // not in it and are polled from the next pass on.
                auto it = links_.find(ids[i - first_link]);
                if (it == links_.end())
                    continue;
                Link& l = *it->second;
                if (l.fd >= 0 && (fds[i].revents & POLLOUT))
                    flush_link(l);
                // Hangups and errors are passed to read_link() too: it first takes the data still
                // in the socket and then learns the reason from recv.
                if (l.fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    read_link(l);
            }
        }
        run_timers();
        api_tick();
        for (auto& kv : links_) {
            if (kv.second->upload)
                service_upload(*kv.second);
        }
        for (auto it = links_.begin(); it != links_.end();) {
            if (it->second->fd < 0) {
                // erase() returns the next element, so the iterator stays usable.
                it = links_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Give queued messages a moment to leave before closing.
    int64_t end = now_ms() + 500;
    for (;;) {
        bool pending = false;
        for (auto& kv : links_) {
            if (kv.second->fd >= 0 && kv.second->out_pos < kv.second->out.size()) {
                // Up to 500 ms are allowed for the remaining output, tried again every 10 ms. The
                // loop ends early once nothing is pending; what is left after that is dropped.
                flush_link(*kv.second);
                pending = pending || (kv.second->fd >= 0 && kv.second->out_pos < kv.second->out.size());
            }
        }
        if (!pending || now_ms() >= end)
            break;
        usleep(10000);
    }
    // Links already closed are ignored by close_link(); the others get their closing event and a
    // last report of an unfinished upload.
    for (auto& kv : links_)
        close_link(*kv.second, "simulator exits");
    api_stop();
    close(listen_fd_);
    // A wait still open at the end (the simulator was stopped by a signal) was not met.
    if (waiting_)
        set_status(kExitFailed);
    Json e;
    e.str("event", "exit").num("status", status_);
    emit(e, "exit, status " + std::to_string(status_));
    // The secret key is wiped last, after the links that may have needed it are closed.
    sodium_memzero(sk_, sizeof sk_);
    return status_;
}

}  // namespace hostsim
