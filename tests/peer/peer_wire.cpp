/*
 * Encodes frames and messages by appending to byte vectors, and decodes a stream back into
 * messages. The appending functions grow the vector first and then fill the new bytes through the
 * pointer forms. On the way back, Feed stores raw bytes in buf_, and Next checks and takes frames
 * from begin_ on, gathering their data in data_ until the end flag, when split_message fills the
 * result. One Feed may complete several messages, so Next is called until it stops returning
 * kMessage.
 */
#include "peer_wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qor_peer {

void put_le16(Bytes& out, uint16_t v) {
    // The old size is kept as an offset because resize may move the storage. Appending 0x1234 adds
    // the bytes 34 12.
    size_t at = out.size();
    out.resize(at + 2);
    put_le16(out.data() + at, v);
}
void put_le32(Bytes& out, uint32_t v) {
    size_t at = out.size();
    out.resize(at + 4);
    put_le32(out.data() + at, v);
}
void put_le64(Bytes& out, uint64_t v) {
    size_t at = out.size();
    out.resize(at + 8);
    put_le64(out.data() + at, v);
}
void put_raw(Bytes& out, const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}
void put_field(Bytes& out, const std::string& text, size_t width) {
    for (size_t i = 0; i < width; ++i)
        out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}
void put_text(Bytes& out, const char* text) {
    if (text == nullptr) {
        put_le32(out, 0);
        return;
    }
    // An empty text differs from null: it has length 1 and a lone NUL. "ab" becomes 03 00 00 00 61
    // 62 00.
    size_t n = strlen(text) + 1;
    put_le32(out, static_cast<uint32_t>(n));
    put_raw(out, text, n);
}

uint16_t get_le16(const Bytes& v, size_t off) {
    return static_cast<uint16_t>(v.at(off) | (v.at(off + 1) << 8));
}
uint32_t get_le32(const Bytes& v, size_t off) {
    (void)v.at(off + 3);  // throws when the field runs past the end
    return get_le32(v.data() + off);
}
uint64_t get_le64(const Bytes& v, size_t off) {
    (void)v.at(off + 7);
    return get_le64(v.data() + off);
}
std::string get_field(const uint8_t* at, size_t width) {
    size_t n = 0;
    while (n < width && at[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(at), n);
}
std::string hex(const uint8_t* p, size_t n) {
    std::string out;
    // Room for a space, two digits and the NUL.
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), i == 0 ? "%02x" : " %02x", p[i]);
        out += b;
    }
    return out;
}
std::string hex(const Bytes& v, size_t off, size_t n) {
    if (off >= v.size())
        return std::string();
    // The default n is SIZE_MAX, so the minimum cuts it to what is left after off.
    return hex(v.data() + off, std::min(n, v.size() - off));
}

void put_frame(Bytes& out, uint64_t seq, uint8_t flag, const Bytes& data, int size_override) {
    // An override changes only the size written, not the data appended. Without one, data may hold
    // up to 65500 bytes (65532 - 32) to stay within kFrameMax; nothing is split here.
    size_t size = size_override >= 0 ? static_cast<size_t>(size_override) : kFrameHeader + data.size();
    size_t at = out.size();
    out.resize(at + kFrameHeader);
    put_frame_head(out.data() + at, seq, flag, static_cast<uint16_t>(size));
    out.insert(out.end(), data.begin(), data.end());
}
void put_sc_head(Bytes& out, const ScHead& h) {
    size_t at = out.size();
    out.resize(at + kScHeader);
    put_sc_head(out.data() + at, h);
}
void put_message(Bytes& out, uint64_t seq, const ScHead& h, const Bytes& body) {
    // The data is built first because the frame header needs its length: a body of 10 bytes gives
    // 26 bytes of data and a frame size of 58.
    Bytes data;
    data.reserve(kScHeader + body.size());
    put_sc_head(data, h);
    data.insert(data.end(), body.begin(), body.end());
    put_frame(out, seq, kFlagEnd, data);
}

std::vector<uint64_t> Message::frame_seqs() const {
    std::vector<uint64_t> seqs;
    for (const Frame& f : frames)
        seqs.push_back(f.seq);
    return seqs;
}

bool split_message(const Bytes& data, Message* m) {
    // On false m is left as it was; on true its frames list is still not touched.
    if (data.size() < kScHeader)
        return false;
    ScHead h = get_sc_head(data.data());
    m->magic = h.magic;
    m->code = h.code;
    m->status = h.status;
    m->acc_id = h.acc_id;
    m->sequence = h.sequence;
    m->header.assign(data.begin(), data.begin() + kScHeader);
    m->body.assign(data.begin() + kScHeader, data.end());
    return true;
}

void WireReader::Feed(const uint8_t* p, size_t n) {
    // Drop what was consumed once it is most of the buffer, so that a long stream copies little.
    if (begin_ > 0 && begin_ >= buf_.size() / 2) {
        // With 150 bytes held and 100 of them taken, only the remaining 50 are moved to the front.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(begin_));
        begin_ = 0;
    }
    buf_.insert(buf_.end(), p, p + n);
}

WireReader::Status WireReader::Next(Message* m) {
    if (!error_.empty())
        return kBroken;
    while (buf_.size() - begin_ >= kFrameHeader) {
        const uint8_t* at = buf_.data() + begin_;
        FrameHead head = get_frame_head(at);
        // The rules need only the header, so a bad frame is reported before its data has come. The
        // first broken rule sets the error.
        if (head.size < kFrameHeader || head.size > kFrameMax) {
            error_ = "frame size " + std::to_string(head.size) + " at seq " + std::to_string(head.seq);
        } else if (head.seq != next_seq_) {
            error_ =
                "frame seq " + std::to_string(head.seq) + " where " + std::to_string(next_seq_) + " was due";
        } else if ((head.flag & ~kFlagEnd) != 0) {
            // Size 47 leaves 15 bytes of data and fails, while 48 just fits. Later frames of the
            // message may be shorter, even without data.
            error_ = "frame flag " + std::to_string(head.flag) + " at seq " + std::to_string(head.seq);
        } else if (!in_message_ && head.size - kFrameHeader < kScHeader) {
            error_ = "first frame of a message without a whole service-call header at seq " +
                     std::to_string(head.seq);
        }
        if (!error_.empty())
            return kBroken;
        // Nothing has been taken yet, so the next call reads the same header again.
        if (buf_.size() - begin_ < head.size)
            return kNeedMore;
        data_.insert(data_.end(), at + kFrameHeader, at + head.size);
        if (keep_frames_) {
            Frame f;
            f.seq = head.seq;
            f.flag = head.flag;
            f.size = head.size;
            f.bytes.assign(at, at + head.size);
            frames_.push_back(std::move(f));
        }
        // This and data_ outlive the call, so a message may be gathered over many calls that
        // return kNeedMore.
        in_message_ = true;
        begin_ += head.size;
        ++next_seq_;
        if (head.flag & kFlagEnd) {
            *m = Message();
            // The result needs no check, since the first frame was made to hold at least the 16
            // header bytes.
            split_message(data_, m);
            if (keep_frames_)
                m->frames = std::move(frames_);
            // A moved-from vector has no promised content, so it is emptied before the next
            // message.
            frames_.clear();
            data_.clear();
            in_message_ = false;
            return kMessage;
        }
    }
    return kNeedMore;
}

}  // namespace qor_peer
