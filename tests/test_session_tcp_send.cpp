// TCP session, sending side: the frames a message becomes, checked byte for byte by a raw peer, the
// placement in the send buffer, and the failure and lock contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qbase_exception.h"
#include "qbase_session_tcp.h"
#include "qbase_time.h"
#include "raw_peer.h"

using namespace QOR::Base;
using QOR::Test::Bytes;
using QOR::Test::ByteVec;
using QOR::Test::hex;
using QOR::Test::RawFrame;
using QOR::Test::RawMessage;
using QOR::Test::RawPeerSession;

namespace {

// Sends one message whose body is the given units, unit i filled with the byte i + 1.
void send_units(Session* s, uint16_t code, const std::vector<int>& units, uint16_t acc_id = 0) {
    sc_hdr_t hdr = make_sc_hdr(code);
    hdr.acc_id = acc_id;
    s->PrepareSend(&hdr);
    for (size_t i = 0; i < units.size(); ++i) {
        std::vector<char> unit(static_cast<size_t>(units[i]), static_cast<char>(i + 1));
        s->write(unit.data(), units[i]);
    }
    s->EndSend();
}

ByteVec expected_body(const std::vector<int>& units) {
    Bytes b;
    for (size_t i = 0; i < units.size(); ++i)
        b.fill(static_cast<size_t>(units[i]), static_cast<uint8_t>(i + 1));
    return b.vec();
}

// Runs send on another thread while the calling thread reads, so that large messages never stall.
void while_sending(const std::function<void()>& send, const std::function<void()>& read) {
    std::thread sender(send);
    read();
    sender.join();
}

std::string what(const SessionException& e) {
    return e.error_message();
}

TEST(SessionTcpSend, HeartbeatIsTheFortyEightByteFrame) {
    RawPeerSession link;
    ASSERT_NE(nullptr, link.session);
    link.session->SendHeartbeat();
    ByteVec got(48);
    ASSERT_TRUE(link.peer.RecvExact(got.data(), got.size()));
    EXPECT_EQ(
        "00 00 00 00 00 00 00 00 01 00 00 00 00 20 30 00 00 00 00 00 00 00 00 00 "
        "00 00 00 00 00 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00",
        hex(got));
    EXPECT_GT(link.session->last_send_time(), 0u);
}

TEST(SessionTcpSend, MessagesAreCutIntoFramesAtUnitBoundaries) {
    struct Frame {
        int size;
        int flag;
    };
    struct Row {
        const char* name;
        std::vector<int> units;
        std::vector<Frame> frames;
    };
    const std::vector<Row> rows = {
        {"no body", {}, {{48, 2}}},
        {"4-byte body", {4}, {{52, 2}}},
        {"two units of 40000", {40000, 40000}, {{40048, 0}, {40032, 2}}},
        {"one unit of 65500", {65500}, {{48, 0}, {65532, 2}}},
        {"100 units of 1000", std::vector<int>(100, 1000), {{65048, 0}, {35032, 2}}},
        {"unit filling one frame exactly", {65484}, {{65532, 2}}},
        {"one byte more", {65485}, {{48, 0}, {65517, 2}}},
        {"three frames", {65500, 65500, 10}, {{48, 0}, {65532, 0}, {65532, 0}, {42, 2}}},
    };
    RawPeerSession link;
    ASSERT_NE(nullptr, link.session);
    uint64_t seq = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawMessage msg;
        bool got = false;
        while_sending([&] { send_units(link.session, 8021, row.units, 0x2ABC); },
                      [&] { got = link.peer.RecvMessage(&msg, 5000, false); });
        ASSERT_TRUE(got);
        ASSERT_EQ(row.frames.size(), msg.frames.size());
        for (size_t i = 0; i < row.frames.size(); ++i) {
            EXPECT_EQ(++seq, msg.frames[i].seq) << "frame " << i;
            EXPECT_EQ(row.frames[i].size, msg.frames[i].size) << "frame " << i;
            EXPECT_EQ(row.frames[i].flag, msg.frames[i].flag) << "frame " << i;
        }
        EXPECT_EQ(hex(QOR::Test::raw_sc_hdr(8021, 0x2ABC)), hex(msg.frames[0].bytes, 32, 16));
        EXPECT_EQ(expected_body(row.units), msg.body);
    }
    EXPECT_EQ(static_cast<int64_t>(seq), link.session->send_buf().seq_send);
}

TEST(SessionTcpSend, TypedOperationsWriteTheirBytes) {
    RawPeerSession link;
    ASSERT_NE(nullptr, link.session);
    Session& s = *link.session;
    sc_hdr_t hdr = make_sc_hdr(7);
    s.PrepareSend(&hdr);
    struct Padded {
        uint8_t a;
        uint32_t b;
    } padded{};
    padded.a = 0x11;
    padded.b = 0x22334455;
    const byte_t raw[3] = {'x', 'y', 'z'};
    s << int32_t(7) << "ab" << static_cast<const char*>(nullptr) << uint16_t(0xBEEF) << padded;
    s.Write(raw, 3);
    s.Write(nullptr, 0);
    s.EndSend();
    RawMessage msg;
    ASSERT_TRUE(link.peer.RecvMessage(&msg));
    ByteVec expect = Bytes()
                         .u32(7)
                         .u32(3)
                         .raw("ab", 3)
                         .u32(0)
                         .u16(0xBEEF)
                         .u8(0x11)
                         .fill(3)
                         .u32(0x22334455)
                         .u32(3)
                         .raw("xyz", 3)
                         .u32(0)
                         .vec();
    EXPECT_EQ(hex(expect), hex(msg.body));
    ASSERT_EQ(1u, msg.frames.size());
    EXPECT_EQ(2, msg.frames[0].flag);
}

TEST(SessionTcpSend, FramesWrapToTheBufferStartAt65531BytesBeforeItsEnd) {
    // One message walks the 524288-byte buffer frame by frame (every unit too large for the frame before
    // it): five full frames (65532), then 33032, 65032 and 33032 (or 33033) bytes, so that the ninth frame
    // would start 65532 (or 65531) bytes before the end.
    struct Row {
        const char* name;
        int eighth_unit;
        int start;  // where the ninth frame must start
    } rows[] = {
        // 5 x 65532 + 33032 + 65032 + 33032 = 458756 = 524288 - 65532: room for one more largest frame.
        {"65532 before the end", 33000, 458756},
        // One byte further: 65531 before the end, the ninth frame starts at 0.
        {"65531 before the end", 33001, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawPeerSession link;
        ASSERT_NE(nullptr, link.session);
        SessionTCP* s = link.session;
        ASSERT_EQ(524288, s->buf_size());
        const std::vector<int> units = {65484, 65500, 65500,           65500, 65500,
                                        33000, 65000, row.eighth_unit, 65500, 4};
        RawMessage msg;
        bool ok = false;
        while_sending([&] { send_units(s, 10, units); }, [&] { ok = link.peer.RecvMessage(&msg); });
        ASSERT_TRUE(ok);
        ASSERT_EQ(10u, msg.frames.size());
        // The ninth frame (65500 bytes, full) lies where the row says, the tenth behind it, and every byte
        // on the wire is still right.
        const char* mem = s->send_buf().mem;
        int64_t ninth = s->send_buf().seq_send - 1;
        EXPECT_EQ(mem + row.start,
                  reinterpret_cast<const char*>(s->send_buf().frame[ninth % s->frame_count()]));
        EXPECT_EQ(65532u, msg.frames[8].size);
        EXPECT_EQ(expected_body(units), msg.body);
        EXPECT_EQ(1u, msg.frames[0].seq);
        EXPECT_EQ(static_cast<uint64_t>(ninth), msg.frames[8].seq);
    }
}

TEST(SessionTcpSend, SeqStartsAtOneOnEveryNewSession) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        RawPeerSession link;
        ASSERT_NE(nullptr, link.session);
        for (uint64_t i = 1; i <= 3; ++i) {
            send_units(link.session, 9, {4});
            RawFrame frame;
            ASSERT_TRUE(link.peer.RecvFrame(&frame));
            EXPECT_EQ(i, frame.seq);
            // The first frame of a session starts at the beginning of the send buffer, and so does every
            // message's once the frames before it have left: an idle link never walks the whole buffer.
            EXPECT_EQ(
                link.session->send_buf().mem,
                reinterpret_cast<const char*>(
                    link.session->send_buf().frame[i % static_cast<uint64_t>(link.session->frame_count())]));
        }
        EXPECT_EQ(52, link.session->send_buf().send_bytes);
    }
}

TEST(SessionTcpSend, AnOversizedUnitIsRefusedAndClosesTheSession) {
    RawPeerSession link;
    ASSERT_NE(nullptr, link.session);
    SessionTCP* s = link.session;
    sc_hdr_t hdr = make_sc_hdr(9);
    s->PrepareSend(&hdr);
    std::vector<char> unit(65501, 'x');
    try {
        s->write(unit.data(), 65501);
        FAIL() << "no exception";
    } catch (const SessionException& e) {
        EXPECT_EQ(13, e.error_code());
        EXPECT_EQ("write_some function failed. write unit of 65501 bytes exceeds 65500.", what(e));
    }
    EXPECT_FALSE(s->is_valid());
    // The thrower holds no lock: another thread's PrepareSend fails at once instead of blocking.
    std::string other;
    std::thread t([&] {
        try {
            s->PrepareSend(&hdr);
        } catch (const SessionException& e) {
            other = what(e);
        }
    });
    t.join();
    EXPECT_EQ("PrepareSend function failed.", other);
    EXPECT_TRUE(s->trylock_write());
    s->unlock_write();
    EXPECT_TRUE(link.peer.WaitClosed());
}

TEST(SessionTcpSend, MisuseFailsCleanly) {
    struct Row {
        const char* name;
        std::function<void(SessionTCP*)> act;
        const char* message;
    } rows[] = {
        {"EndSend without a message",
         [](SessionTCP* s) {
             s->lock_write();
             s->EndSend();
         },
         "EndSend function failed.(send_bytes > unsed_bytes). send_bytes: 0 used_bytes: 0."},
        {"second message before the first ended",
         [](SessionTCP* s) {
             sc_hdr_t h = make_sc_hdr(9);
             s->PrepareSend(&h);
             s->unlock_write();
             s->PrepareSend(&h);
         },
         "PrepareSend function failed."},
        {"write outside a message",
         [](SessionTCP* s) {
             s->lock_write();
             *s << int32_t(1);
         },
         "write_some function failed. send_bytes: 0 used_bytes: 0."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawPeerSession link;
        ASSERT_NE(nullptr, link.session);
        try {
            row.act(link.session);
            ADD_FAILURE() << "no exception";
        } catch (const SessionException& e) {
            EXPECT_EQ(row.message, what(e));
        }
        EXPECT_FALSE(link.session->is_valid());
        EXPECT_TRUE(link.session->trylock_write());
        link.session->unlock_write();
    }
}

TEST(SessionTcpSend, HeartbeatSkipsWhileAnotherThreadWrites) {
    RawPeerSession link;
    ASSERT_NE(nullptr, link.session);
    SessionTCP* s = link.session;
    std::atomic<int> stage{0};
    std::thread writer([&] {
        s->lock_write();
        stage = 1;
        while (stage.load() != 2)
            std::this_thread::yield();
        s->unlock_write();
    });
    while (stage.load() != 1)
        std::this_thread::yield();
    s->SendHeartbeat();  // returns at once without sending
    stage = 2;
    writer.join();
    send_units(s, 9, {4});
    RawFrame frame;
    ASSERT_TRUE(link.peer.RecvFrame(&frame));
    EXPECT_EQ(1u, frame.seq);
    EXPECT_EQ(9, QOR::Test::get_le16(frame.bytes, 36));
}

TEST(SessionTcpSend, AStalledPeerFailsTheSendAndClosesTheSession) {
    RawPeerSession link(4096);  // the peer never reads
    ASSERT_NE(nullptr, link.session);
    SessionTCP* s = link.session;
    std::string message;
    auto failed_after = std::chrono::milliseconds(0);
    for (int i = 0; i < 5000 && message.empty(); ++i) {
        auto start = std::chrono::steady_clock::now();
        try {
            send_units(s, 9, {60000});
        } catch (const SessionException& e) {
            EXPECT_EQ(13, e.error_code());
            message = what(e);
            failed_after = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
        }
    }
    ASSERT_FALSE(message.empty()) << "the peer's buffers never filled";
    EXPECT_EQ(0u, message.find("EndSend function failed.(send_bytes != frame->size).")) << message;
    // The last call waited for the socket's send time-out.
    EXPECT_GE(failed_after, std::chrono::milliseconds(400));
    EXPECT_FALSE(s->is_valid());
    EXPECT_TRUE(s->trylock_write());
    s->unlock_write();
    sc_hdr_t hdr = make_sc_hdr(9);
    EXPECT_THROW(s->PrepareSend(&hdr), SessionException);
    EXPECT_TRUE(s->trylock_write());
    s->unlock_write();
}

// A peer that stops reading: a normal session fails at the first send that moves no byte within the
// send time-out, a resuming one retries and rides out the same stall. The kernel may still take a few
// bytes now and then while the peer stalls, and a send that moves any byte is no time-out, so how long a
// stall a normal session takes to fail varies: the normal session goes first, and the resuming one then
// gets that stall and one send time-out more (at least 1.2 s, at most 2 s: fewer than the six time-outs
// in a row that end a retrying send).
TEST(SessionTcpSend, ResumeModeRidesOutAShortStall) {
    struct Row {
        const char* name;
        SESSIONSTATUS status;
        bool survives;
    } rows[] = {{"normal session", SESSION_NORMAL, false}, {"retrying while resuming", SESSION_RESUME, true}};
    uint64_t normal_stall_ms = 0;  // how long the normal session's stall lasted until it failed
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawPeerSession link(4096);
        ASSERT_NE(nullptr, link.session);
        SessionTCP* s = link.session;
        s->set_session_status(row.status);
        const int messages = 300;  // far more than the socket buffers hold
        std::string failure;
        std::thread sender([&] {
            try {
                for (int i = 0; i < messages; ++i)
                    send_units(s, 9, {60000});
            } catch (const SessionException& e) {
                failure = what(e);
            }
        });
        // The peer stalls from the last frame that left until the session has failed or the stall has
        // lasted `stall_ms`, then reads everything.
        const uint64_t send_timeout_ms = SOCKET_SEND_TIMEOUT_MS;
        uint64_t stall_ms =
            row.survives
                ? std::min<uint64_t>(std::max<uint64_t>(normal_stall_ms + send_timeout_ms, 1200), 2000)
                : 15000;
        uint64_t stalled = 0;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            uint64_t last = s->last_send_time();
            stalled = last == 0 ? 0 : clock_msec() - last;
            if (!s->is_valid() || stalled > stall_ms)
                break;
        }
        if (!row.survives)
            normal_stall_ms = stalled;
        int got = 0;
        RawMessage msg;
        while (got < messages && link.peer.RecvMessage(&msg, 3000)) {
            if (msg.body != expected_body({60000}))
                break;
            ++got;
        }
        sender.join();
        if (row.survives) {
            EXPECT_EQ("", failure) << "stall of " << stall_ms << " ms";
            EXPECT_EQ(messages, got);
            EXPECT_TRUE(s->is_valid());
        } else {
            EXPECT_NE("", failure);
            EXPECT_LT(got, messages);
            EXPECT_FALSE(s->is_valid());
        }
    }
}

}  // namespace

namespace {

struct PatientForever : public GatherPatience {
    bool keep_waiting() override { return true; }
};

// Lays out messages of code 7 (one 1000-byte unit filled with its index's low byte) in gathered holds of
// at most 128 KiB, as a queued sender does, until a hold leaves a rest that the socket did not take; the
// number of messages laid out.
int gather_until_a_rest_stays(SessionTCP* s) {
    PatientForever patience;
    int sent = 0;
    for (int hold = 0; hold < 200; ++hold) {
        s->lock_write();
        s->begin_gather(&patience);
        while (s->listed_bytes() < SESSION_TCP_GATHER_BYTES) {
            sc_hdr_t hdr = make_sc_hdr(7);
            s->prepare_send(&hdr);
            std::vector<char> unit(1000, static_cast<char>(sent & 0xFF));
            s->write_some(unit.data(), 1000, 1000);
            s->end_send();
            ++sent;
        }
        int rest = s->end_gather();
        s->unlock_write();
        if (rest > 0)
            return sent;
    }
    return -1;
}

}  // namespace

// A gathering writer that the socket takes only part of leaves the rest listed and lets go of the write
// lock. A heartbeat meanwhile neither waits nor cuts in; the next writer's message goes out right after
// that rest once the peer reads again: every frame whole, numbered without a gap, the gathered messages
// byte for byte in their order and the other writer's message last.
TEST(SessionTcpSend, ARestLeftByAGatheringWriterGoesOutBeforeTheNextMessage) {
    RawPeerSession link(4096);  // the peer reads only when told
    ASSERT_NE(nullptr, link.session);
    SessionTCP* s = link.session;
    s->set_queued_sender(true);
    int gathered = gather_until_a_rest_stays(s);
    ASSERT_GT(gathered, 0) << "the socket never filled";
    auto t0 = std::chrono::steady_clock::now();
    s->SendHeartbeat();  // the rest is still in front: skipped, at once
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    std::thread other([&] { send_units(s, 9, {4}); });
    int next = 0;
    uint64_t seq = 0;
    bool last_seen = false;
    while (!last_seen) {
        RawFrame frame;
        ASSERT_TRUE(link.peer.RecvFrame(&frame)) << next;
        EXPECT_EQ(seq + 1, frame.seq);
        seq = frame.seq;
        uint16_t code = QOR::Test::get_le16(frame.bytes, 36);
        if (code == 9) {
            EXPECT_EQ(next, gathered);
            last_seen = true;
        } else if (code == 7) {
            ASSERT_EQ(32u + 16u + 1000u, frame.bytes.size()) << next;
            for (size_t i = 48; i < frame.bytes.size(); ++i)
                ASSERT_EQ(static_cast<uint8_t>(next & 0xFF), frame.bytes[i]) << next;
            ++next;
        } else {
            ADD_FAILURE() << "code " << code << " after " << next << " messages";
        }
    }
    other.join();
    EXPECT_TRUE(s->is_valid());
}

// With a queued sender, another writer waits for the write lock at most the stall bound: PrepareSend then
// fails as a stalled send does (the session closed, SessionException) instead of waiting on.
TEST(SessionTcpSend, WithAQueuedSenderTheWaitForTheWriteLockIsBounded) {
    RawPeerSession link;
    ASSERT_NE(nullptr, link.session);
    SessionTCP* s = link.session;
    s->set_queued_sender(true);
    std::atomic<bool> release{false};
    std::atomic<bool> held{false};
    std::thread holder([&] {
        s->lock_write();
        held = true;
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        s->unlock_write();
    });
    while (!held.load())
        std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    std::string message;
    try {
        sc_hdr_t hdr = make_sc_hdr(9);
        s->PrepareSend(&hdr);
        s->EndSend();
    } catch (const SessionException& e) {
        EXPECT_EQ(13, e.error_code());
        message = what(e);
    }
    auto waited = std::chrono::steady_clock::now() - start;
    release = true;
    holder.join();
    EXPECT_EQ("PrepareSend function failed.(write lock not free within 1000 ms).", message);
    EXPECT_GE(waited, std::chrono::milliseconds(950));
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
    EXPECT_FALSE(s->is_valid());
}
