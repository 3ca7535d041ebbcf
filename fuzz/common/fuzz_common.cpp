/*
 * Supports the fuzz targets with input decoding, both ends of a session under test and a
 * process-wide filter on outgoing connects. A target cuts its input into fields, hands the peer
 * bytes to a Peer thread on one end of a connection while the library works on the other, then
 * joins the thread and can pass the received bytes to parse_wire. Setup failures and stalled runs
 * end in fuzz_fail, which aborts the process. The guard's ports start at 0, so connects are
 * refused until guard_set_port is called.
 */
#include "fuzz_common.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "qbase_session_tcp.h"
#include "qbase_socket.h"
#include "qbase_types.h"

namespace qor_fuzz {

void fuzz_fail(const char* what, const char* detail) {
    fprintf(stderr, "FUZZ FINDING: %s %s\n", what, detail);
    fflush(stderr);
    abort();
}

// ---- Input ----

uint8_t Input::u8() {
    if (size_ == 0)
        return 0;
    uint8_t v = data_[0];
    ++data_;
    --size_;
    return v;
}

uint16_t Input::u16() {
    uint16_t lo = u8();
    // Low byte first: input bytes 34 12 (hex) give 0x1234. The low half is read in its own
    // statement because the operands of | have no fixed evaluation order.
    return static_cast<uint16_t>(lo | (u8() << 8));
}

uint32_t Input::u32() {
    uint32_t lo = u16();
    // Widened before the shift, since a uint16_t promotes to int and a high half of 0x8000 or more
    // would reach the sign bit.
    return lo | (static_cast<uint32_t>(u16()) << 16);
}

uint64_t Input::u64() {
    uint64_t lo = u32();
    return lo | (static_cast<uint64_t>(u32()) << 32);
}

Bytes Input::take(size_t n) {
    if (n > size_)
        n = size_;
    Bytes out(data_, data_ + n);
    data_ += n;
    size_ -= n;
    return out;
}

Bytes Input::rest() {
    return take(size_);
}

// ---- Framing check ----

bool parse_wire(const Bytes& bytes, std::vector<WireMessage>* out, std::string* error) {
    qor_peer::WireReader reader;
    reader.Feed(bytes);
    for (;;) {
        WireMessage msg;
        switch (reader.Next(&msg)) {
            case qor_peer::WireReader::kMessage:
                // Appended without clearing, so messages framed before a violation stay in `out`
                // even when the result is false.
                out->push_back(std::move(msg));
                break;
            case qor_peer::WireReader::kNeedMore:
                return true;
            case qor_peer::WireReader::kBroken:
                *error = reader.error();
                return false;
        }
    }
}

// ---- PairSession ----

PairSession::PairSession() : session_(nullptr), peer_fd_(-1) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        fuzz_fail("socketpair failed", strerror(errno));
    QOR::Base::QOSocket* socket = new QOR::Base::QOSocket(QOR::Base::QOR_PROTOCOL_TCP, true);
    socket->socket_attach(fds[0]);
    session_ = QOR::Base::alloc_session_tcp(socket);
    if (session_ == nullptr)
        fuzz_fail("alloc_session_tcp failed");
    peer_fd_ = fds[1];
}

PairSession::~PairSession() {
    delete session_;
    if (peer_fd_ >= 0)
        close(peer_fd_);
}

// ---- Peer ----

Peer::~Peer() {
    Join();
}

// The previous run must be joined first: assigning to a joinable std::thread terminates the
// process. The fields are set before the thread starts, so Run() sees them without a lock.
void Peer::Start(int fd, Bytes bytes, bool own_fd) {
    fd_ = fd;
    own_fd_ = own_fd;
    out_ = std::move(bytes);
    in_.clear();
    thread_ = std::thread([this] { Run(); });
}

// May be called repeatedly. The reference stays valid until the Peer is destroyed, and the next
// Start() empties what it refers to.
const Bytes& Peer::Join() {
    if (thread_.joinable())
        thread_.join();
    return in_;
}

void Peer::Run() {
    int flags = fcntl(fd_, F_GETFL);
    // Non-blocking, so a large send cannot stall this thread while the other side waits for its
    // own output to be drained.
    fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    size_t sent = 0;
    bool writing = true;
    if (out_.empty()) {
        shutdown(fd_, SHUT_WR);
        writing = false;
    }
    uint8_t buf[65536];
    for (;;) {
        pollfd pfd;
        pfd.fd = fd_;
        pfd.events = static_cast<short>(POLLIN | (writing ? POLLOUT : 0));
        pfd.revents = 0;
        // The other side always ends by closing; the bound only keeps a broken run from hanging forever.
        int ready = poll(&pfd, 1, 20000);
        if (ready <= 0)
            fuzz_fail("peer: the library neither read nor closed within 20 s");
        // poll reports POLLHUP and POLLERR unasked; recv then yields leftover data, the end of the
        // stream or the error.
        if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(fd_, buf, sizeof(buf), 0);
            if (n > 0) {
                in_.insert(in_.end(), buf, buf + n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
        if (writing && (pfd.revents & POLLOUT)) {
            ssize_t n = send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<size_t>(n);
            // A failed send ends only the writing; reading goes on, so replies already on their
            // way are still collected.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == out_.size()) {
                shutdown(fd_, SHUT_WR);
                writing = false;
            }
        }
    }
    // O_NONBLOCK belongs to the open file description, so it would otherwise outlast this thread
    // for a descriptor the caller keeps.
    fcntl(fd_, F_SETFL, flags);
    if (own_fd_) {
        close_with_reset(fd_);
        fd_ = -1;
    }
}

// ---- Connection guard ----

namespace {
std::atomic<uint16_t> g_alias_port{0};
std::atomic<uint16_t> g_real_port{0};
std::atomic<unsigned long> g_refused{0};
}  // namespace

void guard_set_port(uint16_t alias_port, uint16_t real_port) {
    g_alias_port.store(alias_port);
    g_real_port.store(real_port);
}

unsigned long guard_refused() {
    return g_refused.load();
}

// ---- Listener and TempDir ----

Listener::Listener() {
    if (!ok())
        fuzz_fail("bind/listen on 127.0.0.1 failed", strerror(errno));
}

TempDir::TempDir() : qor_peer::TempDir("qor_fuzz_") {
    if (path().empty())
        fuzz_fail("mkdtemp failed", strerror(errno));
}

}  // namespace qor_fuzz

// Every connect of a fuzz process passes here (the executable's definition takes precedence over the C
// library's for the library code linked into it).
extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    if (addr != nullptr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        sockaddr_in target;
        // Works on a copy, leaving the caller's address unchanged when the port is rewritten.
        memcpy(&target, addr, sizeof(target));
        uint16_t port = ntohs(target.sin_port);
        uint16_t alias = qor_fuzz::g_alias_port.load();
        uint16_t real = qor_fuzz::g_real_port.load();
        if (target.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && real != 0 &&
            (port == alias || port == real)) {
            // With alias 7000 and real port 41234, a connect to either ends up at 41234.
            target.sin_port = htons(real);
            // Goes straight to the kernel, because calling connect() here would re-enter this
            // function.
            return static_cast<int>(syscall(SYS_connect, fd, &target, sizeof(target)));
        }
    }
    // Other address families, a null address and a too short one are refused here as well.
    qor_fuzz::g_refused.fetch_add(1);
    errno = ECONNREFUSED;
    return -1;
}
