/*
 * Loopback TCP helpers for the test peer, with Connection on top of them for framed messages.
 * Timed reads go through wait_readable, which polls against a Deadline before recv is called, so a
 * silent other side costs a bounded wait. read_exact reports why it stopped through errno, and
 * Connection::ReadExact turns that into the closed state. ReadMessage builds on ReadFrame, and
 * ReadFrame on ReadExact. Sending takes the shorter path from SendMessage through Send to
 * write_all, which has no deadline.
 */
#include "peer_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qor_peer {

int Deadline::left_ms() const {
    // The cast drops fractions, so with 0.7 ms left this gives 0 and the deadline already counts
    // as passed.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool wait_readable(int fd, const Deadline& deadline) {
    if (fd < 0)
        return false;
    for (;;) {
        // Taken afresh on each round, so a poll interrupted by signals cannot stretch the total
        // wait.
        int left = deadline.left_ms();
        if (left == 0)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        int n = poll(&pfd, 1, left);
        // A hang-up or socket error also makes poll return above 0; the recv that follows tells
        // the caller which it was.
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

bool write_all(int fd, const void* p, size_t n) {
    if (fd < 0)
        return false;
    const char* b = static_cast<const char*>(p);
    bool socket = true;
    while (n > 0) {
        ssize_t done = socket ? send(fd, b, n, MSG_NOSIGNAL) : write(fd, b, n);
        if (done < 0 && errno == ENOTSOCK && socket) {
            socket = false;  // a pipe or file: plain writes (the caller decides about SIGPIPE)
            // Nothing was sent, so b and n are unchanged and the same bytes go out through write.
            continue;
        }
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        b += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

bool read_exact(int fd, void* p, size_t n, const Deadline& deadline, size_t* got) {
    char* b = static_cast<char*>(p);
    size_t done = 0;
    bool complete = true;
    while (done < n) {
        if (!wait_readable(fd, deadline)) {
            // ReadExact tells a time-out from a closed link by this value alone, so it has to be
            // set on this path.
            errno = ETIMEDOUT;
            complete = false;
            break;
        }
        // Asks only for what is missing: with n = 12 and 5 bytes read, the next call wants 7 at
        // offset 5.
        ssize_t r = recv(fd, b + done, n - done, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            // recv leaves errno alone at the end of the stream; a stale ETIMEDOUT would make
            // ReadExact miss the close.
            if (r == 0)
                errno = 0;
            complete = false;
            break;
        }
        done += static_cast<size_t>(r);
    }
    // Filled in on failure too, so a caller can see how much of a cut-off read arrived.
    if (got != nullptr)
        *got = done;
    return complete;
}

void set_nodelay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

void close_with_reset(int fd) {
    if (fd < 0)
        return;
    linger lg;
    lg.l_onoff = 1;
    lg.l_linger = 0;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
}

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

}  // namespace

Listener::Listener(int recv_buf, int backlog, bool ipv6) {
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (ipv6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    // Set before listen, because the receive window offered to new connections is settled during
    // their handshake.
    if (recv_buf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv_buf, sizeof(recv_buf));
    sockaddr_storage addr;
    memset(&addr, 0, sizeof(addr));
    socklen_t size = sizeof(sockaddr_in);
    if (ipv6) {
        sockaddr_in6& a6 = reinterpret_cast<sockaddr_in6&>(addr);
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        size = sizeof(sockaddr_in6);
    } else {
        reinterpret_cast<sockaddr_in&>(addr) = loopback(0);
    }
    socklen_t len = sizeof(addr);
    // Binding to port 0 lets the system choose; getsockname then writes the chosen port back into
    // addr.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return;
    }
    // Stored only after every step has succeeded, so ok() stays false and the destructor has
    // nothing to close after a failure.
    fd_ = fd;
    port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port)
                 : ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
}

Listener::~Listener() {
    if (fd_ >= 0)
        close(fd_);
}

int Listener::Accept(int timeout_ms) {
    if (!wait_readable(fd_, Deadline(timeout_ms)))
        return -1;
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        set_nodelay(fd);
    return fd;
}

int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr = loopback(port);
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        close(fd);
        return -1;
    }
    set_nodelay(fd);
    return fd;
}

bool loopback_pair(int* a, int* b) {
    *a = *b = -1;
    Listener listener(0, 1);
    if (!listener.ok())
        return false;
    // One thread can do both ends: the kernel completes the handshake into the listen backlog, so
    // connect returns before Accept is called.
    int c = connect_loopback(listener.port());
    int s = c >= 0 ? listener.Accept(5000) : -1;
    if (s < 0) {
        if (c >= 0)
            close(c);
        return false;
    }
    *a = c;
    *b = s;
    return true;
}

uint16_t unused_port() {
    Listener probe;
    return probe.port();  // closed when `probe` goes; nothing listens there afterwards
}

void Connection::Adopt(int fd) {
    // Runs before fd is stored, so fd must not be the descriptor already held: it would be closed
    // here and then kept.
    Close();
    fd_ = fd;
    seq_ = 0;
    closed_ = false;
    last_errno_ = 0;
}

void Connection::Close(bool reset) {
    if (fd_ < 0)
        return;
    if (reset)
        close_with_reset(fd_);
    else
        close(fd_);
    // Makes a second Close, or the destructor after it, do nothing. closed_ is left as it was,
    // since it records what a read saw.
    fd_ = -1;
}

bool Connection::SendMessage(const ScHead& h, const Bytes& body) {
    Bytes out;
    out.reserve(kFrameHeader + kScHeader + body.size());
    // The frame number is used up even if the send then fails.
    put_message(out, TakeSeq(), h, body);
    return Send(out);
}

bool Connection::ReadExact(void* p, size_t n, int timeout_ms, size_t* got) {
    if (read_exact(fd_, p, n, Deadline(timeout_ms), got))
        return true;
    if (errno != ETIMEDOUT) {
        closed_ = true;
        last_errno_ = errno;
    }
    return false;
}

bool Connection::ReadFrame(Frame* f, int timeout_ms) {
    uint8_t head[kFrameHeader];
    if (!ReadExact(head, sizeof(head), timeout_ms))
        return false;
    FrameHead h = get_frame_head(head);
    // A smaller size would make the resize below cut into the header and the remaining length drop
    // below zero.
    if (h.size < kFrameHeader)
        return false;
    f->seq = h.seq;
    f->flag = h.flag;
    f->size = h.size;
    f->bytes.assign(head, head + kFrameHeader);
    f->bytes.resize(h.size);
    // This read starts a new timeout_ms, so a frame whose header comes late can take almost twice
    // that. A frame with no body asks for 0 bytes and succeeds without waiting.
    return ReadExact(f->bytes.data() + kFrameHeader, h.size - kFrameHeader, timeout_ms);
}

bool Connection::ReadMessage(Message* m, int timeout_ms, bool skip_heartbeats) {
    for (;;) {
        *m = Message();
        Bytes data;
        for (;;) {
            Frame f;
            if (!ReadFrame(&f, timeout_ms))
                return false;
            // Only the payload is joined, without frame headers, and it must be copied before f is
            // moved into m->frames.
            data.insert(data.end(), f.bytes.begin() + kFrameHeader, f.bytes.end());
            bool end = (f.flag & kFlagEnd) != 0;
            m->frames.push_back(std::move(f));
            if (end)
                break;
        }
        if (!split_message(data, m))
            return false;
        // A skipped heartbeat starts over with an empty Message, so its frames don't stay in m.
        // Time limits start over as well: steady heartbeats can keep this call going well past
        // timeout_ms.
        if (!(skip_heartbeats && m->code == kCodeHeartbeat))
            return true;
    }
}

bool Connection::Quiet(int timeout_ms) {
    // The other side closing also makes the socket readable, so that counts as not quiet.
    return !wait_readable(fd_, Deadline(timeout_ms));
}

bool Connection::WaitClosed(int timeout_ms) {
    // One deadline covers the whole drain, so a peer that keeps sending cannot prolong it.
    Deadline deadline(timeout_ms);
    char buf[65536];
    for (;;) {
        if (!wait_readable(fd_, deadline))
            return false;
        ssize_t r = recv(fd_, buf, sizeof(buf), 0);
        if (r < 0 && errno == EINTR)
            continue;
        // A reset counts as closed just like an orderly end; last_errno_ keeps the two apart.
        if (r <= 0) {
            closed_ = true;
            last_errno_ = r < 0 ? errno : 0;
            return true;
        }
    }
}

}  // namespace qor_peer
