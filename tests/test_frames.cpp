// FrameReceiver and FrameWriter in memory, without sockets or threads. The receiver is given byte streams
// encoded by hand (raw_frame, raw_sc_hdr) cut at every offset and must hand out the same reads whatever the
// cut; the writer's frames are compared byte for byte with the same hand encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "peer_wire.h"
#include "qbase_frames.h"
#include "raw_peer.h"

using namespace QOR::Base;
using QOR::Test::Bytes;
using QOR::Test::ByteVec;
using QOR::Test::concat;
using QOR::Test::hex;
using QOR::Test::raw_frame;
using QOR::Test::raw_sc_hdr;

namespace {

const uint8_t END = 2;

ByteVec cat(ByteVec a, const ByteVec& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

ByteVec pattern(size_t n, uint8_t seed) {
    ByteVec v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// ---- The receiver ----

// Gives the receiver the stream in pieces: up to each cut offset in turn, then the rest, as far as the
// receiver's room allows.
class Feeder {
  public:
    Feeder(FrameReceiver* rx, const ByteVec& bytes, std::vector<size_t> cuts)
        : rx_(rx), bytes_(bytes), cuts_(std::move(cuts)) {}
    // False once every byte has been given.
    bool feed() {
        if (pos_ >= bytes_.size())
            return false;
        size_t until = bytes_.size();
        while (next_cut_ < cuts_.size() && cuts_[next_cut_] <= pos_)
            ++next_cut_;
        if (next_cut_ < cuts_.size())
            until = cuts_[next_cut_];
        char* at = nullptr;
        int room = 0;
        if (!rx_->room(&at, &room))
            return false;
        size_t n = until - pos_;
        if (n > static_cast<size_t>(room))
            n = static_cast<size_t>(room);
        memcpy(at, bytes_.data() + pos_, n);
        rx_->received(static_cast<int>(n));
        pos_ += n;
        return true;
    }

  private:
    FrameReceiver* rx_;
    const ByteVec& bytes_;
    std::vector<size_t> cuts_;
    size_t pos_ = 0;
    size_t next_cut_ = 0;
};

// Repeats op while it asks for more bytes and the feeder has some.
template <typename Op>
FRAMERECV pump(Feeder* feeder, Op op) {
    for (;;) {
        FRAMERECV r = op();
        if (r != FRAME_RECV_MORE || !feeder->feed())
            return r;
    }
}

// One step of a reader's script and what it must give.
struct Step {
    enum Kind { HEADER, COPY, IN_PLACE, SKIP } kind;
    int bytes;     // COPY, IN_PLACE: how many
    ByteVec want;  // HEADER: the 16 header bytes; COPY, IN_PLACE: the bytes
};

Step header(uint16_t code) {
    return {Step::HEADER, 16, raw_sc_hdr(code)};
}
Step copy(const ByteVec& want) {
    return {Step::COPY, static_cast<int>(want.size()), want};
}
Step in_place(const ByteVec& want) {
    return {Step::IN_PLACE, static_cast<int>(want.size()), want};
}
Step skip() {
    return {Step::SKIP, 0, {}};
}

// Runs the script over the stream cut at cuts; an empty string when every step gave what it must.
std::string run_script(const ByteVec& stream, const std::vector<Step>& script, std::vector<size_t> cuts,
                       int buf_size = 524288) {
    FrameReceiver rx;
    if (!rx.Init(buf_size))
        return "Init failed";
    Feeder feeder(&rx, stream, std::move(cuts));
    for (size_t i = 0; i < script.size(); ++i) {
        const Step& step = script[i];
        std::string at = "step " + std::to_string(i) + ": ";
        FRAMERECV r;
        ByteVec got;
        switch (step.kind) {
            case Step::HEADER: {
                sc_hdr_t hdr;
                r = pump(&feeder, [&] { return rx.header(&hdr); });
                got.assign(reinterpret_cast<uint8_t*>(&hdr), reinterpret_cast<uint8_t*>(&hdr) + 16);
                break;
            }
            case Step::COPY:
                got.resize(static_cast<size_t>(step.bytes));
                r = pump(&feeder, [&] { return rx.read_some(got.data(), step.bytes, step.bytes); });
                break;
            case Step::IN_PLACE: {
                void* p = nullptr;
                r = pump(&feeder, [&] { return rx.read_ptr(&p, step.bytes); });
                if (r == FRAME_RECV_OK)
                    got.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + step.bytes);
                break;
            }
            case Step::SKIP:
                r = pump(&feeder, [&] { return rx.skip_rest(); });
                break;
        }
        if (r != FRAME_RECV_OK)
            return at + "status " + std::to_string(r) + " " + rx.error();
        if (got != step.want)
            return at + "got " + hex(got) + " want " + hex(step.want);
    }
    if (feeder.feed())
        return "bytes left over";
    return "";
}

// Every cut at one offset, and byte by byte.
void expect_every_cut(const ByteVec& stream, const std::vector<Step>& script, int buf_size = 524288) {
    EXPECT_EQ("", run_script(stream, script, {}, buf_size)) << "in one piece";
    for (size_t cut = 1; cut < stream.size(); ++cut)
        ASSERT_EQ("", run_script(stream, script, {cut}, buf_size)) << "cut at " << cut;
    std::vector<size_t> each;
    for (size_t i = 1; i < stream.size(); ++i)
        each.push_back(i);
    EXPECT_EQ("", run_script(stream, script, each, buf_size)) << "byte by byte";
}

TEST(FrameReceiver, MessagesReadTheSameWhereverTheStreamIsCut) {
    ByteVec body1 = Bytes().u32(0).u32(7).fill(12, 0xAB).vec();
    ByteVec part_a = pattern(40, 1), part_b = pattern(25, 2);
    ByteVec stream = concat({
        // A one-frame request with the end flag.
        raw_frame(1, END, cat(raw_sc_hdr(8022), body1)),
        // A heartbeat: the receiver hands it out like any message (the session skips it).
        raw_frame(2, END, raw_sc_hdr(5)),
        // Three frames with two empty continuation frames between the parts.
        raw_frame(3, 0, cat(raw_sc_hdr(8024), part_a)),
        raw_frame(4, 0, {}),
        raw_frame(5, 0, {}),
        raw_frame(6, END, part_b),
        // Skipped unread: its end is found in its second frame.
        raw_frame(7, 0, cat(raw_sc_hdr(8030), pattern(10, 3))),
        raw_frame(8, END, pattern(30, 4)),
        raw_frame(9, END, cat(raw_sc_hdr(8040), Bytes().text("hello").vec())),
    });
    std::vector<Step> script = {
        header(8022),
        copy(Bytes().u32(0).vec()),
        in_place(Bytes().u32(7).vec()),
        copy(ByteVec(12, 0xAB)),
        skip(),
        header(5),
        skip(),
        header(8024),
        in_place(ByteVec(part_a.begin(), part_a.begin() + 40)),
        copy(part_b),
        skip(),
        header(8030),
        skip(),
        header(8040),
        copy(Bytes().u32(6).vec()),
        in_place(ByteVec({'h', 'e', 'l', 'l', 'o', 0})),
        skip(),
    };
    expect_every_cut(stream, script);
}

// With the smallest buffer (one largest frame, one slot) nearly every receive moves the uncut tail to the
// buffer's start; the reads stay the same.
TEST(FrameReceiver, TailMovesKeepLargeFramesWhole) {
    ByteVec big = pattern(60000, 9);
    ByteVec stream = concat({
        raw_frame(1, 0, cat(raw_sc_hdr(8024), ByteVec(big.begin(), big.begin() + 30000))),
        raw_frame(2, END, ByteVec(big.begin() + 30000, big.end())),
        raw_frame(3, END, cat(raw_sc_hdr(8022), pattern(65000, 5))),
    });
    std::vector<Step> script = {
        header(8024),
        in_place(ByteVec(big.begin(), big.begin() + 30000)),
        copy(ByteVec(big.begin() + 30000, big.end())),
        skip(),
        header(8022),
        copy(pattern(65000, 5)),
        skip(),
    };
    for (size_t cut : {size_t(0), size_t(31), size_t(32), size_t(30048), size_t(60080), stream.size() - 1}) {
        std::vector<size_t> cuts;
        if (cut > 0)
            cuts.push_back(cut);
        for (size_t c = 1000; c < stream.size(); c += 1000)
            cuts.push_back(c);  // many receives, so that many tail moves happen
        std::sort(cuts.begin(), cuts.end());
        EXPECT_EQ("", run_script(stream, script, cuts, FRAME_BUF_MIN_SIZE)) << "cut at " << cut;
    }
}

// Each receive rule: the status and text of the failing operation, the same for every cut of the stream
// (the cases are chosen so that the text does not depend on how the bytes arrived).
TEST(FrameReceiver, RuleFailuresTable) {
    struct Case {
        const char* name;
        ByteVec stream;
        std::vector<Step> script;  // the last step fails
        FRAMERECV status;
        const char* error;  // for FRAME_RECV_FAILED
    };
    ByteVec four = Bytes().u32(1).vec();
    Case cases[] = {
        {"frame size 31", raw_frame(1, END, raw_sc_hdr(8022), 31), {header(8022)}, FRAME_RECV_BROKEN, ""},
        {"frame size 65533",
         raw_frame(1, END, raw_sc_hdr(8022), 65533),
         {header(8022)},
         FRAME_RECV_BROKEN,
         ""},
        {"first frame numbered 2",
         raw_frame(2, END, raw_sc_hdr(8022)),
         {header(8022)},
         FRAME_RECV_BROKEN,
         ""},
        {"frame numbers with a gap",
         cat(raw_frame(1, END, raw_sc_hdr(8022)), raw_frame(3, END, raw_sc_hdr(8022))),
         {header(8022), skip(), header(8022)},
         FRAME_RECV_BROKEN,
         ""},
        {"a frame too short for the header",
         raw_frame(1, END, ByteVec(8, 0)),
         {header(8022)},
         FRAME_RECV_FAILED,
         "prepare_recv function failed.(remain_bytes < 16). remain_bytes: 8."},
        {"8 bytes copied where 4 remain",
         raw_frame(1, END, cat(raw_sc_hdr(8022), four)),
         {header(8022), copy(ByteVec(8, 0))},
         FRAME_RECV_FAILED,
         "read_some function failed.(remain_bytes < total_bytes). remain_bytes: 4 total_bytes: 8."},
        {"8 bytes in place where 4 remain",
         raw_frame(1, END, cat(raw_sc_hdr(8022), four)),
         {header(8022), in_place(ByteVec(8, 0))},
         FRAME_RECV_FAILED,
         "read_ptr function failed.(remain_bytes < bytes). remain_bytes: 4 bytes: 8."},
        {"a unit across two frames",
         cat(raw_frame(1, 0, cat(raw_sc_hdr(8022), ByteVec(2, 0))), raw_frame(2, END, ByteVec(2, 0))),
         {header(8022), copy(ByteVec(4, 0))},
         FRAME_RECV_FAILED,
         "read_some function failed.(remain_bytes < total_bytes). remain_bytes: 2 total_bytes: 4."},
        {"a read past the message's end",
         raw_frame(1, END, cat(raw_sc_hdr(8022), four)),
         {header(8022), copy(four), copy(ByteVec(1, 0))},
         FRAME_RECV_FAILED,
         "read_some function failed.(frame is NULL)."},
        {"a read in place past the message's end",
         raw_frame(1, END, raw_sc_hdr(8022)),
         {header(8022), in_place(ByteVec(1, 0))},
         FRAME_RECV_FAILED,
         "read_ptr function failed.(frame is NULL)."},
        {"a negative unit",
         raw_frame(1, END, cat(raw_sc_hdr(8022), four)),
         {header(8022), {Step::IN_PLACE, -1, {}}},
         FRAME_RECV_FAILED,
         "read_ptr function failed.(remain_bytes < bytes). remain_bytes: 0 bytes: -1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string want = "step " + std::to_string(c.script.size() - 1) + ": status " +
                           std::to_string(c.status) + " " + c.error;
        EXPECT_EQ(want, run_script(c.stream, c.script, {}));
        for (size_t cut = 1; cut < c.stream.size(); ++cut)
            ASSERT_EQ(want, run_script(c.stream, c.script, {cut})) << "cut at " << cut;
    }
}

// An empty last frame ends a read as a failure wherever the stream is cut; which of the two texts depends
// on whether the empty frame had arrived with the one before it.
TEST(FrameReceiver, AnEmptyLastFrameFailsTheReadAfterTheData) {
    ByteVec stream = cat(raw_frame(1, 0, cat(raw_sc_hdr(8022), ByteVec(4, 1))), raw_frame(2, END, {}));
    for (size_t cut = 0; cut < stream.size(); ++cut) {
        std::vector<size_t> cuts;
        if (cut > 0)
            cuts.push_back(cut);
        std::string got = run_script(stream, {header(8022), copy(ByteVec(4, 1)), copy(ByteVec(1, 0))}, cuts);
        EXPECT_TRUE(got == "step 2: status -2 read_some function failed.(unexpected eof)." ||
                    got == "step 2: status -2 read_some function failed.(frame is NULL).")
            << "cut at " << cut << ": " << got;
    }
}

// The reader's frames stay in place until it has left them: the tail is not moved over a frame that is
// still being read, and a released receiver refuses everything.
TEST(FrameReceiver, RoomAndRelease) {
    FrameReceiver rx;
    ASSERT_TRUE(rx.Init(FRAME_BUF_MIN_SIZE));
    EXPECT_EQ(1, rx.frame_count());
    ByteVec stream = cat(raw_frame(1, END, cat(raw_sc_hdr(8022), ByteVec(60, 3))), ByteVec(10, 0));
    char* at = nullptr;
    int room = 0;
    ASSERT_TRUE(rx.room(&at, &room));
    EXPECT_EQ(FRAME_BUF_MIN_SIZE, room);
    memcpy(at, stream.data(), stream.size());
    rx.received(static_cast<int>(stream.size()));
    frame_t* frame = nullptr;
    ASSERT_EQ(FRAME_RECV_OK, rx.current(&frame));
    EXPECT_EQ(at, reinterpret_cast<char*>(frame)) << "cut where it lies, not copied";
    EXPECT_FALSE(rx.room(&at, &room)) << "the tail would move over the frame being read";
    EXPECT_STREQ("get_recv_frame function failed.(frame[0] != NULL).", rx.error());
    sc_hdr_t hdr;
    ASSERT_EQ(FRAME_RECV_OK, rx.header(&hdr));
    ASSERT_EQ(FRAME_RECV_OK, rx.skip_rest()) << "the message is left without its successor's bytes";
    ASSERT_TRUE(rx.room(&at, &room));
    EXPECT_EQ(rx.state().mem + 10, at) << "the 10 uncut bytes moved to the start";

    rx.Free();
    EXPECT_FALSE(rx.ready());
    EXPECT_EQ(FRAME_RECV_FAILED, rx.header(&hdr));
    EXPECT_STREQ("get_recv_frame function failed(SOCKET ERROR).", rx.error());
    EXPECT_FALSE(rx.room(&at, &room));
    EXPECT_FALSE(rx.Init(FRAME_BUF_MIN_SIZE - 1));
}

// ---- The writer ----

// Writes messages through the writer, sending each sealed frame into out; a failure text or "".
struct Unit {
    ByteVec bytes;
    bool external;
};
struct Msg {
    uint16_t code;
    std::vector<Unit> units;
};

std::string write_messages(FrameWriter* w, const std::vector<Msg>& msgs, ByteVec* out,
                           std::vector<int>* iov_counts = nullptr) {
    auto send = [&](bool last) {
        struct iovec iov[FRAME_MAX_IOV];
        int count = 0;
        bool external = false;
        int size = w->seal(last, iov, &count, &external);
        size_t total = 0;
        for (int i = 0; i < count; ++i) {
            const uint8_t* p = static_cast<const uint8_t*>(iov[i].iov_base);
            out->insert(out->end(), p, p + iov[i].iov_len);
            total += iov[i].iov_len;
        }
        if (iov_counts != nullptr)
            iov_counts->push_back(count);
        w->sent(last);
        return total == static_cast<size_t>(size);
    };
    for (const Msg& m : msgs) {
        sc_hdr_t hdr = make_sc_hdr(m.code);
        if (!w->begin(&hdr))
            return w->error();
        for (const Unit& u : m.units) {
            int n = static_cast<int>(u.bytes.size());
            auto put = [&] {
                return u.external ? w->put_external(u.bytes.data(), n) : w->put(u.bytes.data(), n, n);
            };
            FRAMEWRITE r = put();
            if (r == FRAME_WRITE_FULL) {
                if (!send(false))
                    return "frame size differs from its pieces";
                r = put();
            }
            if (r != FRAME_WRITE_OK)
                return w->error();
        }
        if (!send(true))
            return "frame size differs from its pieces";
    }
    return "";
}

TEST(FrameWriter, UnitsBecomeFramesByteForByte) {
    ByteVec big = pattern(40000, 1), big2 = pattern(30000, 2), small = pattern(100, 3);
    struct Case {
        const char* name;
        std::vector<Msg> msgs;
        ByteVec wire;
        std::vector<int> iov_counts;  // per frame
    } cases[] = {
        {"a header alone (the heartbeat)", {{5, {}}}, raw_frame(1, END, raw_sc_hdr(5)), {1}},
        {"units share the header's frame",
         {{8021, {{Bytes().u32(7).vec(), false}, {small, false}}}},
         raw_frame(1, END, concat({raw_sc_hdr(8021), Bytes().u32(7).vec(), small})),
         {1}},
        {"a unit that does not fit starts the next frame",
         {{8021, {{big, false}, {big2, false}}}},
         cat(raw_frame(1, 0, cat(raw_sc_hdr(8021), big)), raw_frame(2, END, big2)),
         {1, 1}},
        {"frames are numbered across messages",
         {{8021, {}}, {8023, {{small, false}}}, {5, {}}},
         concat({raw_frame(1, END, raw_sc_hdr(8021)), raw_frame(2, END, cat(raw_sc_hdr(8023), small)),
                 raw_frame(3, END, raw_sc_hdr(5))}),
         {1, 1, 1}},
        {"a large unit is gathered from the caller's memory between buffered bytes",
         {{8021, {{Bytes().u32(1).vec(), false}, {big2, true}, {Bytes().u32(2).vec(), false}}}},
         raw_frame(1, END, concat({raw_sc_hdr(8021), Bytes().u32(1).vec(), big2, Bytes().u32(2).vec()})),
         {3}},
        {"a large unit that does not fit goes into the next frame",
         {{8021, {{big, true}, {big2, true}, {small, true}}}},
         cat(raw_frame(1, 0, cat(raw_sc_hdr(8021), big)), raw_frame(2, END, cat(big2, small))),
         {2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameWriter w;
        ASSERT_TRUE(w.Init(524288));
        ByteVec out;
        std::vector<int> counts;
        ASSERT_EQ("", write_messages(&w, c.msgs, &out, &counts));
        EXPECT_EQ(c.wire.size(), out.size());
        EXPECT_TRUE(c.wire == out) << hex(out, 0, 64);
        EXPECT_EQ(c.iov_counts, counts);
        EXPECT_FALSE(w.open());
    }
}

// Many messages through a small buffer: frames restart at the buffer's start, and the bytes stay right.
TEST(FrameWriter, FramesWrapInTheBufferAndStayWhole) {
    FrameWriter w;
    ASSERT_TRUE(w.Init(2 * FRAME_BUF_MIN_SIZE));
    std::vector<Msg> msgs;
    ByteVec want;
    uint64_t seq = 1;
    for (int i = 0; i < 12; ++i) {
        ByteVec a = pattern(20000 + 1000 * i, static_cast<uint8_t>(i));
        ByteVec b = pattern(50000, static_cast<uint8_t>(i + 100));
        msgs.push_back({8021, {{a, false}, {b, false}}});
        want = cat(want, raw_frame(seq++, 0, cat(raw_sc_hdr(8021), a)));
        want = cat(want, raw_frame(seq++, END, b));
    }
    ByteVec out;
    ASSERT_EQ("", write_messages(&w, msgs, &out));
    ASSERT_EQ(want.size(), out.size());
    // Frame by frame: the word at offset 8 and the data. The header's other 24 bytes are not part of the
    // frame's meaning and keep whatever the buffer held there.
    size_t off = 0;
    for (uint64_t s = 1; s < seq; ++s) {
        SCOPED_TRACE("frame " + std::to_string(s));
        ASSERT_EQ(QOR::Test::get_le64(want, off + 8), QOR::Test::get_le64(out, off + 8));
        size_t size = qor_peer::get_frame_head(want.data() + off).size;
        ASSERT_TRUE(std::equal(want.begin() + off + 32, want.begin() + off + size, out.begin() + off + 32));
        off += size;
    }
    EXPECT_EQ(want.size(), off);
    EXPECT_EQ(24, w.state().seq_send);
}

TEST(FrameWriter, MisuseFailsWithItsText) {
    struct Case {
        const char* name;
        int unit;          // bytes of the unit put after begin (-1: none)
        bool begin_first;  // begin before the unit
        bool begin_twice;  // begin again without ending
        const char* error;
    } cases[] = {
        {"a unit outside a message", 4, false, false,
         "write_some function failed. send_bytes: 0 used_bytes: 0."},
        {"a unit of 65501 bytes", 65501, true, false,
         "write_some function failed. write unit of 65501 bytes exceeds 65500."},
        {"a negative unit", -2, true, false,
         "write_some function failed. write unit of -2 bytes exceeds 65500."},
        {"a message begun inside another", -1, true, true, "PrepareSend function failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameWriter w;
        ASSERT_TRUE(w.Init(524288));
        sc_hdr_t hdr = make_sc_hdr(8021);
        if (c.begin_first) {
            ASSERT_TRUE(w.begin(&hdr));
        }
        if (c.begin_twice) {
            EXPECT_FALSE(w.begin(&hdr));
        } else {
            ByteVec bytes(c.unit > 0 ? static_cast<size_t>(c.unit) : 1);
            EXPECT_EQ(FRAME_WRITE_FAILED, w.put(bytes.data(), c.unit, c.unit));
        }
        EXPECT_STREQ(c.error, w.error());
    }
    FrameWriter released;
    ASSERT_TRUE(released.Init(524288));
    released.Free();
    sc_hdr_t hdr = make_sc_hdr(5);
    EXPECT_FALSE(released.begin(&hdr));
    EXPECT_STREQ("PrepareSend function failed.", released.error());
}

}  // namespace
