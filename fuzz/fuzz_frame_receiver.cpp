// The TCP session's receiving side on bytes from a peer: a real SessionTCP reads from one end of a
// socketpair while a peer thread writes the other end and then closes it. The reader takes message after
// message with PrepareRecv, reads each body with a scripted series of typed reads, and ends it with
// EndRecv, exactly as the dispatch thread and the handlers do.
//   input: u8 mode, u8 script length, script bytes (groups of a count and that many read operations, one
//   group per message), (mode >> 5) bytes of receive sizes, then
//     mode bit 0 clear: the raw byte stream of the peer;
//     mode bit 0 set:   a compact description of well-formed messages (seq numbered, possibly many times
//                       repeated so that the buffer wraps), optionally with one byte corrupted.
// Checks: no memory error; a heartbeat is never returned; a failure always closes the session and frees
// the read lock; for well-formed streams every read returns exactly the bytes the peer framed, fails
// exactly when it would cross a frame boundary or the message's end, and the messages arrive in order.
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_common.h"
#include "qbase_exception.h"
#include "qbase_session_tcp.h"
#include "qbase_socket.h"
#include "qbase_types.h"

namespace {

using qor_fuzz::Bytes;
using qor_fuzz::Input;
using namespace QOR::Base;

// For its first 64 calls, receives at most the next scripted count of bytes per call, so that frames
// arrive cut at many places (and large streams still go fast).
class ChunkSocket : public QOSocket {
  public:
    ChunkSocket() : QOSocket(QOR_PROTOCOL_TCP, true) {}
    void set_chunks(const Bytes& chunks) { chunks_ = chunks; }
    int Recv(char* buf, int bytes, int timeout) override {
        if (!chunks_.empty() && next_ < 64) {
            int limit = 1 + chunks_[next_++ % chunks_.size()] * 97;
            if (bytes > limit)
                bytes = limit;
        }
        return QOSocket::Recv(buf, bytes, timeout);
    }

  private:
    Bytes chunks_;
    size_t next_ = 0;
};

class ProbeSession : public SessionTCP {
  public:
    bool read_lock_free() {
        if (read_held_by_caller() || !os_mutex_trylock(&read_mutex_))
            return false;
        os_mutex_unlock(&read_mutex_);
        return true;
    }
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
bool scripted_read(ProbeSession* s, uint8_t op, Model* model) {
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
        FUZZ_CHECK(!s->is_valid(), "a failed read left the session valid");
        FUZZ_CHECK(s->read_lock_free(), "a failed read kept the read lock");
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

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        qor_fuzz::fuzz_fail("socketpair failed");
    ChunkSocket* socket = new ChunkSocket();
    socket->socket_attach(fds[0]);
    socket->set_chunks(chunks);
    std::unique_ptr<ProbeSession> session(new ProbeSession());
    session->set_socket(socket);
    if (!session->Initialize(SESSION_TCP_BUF_SIZE))
        qor_fuzz::fuzz_fail("Initialize failed");

    qor_fuzz::Peer peer;
    peer.Start(fds[1], stream, true);

    Model model(seen);
    size_t step = 0;
    int read_count = 0;
    for (int m = 0; m < 4096; ++m) {
        const sc_hdr_t* hdr = nullptr;
        const GenMsg* expected = modelled && model.has_next() ? &model.begin() : nullptr;
        try {
            session->PrepareRecv(hdr);
        } catch (const SessionException& e) {
            FUZZ_CHECK(!session->is_valid(), "a failed PrepareRecv left the session valid");
            FUZZ_CHECK(session->read_lock_free(), "a failed PrepareRecv kept the read lock");
            // A well-formed stream fails only at its end, once every message has been read.
            FUZZ_CHECK(!modelled || expected == nullptr, e.error_message());
            break;
        }
        FUZZ_CHECK(hdr != nullptr && hdr->code != SC_HEARTBEAT, "PrepareRecv returned a heartbeat");
        if (expected != nullptr)
            FUZZ_CHECK(hdr->code == expected->code, "messages out of order");
        FUZZ_CHECK(!modelled || expected != nullptr, "a message the peer never sent");

        bool alive = true;
        // The script is read round and round in groups: a count (0 to 7), then that many read operations.
        int ops = script.empty() ? 0 : script[step++ % script.size()] % 8;
        for (int i = 0; i < ops && alive; ++i)
            alive = scripted_read(session.get(), script[step++ % script.size()], expected ? &model : nullptr);
        if (!alive) {
            modelled = false;
            break;
        }
        ++read_count;
        try {
            session->EndRecv();
        } catch (const SessionException&) {
            FUZZ_CHECK(!modelled, "EndRecv failed on a well-formed stream");
            FUZZ_CHECK(session->read_lock_free(), "a failed EndRecv kept the read lock");
            break;
        }
    }
    session->Close();
    peer.Join();
    if (getenv("QOR_FUZZ_VERBOSE") != nullptr)
        fprintf(stderr, "stream %zu bytes, %zu messages framed, %d read, model %s\n", stream.size(),
                seen.size(), read_count, modelled ? "held" : "off");
    return 0;
}
