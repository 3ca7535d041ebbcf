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
    return static_cast<uint16_t>(lo | (u8() << 8));
}

uint32_t Input::u32() {
    uint32_t lo = u16();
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

// ---- Encoders ----

void put_le16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_le32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_le64(Bytes& out, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_bytes(Bytes& out, const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

void put_sc_hdr(Bytes& out, uint16_t code, uint16_t status) {
    put_le32(out, 0);
    put_le16(out, code);
    put_le16(out, static_cast<uint16_t>(status & 0x3));
    put_le64(out, 0);
}

void put_frame(Bytes& out, uint64_t seq, uint32_t flag, const Bytes& data) {
    uint64_t size = 32 + data.size();
    put_le64(out, 0);
    put_le64(out, (seq & ((uint64_t(1) << 44) - 1)) | (uint64_t(flag & 0xF) << 44) | ((size & 0xFFFF) << 48));
    put_le64(out, 0);
    put_le64(out, 0);
    out.insert(out.end(), data.begin(), data.end());
}

void put_message(Bytes& out, uint64_t seq, uint16_t code, const Bytes& body, uint16_t status) {
    Bytes data;
    put_sc_hdr(data, code, status);
    data.insert(data.end(), body.begin(), body.end());
    put_frame(out, seq, 2, data);
}

// ---- Framing check ----

bool parse_wire(const Bytes& bytes, std::vector<WireMessage>* out, std::string* error) {
    size_t pos = 0;
    uint64_t expected_seq = 1;
    bool in_message = false;
    WireMessage msg;
    while (bytes.size() - pos >= 32) {
        uint64_t word = 0;
        for (int i = 7; i >= 0; --i)
            word = (word << 8) | bytes[pos + 8 + static_cast<size_t>(i)];
        uint64_t seq = word & ((uint64_t(1) << 44) - 1);
        uint32_t flag = static_cast<uint32_t>((word >> 44) & 0xF);
        uint32_t size = static_cast<uint32_t>(word >> 48);
        if (size < 32 || size > 65532) {
            *error = "frame size " + std::to_string(size);
            return false;
        }
        if (seq != expected_seq) {
            *error =
                "frame seq " + std::to_string(seq) + " where " + std::to_string(expected_seq) + " was due";
            return false;
        }
        if ((flag & ~2u) != 0) {
            *error = "frame flag " + std::to_string(flag);
            return false;
        }
        if (bytes.size() - pos < size)
            return true;
        const uint8_t* data = bytes.data() + pos + 32;
        size_t len = size - 32;
        if (!in_message) {
            if (len < 16) {
                *error = "first frame without a service-call header";
                return false;
            }
            msg = WireMessage();
            msg.code = static_cast<uint16_t>(data[4] | (data[5] << 8));
            data += 16;
            len -= 16;
            in_message = true;
        }
        msg.body.insert(msg.body.end(), data, data + len);
        if (flag & 2) {
            out->push_back(msg);
            in_message = false;
        }
        pos += size;
        ++expected_seq;
    }
    return true;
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

void Peer::Start(int fd, Bytes bytes, bool own_fd) {
    fd_ = fd;
    own_fd_ = own_fd;
    out_ = std::move(bytes);
    in_.clear();
    thread_ = std::thread([this] { Run(); });
}

const Bytes& Peer::Join() {
    if (thread_.joinable())
        thread_.join();
    return in_;
}

void Peer::Run() {
    int flags = fcntl(fd_, F_GETFL);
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
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == out_.size()) {
                shutdown(fd_, SHUT_WR);
                writing = false;
            }
        }
    }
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

void close_with_reset(int fd) {
    linger lg;
    lg.l_onoff = 1;
    lg.l_linger = 0;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
}

// ---- Listener ----

Listener::Listener() : fd_(-1), port_(0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        fuzz_fail("socket failed", strerror(errno));
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 64) != 0)
        fuzz_fail("bind/listen on 127.0.0.1 failed", strerror(errno));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

Listener::~Listener() {
    if (fd_ >= 0)
        close(fd_);
}

int Listener::Accept(int timeout_ms) {
    pollfd pfd;
    pfd.fd = fd_;
    pfd.events = POLLIN;
    pfd.revents = 0;
    if (poll(&pfd, 1, timeout_ms) <= 0)
        return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

// ---- TempDir ----

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qor_fuzz_XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        fuzz_fail("mkdtemp failed", strerror(errno));
    path_ = name.data();
}

namespace {
void remove_tree(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir != nullptr) {
        while (dirent* e = readdir(dir)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            std::string child = path + "/" + e->d_name;
            struct stat st;
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                remove_tree(child);
            else
                unlink(child.c_str());
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}
}  // namespace

TempDir::~TempDir() {
    remove_tree(path_);
}

}  // namespace qor_fuzz

// Every connect of a fuzz process passes here (the executable's definition takes precedence over the C
// library's for the library code linked into it).
extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    if (addr != nullptr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        sockaddr_in target;
        memcpy(&target, addr, sizeof(target));
        uint16_t port = ntohs(target.sin_port);
        uint16_t alias = qor_fuzz::g_alias_port.load();
        uint16_t real = qor_fuzz::g_real_port.load();
        if (target.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && real != 0 &&
            (port == alias || port == real)) {
            target.sin_port = htons(real);
            return static_cast<int>(syscall(SYS_connect, fd, &target, sizeof(target)));
        }
    }
    qor_fuzz::g_refused.fetch_add(1);
    errno = ECONNREFUSED;
    return -1;
}
