// The TCP session: messages cut into frames on the way out and reassembled on the way in by the frame
// units (FrameWriter, FrameReceiver in qbase_frames.cpp); this file moves bytes between them and the
// socket. In this file, in order:
//   Send loop   the one loop for plain and gathered frames, failed sends, frame stalls
//   Failures    close the session, free the lock the failing side holds, throw
//   Sending     frames sealed and sent, write units, end of a message, heartbeats
//   Receiving   wait slices for more bytes, headers, reads, end of a message
//   Lifecycle   initialisation, release at last use, close, socket hand-over, alloc_session_tcp
#include "qbase_session_tcp.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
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

// ---- Send loop ----

namespace {

const char* os_error_text(int err, char* buf, size_t size) {
    // GNU strerror_r may return a static text instead of filling buf.
    return strerror_r(err, buf, size);
}

}  // namespace

// Outside retry mode, one frame may take at most send_stall_ms() (1 s by default) to leave. Each blocking
// call waits at most its send time-out (half of that), but a peer that has stopped reading can still let the
// kernel take a few bytes per call (its receive queue is compacted now and then), so "no call accepted
// nothing" alone would hold the writer, and with it the session's write lock, for as long as the trickle
// lasts.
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
    if (retry_mode || clock_msec() - started < static_cast<uint64_t>(send_stall_ms()))
        return false;
    base_write_log(LEVEL_DEBUG, __FILE__, __LINE__, 0, "peer stalled: %d of %d bytes left after %llu ms.",
                   remain, bytes, static_cast<unsigned long long>(clock_msec() - started));
    errno = EAGAIN;
    return true;
}

}  // namespace

namespace {

// Writes the pieces completely; gather selects sendmsg over the pieces, otherwise the one piece goes with
// send. Results as _send_all_v.
int send_pieces(QOSocket* sock, struct iovec* iov, int count, int bytes, bool retry_mode, bool gather) {
    if (bytes <= 0)
        return bytes;
    if (sock == nullptr)
        return -1;
    int remain = bytes;
    int retry_cnt = 0;
    int first = 0;
    const uint64_t started = clock_msec();
    for (;;) {
        int sent = gather ? sock->SendV(iov + first, count - first, 0)
                          : sock->Send(static_cast<const char*>(iov[first].iov_base),
                                       static_cast<int>(iov[first].iov_len), 0);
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

}  // namespace

int _send_all_v(QOSocket* sock, struct iovec* iov, int count, int bytes, bool retry_mode) {
    return send_pieces(sock, iov, count, bytes, retry_mode, true);
}

int _send_all(QOSocket* sock, char* data, int bytes, bool retry_mode) {
    struct iovec one;
    one.iov_base = data;
    one.iov_len = bytes > 0 ? static_cast<size_t>(bytes) : 0;
    return send_pieces(sock, &one, 1, bytes, retry_mode, false);
}

// ---- Failures ----

SessionTCP::SessionTCP()
    : socket_(nullptr),
      gather_(nullptr),
      gather_count_(0),
      gather_bytes_(0),
      queued_sender_(false),
      room_waits_(0) {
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
        gather_ = nullptr;
        gather_count_ = 0;
        gather_bytes_ = 0;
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

// ---- Sending ----

void SessionTCP::send_frame(bool last) {
    struct iovec iov[FRAME_MAX_IOV];
    int count = 0;
    bool external = false;
    int size = writer_.seal(last, iov, &count, &external);
    if (gather_ != nullptr) {
        // The frame's bytes stay in the send buffer until they leave: the listed bytes and the frames
        // laid out meanwhile stay far below the buffer's size, so the writer never reuses them first. Its
        // external units stay where the gathering writer keeps them until the listed bytes have left.
        writer_.sent(last);
        if (gather_count_ + count > SESSION_TCP_GATHER_IOV)
            flush_gathered();
        for (int i = 0; i < count; ++i)
            gather_frame(iov[i]);
        return;
    }
    int sent = send_pieces(socket_, iov, count, size, session_status() == SESSION_RESUME, external);
    if (sent != size) {
        if (last) {
            fail_send(__LINE__,
                      "EndSend function failed.(send_bytes != frame->size). send_bytes: %d frame->size: %d.",
                      sent, size);
        }
        fail_send(__LINE__, "write_some function failed. send_bytes: %d frame->size: %d.", sent, size);
    }
    set_last_send_time(clock_msec());
    writer_.sent(last);
}

void SessionTCP::begin_gather(GatherPatience* patience) {
    // A pending rest from before stays listed in front: it is sent first, as everything listed is.
    gather_ = patience;
}

int SessionTCP::end_gather() {
    if (gather_ == nullptr)
        return gather_bytes_;
    gather_ = nullptr;
    return send_listed_now();
}

void SessionTCP::gather_frame(const struct iovec& range) {
    struct iovec* last = gather_count_ > 0 ? &gather_iov_[gather_count_ - 1] : nullptr;
    if (last != nullptr && static_cast<char*>(last->iov_base) + last->iov_len == range.iov_base) {
        last->iov_len += range.iov_len;
    } else {
        gather_iov_[gather_count_++] = range;
    }
    gather_bytes_ += static_cast<int>(range.iov_len);
    if (gather_count_ == SESSION_TCP_GATHER_IOV || gather_bytes_ >= SESSION_TCP_GATHER_MAX_BYTES) {
        // No room to list more: what is listed has to leave first, however long the socket takes.
        flush_gathered();
    } else if (gather_bytes_ >= SESSION_TCP_GATHER_BYTES) {
        send_listed_now();
    }
}

void SessionTCP::drop_sent_ranges(int sent) {
    size_t left = static_cast<size_t>(sent);
    int first = 0;
    while (first < gather_count_ && left >= gather_iov_[first].iov_len) {
        left -= gather_iov_[first].iov_len;
        ++first;
    }
    if (first < gather_count_) {
        gather_iov_[first].iov_base = static_cast<char*>(gather_iov_[first].iov_base) + left;
        gather_iov_[first].iov_len -= left;
    }
    if (first > 0) {
        memmove(gather_iov_, gather_iov_ + first, static_cast<size_t>(gather_count_ - first) * sizeof(iovec));
        gather_count_ -= first;
    }
    gather_bytes_ -= sent;
    if (gather_bytes_ <= 0) {
        gather_count_ = 0;
        gather_bytes_ = 0;
    }
    set_last_send_time(clock_msec());
}

int SessionTCP::send_listed_now() {
    // A closed session sends nothing more, not even the rest of a frame (its bytes may no longer be kept).
    if (gather_bytes_ > 0 && !is_valid())
        fail_send(__LINE__, "PrepareSend function failed.");
    while (gather_bytes_ > 0) {
        int sent = socket_ == nullptr ? -1 : socket_->SendVNow(gather_iov_, gather_count_);
        if (sent == 0)
            break;
        if (sent < 0) {
            fail_send(__LINE__,
                      "EndSend function failed.(send_bytes != frame->size). send_bytes: %d frame->size: %d.",
                      0, gather_bytes_);
        }
        drop_sent_ranges(sent);
    }
    return gather_bytes_;
}

void SessionTCP::flush_gathered() {
    // While gathering, the sender's patience decides how long to wait for room; otherwise (the rest of
    // frames that a sender began, in front of another writer's message) the rule of a direct send: it has
    // to leave within the stall bound.
    const uint64_t started = clock_msec();
    const int bytes = gather_bytes_;
    while (send_listed_now() > 0) {
        bool wait = is_valid() &&
                    (gather_ != nullptr ? gather_->keep_waiting()
                                        : clock_msec() - started < static_cast<uint64_t>(send_stall_ms()));
        if (!wait) {
            // Frames numbered and counted as sent would be missing from the stream: it cannot go on.
            fail_send(__LINE__,
                      "EndSend function failed.(send_bytes != frame->size). send_bytes: %d frame->size: %d.",
                      bytes - gather_bytes_, bytes);
        }
        socket_->socket_select(2, SESSION_TCP_GATHER_WAIT_MS);
    }
}

void SessionTCP::discard_listed() {
    gather_count_ = 0;
    gather_bytes_ = 0;
}

bool SessionTCP::wait_for_room(int ms) {
    // The wait is counted under the socket's lock, and a release of the socket backs out while one runs
    // (ReleaseResources), so the descriptor stays open for it without a lock held across the wait: Close
    // shuts the connection down meanwhile, which ends the wait at once.
    os_mutex_lock(&socket_mutex_);
    QOSocket* socket = is_valid() ? socket_ : nullptr;
    if (socket != nullptr)
        ++room_waits_;
    os_mutex_unlock(&socket_mutex_);
    if (socket == nullptr)
        return false;
    int ready = socket->socket_select(2, ms);
    os_mutex_lock(&socket_mutex_);
    --room_waits_;
    os_mutex_unlock(&socket_mutex_);
    return ready > 0;
}

void SessionTCP::set_queued_sender(bool on) {
    queued_sender_.store(on, std::memory_order_relaxed);
    set_write_wait_bound_ms(on ? static_cast<uint32_t>(send_stall_ms()) : 0);
}

frame_t* SessionTCP::next_send_frame() {
    frame_t* frame = writer_.next_frame();
    if (frame == nullptr)
        fail_send(__LINE__, "%s", writer_.error());
    return frame;
}

void SessionTCP::prepare_send(const sc_hdr_t* hdr) {
    // A closed session never sends again.
    if (!is_valid())
        fail_send(__LINE__, "PrepareSend function failed.");
    // The rest of frames that a queued sender began goes first: frames never interleave.
    if (gather_ == nullptr && gather_bytes_ > 0)
        flush_gathered();
    // With nothing listed, no range refers to the frames that have left: the message may start at the
    // buffer's start.
    if (gather_bytes_ == 0)
        writer_.rewind();
    if (!writer_.begin(hdr))
        fail_send(__LINE__, "%s", writer_.error());
}

template <typename Put>
void SessionTCP::put_unit(Put put) {
    FRAMEWRITE r = put();
    if (r == FRAME_WRITE_FULL) {
        send_frame(false);
        r = put();
    }
    if (r != FRAME_WRITE_OK)
        fail_send(__LINE__, "%s", writer_.error());
}

void SessionTCP::write_some(const void* data, int write_bytes, int total_bytes) {
    if (writer_.put(data, write_bytes, total_bytes) != FRAME_WRITE_OK)
        put_unit([&] { return writer_.put(data, write_bytes, total_bytes); });
}

void SessionTCP::write_external(const void* data, int bytes) {
    put_unit([&] { return writer_.put_external(data, bytes); });
}

void SessionTCP::end_send() {
    if (!writer_.open()) {
        fail_send(__LINE__,
                  "EndSend function failed.(send_bytes > unsed_bytes). send_bytes: %d used_bytes: %d.",
                  writer_.state().send_bytes, writer_.state().used_bytes);
    }
    send_frame(true);
}

namespace {

// A heartbeat listed behind a queued sender's rest never waits for room: there is only its one frame.
struct NoWait : public GatherPatience {
    bool keep_waiting() override { return false; }
};

}  // namespace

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
        if (queued_sender_.load(std::memory_order_relaxed)) {
            // With a queued sender the socket may be full behind a host that has stopped reading: the
            // heartbeat goes only when the rest in front of it has left, and whatever of it the socket does
            // not take stays listed for the next writer (or the next round), instead of holding this
            // thread and the lock.
            if (send_listed_now() > 0) {
                unlock_write();
                return;
            }
            NoWait no_wait;
            begin_gather(&no_wait);
            prepare_send(&hdr);
            end_send();
            end_gather();
        } else {
            prepare_send(&hdr);
            end_send();
        }
        unlock_write();
    } catch (const Exception&) {
        // The failing operation has closed the session and released the lock.
    }
}

bool SessionTCP::can_send_frame() const {
    const send_buf_t& sb = writer_.state();
    return sb.seq_send < sb.seq_ack + writer_.frame_count() &&
           sb.total_send_bytes < sb.total_ack_bytes + writer_.buf_size() / 2;
}

// ---- Receiving ----

void SessionTCP::receive_more() {
    char* at = nullptr;
    int room = 0;
    if (!receiver_.room(&at, &room))
        fail_recv(__LINE__, "%s", receiver_.error());

    if (!is_valid())
        fail_recv(__LINE__, "get_recv_frame function failed(connection might be closed by heart beat).");

    uint64_t deadline = recv_deadline();
    uint64_t now = clock_msec();
    if (deadline != 0 && now >= deadline)
        fail_recv(__LINE__, "get_recv_frame function failed(timeout when user is trying to login).");
    // The last slice before a deadline is cut to it, so that a bound shorter than a slice holds.
    int slice = SESSION_TCP_RECV_SLICE_MS;
    if (deadline != 0 && deadline - now < static_cast<uint64_t>(slice))
        slice = static_cast<int>(deadline - now);

    // An idle logged-in session sleeps in long slices: one wake-up per slice is all it costs.
    if (deadline == 0 && !timeout_exit_)
        slice = SESSION_TCP_IDLE_RECV_SLICE_MS;
    int received = socket_ == nullptr ? -1 : socket_->Recv(at, room, slice);
    if (received < 0)
        fail_recv(__LINE__, "get_recv_frame function failed(SOCKET ERROR).");
    if (received == 0) {
        if (timeout_exit_)
            fail_recv(__LINE__, "get_recv_frame function failed(timeout when user is trying to login).");
    } else {
        receiver_.received(received);
        set_last_recv_time(clock_msec());
    }
}

template <typename Op>
FRAMERECV SessionTCP::recv_until(Op op) {
    for (;;) {
        FRAMERECV r = op();
        switch (r) {
            case FRAME_RECV_MORE:
                receive_more();
                break;
            case FRAME_RECV_BROKEN: {
                const char* addr = GetPeerAddr();
                fail_recv(__LINE__, "get_recv_frame function failed. Invalid packet from %s:%d",
                          addr ? addr : "", GetPeerPort());
            }
            case FRAME_RECV_FAILED:
                fail_recv(__LINE__, "%s", receiver_.error());
            default:
                return r;
        }
    }
}

frame_t* SessionTCP::get_recv_frame(int64_t seq) {
    (void)seq;
    frame_t* frame = nullptr;
    return recv_until([&] { return receiver_.current(&frame); }) == FRAME_RECV_OK ? frame : nullptr;
}

void SessionTCP::prepare_recv(const sc_hdr_t*& hdr) {
    // The header is copied out because frames lie at any offset of the buffer: a pointer into it would be
    // unaligned for the header's 64-bit field.
    recv_until([&] { return receiver_.header(&recv_hdr_); });
    set_last_recv_time(clock_msec());
    hdr = &recv_hdr_;
}

void SessionTCP::read_some(void* data, int read_bytes, int total_bytes) {
    recv_until([&] { return receiver_.read_some(data, read_bytes, total_bytes); });
}

void SessionTCP::read_ptr(void** data_ptr, int bytes) {
    recv_until([&] { return receiver_.read_ptr(data_ptr, bytes); });
}

void SessionTCP::end_recv() {
    recv_until([&] { return receiver_.skip_rest(); });
}

bool SessionTCP::need_send_ack() const {
    const recv_buf_t& rb = receiver_.state();
    return rb.total_recv_bytes == rb.total_used_bytes && rb.total_recv_bytes != rb.total_ack_bytes;
}

bool SessionTCP::need_send_request(int64_t seq) const {
    return seq < receiver_.state().seq_max;
}

// ---- Lifecycle ----

bool SessionTCP::Initialize(int buf_size) {
    if (buf_size < SESSION_TCP_MIN_BUF_SIZE) {
        set_last_error(__FILE__, __LINE__, BASE_ERROR_SESSION_TCP, "buffer size(%d) is below one frame(%d).",
                       buf_size, SESSION_TCP_MIN_BUF_SIZE);
        return false;
    }
    if (!Session::Initialize(buf_size))
        return false;
    if (!writer_.Init(buf_size) || !receiver_.Init(buf_size)) {
        writer_.Free();
        receiver_.Free();
        set_last_error(__FILE__, __LINE__, BASE_ERROR_SESSION_TCP, "allocate memory fail.");
        return false;
    }
    return true;
}

void SessionTCP::free_resources() {
    // A listed rest points into the send buffer.
    gather_ = nullptr;
    gather_count_ = 0;
    gather_bytes_ = 0;
    writer_.Free();
    receiver_.Free();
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
    // A wait for room still uses the descriptor (none can start any more: the session is closed).
    os_mutex_lock(&socket_mutex_);
    bool waited_on = room_waits_ > 0;
    os_mutex_unlock(&socket_mutex_);
    if (waited_on) {
        os_mutex_unlock(&read_mutex_);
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
