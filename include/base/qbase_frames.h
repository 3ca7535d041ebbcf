// Frames apart from I/O: the frame and service-call header formats, and the two units that turn a byte
// stream into frames and messages and back. Neither unit does any I/O, takes any lock or reads a clock:
// FrameReceiver is given the bytes that arrived and hands out whole frames and the reads of one message at
// a time; FrameWriter turns the write units of a message into frames and hands back the byte ranges
// (iovecs) of each frame to send. The TCP session (qbase_session_tcp.h) owns one of each, its socket and
// its locks, and moves bytes between them and the socket.
#ifndef QOR_BASE_QBASE_FRAMES_H_
#define QOR_BASE_QBASE_FRAMES_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// ---- Buffers ----

const int FRAME_BUF_MAX_SIZE = 4194304;  // larger requests are cut to this
const int FRAME_BUF_MIN_SIZE = 65532;    // smaller requests are refused (one largest frame)
const int FRAME_BUF_WRAP = 65531;        // a frame starts at 0 when at most this much is left
const int FRAME_EXTERNAL_MIN = 4096;     // smallest unit that FrameWriter::put_external leaves in place
// Most external units one frame can hold: each has at least FRAME_EXTERNAL_MIN bytes.
const int FRAME_MAX_EXTERNAL = 16;
// Most byte ranges one frame is sent from: buffered bytes around each external unit.
const int FRAME_MAX_IOV = 2 * FRAME_MAX_EXTERNAL + 1;
// Size of the failure texts the units compose (the longest, with two numbers, takes about 110 bytes).
const int FRAME_ERROR_SIZE = 128;

typedef struct _send_buf_struct {
    int64_t seq_send;          // seq of the frame most recently started; 0 before the first
    int64_t seq_ack;           // seq of the last frame that left before its message's end
    int64_t total_ack_bytes;   // bytes of the frames that left before their message's end
    int64_t total_send_bytes;  // bytes of the message-ending frames that left
    int used_bytes;            // offset of the next byte to place
    int send_bytes;            // offset of the current, unsent frame
    frame_t** frame;  // frame_count slots, owned: slot s % frame_count holds frame s (may be unaligned)
    char* mem;        // buffer bytes, owned
} send_buf_t;

typedef struct _recv_buf_struct {
    int64_t seq_max;           // highest seq cut out so far
    int64_t seq_ack;           // stays 0
    int64_t total_ack_bytes;   // stays 0
    int64_t total_used_bytes;  // stays 0
    int64_t total_recv_bytes;  // bytes of all frames cut out so far
    int last_frame_pos;        // first byte not yet cut into a frame
    int recv_pos;              // where the next received byte goes
    frame_t** frame;           // frame_count slots, owned: cut frames not yet read (may be unaligned)
    char* mem;                 // buffer bytes, owned
} recv_buf_t;

typedef struct _read_info_struct {
    int64_t seq_frame;  // seq of the frame being read; 1 after Initialize
    int pos_in_frame;   // read offset from the frame's first header byte; 32 is the start of its data
} read_info_t;

// Outcome of a receiver operation.
enum FRAMERECV {
    FRAME_RECV_OK = 0,       // done
    FRAME_RECV_MORE = 1,     // more bytes are needed: receive some (room, received) and call again
    FRAME_RECV_END = 2,      // current only: the message has ended (its last frame has been left)
    FRAME_RECV_BROKEN = -1,  // the stream is broken: a frame size outside 32..65532 or a seq out of order
    FRAME_RECV_FAILED = -2   // the read is refused; error() says why
};

// The receiving side. Bytes arrive into the buffer where room() says; they are cut into frames where they
// lie (frame slots point into the buffer) as the reader needs them, in the order of their seq, which must
// run from 1 without gaps. The reader reads one message at a time: header() at its start, read_some and
// read_ptr for its units (each within one frame; empty continuation frames are passed over), skip_rest at
// its end. Every operation that returns FRAME_RECV_MORE has changed nothing that calling it again after
// more bytes would do differently, so the caller receives and repeats it.
class FrameReceiver {
  public:
    FrameReceiver();
    ~FrameReceiver();
    FrameReceiver(const FrameReceiver&) = delete;
    FrameReceiver& operator=(const FrameReceiver&) = delete;

    // Zeroed buffer of size bytes (cut to 4194304) and size / 65532 frame slots, reading from seq 1.
    // False for sizes below 65532 or when memory runs out (nothing is kept then).
    bool Init(int size);
    // Gives the buffer and the slots back; every later operation fails as on a released session.
    void Free();
    bool ready() const { return buf_.mem != nullptr; }
    int buf_size() const { return size_; }
    int frame_count() const { return frame_count_; }
    const recv_buf_t& state() const { return buf_; }
    const read_info_t& read_info() const { return read_; }
    // The text of the last FRAME_RECV_FAILED.
    const char* error() const { return error_; }

    // Where the next received bytes go, and how many fit. The tail of uncut bytes moves to the buffer's
    // start first when less than one largest frame is free at the end; false when that move is refused
    // (a frame slot that the moved bytes would reuse is still occupied), with error() saying so.
    bool room(char** at, int* bytes);
    // bytes bytes have been written where room() said.
    void received(int bytes);

    // The frame the reader is to read now: FRAME_RECV_OK with *frame, FRAME_RECV_END past the current
    // message's last frame (which is then left: the next call is about the next message), FRAME_RECV_MORE
    // or FRAME_RECV_BROKEN.
    FRAMERECV current(frame_t** frame);
    // The next message's service-call header, copied out (frames lie at any alignment).
    FRAMERECV header(sc_hdr_t* hdr);
    // Copies read_bytes of the next total_bytes bytes of the message (the rest skipped); all of them must
    // lie in one frame. who names the reading operation in the failure texts.
    FRAMERECV read_some(void* data, int read_bytes, int total_bytes, const char* who = "read_some");
    // Points *data_ptr at the next bytes bytes of the message, in place.
    FRAMERECV read_ptr(void** data_ptr, int bytes);
    // Leaves what is left of the current message: FRAME_RECV_OK once its last frame has been left.
    FRAMERECV skip_rest();

  private:
    FRAMERECV next_readable(const char* who, frame_t** frame);
    FRAMERECV fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    int size_;
    int frame_count_;
    recv_buf_t buf_;
    read_info_t read_;
    char error_[FRAME_ERROR_SIZE];
};

// Outcome of a writer operation.
enum FRAMEWRITE {
    FRAME_WRITE_OK = 0,      // done
    FRAME_WRITE_FULL = 1,    // the unit does not fit the current frame: send it (seal, sent) and call again
    FRAME_WRITE_FAILED = -1  // refused; error() says why
};

// The sending side. A message is begun with its header, takes write units in order, and ends with its
// last frame. Units are copied into the current frame in the buffer, except large ones given to
// put_external, which stay where the caller keeps them until their frame has been sealed. A frame holds
// whole units only and at most 65532 bytes; frames are numbered from 1 across messages. seal() closes the
// current frame and lists its bytes; once they have all left, sent() records it and, inside a message,
// starts the next frame.
class FrameWriter {
  public:
    FrameWriter();
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // As FrameReceiver::Init, numbering the first frame 1.
    bool Init(int size);
    void Free();
    bool ready() const { return buf_.mem != nullptr; }
    int buf_size() const { return size_; }
    int frame_count() const { return frame_count_; }
    const send_buf_t& state() const { return buf_; }
    const char* error() const { return error_; }
    // Bytes of the current frame so far, its header and external units included.
    int frame_bytes() const { return buf_.used_bytes - buf_.send_bytes + external_bytes_; }

    // Starts a message with a copy of hdr: false unless the previous message was ended (and its last
    // frame sent).
    bool begin(const sc_hdr_t* hdr);
    // Lets the next message start at the buffer's start when every frame so far has left (no message is
    // open), so that a link keeps using its first pages instead of walking the whole buffer. The caller
    // makes sure that nothing still refers to those frames' bytes (a gathered send's listed ranges).
    void rewind();
    // Starts the next frame of the open message (seal and sent do it after a frame inside a message); null
    // while the current frame has not been sent.
    frame_t* next_frame();
    // Whether a message is open: begun and its last frame not yet sealed.
    bool open() const { return buf_.mem != nullptr && buf_.send_bytes < buf_.used_bytes; }
    // A unit of total_bytes bytes whose first write_bytes come from data (the rest is left as the buffer
    // holds it), at most 65500. Inline for the common case of a unit that fits the open frame, since every
    // typed write of every message comes here.
    FRAMEWRITE put(const void* data, int write_bytes, int total_bytes) {
        send_buf_t& sb = buf_;
        if (static_cast<unsigned>(write_bytes) <= static_cast<unsigned>(total_bytes) &&
            static_cast<unsigned>(total_bytes) <= FRAME_MAX_DATA && sb.send_bytes < sb.used_bytes &&
            sb.used_bytes + total_bytes <= size_ &&
            frame_bytes() + total_bytes <= static_cast<int>(FRAME_MAX_SIZE)) {
            if (write_bytes > 0)
                memcpy(sb.mem + sb.used_bytes, data, static_cast<size_t>(write_bytes));
            sb.used_bytes += total_bytes;
            return FRAME_WRITE_OK;
        }
        return put_checked(data, write_bytes, total_bytes);
    }
    // A unit of bytes bytes that stays in the caller's memory; units under 4096 bytes are copied as by put.
    FRAMEWRITE put_external(const void* data, int bytes);
    // Closes the current frame (the message's last when last) and fills iov (FRAME_MAX_IOV entries) with
    // its bytes in wire order; *count gets the number of entries used, external is set when any lies
    // outside the buffer. Returns the frame's size. The caller's external bytes are not referred to
    // again after this call.
    int seal(bool last, struct iovec* iov, int* count, bool* external);
    // The sealed frame has left completely.
    void sent(bool last);

  private:
    struct external_unit_t {
        int pos;  // offset from the frame's start in the buffer of the buffered bytes it follows
        int bytes;
        const char* data;
    };
    // put with every check and its failure texts (a closed message, a unit too large, a full frame).
    FRAMEWRITE put_checked(const void* data, int write_bytes, int total_bytes);
    FRAMEWRITE check_unit_space();
    FRAMEWRITE fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    int size_;
    int frame_count_;
    send_buf_t buf_;
    external_unit_t external_[FRAME_MAX_EXTERNAL];
    int external_count_;
    int external_bytes_;  // sum of the current frame's external units
    int sealed_size_;     // size of the frame seal() closed last
    char error_[FRAME_ERROR_SIZE];
};

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_FRAMES_H_
