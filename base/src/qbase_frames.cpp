#include "qbase_frames.h"

#include <string.h>
#include <sys/mman.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace QOR {
namespace Base {

// ---- Frame and header formats ----

namespace {

// Works byte by byte, so neither the alignment of p nor the host's byte order matters. Bytes 01 02
// followed by six zeros give 0x0201.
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

// The sequence number is read back and kept; the old size and flag are both replaced, not merged.
void frame_set_size_flag(void* frame, uint32_t size, uint32_t flag) {
    frame_info_t info = frame_get_info(frame);
    frame_put_word(frame, info.seq, flag, size);
}

// Bits 48-63 hold the size and bits 44-47 the flag: 0x0010100000000005 has size 16 and flag 1. The
// size counts the frame header too.
frame_info_t frame_get_info(const void* frame) {
    uint64_t word = load_le64(static_cast<const uint8_t*>(frame) + FRAME_WORD_OFFSET);
    frame_info_t info;
    info.seq = word & FRAME_SEQ_MASK;
    info.flag = static_cast<uint32_t>((word >> 44) & 0xF);
    info.size = static_cast<uint32_t>(word >> 48);
    return info;
}

// Judges a frame by its header alone. Once a whole header is there, info is filled whatever the
// result, so a caller can check the sequence number before the body has arrived.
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

// Writes 16 bytes: magic, code, the shared status word and the sequence, all little-endian.
void sc_hdr_encode(const sc_hdr_t* hdr, void* out) {
    uint8_t* b = static_cast<uint8_t*>(out);
    uint32_t magic = hdr->magic;
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(magic >> (8 * i));
    b[4] = static_cast<uint8_t>(hdr->code);
    b[5] = static_cast<uint8_t>(hdr->code >> 8);
    // Status takes the low 2 bits and acc_id the upper 14; higher bits of either are dropped.
    // Status 1 with acc_id 300 gives 1201, stored as B1 04.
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
    // The word has 16 bits, so the shift leaves just the 14 bits of acc_id: 1201 >> 2 is 300.
    hdr.acc_id = static_cast<uint16_t>(word >> 2);
    hdr.sequence = load_le64(b + 8);
    return hdr;
}

// ---- Buffers ----

namespace {

// The buffers come straight from the kernel as zero pages, so the zeroing costs nothing and pages that are
// never touched never become resident. Address-sanitized builds use the heap instead, so that accesses
// beyond a buffer are still caught there.
char* alloc_zeroed_buffer(int size) {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<char*>(calloc(1, static_cast<size_t>(size)));
#else
    void* mem =
        mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED; turning it into null lets the caller test both builds
    // the same way.
    return mem == MAP_FAILED ? nullptr : static_cast<char*>(mem);
#endif
}

// The size must be the one the buffer was allocated with, because munmap releases exactly that
// range.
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

// A buffer of size bytes (cut to the largest) and its frame slots; false, with nothing allocated, for a
// size below one largest frame or when memory runs out.
bool alloc_buffer(int size, char** mem, frame_t*** slots, int* used_size, int* frame_count) {
    if (size < FRAME_BUF_MIN_SIZE)
        return false;
    if (size > FRAME_BUF_MAX_SIZE)
        size = FRAME_BUF_MAX_SIZE;
    // One slot for each largest frame that fits. The size check above keeps this at one or more,
    // which matters because the count is used as a divisor.
    int count = size / static_cast<int>(FRAME_MAX_SIZE);
    char* m = alloc_zeroed_buffer(size);
    // Zeroed, since a null slot means that no frame is waiting there.
    frame_t** s = static_cast<frame_t**>(calloc(static_cast<size_t>(count), sizeof(frame_t*)));
    if (m == nullptr || s == nullptr) {
        free_buffer(m, size);
        free(s);
        return false;
    }
    *mem = m;
    *slots = s;
    *used_size = size;
    *frame_count = count;
    return true;
}

}  // namespace

// ---- FrameReceiver ----

FrameReceiver::FrameReceiver() : size_(0), frame_count_(0) {
    // Null pointers let Free() run even if Init() was never called.
    memset(&buf_, 0, sizeof(buf_));
    read_.seq_frame = 1;
    read_.pos_in_frame = FRAME_HEADER_SIZE;
    error_[0] = '\0';
}

FrameReceiver::~FrameReceiver() {
    Free();
}

// May be called again to start over. After a failure there is no buffer, and room() and current()
// report an error.
bool FrameReceiver::Init(int size) {
    Free();
    // Only after Free(), which still needs the old size to unmap the buffer.
    size_ = 0;
    frame_count_ = 0;
    if (!alloc_buffer(size, &buf_.mem, &buf_.frame, &size_, &frame_count_))
        return false;
    // Free() has cleared seq_max, so the first frame accepted is number 1, and the reader must
    // wait for that same number.
    read_.seq_frame = 1;
    read_.pos_in_frame = FRAME_HEADER_SIZE;
    return true;
}

// Clearing the pointers makes a second call do nothing. The read position is left alone; Init()
// resets it.
void FrameReceiver::Free() {
    free_buffer(buf_.mem, size_);
    free(buf_.frame);
    memset(&buf_, 0, sizeof(buf_));
}

// Keeps the text, cut to the size of error_, and returns the failure code so that callers can
// report and return in one statement.
FRAMERECV FrameReceiver::fail(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(error_, sizeof(error_), fmt, args);
    va_end(args);
    return FRAME_RECV_FAILED;
}

bool FrameReceiver::room(char** at, int* bytes) {
    recv_buf_t& rb = buf_;
    if (rb.mem == nullptr) {
        fail("get_recv_frame function failed(SOCKET ERROR).");
        return false;
    }
    // The tail of uncut bytes moves to the buffer's start when less than one largest frame is free at the
    // end, so a move copies less than one frame; and when it is empty and every frame cut so far has been
    // left, which costs nothing and keeps a link on its first pages (and cache lines) instead of walking
    // the whole buffer, which would make all of it resident after hours of heartbeats.
    int tail = rb.recv_pos - rb.last_frame_pos;
    bool drained = tail == 0 && rb.recv_pos != 0 && rb.frame[read_.seq_frame % frame_count_] == nullptr;
    if (drained || size_ - rb.recv_pos <= FRAME_BUF_WRAP) {
        if (tail > 0 && rb.frame[0] != nullptr) {
            fail("get_recv_frame function failed.(frame[0] != NULL).");
            return false;
        }
        if (tail > 0)
            memmove(rb.mem, rb.mem + rb.last_frame_pos, static_cast<size_t>(tail));
        rb.recv_pos = tail;
        rb.last_frame_pos = 0;
    }
    *at = rb.mem + rb.recv_pos;
    *bytes = size_ - rb.recv_pos;
    return true;
}

// Zero or a negative count, as a failed read returns, changes nothing. The count is not checked
// against the space that room() offered.
void FrameReceiver::received(int bytes) {
    if (bytes > 0)
        buf_.recv_pos += bytes;
}

// Finds the frame the reader stands in, cutting it from the received bytes if needed. END is
// reported once, when the reader leaves the last frame of a message. On MORE the position is kept,
// so the call can be repeated after receiving. BROKEN sets no error text.
FRAMERECV FrameReceiver::current(frame_t** out) {
    recv_buf_t& rb = buf_;
    read_info_t& ri = read_;
    if (rb.mem == nullptr || frame_count_ == 0)
        return fail("get_recv_frame function failed(SOCKET ERROR).");

    // Leave the frames that have been read.
    for (;;) {
        // Slots are reused: with 4 of them, frames 1 and 5 share slot 1. A slot must therefore be
        // cleared when its frame is left.
        frame_t* frame = rb.frame[ri.seq_frame % frame_count_];
        if (frame == nullptr)
            break;
        frame_info_t info = frame_get_info(frame);
        // pos_in_frame counts from the start of the frame, header included, so it compares
        // directly with the size. Equal means that everything was read.
        if (static_cast<int>(info.size) > ri.pos_in_frame) {
            *out = frame;
            return FRAME_RECV_OK;
        }
        rb.frame[ri.seq_frame % frame_count_] = nullptr;
        ri.pos_in_frame = FRAME_HEADER_SIZE;
        ++ri.seq_frame;
        // Checked after stepping on, so the next call already looks for the first frame of the
        // next message.
        if (info.flag & FRAME_FLAG_END)
            return FRAME_RECV_END;
    }

    // Cut the received bytes into frames where they lie, up to the one the reader needs.
    while (rb.recv_pos - rb.last_frame_pos >= static_cast<int>(FRAME_HEADER_SIZE)) {
        frame_info_t info;
        // The loop condition guarantees a whole header, so info is filled here, and a wrong size
        // or number is reported without waiting for the body.
        FRAMECUT cut = frame_cut(rb.mem + rb.last_frame_pos,
                                 static_cast<size_t>(rb.recv_pos - rb.last_frame_pos), &info);
        // Frames must be numbered without gaps: a frame out of order could otherwise replace one that is
        // still being read in the slot table.
        if (cut == FRAME_CUT_INVALID || info.seq != static_cast<uint64_t>(rb.seq_max + 1))
            return FRAME_RECV_BROKEN;
        if (cut == FRAME_CUT_MORE)
            break;
        frame_t* frame = reinterpret_cast<frame_t*>(rb.mem + rb.last_frame_pos);
        rb.frame[info.seq % frame_count_] = frame;
        rb.last_frame_pos += static_cast<int>(info.size);
        rb.total_recv_bytes += info.size;
        rb.seq_max = static_cast<int64_t>(info.seq);
        // Look for the reader's frame after each cut and stop there; further bytes stay uncut
        // until they are needed.
        frame_t* now = rb.frame[ri.seq_frame % frame_count_];
        if (now != nullptr) {
            *out = now;
            return FRAME_RECV_OK;
        }
    }
    return FRAME_RECV_MORE;
}

// Expects the reader at the start of a message. The previous one must be finished with
// skip_rest(), or its end shows up here as a failure and its unread bytes would be taken for a
// header.
FRAMERECV FrameReceiver::header(sc_hdr_t* hdr) {
    frame_t* frame = nullptr;
    FRAMERECV r = current(&frame);
    if (r == FRAME_RECV_END)
        return fail("prepare_recv function failed.(frame is NULL).");
    if (r != FRAME_RECV_OK)
        return r;
    int remain = static_cast<int>(frame_get_info(frame).size) - read_.pos_in_frame;
    if (remain < SC_HDR_SIZE)
        return fail("prepare_recv function failed.(remain_bytes < %d). remain_bytes: %d.", SC_HDR_SIZE,
                    remain);
    // Copied, because the position within the frame need not be aligned for the struct.
    memcpy(hdr, reinterpret_cast<char*>(frame) + read_.pos_in_frame, SC_HDR_SIZE);
    read_.pos_in_frame += SC_HDR_SIZE;
    return FRAME_RECV_OK;
}

// Gives a frame that still has bytes to read, or the reason there is none. The name in `who` only
// goes into the error text.
FRAMERECV FrameReceiver::next_readable(const char* who, frame_t** out) {
    frame_t* frame = nullptr;
    FRAMERECV r = current(&frame);
    // Empty continuation frames: leave each one (clearing its slot, so that it cannot be mistaken later for
    // the frame that reuses the slot) and go on with the next. All of them, not only the first: a frame
    // cut just now is returned without a look at its fill, so the outcome must not depend on whether
    // several empty frames arrived together or one by one.
    for (;;) {
        if (r == FRAME_RECV_END)
            return fail("%s function failed.(frame is NULL).", who);
        if (r != FRAME_RECV_OK)
            return r;
        frame_info_t info = frame_get_info(frame);
        if (static_cast<int>(info.size) != read_.pos_in_frame)
            break;
        // The message ended while the caller still wanted data. The frame stays in its slot, so
        // skip_rest() can still meet its end flag.
        if (info.flag & FRAME_FLAG_END)
            return fail("%s function failed.(unexpected eof).", who);
        buf_.frame[read_.seq_frame % frame_count_] = nullptr;
        read_.pos_in_frame = FRAME_HEADER_SIZE;
        ++read_.seq_frame;
        r = current(&frame);
    }
    *out = frame;
    return FRAME_RECV_OK;
}

// Consumes a unit of total_bytes but copies only its first read_bytes: with 4 and 10, 4 bytes are
// copied and the position moves by 10. Even a zero-byte unit needs a readable frame and fails at
// the end of a message.
FRAMERECV FrameReceiver::read_some(void* data, int read_bytes, int total_bytes, const char* who) {
    if (total_bytes < 0 || read_bytes < 0 || read_bytes > total_bytes) {
        return fail("%s function failed.(remain_bytes < total_bytes). remain_bytes: %d total_bytes: %d.", who,
                    0, total_bytes);
    }
    frame_t* frame = nullptr;
    FRAMERECV r = next_readable(who, &frame);
    if (r != FRAME_RECV_OK)
        return r;
    int remain = static_cast<int>(frame_get_info(frame).size) - read_.pos_in_frame;
    // A unit is not continued in the next frame, so too few bytes left means that the two sides
    // disagree about the layout.
    if (remain < total_bytes) {
        return fail("%s function failed.(remain_bytes < total_bytes). remain_bytes: %d total_bytes: %d.", who,
                    remain, total_bytes);
    }
    if (read_bytes > 0)
        memcpy(data, reinterpret_cast<char*>(frame) + read_.pos_in_frame, static_cast<size_t>(read_bytes));
    read_.pos_in_frame += total_bytes;
    return FRAME_RECV_OK;
}

// Like read_some() without the copy. The pointer leads into the receive buffer, so use the data
// before receiving again: room() may go back to the start and offer the same space.
FRAMERECV FrameReceiver::read_ptr(void** data_ptr, int bytes) {
    if (bytes < 0)
        return fail("read_ptr function failed.(remain_bytes < bytes). remain_bytes: %d bytes: %d.", 0, bytes);
    frame_t* frame = nullptr;
    FRAMERECV r = next_readable("read_ptr", &frame);
    if (r != FRAME_RECV_OK)
        return r;
    int remain = static_cast<int>(frame_get_info(frame).size) - read_.pos_in_frame;
    if (remain < bytes)
        return fail("read_ptr function failed.(remain_bytes < bytes). remain_bytes: %d bytes: %d.", remain,
                    bytes);
    *data_ptr = reinterpret_cast<char*>(frame) + read_.pos_in_frame;
    read_.pos_in_frame += bytes;
    return FRAME_RECV_OK;
}

// Call this once for each message. The end flag moves the reader on to the next message, so
// another call would skip that one too. After MORE, receive and call again.
FRAMERECV FrameReceiver::skip_rest() {
    for (;;) {
        frame_t* frame = nullptr;
        FRAMERECV r = current(&frame);
        if (r == FRAME_RECV_END)
            return FRAME_RECV_OK;
        if (r != FRAME_RECV_OK)
            return r;
        // Marks the frame as read to its end, so that the next current() leaves it and sees its
        // flag.
        read_.pos_in_frame = static_cast<int>(frame_get_info(frame).size);
    }
}

// ---- FrameWriter ----

FrameWriter::FrameWriter()
    : size_(0), frame_count_(0), external_(), external_count_(0), external_bytes_(0), sealed_size_(0) {
    memset(&buf_, 0, sizeof(buf_));
    error_[0] = '\0';
}

FrameWriter::~FrameWriter() {
    Free();
}

// next_frame() counts up before it numbers a frame, so starting from 0 gives the first frame
// number 1, which a fresh receiver expects.
bool FrameWriter::Init(int size) {
    Free();
    size_ = 0;
    frame_count_ = 0;
    buf_.seq_send = 0;
    return alloc_buffer(size, &buf_.mem, &buf_.frame, &size_, &frame_count_);
}

void FrameWriter::Free() {
    free_buffer(buf_.mem, size_);
    free(buf_.frame);
    memset(&buf_, 0, sizeof(buf_));
    external_count_ = 0;
    external_bytes_ = 0;
}

FRAMEWRITE FrameWriter::fail(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(error_, sizeof(error_), fmt, args);
    va_end(args);
    return FRAME_WRITE_FAILED;
}

// Opens a frame behind the previous one, which must already have been passed to sent(); that is
// what equal send_bytes and used_bytes mean.
frame_t* FrameWriter::next_frame() {
    send_buf_t& sb = buf_;
    if (sb.mem == nullptr || sb.send_bytes != sb.used_bytes) {
        fail("next_send_frame function failed. send_bytes: %d used_bytes: %d.", sb.send_bytes, sb.used_bytes);
        return nullptr;
    }
    // Go back to the front when too little is left at the end. Equal positions mean that no unsent
    // bytes are overwritten.
    if (sb.send_bytes + FRAME_BUF_WRAP >= size_) {
        sb.send_bytes = 0;
        sb.used_bytes = 0;
    }
    frame_t* frame = reinterpret_cast<frame_t*>(sb.mem + sb.send_bytes);
    ++sb.seq_send;
    external_count_ = 0;
    external_bytes_ = 0;
    // Size and flag are placeholders until seal(). With no end flag set, begin() refuses a new
    // message while this one is open.
    frame_put_word(frame, static_cast<uint64_t>(sb.seq_send), 0, 0);
    sb.used_bytes += FRAME_HEADER_SIZE;
    sb.frame[sb.seq_send % frame_count_] = frame;
    return frame;
}

void FrameWriter::rewind() {
    send_buf_t& sb = buf_;
    if (sb.mem != nullptr && sb.send_bytes == sb.used_bytes) {
        sb.send_bytes = 0;
        sb.used_bytes = 0;
    }
}

bool FrameWriter::begin(const sc_hdr_t* hdr) {
    send_buf_t& sb = buf_;
    // A message may only start once the previous one was ended.
    if (frame_count_ == 0 || sb.mem == nullptr || hdr == nullptr) {
        fail("PrepareSend function failed.");
        return false;
    }
    // Before the first frame there is nothing to check. Later, the last frame must carry the end
    // flag from seal() and have gone through sent().
    if (sb.seq_send > 0) {
        const frame_t* last = sb.frame[sb.seq_send % frame_count_];
        if (last == nullptr || (frame_get_info(last).flag & FRAME_FLAG_END) == 0 ||
            sb.send_bytes != sb.used_bytes) {
            fail("PrepareSend function failed.");
            return false;
        }
    }
    if (next_frame() == nullptr)
        return false;
    // next_frame() has moved used_bytes past the frame header, so the message header follows it
    // directly.
    memcpy(sb.mem + sb.used_bytes, hdr, SC_HDR_SIZE);
    sb.used_bytes += SC_HDR_SIZE;
    return true;
}

FRAMEWRITE FrameWriter::check_unit_space() {
    // An open frame holds at least its header, so used_bytes lies beyond send_bytes; equal
    // positions mean that no frame is open.
    const send_buf_t& sb = buf_;
    if (sb.mem == nullptr || sb.send_bytes >= sb.used_bytes)
        return fail("write_some function failed. send_bytes: %d used_bytes: %d.", sb.send_bytes,
                    sb.used_bytes);
    return FRAME_WRITE_OK;
}

// Counterpart of read_some(): write_bytes are copied and total_bytes are taken up. FULL changes
// nothing; the caller seals the frame as not last, calls sent(false) and puts the unit again.
FRAMEWRITE FrameWriter::put_checked(const void* data, int write_bytes, int total_bytes) {
    send_buf_t& sb = buf_;
    // A unit above FRAME_MAX_DATA has to fail here: FULL would make the caller retry with new
    // frames without end.
    if (total_bytes < 0 || write_bytes < 0 || write_bytes > total_bytes ||
        total_bytes > static_cast<int>(FRAME_MAX_DATA)) {
        return fail("write_some function failed. write unit of %d bytes exceeds %d.", total_bytes,
                    static_cast<int>(FRAME_MAX_DATA));
    }
    if (check_unit_space() != FRAME_WRITE_OK)
        return FRAME_WRITE_FAILED;
    if (sb.used_bytes + total_bytes > size_ || frame_bytes() + total_bytes > static_cast<int>(FRAME_MAX_SIZE))
        return FRAME_WRITE_FULL;
    if (write_bytes > 0)
        memcpy(sb.mem + sb.used_bytes, data, static_cast<size_t>(write_bytes));
    sb.used_bytes += total_bytes;
    return FRAME_WRITE_OK;
}

// Records a large unit by pointer instead of copying it. The caller's bytes must stay alive and
// unchanged until the frame has been sent. Null data and sizes outside the range go to put().
FRAMEWRITE FrameWriter::put_external(const void* data, int bytes) {
    if (data == nullptr || bytes < FRAME_EXTERNAL_MIN || bytes > static_cast<int>(FRAME_MAX_DATA))
        return put(data, bytes, bytes);
    if (check_unit_space() != FRAME_WRITE_OK)
        return FRAME_WRITE_FAILED;
    // The unit takes no buffer space, so only the frame's size decides whether it starts a new frame,
    // exactly as for a copied unit.
    if (frame_bytes() + bytes > static_cast<int>(FRAME_MAX_SIZE))
        return FRAME_WRITE_FULL;
    if (external_count_ >= FRAME_MAX_EXTERNAL)
        return fail("write_some function failed. more than %d large units in one frame.", FRAME_MAX_EXTERNAL);
    external_unit_t& unit = external_[external_count_++];
    // The offset among the frame's buffered bytes at which the unit belongs; earlier external
    // units are not counted in it.
    unit.pos = buf_.used_bytes - buf_.send_bytes;
    unit.bytes = bytes;
    unit.data = static_cast<const char*>(data);
    external_bytes_ += bytes;
    return FRAME_WRITE_OK;
}

// Up to two entries are written per external unit plus one for the rest, so iov needs room for 2 *
// FRAME_MAX_EXTERNAL + 1. With 60 buffered bytes and a 9000-byte unit at position 40, the pieces
// are 40, 9000 and 20.
int FrameWriter::seal(bool last, struct iovec* iov, int* count, bool* external) {
    send_buf_t& sb = buf_;
    frame_t* frame = sb.frame[sb.seq_send % frame_count_];
    int size = frame_bytes();
    // Must come before the pieces go out, since the header lies in the first of them.
    frame_set_size_flag(frame, static_cast<uint32_t>(size), last ? FRAME_FLAG_END : 0);
    // The buffered bytes and the external units in wire order: buffered bytes before each unit's
    // position, the unit, and after the last unit the rest of the buffered bytes.
    char* base = reinterpret_cast<char*>(frame);
    if (external_count_ == 0) {
        iov[0].iov_base = base;
        iov[0].iov_len = static_cast<size_t>(size);
        *count = 1;
        *external = false;
        sealed_size_ = size;
        return size;
    }
    int n = 0;
    int pos = 0;
    for (int i = 0; i < external_count_; ++i) {
        const external_unit_t& unit = external_[i];
        // Units put directly after one another share a position, and then no buffered piece goes
        // between them.
        if (unit.pos > pos) {
            iov[n].iov_base = base + pos;
            iov[n].iov_len = static_cast<size_t>(unit.pos - pos);
            ++n;
            pos = unit.pos;
        }
        iov[n].iov_base = const_cast<char*>(unit.data);
        iov[n].iov_len = static_cast<size_t>(unit.bytes);
        ++n;
    }
    int buffered = sb.used_bytes - sb.send_bytes;
    if (buffered > pos) {
        iov[n].iov_base = base + pos;
        iov[n].iov_len = static_cast<size_t>(buffered - pos);
        ++n;
    }
    *count = n;
    *external = true;
    // The caller's bytes are not looked at again, whatever the outcome.
    external_count_ = 0;
    external_bytes_ = 0;
    // Kept for sent(), because the count of external bytes has just been cleared.
    sealed_size_ = size;
    return size;
}

// Call this after all pieces from seal() have gone out, with the same `last`. If the message goes
// on, a new frame is open on return and units can be put at once; otherwise begin() opens the
// next.
void FrameWriter::sent(bool last) {
    send_buf_t& sb = buf_;
    if (last) {
        // Rewinding used_bytes first makes both positions 0 below, so they stay equal as begin()
        // requires.
        if (sb.used_bytes + FRAME_BUF_WRAP >= size_)
            sb.used_bytes = 0;
        sb.total_send_bytes += sealed_size_;
        sb.send_bytes = sb.used_bytes;
        return;
    }
    // Read before next_frame(), which moves seq_send on to the new frame.
    sb.seq_ack = static_cast<int64_t>(frame_get_info(sb.frame[sb.seq_send % frame_count_]).seq);
    sb.total_ack_bytes += sealed_size_;
    // next_frame() refuses to open a frame until the two positions are equal.
    sb.send_bytes = sb.used_bytes;
    next_frame();
}

}  // namespace Base
}  // namespace QOR
