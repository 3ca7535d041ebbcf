// The TCP session: messages cut into frames on the way out and reassembled on the way in.
// In this file, in order:
//   Frame and header formats  the frame word and the service-call header at explicit offsets
//   Sending                   the send loops, frame stalls, write units, end of a message, heartbeats
//   Receiving                 frame cutting and buffer compaction, reads, end of a message
//   Lifecycle                 buffers, initialisation, release at last use, close, socket hand-over,
//                             alloc_session_tcp
#include "qbase_session_tcp.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "qbase_error.h"
#include "qbase_exception.h"
#include "qbase_log.h"
#include "qbase_time.h"

namespace QOR {
namespace Base {

// ---- Frame and header formats ----

namespace {

uint64_t load_le64(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | b[i];
    return v;
}

void store_le64(void* p, uint64_t v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void frame_put_word(void* frame, uint64_t seq, uint32_t flag, uint32_t size) {
    store_le64(static_cast<uint8_t*>(frame) + FRAME_WORD_OFFSET, frame_word(seq, flag, size));
}

void frame_set_size_flag(void* frame, uint32_t size, uint32_t flag) {
    frame_info_t info = frame_get_info(frame);
    frame_put_word(frame, info.seq, flag, size);
}

frame_info_t frame_get_info(const void* frame) {
    uint64_t word = load_le64(static_cast<const uint8_t*>(frame) + FRAME_WORD_OFFSET);
    frame_info_t info;
    info.seq = word & FRAME_SEQ_MASK;
    info.flag = static_cast<uint32_t>((word >> 44) & 0xF);
    info.size = static_cast<uint32_t>(word >> 48);
    return info;
}

FRAMECUT frame_cut(const void* bytes, size_t avail, frame_info_t* info) {
    if (avail < FRAME_HEADER_SIZE)
        return FRAME_CUT_MORE;
    frame_info_t decoded = frame_get_info(bytes);
    if (info != nullptr)
        *info = decoded;
    if (!frame_size_valid(decoded.size))
        return FRAME_CUT_INVALID;
    return avail < decoded.size ? FRAME_CUT_MORE : FRAME_CUT_READY;
}

void sc_hdr_encode(const sc_hdr_t* hdr, void* out) {
    uint8_t* b = static_cast<uint8_t*>(out);
    uint32_t magic = hdr->magic;
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(magic >> (8 * i));
    b[4] = static_cast<uint8_t>(hdr->code);
    b[5] = static_cast<uint8_t>(hdr->code >> 8);
    uint16_t word = static_cast<uint16_t>((hdr->status & 0x3) | ((hdr->acc_id & 0x3FFF) << 2));
    b[6] = static_cast<uint8_t>(word);
    b[7] = static_cast<uint8_t>(word >> 8);
    store_le64(b + 8, hdr->sequence);
}

sc_hdr_t sc_hdr_decode(const void* in) {
    const uint8_t* b = static_cast<const uint8_t*>(in);
    sc_hdr_t hdr{};
    hdr.magic = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    hdr.code = static_cast<uint16_t>(b[4] | (b[5] << 8));
    uint16_t word = static_cast<uint16_t>(b[6] | (b[7] << 8));
    hdr.status = word & 0x3;
    hdr.acc_id = static_cast<uint16_t>(word >> 2);
    hdr.sequence = load_le64(b + 8);
    return hdr;
}

// ---- Sending ----

namespace {

const char* os_error_text(int err, char* buf, size_t size) {
    // GNU strerror_r may return a static text instead of filling buf.
    return strerror_r(err, buf, size);
}

}  // namespace

// Outside retry mode, how long one frame may take to leave. Each blocking call waits at most its 0.5 s
// send time-out, but a peer that has stopped reading can still let the kernel take a few bytes per call
// (its receive queue is compacted now and then), so "no call accepted nothing" alone would hold the writer,
// and with it the session's write lock, for as long as the trickle lasts.
const uint64_t kStalledFrameMs = 1000;

namespace {

// After a failed socket send: logs it and tells whether to try again (retry mode, EAGAIN or EINTR, at most
// five times in a row).
bool retry_failed_send(bool retry_mode, int* retry_cnt) {
    int err = errno;
    char text[128];
    base_write_log(LEVEL_DEBUG, __FILE__, __LINE__, 0, "errno:%d msg:%s retry_mode:%d retry_cnt:%d.", err,
                   os_error_text(err, text, sizeof(text)), retry_mode ? 1 : 0, *retry_cnt);
    if (!retry_mode || (err != EAGAIN && err != EINTR) || *retry_cnt > 4)
        return false;
    ++*retry_cnt;
    return true;
}

// Outside retry mode, whether a frame with remain of bytes bytes still to go has taken too long.
bool frame_stalled(bool retry_mode, uint64_t started, int remain, int bytes) {
    if (retry_mode || get_msec() - started < kStalledFrameMs)
        return false;
    base_write_log(LEVEL_DEBUG, __FILE__, __LINE__, 0, "peer stalled: %d of %d bytes left after %llu ms.",
                   remain, bytes, static_cast<unsigned long long>(get_msec() - started));
    errno = EAGAIN;
    return true;
}

}  // namespace

int _send_all(QOSocket* sock, char* data, int bytes, bool retry_mode) {
    if (bytes <= 0)
        return bytes;
    if (sock == nullptr)
        return -1;
    int remain = bytes;
    int retry_cnt = 0;
    const uint64_t started = get_msec();
    for (;;) {
        int sent = sock->Send(data + bytes - remain, remain, 0);
        if (sent < 0) {
            if (!retry_failed_send(retry_mode, &retry_cnt))
                return -1;
            continue;
        }
        if (sent == 0)
            return 0;
        remain -= sent;
        retry_cnt = 0;
        if (remain <= 0)
            return bytes;
        if (frame_stalled(retry_mode, started, remain, bytes))
            return -1;
    }
}

int _send_all_v(QOSocket* sock, struct iovec* iov, int count, int bytes, bool retry_mode) {
    if (bytes <= 0)
        return bytes;
    if (sock == nullptr)
        return -1;
    int remain = bytes;
    int retry_cnt = 0;
    int first = 0;
    const uint64_t started = get_msec();
    for (;;) {
        int sent = sock->SendV(iov + first, count - first, 0);
        if (sent < 0) {
            if (!retry_failed_send(retry_mode, &retry_cnt))
                return -1;
            continue;
        }
        if (sent == 0)
            return 0;
        remain -= sent;
        retry_cnt = 0;
        if (remain <= 0)
            return bytes;
        // Step over the pieces that have left and into the one that has partly.
        size_t left = static_cast<size_t>(sent);
        while (first < count && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (first >= count)
            return -1;
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
        if (frame_stalled(retry_mode, started, remain, bytes))
            return -1;
    }
}

SessionTCP::SessionTCP()
    : socket_(nullptr), buf_size_(0), frame_count_(0), external_(), external_count_(0), external_bytes_(0) {
    memset(&recv_buf_, 0, sizeof(recv_buf_));
    memset(&send_buf_, 0, sizeof(send_buf_));
    read_info_.seq_frame = 1;
    read_info_.pos_in_frame = FRAME_HEADER_SIZE;
    memset(&recv_hdr_, 0, sizeof(recv_hdr_));
    os_mutex_init(&socket_mutex_);
}

SessionTCP::~SessionTCP() {
    SessionTCP::Destroy();
    os_mutex_destroy(&socket_mutex_);
}

void SessionTCP::fail_io(int line, bool send_side, const char* msg) {
    Close();
    if (send_side) {
        release_write_if_held();
    } else {
        release_read_if_held();
    }
    throw SessionException(BASE_ERROR_SESSION_IO, msg, __FILE__, line);
}

// The argument list has to be started and ended in the variadic function itself, so each side formats
// its own message.
void SessionTCP::fail_send(int line, const char* fmt, ...) {
    char msg[EXCEPTION_MSG_SIZE];
    va_list args;
    va_start(args, fmt);
    vsnprintf(msg, sizeof(msg), fmt, args);
    va_end(args);
    fail_io(line, true, msg);
}

void SessionTCP::fail_recv(int line, const char* fmt, ...) {
    char msg[EXCEPTION_MSG_SIZE];
    va_list args;
    va_start(args, fmt);
    vsnprintf(msg, sizeof(msg), fmt, args);
    va_end(args);
    fail_io(line, false, msg);
}

void SessionTCP::read_overflow(int32_t len, int32_t buf_size) {
    fail_recv(__LINE__, "read function failed.(length > buffer). length: %d buffer: %d.", len, buf_size);
}

int SessionTCP::send_frame(frame_t* frame, int size) {
    bool retry_mode = session_status() == SESSION_RESUME;
    if (external_count_ == 0)
        return _send_all(socket_, reinterpret_cast<char*>(frame), size, retry_mode);
    // The buffered bytes and the external units in wire order: buffered bytes before each unit's
    // position, the unit, and after the last unit the rest of the buffered bytes.
    struct iovec iov[2 * SESSION_TCP_MAX_EXTERNAL + 1];
    int count = 0;
    int pos = 0;
    char* base = reinterpret_cast<char*>(frame);
    for (int i = 0; i < external_count_; ++i) {
        const external_unit_t& unit = external_[i];
        if (unit.pos > pos) {
            iov[count].iov_base = base + pos;
            iov[count].iov_len = static_cast<size_t>(unit.pos - pos);
            ++count;
            pos = unit.pos;
        }
        iov[count].iov_base = const_cast<char*>(unit.data);
        iov[count].iov_len = static_cast<size_t>(unit.bytes);
        ++count;
    }
    int buffered = send_buf_.used_bytes - send_buf_.send_bytes;
    if (buffered > pos) {
        iov[count].iov_base = base + pos;
        iov[count].iov_len = static_cast<size_t>(buffered - pos);
        ++count;
    }
    // The caller's bytes are not looked at again, whatever the outcome.
    external_count_ = 0;
    external_bytes_ = 0;
    return _send_all_v(socket_, iov, count, size, retry_mode);
}

int SessionTCP::frame_bytes() const {
    return send_buf_.used_bytes - send_buf_.send_bytes + external_bytes_;
}

frame_t* SessionTCP::next_send_frame() {
    send_buf_t& sb = send_buf_;
    if (sb.send_bytes != sb.used_bytes) {
        fail_send(__LINE__, "next_send_frame function failed. send_bytes: %d used_bytes: %d.", sb.send_bytes,
                  sb.used_bytes);
    }
    if (sb.send_bytes + SESSION_TCP_WRAP >= buf_size_) {
        sb.send_bytes = 0;
        sb.used_bytes = 0;
    }
    frame_t* frame = reinterpret_cast<frame_t*>(sb.mem + sb.send_bytes);
    ++sb.seq_send;
    external_count_ = 0;
    external_bytes_ = 0;
    frame_put_word(frame, static_cast<uint64_t>(sb.seq_send), 0, 0);
    sb.used_bytes += FRAME_HEADER_SIZE;
    sb.frame[sb.seq_send % frame_count_] = frame;
    return frame;
}

void SessionTCP::prepare_send(const sc_hdr_t* hdr) {
    send_buf_t& sb = send_buf_;
    // A closed session never sends again, and a message may only start once the previous one was ended.
    if (!is_valid() || frame_count_ == 0 || sb.mem == nullptr || hdr == nullptr) {
        fail_send(__LINE__, "PrepareSend function failed.");
    }
    if (sb.seq_send > 0) {
        const frame_t* last = sb.frame[sb.seq_send % frame_count_];
        if (last == nullptr || (frame_get_info(last).flag & FRAME_FLAG_END) == 0 ||
            sb.send_bytes != sb.used_bytes) {
            fail_send(__LINE__, "PrepareSend function failed.");
        }
    }
    frame_t* frame = next_send_frame();
    memcpy(reinterpret_cast<char*>(frame) + FRAME_HEADER_SIZE, hdr, SC_HDR_SIZE);
    sb.used_bytes += SC_HDR_SIZE;
}

void SessionTCP::write_some(const void* data, int write_bytes, int total_bytes) {
    send_buf_t& sb = send_buf_;
    if (total_bytes < 0 || write_bytes < 0 || write_bytes > total_bytes ||
        total_bytes > static_cast<int>(FRAME_MAX_DATA)) {
        fail_send(__LINE__, "write_some function failed. write unit of %d bytes exceeds %d.", total_bytes,
                  static_cast<int>(FRAME_MAX_DATA));
    }
    if (sb.mem == nullptr || sb.send_bytes >= sb.used_bytes) {
        fail_send(__LINE__, "write_some function failed. send_bytes: %d used_bytes: %d.", sb.send_bytes,
                  sb.used_bytes);
    }
    if (sb.used_bytes + total_bytes > buf_size_ ||
        frame_bytes() + total_bytes > static_cast<int>(FRAME_MAX_SIZE))
        send_full_frame();
    if (write_bytes > 0)
        memcpy(sb.mem + sb.used_bytes, data, static_cast<size_t>(write_bytes));
    sb.used_bytes += total_bytes;
}

void SessionTCP::write_external(const void* data, int bytes) {
    if (data == nullptr || bytes < SESSION_TCP_EXTERNAL_MIN || bytes > static_cast<int>(FRAME_MAX_DATA)) {
        write_some(data, bytes, bytes);
        return;
    }
    send_buf_t& sb = send_buf_;
    if (sb.mem == nullptr || sb.send_bytes >= sb.used_bytes) {
        fail_send(__LINE__, "write_some function failed. send_bytes: %d used_bytes: %d.", sb.send_bytes,
                  sb.used_bytes);
    }
    // The unit takes no buffer space, so only the frame's size decides whether it starts a new frame,
    // exactly as for a copied unit.
    if (frame_bytes() + bytes > static_cast<int>(FRAME_MAX_SIZE))
        send_full_frame();
    if (external_count_ >= SESSION_TCP_MAX_EXTERNAL) {
        fail_send(__LINE__, "write_some function failed. more than %d large units in one frame.",
                  SESSION_TCP_MAX_EXTERNAL);
    }
    external_unit_t& unit = external_[external_count_++];
    unit.pos = sb.used_bytes - sb.send_bytes;
    unit.bytes = bytes;
    unit.data = static_cast<const char*>(data);
    external_bytes_ += bytes;
}

void SessionTCP::send_full_frame() {
    send_buf_t& sb = send_buf_;
    frame_t* frame = sb.frame[sb.seq_send % frame_count_];
    int size = frame_bytes();
    frame_set_size_flag(frame, static_cast<uint32_t>(size), 0);
    int sent = send_frame(frame, size);
    if (sent != size) {
        fail_send(__LINE__, "write_some function failed. send_bytes: %d frame->size: %d.", sent, size);
    }
    set_last_send_time(get_msec());
    sb.seq_ack = static_cast<int64_t>(frame_get_info(frame).seq);
    sb.total_ack_bytes += size;
    sb.send_bytes = sb.used_bytes;
    next_send_frame();
}

void SessionTCP::end_send() {
    send_buf_t& sb = send_buf_;
    if (sb.mem == nullptr || sb.send_bytes >= sb.used_bytes) {
        fail_send(__LINE__,
                  "EndSend function failed.(send_bytes > unsed_bytes). send_bytes: %d used_bytes: %d.",
                  sb.send_bytes, sb.used_bytes);
    }
    frame_t* frame = sb.frame[sb.seq_send % frame_count_];
    int size = frame_bytes();
    frame_set_size_flag(frame, static_cast<uint32_t>(size), FRAME_FLAG_END);
    int sent = send_frame(frame, size);
    if (sent != size) {
        fail_send(__LINE__,
                  "EndSend function failed.(send_bytes != frame->size). send_bytes: %d frame->size: %d.",
                  sent, size);
    }
    set_last_send_time(get_msec());
    if (sb.used_bytes + SESSION_TCP_WRAP >= buf_size_)
        sb.used_bytes = 0;
    sb.total_send_bytes += sent;
    sb.send_bytes = sb.used_bytes;
}

void SessionTCP::SendHeartbeat() {
    if (!trylock_write())
        return;
    // Read under the write lock: the socket may be released by another thread otherwise.
    if (socket_ == nullptr) {
        unlock_write();
        return;
    }
    try {
        sc_hdr_t hdr = make_sc_hdr(SC_HEARTBEAT);
        prepare_send(&hdr);
        end_send();
        unlock_write();
    } catch (const Exception&) {
        // The failing operation has closed the session and released the lock.
    }
}

bool SessionTCP::can_send_frame() const {
    return send_buf_.seq_send < send_buf_.seq_ack + frame_count_ &&
           send_buf_.total_send_bytes < send_buf_.total_ack_bytes + buf_size_ / 2;
}

// ---- Receiving ----

frame_t* SessionTCP::get_recv_frame(int64_t seq) {
    (void)seq;
    recv_buf_t& rb = recv_buf_;
    read_info_t& ri = read_info_;
    if (rb.mem == nullptr || frame_count_ == 0)
        fail_recv(__LINE__, "get_recv_frame function failed(SOCKET ERROR).");

    // Leave the frames that have been read.
    for (;;) {
        frame_t* frame = rb.frame[ri.seq_frame % frame_count_];
        if (frame == nullptr)
            break;
        frame_info_t info = frame_get_info(frame);
        if (static_cast<int>(info.size) > ri.pos_in_frame)
            return frame;
        rb.frame[ri.seq_frame % frame_count_] = nullptr;
        ri.pos_in_frame = FRAME_HEADER_SIZE;
        ++ri.seq_frame;
        if (info.flag & FRAME_FLAG_END)
            return nullptr;
    }

    for (;;) {
        // Cut the received bytes into frames where they lie.
        while (rb.recv_pos - rb.last_frame_pos >= static_cast<int>(FRAME_HEADER_SIZE)) {
            frame_info_t info;
            FRAMECUT cut = frame_cut(rb.mem + rb.last_frame_pos,
                                     static_cast<size_t>(rb.recv_pos - rb.last_frame_pos), &info);
            // Frames must be numbered without gaps: a frame out of order could otherwise replace one that
            // is still being read in the slot table.
            if (cut == FRAME_CUT_INVALID || info.seq != static_cast<uint64_t>(rb.seq_max + 1)) {
                const char* addr = GetPeerAddr();
                fail_recv(__LINE__, "get_recv_frame function failed. Invalid packet from %s:%d",
                          addr ? addr : "", GetPeerPort());
            }
            if (cut == FRAME_CUT_MORE)
                break;
            frame_t* frame = reinterpret_cast<frame_t*>(rb.mem + rb.last_frame_pos);
            rb.frame[info.seq % frame_count_] = frame;
            rb.last_frame_pos += static_cast<int>(info.size);
            rb.total_recv_bytes += info.size;
            if (static_cast<int64_t>(info.seq) > rb.seq_max)
                rb.seq_max = static_cast<int64_t>(info.seq);
            frame_t* current = rb.frame[ri.seq_frame % frame_count_];
            if (current != nullptr)
                return current;
        }

        // Make room: the tail moves only when less than one largest frame is free at the end, so a move
        // copies less than one frame.
        if (buf_size_ - rb.recv_pos <= SESSION_TCP_WRAP) {
            int tail = rb.recv_pos - rb.last_frame_pos;
            if (tail > 0 && rb.frame[0] != nullptr)
                fail_recv(__LINE__, "get_recv_frame function failed.(frame[0] != NULL).");
            if (tail > 0)
                memmove(rb.mem, rb.mem + rb.last_frame_pos, static_cast<size_t>(tail));
            rb.recv_pos = tail;
            rb.last_frame_pos = 0;
        }

        if (!is_valid())
            fail_recv(__LINE__, "get_recv_frame function failed(connection might be closed by heart beat).");

        uint64_t deadline = recv_deadline();
        if (deadline != 0 && get_msec() >= deadline)
            fail_recv(__LINE__, "get_recv_frame function failed(timeout when user is trying to login).");

        int received = socket_ == nullptr ? -1
                                          : socket_->Recv(rb.mem + rb.recv_pos, buf_size_ - rb.recv_pos,
                                                          SESSION_TCP_RECV_SLICE_MS);
        if (received < 0)
            fail_recv(__LINE__, "get_recv_frame function failed(SOCKET ERROR).");
        if (received == 0) {
            if (timeout_exit_)
                fail_recv(__LINE__, "get_recv_frame function failed(timeout when user is trying to login).");
        } else {
            rb.recv_pos += received;
            set_last_recv_time(get_msec());
        }

        frame_t* current = rb.frame[ri.seq_frame % frame_count_];
        if (current != nullptr)
            return current;
    }
}

void SessionTCP::prepare_recv(const sc_hdr_t*& hdr) {
    frame_t* frame = get_recv_frame(read_info_.seq_frame);
    if (frame == nullptr)
        fail_recv(__LINE__, "prepare_recv function failed.(frame is NULL).");
    int remain = static_cast<int>(frame_get_info(frame).size) - read_info_.pos_in_frame;
    if (remain < SC_HDR_SIZE) {
        fail_recv(__LINE__, "prepare_recv function failed.(remain_bytes < %d). remain_bytes: %d.",
                  SC_HDR_SIZE, remain);
    }
    // The header is copied out because frames lie at any offset of the buffer: a pointer into it would be
    // unaligned for the header's 64-bit field.
    memcpy(&recv_hdr_, reinterpret_cast<char*>(frame) + read_info_.pos_in_frame, SC_HDR_SIZE);
    read_info_.pos_in_frame += SC_HDR_SIZE;
    set_last_recv_time(get_msec());
    hdr = &recv_hdr_;
}

frame_t* SessionTCP::next_readable_frame(const char* who) {
    frame_t* frame = get_recv_frame(read_info_.seq_frame);
    if (frame == nullptr)
        fail_recv(__LINE__, "%s function failed.(frame is NULL).", who);
    // Empty continuation frames: leave each one (clearing its slot, so that it cannot be mistaken later for
    // the frame that reuses the slot) and go on with the next. All of them, not only the first: a frame
    // cut just now is returned without a look at its fill, so the outcome must not depend on whether
    // several empty frames arrived together or one by one.
    while (static_cast<int>(frame_get_info(frame).size) == read_info_.pos_in_frame) {
        if (frame_get_info(frame).flag & FRAME_FLAG_END)
            fail_recv(__LINE__, "%s function failed.(unexpected eof).", who);
        recv_buf_.frame[read_info_.seq_frame % frame_count_] = nullptr;
        read_info_.pos_in_frame = FRAME_HEADER_SIZE;
        ++read_info_.seq_frame;
        frame = get_recv_frame(read_info_.seq_frame);
        if (frame == nullptr)
            fail_recv(__LINE__, "%s function failed.(frame is NULL).", who);
    }
    return frame;
}

void SessionTCP::read_some(void* data, int read_bytes, int total_bytes) {
    if (total_bytes < 0 || read_bytes < 0 || read_bytes > total_bytes) {
        fail_recv(__LINE__,
                  "read_some function failed.(remain_bytes < total_bytes). remain_bytes: %d total_bytes: %d.",
                  0, total_bytes);
    }
    frame_t* frame = next_readable_frame("read_some");
    int remain = static_cast<int>(frame_get_info(frame).size) - read_info_.pos_in_frame;
    if (remain < total_bytes) {
        fail_recv(__LINE__,
                  "read_some function failed.(remain_bytes < total_bytes). remain_bytes: %d total_bytes: %d.",
                  remain, total_bytes);
    }
    if (read_bytes > 0) {
        memcpy(data, reinterpret_cast<char*>(frame) + read_info_.pos_in_frame,
               static_cast<size_t>(read_bytes));
    }
    read_info_.pos_in_frame += total_bytes;
}

void SessionTCP::read_ptr(void** data_ptr, int bytes) {
    if (bytes < 0) {
        fail_recv(__LINE__, "read_ptr function failed.(remain_bytes < bytes). remain_bytes: %d bytes: %d.", 0,
                  bytes);
    }
    frame_t* frame = next_readable_frame("read_ptr");
    int remain = static_cast<int>(frame_get_info(frame).size) - read_info_.pos_in_frame;
    if (remain < bytes) {
        fail_recv(__LINE__, "read_ptr function failed.(remain_bytes < bytes). remain_bytes: %d bytes: %d.",
                  remain, bytes);
    }
    *data_ptr = reinterpret_cast<char*>(frame) + read_info_.pos_in_frame;
    read_info_.pos_in_frame += bytes;
}

void SessionTCP::end_recv() {
    for (;;) {
        frame_t* frame = get_recv_frame(read_info_.seq_frame);
        if (frame == nullptr)
            return;
        read_info_.pos_in_frame = static_cast<int>(frame_get_info(frame).size);
    }
}

bool SessionTCP::need_send_ack() const {
    return recv_buf_.total_recv_bytes == recv_buf_.total_used_bytes &&
           recv_buf_.total_recv_bytes != recv_buf_.total_ack_bytes;
}

bool SessionTCP::need_send_request(int64_t seq) const {
    return seq < recv_buf_.seq_max;
}

// ---- Lifecycle ----

namespace {

// The two buffers come straight from the kernel as zero pages, so the zeroing costs nothing and pages that
// are never touched never become resident: a closed session that waits out its collection delay keeps
// only the few pages its traffic touched. Address-sanitized builds use the heap instead, so that accesses
// beyond a buffer are still caught there.
char* alloc_zeroed_buffer(int size) {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<char*>(calloc(1, static_cast<size_t>(size)));
#else
    void* mem =
        mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mem == MAP_FAILED ? nullptr : static_cast<char*>(mem);
#endif
}

void free_buffer(char* mem, int size) {
    if (mem == nullptr)
        return;
#if defined(__SANITIZE_ADDRESS__)
    (void)size;
    free(mem);
#else
    munmap(mem, static_cast<size_t>(size));
#endif
}

// Frees both buffers of size bytes and their frame tables, and clears both records.
void free_buffers(send_buf_t* sb, recv_buf_t* rb, int size) {
    free_buffer(sb->mem, size);
    free_buffer(rb->mem, size);
    free(sb->frame);
    free(rb->frame);
    memset(sb, 0, sizeof(*sb));
    memset(rb, 0, sizeof(*rb));
}

}  // namespace

bool SessionTCP::Initialize(int buf_size) {
    if (buf_size < SESSION_TCP_MIN_BUF_SIZE) {
        set_last_error(__FILE__, __LINE__, BASE_ERROR_SESSION_TCP, "buffer size(%d) is below one frame(%d).",
                       buf_size, SESSION_TCP_MIN_BUF_SIZE);
        return false;
    }
    if (!Session::Initialize(buf_size))
        return false;
    int size = buf_size > SESSION_TCP_MAX_BUF_SIZE ? SESSION_TCP_MAX_BUF_SIZE : buf_size;

    free_buffers(&send_buf_, &recv_buf_, buf_size_);
    buf_size_ = 0;
    frame_count_ = 0;

    int slots = size / static_cast<int>(FRAME_MAX_SIZE);
    send_buf_.mem = alloc_zeroed_buffer(size);
    recv_buf_.mem = alloc_zeroed_buffer(size);
    send_buf_.frame = static_cast<frame_t**>(calloc(static_cast<size_t>(slots), sizeof(frame_t*)));
    recv_buf_.frame = static_cast<frame_t**>(calloc(static_cast<size_t>(slots), sizeof(frame_t*)));
    if (send_buf_.mem == nullptr || recv_buf_.mem == nullptr || send_buf_.frame == nullptr ||
        recv_buf_.frame == nullptr) {
        free_buffers(&send_buf_, &recv_buf_, size);
        set_last_error(__FILE__, __LINE__, BASE_ERROR_SESSION_TCP, "allocate memory fail.");
        return false;
    }
    buf_size_ = size;
    read_info_.seq_frame = 1;
    read_info_.pos_in_frame = FRAME_HEADER_SIZE;
    frame_count_ = slots;
    return true;
}

void SessionTCP::free_resources() {
    free_buffers(&send_buf_, &recv_buf_, buf_size_);
    external_count_ = 0;
    external_bytes_ = 0;
    os_mutex_lock(&socket_mutex_);
    QOSocket* socket = socket_;
    socket_ = nullptr;
    os_mutex_unlock(&socket_mutex_);
    if (socket != nullptr) {
        socket->Close();
        if (socket->auto_delete())
            delete socket;
    }
}

bool SessionTCP::ReleaseResources() {
    if (is_valid() || !trylock_write())
        return false;
    if (!os_mutex_trylock(&read_mutex_)) {
        unlock_write();
        return false;
    }
    // Every use of the buffers and the socket happens under one of the two locks (and checks for a missing
    // buffer or socket first), or, for Close, under the socket's lock that free_resources takes. The
    // release may run on a thread that is being cancelled; closing the descriptor must not end it halfway.
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    free_resources();
    pthread_setcancelstate(cancel_state, &cancel_state);
    os_mutex_unlock(&read_mutex_);
    unlock_write();
    return true;
}

void SessionTCP::Destroy() {
    Session::Destroy();
    free_resources();
}

void SessionTCP::Close() {
    os_mutex_lock(&socket_mutex_);
    QOSocket* socket = socket_;
    os_mutex_unlock(&socket_mutex_);
    base_write_log(LEVEL_TRACE, __FILE__, __LINE__, 0, "Close SessionTCP session: %p socket: %p",
                   static_cast<void*>(this), static_cast<void*>(socket));
    Session::Close();
    // Shut down rather than close: a reader or sender blocked on the descriptor in another thread wakes
    // at once, and the descriptor number cannot be handed to an unrelated file while they still use it.
    // The socket's lock keeps ReleaseResources from closing the descriptor meanwhile.
    os_mutex_lock(&socket_mutex_);
    if (socket_ != nullptr)
        socket_->Shutdown();
    os_mutex_unlock(&socket_mutex_);
}

void SessionTCP::CloseDescriptorInForkedChild() {
    bool held = os_mutex_trylock(&socket_mutex_);
    if (!held) {
        os_mutex_init(&socket_mutex_);
    }
    if (socket_ != nullptr) {
        socket_->Close();
    }
    if (held) {
        os_mutex_unlock(&socket_mutex_);
    }
}

QOSocket* SessionTCP::detach_socket() {
    QOSocket* socket = socket_;
    socket_ = nullptr;
    return socket;
}

const char* SessionTCP::GetPeerAddr() const {
    return socket_ ? socket_->get_peer_addr() : nullptr;
}
const char* SessionTCP::GetLocalAddr() const {
    return socket_ ? socket_->get_local_addr() : nullptr;
}
uint16_t SessionTCP::GetPeerPort() const {
    return socket_ ? socket_->get_peer_port() : 0;
}
uint16_t SessionTCP::GetLocalPort() const {
    return socket_ ? socket_->get_local_port() : 0;
}

SessionTCP* alloc_session_tcp(QOSocket* socket) {
    SessionTCP* session = new (std::nothrow) SessionTCP();
    if (session == nullptr) {
        set_last_error(__FILE__, __LINE__, BASE_ERROR_SESSION_TCP, "allocate memory fail.");
        return nullptr;
    }
    session->set_socket(socket);
    if (!session->Initialize(SESSION_TCP_BUF_SIZE)) {
        session->detach_socket();
        delete session;
        return nullptr;
    }
    return session;
}

}  // namespace Base
}  // namespace QOR
