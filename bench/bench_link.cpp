#include "bench_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qor_bench {

void put_message_start(uint8_t* out, uint64_t seq, uint16_t code, uint16_t acc_id, size_t body_len) {
    memset(out, 0, kMessageStart);
    put_frame_word(out, seq, kFlagEnd, static_cast<uint32_t>(kMessageStart + body_len));
    put16(out + kFrameHeader + 4, code);
    put16(out + kFrameHeader + 6, static_cast<uint16_t>((acc_id & 0x3FFF) << 2));
}

bool send_all(int fd, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

int listen_loopback(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

bool loopback_pair(int* host_fd, int* guest_fd) {
    uint16_t port = 0;
    int lfd = listen_loopback(&port);
    if (lfd < 0)
        return false;
    int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = cfd >= 0 && ::connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    int afd = ok ? ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(lfd);
    if (afd < 0) {
        if (cfd >= 0)
            ::close(cfd);
        return false;
    }
    set_nodelay(afd);
    set_nodelay(cfd);
    *host_fd = afd;
    *guest_fd = cfd;
    return true;
}

BenchLink::BenchLink(int fd) : fd_(fd), tx_(kFrameMax), rx_(256 * 1024) {}

BenchLink::~BenchLink() {
    if (fd_ >= 0)
        ::close(fd_);
}

void BenchLink::shutdown() {
    ::shutdown(fd_, SHUT_RDWR);
}

bool BenchLink::send_message(uint16_t code, uint16_t acc_id, const void* body, size_t len) {
    if (kMessageStart + len > kFrameMax)
        return false;
    std::lock_guard<std::mutex> lock(tx_mutex_);
    put_message_start(tx_.data(), ++tx_seq_, code, acc_id, len);
    if (len > 0)
        memcpy(tx_.data() + kMessageStart, body, len);
    return send_all(fd_, tx_.data(), kMessageStart + len);
}

bool BenchLink::fill() {
    // Move the unread tail to the front only when less than one largest frame is free behind it, so a move
    // copies less than one frame and most receives go straight behind the data.
    if (rx_begin_ == rx_end_) {
        rx_begin_ = rx_end_ = 0;
    } else if (rx_.size() - rx_end_ < kFrameMax) {
        memmove(rx_.data(), rx_.data() + rx_begin_, rx_end_ - rx_begin_);
        rx_end_ -= rx_begin_;
        rx_begin_ = 0;
    }
    for (;;) {
        ssize_t n = ::recv(fd_, rx_.data() + rx_end_, rx_.size() - rx_end_, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        rx_end_ += static_cast<size_t>(n);
        return true;
    }
}

bool BenchLink::next_message(Message* msg) {
    for (;;) {
        size_t avail = rx_end_ - rx_begin_;
        if (avail >= kFrameHeader) {
            const uint8_t* frame = rx_.data() + rx_begin_;
            uint64_t word = get64(frame + 8);
            uint64_t seq = word & ((uint64_t{1} << 44) - 1);
            uint32_t flag = static_cast<uint32_t>((word >> 44) & 0xF);
            size_t size = static_cast<size_t>(word >> 48);
            if (size < kFrameHeader || size > kFrameMax || seq != rx_seq_ + 1 || (flag & ~kFlagEnd) != 0)
                return false;
            if (avail >= size) {
                rx_seq_ = seq;
                rx_begin_ += size;
                const uint8_t* data = frame + kFrameHeader;
                size_t dlen = size - kFrameHeader;
                if (!assembling_ && (flag & kFlagEnd)) {
                    if (dlen < kScHeader)
                        return false;
                    msg->code = get16(data + 4);
                    msg->acc_id = static_cast<uint16_t>(get16(data + 6) >> 2);
                    msg->body = data + kScHeader;
                    msg->len = dlen - kScHeader;
                    return true;
                }
                if (!assembling_) {
                    assembled_.clear();
                    assembling_ = true;
                }
                assembled_.insert(assembled_.end(), data, data + dlen);
                if (flag & kFlagEnd) {
                    assembling_ = false;
                    if (assembled_.size() < kScHeader)
                        return false;
                    msg->code = get16(assembled_.data() + 4);
                    msg->acc_id = static_cast<uint16_t>(get16(assembled_.data() + 6) >> 2);
                    msg->body = assembled_.data() + kScHeader;
                    msg->len = assembled_.size() - kScHeader;
                    return true;
                }
                continue;
            }
        }
        if (!fill())
            return false;
    }
}

}  // namespace qor_bench
