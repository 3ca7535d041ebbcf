#include "login_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace login_peer {

void put_le16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xff));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
void put_le32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void put_le64(Bytes& out, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void put_raw(Bytes& out, const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + size);
}
void put_field(Bytes& out, const std::string& text, size_t field_size) {
    for (size_t i = 0; i < field_size; ++i)
        out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}
uint16_t get_le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t get_le32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
uint64_t get_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
std::string get_field(const uint8_t* p, size_t field_size) {
    size_t n = 0;
    while (n < field_size && p[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}
std::string hex(const uint8_t* p, size_t size) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < size; ++i) {
        snprintf(b, sizeof(b), i == 0 ? "%02x" : " %02x", p[i]);
        out += b;
    }
    return out;
}

Bytes server_info_bytes(uint64_t id, uint32_t version, const std::string& name, int32_t type) {
    Bytes out;
    put_le64(out, id);
    put_le32(out, version);
    put_field(out, name, 32);
    put_le32(out, static_cast<uint32_t>(type));
    return out;
}

Bytes login_answer_bytes(uint16_t uid, const std::string& msg) {
    Bytes out;
    put_le16(out, uid);
    put_field(out, msg, 256);
    return out;
}

Bytes query_answer_bytes(const std::string& ip, uint16_t port, int32_t sock_type) {
    Bytes out;
    put_field(out, ip, 16);
    put_le16(out, port);
    put_le16(out, 0);
    put_le32(out, static_cast<uint32_t>(sock_type));
    return out;
}

// ---- Conn ----

namespace {

constexpr ssize_t kWaitEnded = -2;

// One receive into buf once fd is readable before the deadline, retried after signals: the recv result
// (bytes, 0 at the end of the stream, -1 on failure), or kWaitEnded when the deadline came or the wait
// failed first.
ssize_t recv_before(int fd, void* buf, size_t size, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0 || fd < 0)
            return kWaitEnded;
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return kWaitEnded;
        ssize_t n = ::recv(fd, buf, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? -1 : n;
    }
}

}  // namespace

Conn::Conn(int fd) : fd_(fd) {}
Conn::~Conn() {
    Close();
}

void Conn::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool Conn::ReadExact(uint8_t* out, size_t size, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t got = 0;
    while (got < size) {
        ssize_t n = recv_before(fd_, out + got, size - got, deadline);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool Conn::Read(Message* msg, int timeout_ms, bool keep_heartbeats) {
    for (;;) {
        Message m;
        Bytes data;
        for (;;) {
            uint8_t head[32];
            if (!ReadExact(head, sizeof(head), timeout_ms))
                return false;
            uint64_t seq = 0;
            for (int i = 4; i >= 0; --i)
                seq = (seq << 8) | head[8 + i];
            seq |= static_cast<uint64_t>(head[13] & 0x0f) << 40;
            unsigned flag = head[13] >> 4;
            unsigned size = get_le16(head + 14);
            if (size < 32)
                return false;
            size_t start = data.size();
            data.resize(start + (size - 32));
            if (size > 32 && !ReadExact(data.data() + start, size - 32, timeout_ms))
                return false;
            m.frame_seqs.push_back(seq);
            if (flag & 2)
                break;
        }
        if (data.size() < 16)
            return false;
        m.header.assign(data.begin(), data.begin() + 16);
        m.code = get_le16(data.data() + 4);
        m.status = static_cast<uint16_t>(get_le16(data.data() + 6) & 3);
        m.body.assign(data.begin() + 16, data.end());
        if (m.code == 5 && !keep_heartbeats)
            continue;
        *msg = std::move(m);
        return true;
    }
}

bool Conn::Send(uint16_t code, const Bytes& body, uint16_t status) {
    Bytes frame(32, 0);
    uint64_t seq = ++seq_;
    size_t size = 32 + 16 + body.size();
    for (int i = 0; i < 5; ++i)
        frame[8 + i] = static_cast<uint8_t>(seq >> (8 * i));
    frame[13] = static_cast<uint8_t>((2u << 4) | ((seq >> 40) & 0x0f));
    frame[14] = static_cast<uint8_t>(size & 0xff);
    frame[15] = static_cast<uint8_t>(size >> 8);
    put_le32(frame, 0);                                  // magic
    put_le16(frame, code);                               // code
    put_le16(frame, static_cast<uint16_t>(status & 3));  // status, acc_id 0
    put_le64(frame, 0);                                  // sequence
    put_raw(frame, body.data(), body.size());
    return SendRaw(frame);
}

bool Conn::SendRaw(const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool Conn::WaitClosed(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = recv_before(fd_, buf, sizeof(buf), deadline);
        if (n == kWaitEnded)
            return false;
        if (n <= 0)
            return true;
    }
}

// ---- Listener ----

Listener::Listener() : fd_(-1), port_(0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0)
        return;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 16) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

Listener::~Listener() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::unique_ptr<Conn> Listener::Accept(int timeout_ms) {
    if (fd_ < 0)
        return nullptr;
    pollfd pfd{fd_, POLLIN, 0};
    int r;
    do {
        r = ::poll(&pfd, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r <= 0)
        return nullptr;
    int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<Conn>(new Conn(fd));
}

uint16_t unused_port() {
    Listener probe;
    return probe.port();  // closed when `probe` goes; nothing listens there afterwards
}

}  // namespace login_peer
