#include "raw_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace QOR {
namespace Test {

namespace {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits for readability of fd until deadline; false on time-out.
bool wait_readable(int fd, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        int n = poll(&pfd, 1, static_cast<int>(left));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

}  // namespace

Bytes& Bytes::u8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
}
Bytes& Bytes::u16(uint16_t v) {
    for (int i = 0; i < 2; ++i)
        bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}
Bytes& Bytes::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i)
        bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}
Bytes& Bytes::u64(uint64_t v) {
    for (int i = 0; i < 8; ++i)
        bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}
Bytes& Bytes::raw(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
}
Bytes& Bytes::fill(size_t n, uint8_t value) {
    bytes_.insert(bytes_.end(), n, value);
    return *this;
}
Bytes& Bytes::text(const char* s) {
    if (s == nullptr)
        return i32(0);
    size_t n = strlen(s) + 1;
    i32(static_cast<int32_t>(n));
    return raw(s, n);
}

uint16_t get_le16(const ByteVec& v, size_t off) {
    return static_cast<uint16_t>(v.at(off) | (v.at(off + 1) << 8));
}
uint32_t get_le32(const ByteVec& v, size_t off) {
    uint32_t r = 0;
    for (int i = 3; i >= 0; --i)
        r = (r << 8) | v.at(off + i);
    return r;
}
uint64_t get_le64(const ByteVec& v, size_t off) {
    uint64_t r = 0;
    for (int i = 7; i >= 0; --i)
        r = (r << 8) | v.at(off + i);
    return r;
}

std::string hex(const ByteVec& v, size_t off, size_t n) {
    std::string out;
    char b[4];
    for (size_t i = off; i < v.size() && i - off < n; ++i) {
        snprintf(b, sizeof(b), "%02x", v[i]);
        if (!out.empty())
            out += ' ';
        out += b;
    }
    return out;
}

ByteVec raw_frame(uint64_t seq, uint8_t flag, const ByteVec& data, int size_override) {
    uint64_t size = size_override >= 0 ? static_cast<uint64_t>(size_override) : 32 + data.size();
    ByteVec frame(32, 0);
    // Byte 8..12 and the low nibble of byte 13: seq; high nibble of byte 13: flag; bytes 14..15: size.
    frame[8] = static_cast<uint8_t>(seq);
    frame[9] = static_cast<uint8_t>(seq >> 8);
    frame[10] = static_cast<uint8_t>(seq >> 16);
    frame[11] = static_cast<uint8_t>(seq >> 24);
    frame[12] = static_cast<uint8_t>(seq >> 32);
    frame[13] = static_cast<uint8_t>(((seq >> 40) & 0x0F) | ((flag & 0x0F) << 4));
    frame[14] = static_cast<uint8_t>(size);
    frame[15] = static_cast<uint8_t>(size >> 8);
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

ByteVec raw_sc_hdr(uint16_t code, uint16_t acc_id, uint8_t status, uint64_t sequence, uint32_t magic) {
    return Bytes()
        .u32(magic)
        .u16(code)
        .u16(static_cast<uint16_t>((status & 0x3) | ((acc_id & 0x3FFF) << 2)))
        .u64(sequence)
        .vec();
}

ByteVec raw_message(uint64_t seq, uint16_t code, const ByteVec& body, uint16_t acc_id) {
    ByteVec data = raw_sc_hdr(code, acc_id);
    data.insert(data.end(), body.begin(), body.end());
    return raw_frame(seq, RAW_FLAG_END, data);
}

ByteVec concat(const std::vector<ByteVec>& parts) {
    ByteVec out;
    for (const ByteVec& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

RawPeer::RawPeer(int recv_buf) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (recv_buf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv_buf, sizeof(recv_buf));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return;
    }
    listen_fd_ = fd;
    port_ = ntohs(addr.sin_port);
}

RawPeer::~RawPeer() {
    CloseConnection();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

bool RawPeer::Accept(int timeout_ms) {
    if (listen_fd_ < 0)
        return false;
    if (!wait_readable(listen_fd_, now_ms() + timeout_ms))
        return false;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    CloseConnection();
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    conn_fd_ = fd;
    return true;
}

bool RawPeer::Send(const ByteVec& bytes) {
    return Send(bytes.data(), bytes.size());
}

bool RawPeer::Send(const void* p, size_t n) {
    const char* b = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t sent = send(conn_fd_, b, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        b += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

bool RawPeer::RecvExact(void* p, size_t n, int timeout_ms, size_t* got) {
    int64_t deadline = now_ms() + timeout_ms;
    char* b = static_cast<char*>(p);
    size_t done = 0;
    bool complete = true;
    while (done < n) {
        if (!wait_readable(conn_fd_, deadline)) {
            complete = false;
            break;
        }
        ssize_t r = recv(conn_fd_, b + done, n - done, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            complete = false;
            break;
        }
        done += static_cast<size_t>(r);
    }
    if (got != nullptr)
        *got = done;
    return complete;
}

bool RawPeer::RecvFrame(RawFrame* frame, int timeout_ms) {
    ByteVec header(32);
    if (!RecvExact(header.data(), 32, timeout_ms))
        return false;
    uint64_t word = get_le64(header, 8);
    frame->seq = word & ((uint64_t(1) << 44) - 1);
    frame->flag = static_cast<uint8_t>((word >> 44) & 0xF);
    frame->size = static_cast<uint16_t>(word >> 48);
    if (frame->size < 32)
        return false;
    frame->bytes = header;
    frame->bytes.resize(frame->size);
    return RecvExact(frame->bytes.data() + 32, frame->size - 32u, timeout_ms);
}

bool RawPeer::RecvMessage(RawMessage* msg, int timeout_ms, bool skip_heartbeats) {
    for (;;) {
        *msg = RawMessage();
        ByteVec data;
        for (;;) {
            RawFrame frame;
            if (!RecvFrame(&frame, timeout_ms))
                return false;
            ByteVec d = frame.data();
            data.insert(data.end(), d.begin(), d.end());
            msg->frames.push_back(frame);
            if (frame.flag & RAW_FLAG_END)
                break;
        }
        if (data.size() < 16)
            return false;
        msg->magic = get_le32(data, 0);
        msg->code = get_le16(data, 4);
        uint16_t word = get_le16(data, 6);
        msg->status = static_cast<uint8_t>(word & 0x3);
        msg->acc_id = static_cast<uint16_t>(word >> 2);
        msg->sequence = get_le64(data, 8);
        msg->body.assign(data.begin() + 16, data.end());
        if (!(skip_heartbeats && msg->code == RAW_HEARTBEAT))
            return true;
    }
}

bool RawPeer::Quiet(int timeout_ms) {
    return !wait_readable(conn_fd_, now_ms() + timeout_ms);
}

bool RawPeer::WaitClosed(int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    char buf[65536];
    for (;;) {
        if (!wait_readable(conn_fd_, deadline))
            return false;
        ssize_t r = recv(conn_fd_, buf, sizeof(buf), 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return true;
    }
}

void RawPeer::CloseConnection(bool reset) {
    if (conn_fd_ < 0)
        return;
    if (reset) {
        linger lg{1, 0};
        setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    close(conn_fd_);
    conn_fd_ = -1;
}

RawPeerSession::RawPeerSession(int peer_recv_buf, int buf_size) : peer(peer_recv_buf) {
    if (!peer.ok())
        return;
    QOR::Base::QOSocket* sock = new QOR::Base::QOSocket(QOR::Base::QOR_PROTOCOL_TCP, true);
    if (!sock->Connect("127.0.0.1", peer.port(), nullptr) || !peer.Accept()) {
        delete sock;
        return;
    }
    session = new QOR::Base::SessionTCP();
    session->set_socket(sock);
    if (!session->Initialize(buf_size)) {
        delete session;
        session = nullptr;
    }
}

RawPeerSession::~RawPeerSession() {
    delete session;
}

}  // namespace Test
}  // namespace QOR
