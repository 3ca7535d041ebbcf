/*
 * Exchanges numbered frames over one connected socket. Sending builds header and body in a single
 * buffer and writes them together. Receiving starts in next_message, which calls fill for more
 * bytes whenever rx_ holds no whole frame, checks each frame's header, and hands out a body inside
 * rx_ or, for a message of several frames, inside assembled_.
 */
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
    qor_peer::put_frame_head(out, seq, kFlagEnd, static_cast<uint16_t>(kMessageStart + body_len));
    qor_peer::put_sc_head(out + kFrameHeader, qor_peer::sc_head(code, acc_id));
}

BenchLink::BenchLink(int fd) : fd_(fd), tx_(kFrameMax), rx_(256 * 1024) {}

BenchLink::~BenchLink() {
    if (fd_ >= 0)
        ::close(fd_);
}

// The descriptor stays open until the destructor: closing it here could let its number be reused
// while a reader still holds it.
void BenchLink::shutdown() {
    ::shutdown(fd_, SHUT_RDWR);
}

bool BenchLink::send_message(uint16_t code, uint16_t acc_id, const void* body, size_t len) {
    if (kMessageStart + len > kFrameMax)
        return false;
    std::lock_guard<std::mutex> lock(tx_mutex_);
    // The number is taken under the lock that also covers the write, so frames leave in numeric
    // order, starting at 1.
    put_message_start(tx_.data(), ++tx_seq_, code, acc_id, len);
    if (len > 0)
        memcpy(tx_.data() + kMessageStart, body, len);
    return write_all(fd_, tx_.data(), kMessageStart + len);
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
        // With no room recv would return 0, just like a closed connection. next_message calls this
        // with less than one whole frame unread, so the move above always frees space.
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
            qor_peer::FrameHead head = qor_peer::get_frame_head(frame);
            uint64_t seq = head.seq;
            uint32_t flag = head.flag;
            size_t size = head.size;
            // Checked before the whole frame is there, so a bad size fails at once instead of
            // waiting for bytes. A partial frame is checked again after each fill, which is why
            // rx_seq_ advances only below.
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
                    qor_peer::ScHead h = qor_peer::get_sc_head(data);
                    msg->code = h.code;
                    msg->acc_id = h.acc_id;
                    msg->body = data + kScHeader;
                    msg->len = dlen - kScHeader;
                    return true;
                }
                if (!assembling_) {
                    // Cleared at the start of a message, not at its end, because the last
                    // msg->body may point into it.
                    assembled_.clear();
                    assembling_ = true;
                }
                // Only the joined data starts with a service-call header, so parts are appended
                // raw and the header is read at the end.
                assembled_.insert(assembled_.end(), data, data + dlen);
                if (flag & kFlagEnd) {
                    assembling_ = false;
                    if (assembled_.size() < kScHeader)
                        return false;
                    qor_peer::ScHead h = qor_peer::get_sc_head(assembled_.data());
                    msg->code = h.code;
                    msg->acc_id = h.acc_id;
                    msg->body = assembled_.data() + kScHeader;
                    msg->len = assembled_.size() - kScHeader;
                    return true;
                }
                // The next frame may already be in rx_, so look there before fill can block.
                continue;
            }
        }
        if (!fill())
            return false;
    }
}

}  // namespace qor_bench
