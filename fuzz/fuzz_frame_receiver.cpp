// The frame receiver (FrameReceiver, the receiving side's framing without I/O) on bytes from a peer, in
// memory: the stream is handed to the receiver in pieces whenever it asks for more bytes, and a reader takes
// message after message (heartbeats skipped, as the session's PrepareRecv does), reads each body with a
// scripted series of typed reads, and leaves it, exactly as the dispatch thread and the handlers do through
// the session.
//   input: u8 mode, u8 script length, script bytes (groups of a count and that many read operations, one
//   group per message), (mode >> 5) bytes of receive sizes, then
//     mode bit 0 clear: the raw byte stream of the peer;
//     mode bit 0 set:   a compact description of well-formed messages (seq numbered, possibly many times
//                       repeated so that the buffer wraps), optionally with one byte corrupted.
// Checks: no memory error; a heartbeat is never returned; a refused read names itself; for well-formed
// streams every read returns exactly the bytes the peer framed, fails exactly when it would cross a frame
// boundary or the message's end, and the messages arrive in order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_common.h"
#include "qbase_error.h"
#include "qbase_exception.h"
#include "qbase_frames.h"
#include "qbase_session_tcp.h"
#include "qbase_stream.h"
#include "qbase_types.h"

namespace {

using qor_fuzz::Bytes;
using qor_fuzz::Input;
using namespace QOR::Base;

// The reader's side of a session over a FrameReceiver: the typed reads of Stream, failing as the session
// does (SessionException with code 13). Bytes come from the stream in pieces: for its first 64 receives, at
// most the next scripted count of bytes, so that frames arrive cut at many places (and large streams
// still go fast); after that as much as the receiver has room for.
class ReceiverReader : public Stream {
  public:
    ReceiverReader(const Bytes& stream, const Bytes& chunks) : stream_(stream), chunks_(chunks) {
        if (!rx_.Init(SESSION_TCP_BUF_SIZE))
            qor_fuzz::fuzz_fail("Init failed");
    }
    // The next message other than a heartbeat; its header.
    sc_hdr_t next_message() {
        for (;;) {
            sc_hdr_t hdr;
            run([&] { return rx_.header(&hdr); });
            if (hdr.code != SC_HEARTBEAT)
                return hdr;
            run([&] { return rx_.skip_rest(); });
        }
    }
    void end_message() {
        run([&] { return rx_.skip_rest(); });
    }
    void read_ptr(void** data_ptr, int bytes) override {
        run([&] { return rx_.read_ptr(data_ptr, bytes); });
    }
    void read_some(void* data, int read_bytes, int total_bytes) override {
        run([&] { return rx_.read_some(data, read_bytes, total_bytes); });
    }
    void write_some(const void*, int, int) override { qor_fuzz::fuzz_fail("the reader never writes"); }

  protected:
    void read_overflow(int32_t len, int32_t buf_size) override {
        char msg[128];
        snprintf(msg, sizeof(msg), "read function failed.(length > buffer). length: %d buffer: %d.", len,
                 buf_size);
        throw SessionException(BASE_ERROR_SESSION_IO, msg, __FILE__, __LINE__);
    }

  private:
    template <typename Op>
    void run(Op op) {
        for (;;) {
            FRAMERECV r = op();
            if (r == FRAME_RECV_OK || r == FRAME_RECV_END)
                return;
            if (r == FRAME_RECV_MORE && feed())
                continue;
            const char* why = r == FRAME_RECV_MORE     ? "get_recv_frame function failed(SOCKET ERROR)."
                              : r == FRAME_RECV_BROKEN ? "get_recv_frame function failed. Invalid packet"
                                                       : rx_.error();
            if (r == FRAME_RECV_FAILED)
                FUZZ_CHECK(strstr(why, "function failed.") != nullptr, "a refusal without its text");
            throw SessionException(BASE_ERROR_SESSION_IO, why, __FILE__, __LINE__);
        }
    }
    // Gives the receiver the next piece of the stream; false at its end (the peer closed).
    bool feed() {
        if (pos_ >= stream_.size())
            return false;
        char* at = nullptr;
        int room = 0;
        if (!rx_.room(&at, &room))
            return false;
        size_t n = stream_.size() - pos_;
        if (!chunks_.empty() && receives_ < 64) {
            size_t limit = 1 + chunks_[receives_ % chunks_.size()] * 97;
            n = n < limit ? n : limit;
        }
        n = n < static_cast<size_t>(room) ? n : static_cast<size_t>(room);
        ++receives_;
        memcpy(at, stream_.data() + pos_, n);
        rx_.received(static_cast<int>(n));
        pos_ += n;
        return true;
    }

    FrameReceiver rx_;
    const Bytes& stream_;
    Bytes chunks_;
    size_t pos_ = 0;
    size_t receives_ = 0;
};

// ---- Well-formed streams and what reading them must give ----

struct GenFrame {
    Bytes data;  // the frame's data (the first frame's begins with the service-call header)
};
struct GenMsg {
    uint16_t code;
    std::vector<GenFrame> frames;
};

const int kSizes[16] = {0, 1, 2, 3, 4, 7, 8, 16, 20, 24, 258, 1000, 40000, 65500, 65501, -1};

// Pseudo-random frame contents, made once: a frame's bytes are a slice of it at an offset the input picks
// (a copy, not a loop per byte, which coverage instrumentation would make slow).
const uint8_t* pattern() {
    static std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(65536 + 4096);
        uint32_t state = 0x9e3779b9u;
        for (uint8_t& x : b) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            x = static_cast<uint8_t>(state);
        }
        return b;
    }();
    return bytes.data();
}

// Messages described by the input: at most 32, and no more once they hold 640 KB (the repetition makes
// the stream long, not the description).
std::vector<GenMsg> describe(Input& in) {
    std::vector<GenMsg> msgs;
    size_t total = 0;
    while (in.remaining() > 0 && msgs.size() < 32 && total < (640u << 10)) {
        GenMsg m;
        uint8_t kind = in.u8();
        m.code = (kind & 7) == 0 ? SC_HEARTBEAT : static_cast<uint16_t>(in.u16());
        if (m.code == SC_HEARTBEAT) {
            m.frames.push_back(GenFrame());
            qor_fuzz::put_sc_hdr(m.frames[0].data, m.code);
            msgs.push_back(std::move(m));
            continue;
        }
        int nframes = 1 + (kind >> 3) % 4;
        const uint8_t* fill = pattern() + in.u32() % 4096;
        for (int f = 0; f < nframes; ++f) {
            GenFrame fr;
            size_t size = in.u16() % 65501;
            if (f == 0) {
                qor_fuzz::put_sc_hdr(fr.data, m.code);
                size = size > 65484 ? 65484 : size;
            }
            fr.data.insert(fr.data.end(), fill, fill + size);
            total += fr.data.size();
            m.frames.push_back(std::move(fr));
        }
        msgs.push_back(std::move(m));
    }
    return msgs;
}

// Expected reader state over the messages that the reader should see (heartbeats removed).
class Model {
  public:
    explicit Model(std::vector<const GenMsg*> msgs) : msgs_(std::move(msgs)) {}
    bool has_next() const { return next_ < msgs_.size(); }
    const GenMsg& begin() {
        cur_ = next_++;
        frame_ = 0;
        pos_ = 16;
        return *msgs_[cur_];
    }
    // The n bytes that a read of n must give, or null when the read must fail.
    const uint8_t* read(int n) {
        if (n < 0)
            return nullptr;
        const std::vector<GenFrame>& frames = msgs_[cur_]->frames;
        // A read leaves the frames read to their end, empty ones included, but never the message's last.
        while (pos_ == frames[frame_].data.size()) {
            if (frame_ + 1 == frames.size())
                return nullptr;
            ++frame_;
            pos_ = 0;
        }
        size_t remain = frames[frame_].data.size() - pos_;
        if (remain < static_cast<size_t>(n))
            return nullptr;
        const uint8_t* p = frames[frame_].data.data() + pos_;
        pos_ += static_cast<size_t>(n);
        return p;
    }

  private:
    std::vector<const GenMsg*> msgs_;
    size_t next_ = 0, cur_ = 0, frame_ = 0, pos_ = 0;
};

// The peer's bytes: the messages `repeat` times over, with consecutive frame numbers, up to about 1.2 MB
// (enough to wrap the 512 KiB receive buffer twice).
Bytes encode(const std::vector<GenMsg>& msgs, int repeat, std::vector<const GenMsg*>* seen) {
    Bytes out;
    uint64_t seq = 1;
    for (int r = 0; r < repeat; ++r) {
        for (const GenMsg& m : msgs) {
            if (out.size() > (1200u << 10))
                return out;
            for (size_t f = 0; f < m.frames.size(); ++f)
                qor_fuzz::put_frame(out, seq++, f + 1 == m.frames.size() ? 2 : 0, m.frames[f].data);
            if (m.code != SC_HEARTBEAT)
                seen->push_back(&m);
        }
    }
    return out;
}

}  // namespace

namespace {

// What a counted read (a 32-bit length, then that many bytes when it is above 0) must do: false when it
// must fail. `cap` is the destination's size, or -1 for reads in place.
bool model_counted(Model* model, int cap, const uint8_t** body, int32_t* len) {
    const uint8_t* p = model->read(4);
    if (p == nullptr)
        return false;
    memcpy(len, p, 4);
    *body = nullptr;
    if (*len <= 0)
        return true;
    if (cap >= 0 && *len > cap)
        return false;
    *body = model->read(*len);
    return *body != nullptr;
}

// One scripted read of the current message; false when the session failed. With a model, the outcome
// and the bytes are checked against it.
bool scripted_read(ReceiverReader* s, uint8_t op, Model* model) {
    int n = kSizes[(op >> 3) % 16];
    int cap = n > 0 ? n : 0;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[cap]);
    const uint8_t* want = nullptr;
    int32_t want_len = 0;
    bool ok_expected = true;
    int kind = op & 7;
    if (model != nullptr) {
        if (kind < 4) {
            want = model->read(n);
            ok_expected = want != nullptr;
        } else {
            ok_expected = model_counted(model, (kind == 5 || kind == 7) ? cap : -1, &want, &want_len);
        }
    }
    try {
        switch (kind) {
            case 0:
            case 1:
                s->read_some(buf.get(), n, n);
                if (want != nullptr && n > 0)
                    FUZZ_CHECK(memcmp(buf.get(), want, static_cast<size_t>(n)) == 0, "read_some bytes");
                break;
            case 2:
            case 3: {
                void* p = nullptr;
                s->read_ptr(&p, n);
                if (n > 0) {
                    // Touch every byte, so that a pointer outside the buffer is caught.
                    memcpy(buf.get(), p, static_cast<size_t>(n));
                    if (want != nullptr)
                        FUZZ_CHECK(memcmp(buf.get(), want, static_cast<size_t>(n)) == 0, "read_ptr bytes");
                }
                break;
            }
            case 4: {
                char* text = nullptr;
                *s >> &text;
                if (model != nullptr)
                    FUZZ_CHECK((text != nullptr) == (want_len > 0), "counted text presence");
                if (text != nullptr) {
                    if (model != nullptr)
                        FUZZ_CHECK(text[want_len - 1] == '\0', "counted text not terminated");
                    (void)strlen(text);
                    if (want != nullptr)
                        FUZZ_CHECK(memcmp(text, want, static_cast<size_t>(want_len - 1)) == 0, "text bytes");
                }
                break;
            }
            case 5:
                s->read_string(reinterpret_cast<char*>(buf.get()), cap);
                if (cap > 0)
                    FUZZ_CHECK(memchr(buf.get(), '\0', static_cast<size_t>(cap)) != nullptr,
                               "read_string NUL");
                if (want != nullptr && want_len > 1)
                    FUZZ_CHECK(memcmp(buf.get(), want, static_cast<size_t>(want_len - 1)) == 0,
                               "string bytes");
                break;
            case 6: {
                byte_t* p = nullptr;
                int32_t len = s->ReadPtr(&p);
                if (model != nullptr)
                    FUZZ_CHECK(len == (want_len > 0 ? want_len : 0), "ReadPtr length");
                if (len > 0) {
                    std::unique_ptr<uint8_t[]> copy(new uint8_t[len]);
                    memcpy(copy.get(), p, static_cast<size_t>(len));
                    if (want != nullptr)
                        FUZZ_CHECK(memcmp(copy.get(), want, static_cast<size_t>(len)) == 0, "ReadPtr bytes");
                }
                break;
            }
            default: {
                int32_t len = s->Read(buf.get(), cap);
                if (model != nullptr)
                    FUZZ_CHECK(len == (want_len > 0 ? want_len : 0), "Read length");
                if (want != nullptr && len > 0)
                    FUZZ_CHECK(memcmp(buf.get(), want, static_cast<size_t>(len)) == 0, "Read bytes");
                break;
            }
        }
    } catch (const SessionException& e) {
        FUZZ_CHECK(e.error_code() == 13, e.error_message());
        FUZZ_CHECK(model == nullptr || !ok_expected, e.error_message());
        return false;
    }
    FUZZ_CHECK(model == nullptr || ok_expected,
               "a read succeeded across a frame boundary or the message's end");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    uint8_t mode = in.u8();
    Bytes script = in.take(in.u8() % 64);
    Bytes chunks = in.take(mode >> 5);

    Bytes stream;
    std::vector<GenMsg> msgs;
    std::vector<const GenMsg*> seen;
    bool modelled = false;
    if (mode & 1) {
        int repeat = 1 + in.u8() % 24;
        uint32_t corrupt_at = in.u32();
        uint8_t corrupt_xor = in.u8();
        msgs = describe(in);
        stream = encode(msgs, repeat, &seen);
        modelled = true;
        if (corrupt_xor != 0 && corrupt_at < stream.size()) {
            stream[corrupt_at] ^= corrupt_xor;
            modelled = false;
        }
    } else {
        stream = in.rest();
    }

    ReceiverReader reader(stream, chunks);

    Model model(seen);
    size_t step = 0;
    int read_count = 0;
    for (int m = 0; m < 4096; ++m) {
        sc_hdr_t hdr;
        const GenMsg* expected = modelled && model.has_next() ? &model.begin() : nullptr;
        try {
            hdr = reader.next_message();
        } catch (const SessionException& e) {
            // A well-formed stream fails only at its end, once every message has been read.
            FUZZ_CHECK(!modelled || expected == nullptr, e.error_message());
            break;
        }
        FUZZ_CHECK(hdr.code != SC_HEARTBEAT, "a heartbeat was handed out");
        if (expected != nullptr)
            FUZZ_CHECK(hdr.code == expected->code, "messages out of order");
        FUZZ_CHECK(!modelled || expected != nullptr, "a message the peer never sent");

        bool alive = true;
        // The script is read round and round in groups: a count (0 to 7), then that many read operations.
        int ops = script.empty() ? 0 : script[step++ % script.size()] % 8;
        for (int i = 0; i < ops && alive; ++i)
            alive = scripted_read(&reader, script[step++ % script.size()], expected ? &model : nullptr);
        if (!alive) {
            modelled = false;
            break;
        }
        ++read_count;
        try {
            reader.end_message();
        } catch (const SessionException&) {
            FUZZ_CHECK(!modelled, "leaving a message failed on a well-formed stream");
            break;
        }
    }
    if (getenv("QOR_FUZZ_VERBOSE") != nullptr)
        fprintf(stderr, "stream %zu bytes, %zu messages framed, %d read, model %s\n", stream.size(),
                seen.size(), read_count, modelled ? "held" : "off");
    return 0;
}
