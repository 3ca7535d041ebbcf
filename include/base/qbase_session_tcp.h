// SessionTCP: the TCP session. It owns one connected QOSocket and two buffers of equal size. Sending cuts
// a message into frames in place in the send buffer (large units from write_external stay in the caller's
// memory and are gathered into their frame's single send) and writes each frame completely before returning;
// receiving cuts the received bytes into frames where they lie and hands out pointers into them. Frame
// and header encoding are the pure functions below, usable without a session. Thread rules are those of
// Session: the write-lock holder sends, the read-lock holder receives, Close comes from any thread.
#ifndef QOR_BASE_QBASE_SESSION_TCP_H_
#define QOR_BASE_QBASE_SESSION_TCP_H_

#include <cstddef>
#include <cstdint>

#include "qbase_session.h"
#include "qbase_socket.h"
#include "qbase_types.h"

namespace QOR {
namespace Base {

// ---- Frame and service-call header formats (pure functions over bytes) ----
//
// Frame header, 32 bytes: only the little-endian word at offset 8 is written and read: seq in bits 0-43,
// flag in bits 44-47 (FRAME_FLAG_END = 2 marks a message's last frame), size in bits 48-63 (whole frame,
// header included, 32 to 65532). The other 24 bytes are never read.

const int FRAME_WORD_OFFSET = 8;
const int SC_HDR_SIZE = 16;
const uint64_t FRAME_SEQ_MASK = (uint64_t(1) << 44) - 1;

typedef struct frame_info_struct {
    uint64_t seq;
    uint32_t flag;
    uint32_t size;
} frame_info_t;

// The 64-bit word at offset 8 of a frame header.
inline uint64_t frame_word(uint64_t seq, uint32_t flag, uint32_t size) {
    return (seq & FRAME_SEQ_MASK) | (uint64_t(flag & 0xF) << 44) | (uint64_t(size & 0xFFFF) << 48);
}
// Writes the word at offset 8 of the frame header at frame (any alignment); leaves the other bytes.
void frame_put_word(void* frame, uint64_t seq, uint32_t flag, uint32_t size);
// Sets or changes fields of the word at offset 8 in place.
void frame_set_size_flag(void* frame, uint32_t size, uint32_t flag);
// Decodes the word at offset 8 of the frame header at frame (any alignment).
frame_info_t frame_get_info(const void* frame);
inline bool frame_size_valid(uint32_t size) {
    return size >= FRAME_HEADER_SIZE && size <= FRAME_MAX_SIZE;
}

enum FRAMECUT {
    FRAME_CUT_MORE = 0,     // fewer than 32 bytes, or fewer than the frame's size, are present
    FRAME_CUT_READY = 1,    // a whole frame of info->size bytes lies at the start
    FRAME_CUT_INVALID = -1  // the header's size is outside 32..65532: the stream is broken
};
// Examines the avail bytes at bytes, the start of an unparsed stream. info is filled whenever the 32
// header bytes are present.
FRAMECUT frame_cut(const void* bytes, size_t avail, frame_info_t* info);

// Service-call header, 16 bytes: magic (u32 at 0), code (u16 at 4), status (bits 0-1) and acc_id (bits
// 2-15) of the u16 at 6, sequence (u64 at 8), all little-endian.
void sc_hdr_encode(const sc_hdr_t* hdr, void* out);
sc_hdr_t sc_hdr_decode(const void* in);

// ---- The TCP session ----

const int SESSION_TCP_BUF_SIZE = 524288;       // buffer size of every session the system creates
const int SESSION_TCP_MAX_BUF_SIZE = 4194304;  // larger requests are cut to this
const int SESSION_TCP_MIN_BUF_SIZE = 65532;    // smaller requests are refused (one largest frame)
const int SESSION_TCP_WRAP = 65531;            // a frame starts at 0 when at most this much is left
const int SESSION_TCP_RECV_SLICE_MS = 500;     // one receive wait slice
const int SESSION_TCP_EXTERNAL_MIN = 4096;     // smallest unit that write_external leaves in place
// Most external units one frame can hold: each has at least SESSION_TCP_EXTERNAL_MIN bytes.
const int SESSION_TCP_MAX_EXTERNAL = 16;

typedef struct _send_buf_struct {
    int64_t seq_send;          // seq of the frame most recently started; 0 before the first
    int64_t seq_ack;           // seq of the last frame that write_some sent
    int64_t total_ack_bytes;   // bytes of the frames that write_some sent
    int64_t total_send_bytes;  // bytes of the message-ending frames that end_send sent
    int used_bytes;            // offset of the next byte to place
    int send_bytes;            // offset of the current, unsent frame
    frame_t** frame;  // frame_count_ slots, owned: slot s % frame_count_ holds frame s (may be unaligned)
    char* mem;        // buf_size_ bytes, owned
} send_buf_t;

typedef struct _recv_buf_struct {
    int64_t seq_max;           // highest seq cut out so far
    int64_t seq_ack;           // stays 0
    int64_t total_ack_bytes;   // stays 0
    int64_t total_used_bytes;  // stays 0
    int64_t total_recv_bytes;  // bytes of all frames cut out so far
    int last_frame_pos;        // first byte not yet cut into a frame
    int recv_pos;              // where the next received byte goes
    frame_t** frame;           // frame_count_ slots, owned: cut frames not yet read (may be unaligned)
    char* mem;                 // buf_size_ bytes, owned
} recv_buf_t;

typedef struct _read_info_struct {
    int64_t seq_frame;  // seq of the frame being read; 1 after Initialize
    int pos_in_frame;   // read offset from the frame's first header byte; 32 is the start of its data
} read_info_t;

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
    // under both locks (tried, never waited for) and the socket's own lock. The descriptor number can be
    // reused only once nobody is inside a send, a receive or a Close with it.
    bool ReleaseResources() override;
    virtual uint16_t GetPeerPort() const;
    virtual uint16_t GetLocalPort() const;

    // Starts a new frame in the send buffer (write lock held).
    frame_t* next_send_frame();
    // The frame the reader is to read now, or null past the end of the current message (read lock held).
    // seq is not used.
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
    int buf_size() const { return buf_size_; }
    int frame_count() const { return frame_count_; }
    const send_buf_t& send_buf() const { return send_buf_; }
    const recv_buf_t& recv_buf() const { return recv_buf_; }
    const read_info_t& read_info() const { return read_info_; }

  protected:
    // Failure paths: close the session, release the write (read) lock if the caller holds it, and throw
    // SessionException with code 13 and the formatted message.
    [[noreturn]] void fail_send(int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    [[noreturn]] void fail_recv(int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void read_overflow(int32_t len, int32_t buf_size) override;

    QOSocket* socket_;
    int buf_size_;
    int frame_count_;
    recv_buf_t recv_buf_;
    send_buf_t send_buf_;
    read_info_t read_info_;

  private:
    // A unit of the current frame that stays where the caller keeps it: its bytes follow the buffered
    // bytes before offset pos (from the frame's start in the send buffer) on the wire.
    struct external_unit_t {
        int pos;
        int bytes;
        const char* data;
    };

    // The work of fail_send (send_side) and fail_recv once the message is formatted.
    [[noreturn]] void fail_io(int line, bool send_side, const char* msg);
    // Sends the current frame of size bytes (buffered and external) completely; results as _send_all.
    int send_frame(frame_t* frame, int size);
    // Sends the current frame, which is not the message's last, and starts the next one.
    void send_full_frame();
    // Current frame's size on the wire.
    int frame_bytes() const;
    external_unit_t external_[SESSION_TCP_MAX_EXTERNAL];
    int external_count_;
    int external_bytes_;  // sum of the current frame's external units
    frame_t* next_readable_frame(const char* who);
    // Frees what the session owns beyond its small record: buffers, frame tables and the socket. The caller
    // excludes every other user (Destroy: nobody uses the session any more; ReleaseResources: the locks).
    void free_resources();
    sc_hdr_t recv_hdr_;
    // Guards socket_ against Close (which holds neither of the two locks) while it is being released.
    os_mutex_t socket_mutex_;
};

// Creates a session owning socket, initialised with 524288-byte buffers. Null when memory runs out
// ("allocate memory fail." recorded with code 8); the socket then stays with the caller.
SessionTCP* alloc_session_tcp(QOSocket* socket);

// Writes bytes bytes completely with socket sends (each bounded by the socket's 0.5 s send time-out).
// Returns bytes on success (also for bytes <= 0, without writing), 0 when a call accepted nothing, -1 on
// failure. In retry_mode, EAGAIN and EINTR failures are retried up to five times in a row.
int _send_all(QOSocket* sock, char* data, int bytes, bool retry_mode);
// The same for the count pieces in iov (changed while sending), which hold bytes bytes in all: each call
// gathers what is left in one socket send.
int _send_all_v(QOSocket* sock, struct iovec* iov, int count, int bytes, bool retry_mode);

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_SESSION_TCP_H_
