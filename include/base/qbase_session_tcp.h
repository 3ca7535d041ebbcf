// SessionTCP: the TCP session. It owns one connected QOSocket, a FrameWriter and a FrameReceiver
// (qbase_frames.h: the framing rules, without I/O) and moves bytes between them and the socket. Sending
// hands the writer its units and writes each frame completely before returning (large units from
// write_external stay in the caller's memory and are gathered into their frame's single send); receiving
// gives the receiver what the socket delivers, in 500 ms wait slices, until the reader's frame is whole.
// Thread rules are those of Session: the write-lock holder sends, the read-lock holder receives, Close
// comes from any thread.
#ifndef QOR_BASE_QBASE_SESSION_TCP_H_
#define QOR_BASE_QBASE_SESSION_TCP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qbase_frames.h"
#include "qbase_session.h"
#include "qbase_socket.h"
#include "qbase_types.h"

namespace QOR {
namespace Base {

// ---- The TCP session ----

const int SESSION_TCP_BUF_SIZE = 524288;                  // buffer size of every session the system creates
const int SESSION_TCP_MAX_BUF_SIZE = FRAME_BUF_MAX_SIZE;  // larger requests are cut to this
const int SESSION_TCP_MIN_BUF_SIZE = FRAME_BUF_MIN_SIZE;  // smaller requests are refused (one largest frame)
const int SESSION_TCP_WRAP = FRAME_BUF_WRAP;  // a frame starts at 0 when at most this much is left
const int SESSION_TCP_RECV_SLICE_MS = 500;    // one receive wait slice while a receive deadline runs
// One receive wait slice of a logged-in session (no deadline): a close shuts the socket down, which ends
// the wait at once, so the slice only bounds how long an idle reader sleeps.
const int SESSION_TCP_IDLE_RECV_SLICE_MS = 5000;
const int SESSION_TCP_EXTERNAL_MIN = FRAME_EXTERNAL_MIN;  // smallest unit that write_external leaves in place
const int SESSION_TCP_MAX_EXTERNAL = FRAME_MAX_EXTERNAL;  // most external units in one frame

// Asked by a gathering sender (SessionTCP::begin_gather) each time the socket has taken nothing for a short
// wait: true to wait on, false to give up.
class GatherPatience {
  public:
    virtual bool keep_waiting() = 0;

  protected:
    ~GatherPatience() = default;
};

// Most byte ranges listed before they leave. A listed message takes at most two ranges per
// SESSION_TCP_EXTERNAL_MIN bytes (its head, and its text where it lies), so 128 ranges always hold more
// than SESSION_TCP_GATHER_BYTES: the sender stops listing at that size, before a full list would make it
// wait for room while it holds the write lock.
const int SESSION_TCP_GATHER_IOV = 128;
const int SESSION_TCP_GATHER_BYTES = 128 * 1024;      // listed bytes at which they leave
const int SESSION_TCP_GATHER_MAX_BYTES = 256 * 1024;  // listed bytes beyond which the sender waits for room
const int SESSION_TCP_GATHER_WAIT_MS = 20;            // one wait for room while the socket takes nothing

class SessionTCP : public Session {
  public:
    SessionTCP();
    ~SessionTCP() override;  // calls Destroy

    // Stream operations; see Session for the failure contract. A write unit above 65500 bytes is refused.
    void read_ptr(void** data_ptr, int bytes) override;
    void read_some(void* data, int read_bytes, int total_bytes) override;
    void write_some(const void* data, int write_bytes, int total_bytes) override;
    // Units of at least 4096 bytes are not copied: the frame records where they lie and its send gathers
    // them with the buffered bytes in one call. Smaller units are copied as by write_some.
    void write_external(const void* data, int bytes) override;

    // The socket's answers, or null / 0 without a socket.
    const char* GetPeerAddr() const override;
    const char* GetLocalAddr() const override;
    // Session::Initialize, then zeroed buffers of buf_size bytes (cut to 4194304) and
    // buf_size / 65532 frame slots. False for sizes below 65532, or when memory runs out ("allocate
    // memory fail." recorded with code 8).
    bool Initialize(int buf_size) override;
    // Frees both buffers and their frame tables, closes the socket and deletes it when its auto_delete()
    // is true. Repeatable.
    void Destroy() override;
    // Marks the session invalid and shuts the connection down, which wakes a blocked reader or sender at
    // once; the descriptor itself is closed by ReleaseResources or Destroy. From any thread, any number of
    // times.
    void Close() override;
    void SendHeartbeat() override;
    void prepare_send(const sc_hdr_t* hdr) override;
    void end_send() override;
    // Blocks in 500 ms slices until the next message's first frame is there; hdr points at a copy of its
    // header that stays valid until the next prepare_recv.
    void prepare_recv(const sc_hdr_t*& hdr) override;
    void end_recv() override;
    // For a closed session: closes (and deletes) the socket and frees both buffers and their frame tables,
    // under both locks (tried, never waited for) and the socket's own lock; false, changing nothing, while
    // a wait_for_room is under way. The descriptor number can be reused only once nobody is inside a
    // send, a receive, a wait for room or a Close with it.
    bool ReleaseResources() override;
    virtual uint16_t GetPeerPort() const;
    virtual uint16_t GetLocalPort() const;

    // Gathered sending, for one thread that writes many messages in a row under the write lock it holds
    // (lock_write, begin_gather, then prepare_send / write_some / end_send per message, end_gather,
    // unlock_write). From begin_gather to end_gather the frames are laid out exactly as one by one, but
    // each sealed frame is listed rather than sent; the listed frames leave together in sendmsg calls over
    // their ranges (adjacent ranges merged) that never wait: once 128 KiB are listed, and at end_gather.
    // Units given to write_external are listed where they lie, so the caller keeps them unchanged until
    // nothing is listed any more. Only with 64 ranges or 256 KiB listed does the sender wait for room, in
    // 20 ms steps, for as long as
    // patience->keep_waiting() and the session stay true. end_gather returns the bytes that the socket did
    // not take: they stay listed (listed_bytes) as the rest of frames already begun, so the caller may
    // release the write lock and wait for room without it (wait_for_room, then send_listed_now under the
    // lock). Whoever starts the next message goes on with that rest first, as a direct send (it has to
    // leave within the 1 s stall bound): frames never interleave. A failure, or giving up with frames
    // numbered but not sent, closes the session, releases the write lock and throws SessionException as
    // every send failure does.
    void begin_gather(GatherPatience* patience);
    int end_gather();
    // Sends what the socket takes now of the listed bytes (write lock held); the bytes still listed.
    int send_listed_now();
    int listed_bytes() const { return gather_bytes_; }
    // Forgets what is listed (write lock held): for a gathering writer leaving a closed session, whose
    // listed units it is about to reuse.
    void discard_listed();
    // Waits at most ms for room in the socket, holding no lock during the wait (the caller holds the
    // session); true when there is room, false at once for a closed session.
    bool wait_for_room(int ms);
    // Set while a queued sender serves the session: writers other than the sender wait for the write lock
    // at most the stall bound (Session::set_write_wait_bound_ms), and a heartbeat never waits for room in
    // the socket (it is skipped while a rest is listed, and what of it the socket does not take stays
    // listed).
    void set_queued_sender(bool on);
    // Starts a new frame in the send buffer (write lock held).
    frame_t* next_send_frame();
    // The frame the reader is to read now, receiving until it is there, or null past the end of the
    // current message (read lock held). seq is not used.
    frame_t* get_recv_frame(int64_t seq);
    bool can_send_frame() const;
    bool need_send_ack() const;
    bool need_send_request(int64_t seq) const;

    // In a forked child, while only the calling thread runs: closes the child's copy of the descriptor,
    // never shutting the connection down (that would end it for the parent too), so that later uses fail
    // on -1 instead of reaching a descriptor the child opens under the same number. A socket's lock held
    // by a thread that did not survive the fork is set up anew: what it guards, the socket pointer, is
    // consistent at every moment.
    void CloseDescriptorInForkedChild();
    // The socket, or null once it has been released.
    QOSocket* socket() const { return socket_; }
    // Gives the session its socket; the session owns it from then on (see Destroy).
    void set_socket(QOSocket* socket) { socket_ = socket; }
    // Hands the socket back to the caller: the session forgets it without closing it.
    QOSocket* detach_socket();
    int buf_size() const { return writer_.buf_size(); }
    int frame_count() const { return writer_.frame_count(); }
    const send_buf_t& send_buf() const { return writer_.state(); }
    const recv_buf_t& recv_buf() const { return receiver_.state(); }
    const read_info_t& read_info() const { return receiver_.read_info(); }

  protected:
    // Failure paths: close the session, release the write (read) lock if the caller holds it, and throw
    // SessionException with code 13 and the formatted message.
    [[noreturn]] void fail_send(int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    [[noreturn]] void fail_recv(int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void read_overflow(int32_t len, int32_t buf_size) override;

    QOSocket* socket_;

  private:
    // The work of fail_send (send_side) and fail_recv once the message is formatted.
    [[noreturn]] void fail_io(int line, bool send_side, const char* msg);
    // Repeats a receiver operation, receiving more bytes whenever it asks for them; fails the session when
    // it refuses or the stream is broken.
    template <typename Op>
    FRAMERECV recv_until(Op op);
    // One wait slice for more bytes: the room, the session's validity and deadline, the socket's receive.
    void receive_more();
    // Seals the current frame (the message's last when last) and sends it completely; fails the session
    // with what (the calling operation's text) when it does not leave.
    void send_frame(bool last);
    // Lists the sealed frame's range for a gathered send; sends what is listed when the limits are reached.
    void gather_frame(const struct iovec& range);
    // Sends every listed range completely, waiting for room as begin_gather says (outside gathering: at
    // most the stall bound).
    void flush_gathered();
    // Forgets the first sent listed bytes.
    void drop_sent_ranges(int sent);
    // write_some and write_external once the unit has been offered: the current frame is sent first when
    // the unit does not fit it.
    template <typename Put>
    void put_unit(Put put);
    // Frees what the session owns beyond its small record: buffers, frame tables and the socket. The caller
    // excludes every other user (Destroy: nobody uses the session any more; ReleaseResources: the locks).
    void free_resources();

    FrameReceiver receiver_;
    FrameWriter writer_;
    sc_hdr_t recv_hdr_;
    GatherPatience* gather_;  // non-null while gathering (write lock held)
    struct iovec gather_iov_[SESSION_TCP_GATHER_IOV];
    int gather_count_;
    int gather_bytes_;
    std::atomic<bool> queued_sender_;
    int room_waits_;  // wait_for_room calls under way (socket_mutex_)
    // Guards socket_ against Close (which holds neither of the two locks) while it is being released.
    os_mutex_t socket_mutex_;
};

// Creates a session owning socket, initialised with 524288-byte buffers. Null when memory runs out
// ("allocate memory fail." recorded with code 8); the socket then stays with the caller.
SessionTCP* alloc_session_tcp(QOSocket* socket);

// Writes the count pieces in iov (changed while sending), which hold bytes bytes in all, completely: each
// call sends what is left in one socket call (send for a single piece, sendmsg to gather several), bounded
// by the socket's 0.5 s send time-out. Returns bytes on success (also for bytes <= 0, without writing), 0
// when a call accepted nothing, -1 on failure. Outside retry_mode a frame that has not left within a
// second fails; in retry_mode, EAGAIN and EINTR failures are retried up to five times in a row.
int _send_all_v(QOSocket* sock, struct iovec* iov, int count, int bytes, bool retry_mode);
// The same for one plain buffer (a one-piece iovec).
int _send_all(QOSocket* sock, char* data, int bytes, bool retry_mode);

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_SESSION_TCP_H_
