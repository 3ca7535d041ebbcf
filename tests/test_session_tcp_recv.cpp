// TCP session, receiving side, fed by a raw peer that writes frames it encoded itself: reassembly from
// pieces, several messages per receive, size and sequence checks, short reads, waits, closes, and the
// lock contract of every failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qbase_error.h"
#include "qbase_exception.h"
#include "qbase_session_tcp.h"
#include "raw_peer.h"

using namespace QOR::Base;
using QOR::Test::Bytes;
using QOR::Test::ByteVec;
using QOR::Test::concat;
using QOR::Test::raw_frame;
using QOR::Test::raw_message;
using QOR::Test::raw_sc_hdr;
using QOR::Test::RawPeerSession;

namespace {

// Marks the last frame of a message; a frame sent with flag 0 tells the reader that more frames
// follow.
const uint8_t END = QOR::Test::RAW_FLAG_END;

// Runs body and returns the message of the SessionException it throws ("" when it throws none).
std::string failure_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const SessionException& e) {
        EXPECT_EQ(13, e.error_code());
        return e.error_message();
    }
    return "";
}

// After a failure: the session is closed and the thrower holds neither lock.
void expect_closed_and_unlocked(SessionTCP* s) {
    EXPECT_FALSE(s->is_valid());
    // A successful trylock takes the lock, so it is given back at once to leave the session as it
    // was found.
    EXPECT_TRUE(s->trylock_read());
    s->unlock_read();
    EXPECT_TRUE(s->trylock_write());
    s->unlock_write();
}

// Neighbouring bytes differ by 7 modulo 256, so lost or shifted bytes show in a comparison. Seed 3
// gives 3, 10, 17 and so on.
ByteVec pattern(size_t n, uint8_t seed) {
    ByteVec v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// Puts the 16-byte message header in front of the body. It belongs only in the first frame of a
// message, and raw_frame adds another 32 bytes of frame header, so an empty message takes 48
// bytes.
ByteVec with_hdr(uint16_t code, const ByteVec& body, uint16_t acc_id = 0) {
    return concat({raw_sc_hdr(code, acc_id), body});
}

TEST(SessionTcpRecv, AFrameArrivingInPiecesIsHandedOutWhole) {
    RawPeerSession link;
    ASSERT_NE(nullptr, link.session);
    ByteVec body = pattern(20, 3);
    ByteVec frame = raw_message(1, 8022, body, 0x155);
    // The frame has 32 + 16 + 20 = 68 bytes: the header goes out in one piece and the other 36
    // bytes one at a time, so the reader has to keep partial data over many receives.
    std::thread writer([&] {
        link.peer.Send(frame.data(), 32);  // the header alone first
        for (size_t i = 32; i < frame.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            link.peer.Send(&frame[i], 1);
        }
    });
    const sc_hdr_t* hdr = nullptr;
    link.session->PrepareRecv(hdr);
    ByteVec got(body.size());
    link.session->read(got.data(), static_cast<int>(got.size()));
    link.session->EndRecv();
    // The writer uses the local frame by reference, so it must end before the test returns.
    writer.join();
    EXPECT_EQ(8022, hdr->code);
    EXPECT_EQ(0x155, hdr->acc_id);
    EXPECT_EQ(body, got);
}

// Code 5 is the heartbeat. PrepareRecv passes over such messages itself and hands out only the
// codes 100, 101 and 102.
TEST(SessionTcpRecv, SeveralMessagesInOneReceiveWithHeartbeatsSkipped) {
    RawPeerSession link;
    ASSERT_NE(nullptr, link.session);
    SessionTCP* s = link.session;
    ASSERT_TRUE(link.peer.Send(concat({raw_message(1, 5, {}), raw_message(2, 100, Bytes().u32(1).vec()),
                                       raw_message(3, 5, {}), raw_message(4, 101, Bytes().u32(2).vec()),
                                       raw_message(5, 102, Bytes().u32(3).vec()), raw_message(6, 5, {})})));
    link.peer.CloseConnection();  // everything is already on its way; the reader sees it before the close
    for (uint32_t i = 1; i <= 3; ++i) {
        const sc_hdr_t* hdr = nullptr;
        s->PrepareRecv(hdr);
        EXPECT_EQ(99 + i, hdr->code);
        uint32_t value = 0;
        *s >> value;
        EXPECT_EQ(i, value);
        s->EndRecv();
    }
    EXPECT_GT(s->last_recv_time(), 0u);
    // Frames are cut only as far as the reader needs: three messages and the two heartbeats before them.
    EXPECT_EQ(3 * 52 + 2 * 48, s->recv_buf().total_recv_bytes);
    const sc_hdr_t* hdr = nullptr;
    // This call first skips the last heartbeat and only then meets the closed connection.
    EXPECT_EQ("get_recv_frame function failed(SOCKET ERROR).", failure_of([&] { s->PrepareRecv(hdr); }));
    expect_closed_and_unlocked(s);
}

// Messages that arrive one at a time, each read before the next comes, all land at the buffer's start: a
// link that receives little keeps using its first bytes instead of walking the whole buffer.
TEST(SessionTcpRecv, EachMessageAfterAnEmptyBufferLandsAtItsStart) {
    RawPeerSession link;
    ASSERT_NE(nullptr, link.session);
    SessionTCP* s = link.session;
    for (uint32_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(link.peer.Send(raw_message(i, static_cast<uint16_t>(99 + i), Bytes().u32(i).vec())));
        const sc_hdr_t* hdr = nullptr;
        s->PrepareRecv(hdr);
        EXPECT_EQ(99 + i, hdr->code);
        uint32_t value = 0;
        *s >> value;
        EXPECT_EQ(i, value);
        s->EndRecv();
        EXPECT_EQ(52, s->recv_buf().recv_pos) << i;
    }
    EXPECT_EQ(3 * 52, s->recv_buf().total_recv_bytes);
}

TEST(SessionTcpRecv, FramesOf32To65532BytesPassAndOthersBreakTheStream) {
    struct Row {
        const char* name;
        ByteVec bytes;
        bool valid;
    };
    // The largest body that fits one frame: 65484 + 16 + 32 = 65532.
    const ByteVec big = pattern(65484, 9);
    const std::vector<Row> rows = {
        {"size 31", raw_frame(1, END, ByteVec(16, 0), 31), false},
        {"size 0", raw_frame(1, END, ByteVec(16, 0), 0), false},
        {"size 32 as an empty continuation",
         concat({raw_frame(1, 0, with_hdr(300, {'a', 'b'})), raw_frame(2, 0, {}),
                 raw_frame(3, END, {'c', 'd'})}),
         true},
        {"size 65532", raw_frame(1, END, with_hdr(300, big)), true},
        {"size 65533", raw_frame(1, END, with_hdr(300, ByteVec(65485, 0))), false},
        {"size 65535 announced in a short frame", raw_frame(1, END, with_hdr(300, {}), 65535), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawPeerSession link;
        ASSERT_NE(nullptr, link.session);
        SessionTCP* s = link.session;
        ASSERT_TRUE(link.peer.Send(row.bytes));
        const sc_hdr_t* hdr = nullptr;
        // The bad size must be refused from the header alone. In the last row 65535 is announced
        // but only 48 bytes are sent, so a reader that waited for the rest would not report an
        // invalid packet.
        std::string failure = failure_of([&] { s->PrepareRecv(hdr); });
        if (!row.valid) {
            EXPECT_EQ("get_recv_frame function failed. Invalid packet from 127.0.0.1:" +
                          std::to_string(link.peer.port()),
                      failure);
            expect_closed_and_unlocked(s);
            EXPECT_TRUE(link.peer.WaitClosed());
            // The session is closed now, so the follow-up message below can only be tried on valid
            // rows.
            continue;
        }
        ASSERT_EQ("", failure);
        EXPECT_EQ(300, hdr->code);
        // Tells the big frame from the row with three small ones; the rows with invalid sizes have
        // already left the loop.
        if (row.bytes.size() == 65532) {
            void* p = nullptr;
            // Points into the receive buffer instead of copying, so the bytes are compared before
            // EndRecv.
            s->read_ptr(&p, 65484);
            EXPECT_EQ(0, memcmp(p, big.data(), big.size()));
        } else {
            char ab[2], cd[2];
            // "ab" empties frame 1. The second read passes over the empty frame 2, which is
            // allowed because it does not carry the end flag, and takes "cd" from frame 3.
            s->read(ab, 2);
            s->read(cd, 2);
            EXPECT_EQ(0, memcmp(ab, "ab", 2));
            EXPECT_EQ(0, memcmp(cd, "cd", 2));
        }
        s->EndRecv();
        // The reader stands at the next message.
        ASSERT_TRUE(link.peer.Send(raw_message(s->recv_buf().seq_max + 1, 301, {})));
        s->PrepareRecv(hdr);
        EXPECT_EQ(301, hdr->code);
        s->EndRecv();
    }
}

// Each read runs while PrepareRecv holds the read lock. The failing call has to close the session
// and give up the lock itself, as the caller does not reach EndRecv.
TEST(SessionTcpRecv, ReadFailuresCloseAndReleaseTheReadLock) {
    struct Row {
        const char* name;
        ByteVec bytes;
        std::function<void(SessionTCP*)> read;  // runs after a successful PrepareRecv
        const char* message;
    };
    const ByteVec four = raw_message(1, 300, Bytes().u32(0xAABBCCDD).vec());
    const std::vector<Row> rows = {
        {"8 bytes from 4", four,
         [](SessionTCP* s) {
             uint64_t v;
             *s >> v;
         },
         "read_some function failed.(remain_bytes < total_bytes). remain_bytes: 4 total_bytes: 8."},
        {"read_ptr of 8 from 4", four,
         [](SessionTCP* s) {
             void* p;
             s->read_ptr(&p, 8);
         },
         "read_ptr function failed.(remain_bytes < bytes). remain_bytes: 4 bytes: 8."},
        {"read past the message", four,
         [](SessionTCP* s) {
             // The first value uses up all 4 bytes of the only frame, so the second finds no frame
             // left instead of a short one.
             uint32_t v;
             *s >> v >> v;
         },
         "read_some function failed.(frame is NULL)."},
        {"read_ptr past the message", four,
         [](SessionTCP* s) {
             uint32_t v;
             void* p;
             *s >> v;
             s->read_ptr(&p, 1);
         },
         "read_ptr function failed.(frame is NULL)."},
        {"empty last frame", concat({raw_frame(1, 0, with_hdr(300, {'a', 'b'})), raw_frame(2, END, {})}),
         [](SessionTCP* s) {
             // Frame 1 is emptied first. The next read moves on to frame 2, which ends the message
             // without any data; that is reported as an unexpected end, unlike an empty frame in
             // the middle.
             char c[2];
             s->read(c, 2);
             s->read(c, 1);
         },
         "read_some function failed.(unexpected eof)."},
        {"empty last frame, read_ptr", concat({raw_frame(1, 0, with_hdr(300, {'a'})), raw_frame(2, END, {})}),
         [](SessionTCP* s) {
             void* p;
             s->read_ptr(&p, 1);
             s->read_ptr(&p, 1);
         },
         "read_ptr function failed.(unexpected eof)."},
        {"a read never spans two frames",
         concat({raw_frame(1, 0, with_hdr(300, {'a', 'b'})), raw_frame(2, END, {'c'})}),
         [](SessionTCP* s) {
             // The third byte does exist, but in frame 2. A unit has to lie within one frame, so
             // the read sees only the 2 bytes left in frame 1.
             char c[3];
             s->read(c, 3);
         },
         "read_some function failed.(remain_bytes < total_bytes). remain_bytes: 2 total_bytes: 3."},
        {"counted text longer than the buffer", raw_message(1, 300, Bytes().text("0123456789").vec()),
         [](SessionTCP* s) {
             // The text counts 11 bytes with its NUL. The size of the array is known to the
             // operator, so the length is refused before it is copied into 8 bytes.
             char buf[8];
             *s >> buf;
         },
         "read function failed.(length > buffer). length: 11 buffer: 8."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawPeerSession link;
        ASSERT_NE(nullptr, link.session);
        SessionTCP* s = link.session;
        ASSERT_TRUE(link.peer.Send(row.bytes));
        const sc_hdr_t* hdr = nullptr;
        // Kept outside failure_of: an exception here would mean the row's stream was already bad,
        // and it must not pass for the expected read failure.
        s->PrepareRecv(hdr);
        EXPECT_EQ(row.message, failure_of([&] { row.read(s); }));
        expect_closed_and_unlocked(s);
    }
}

// The last row has a valid size of 40 and a valid sequence number, so the frame itself is
// accepted; it fails one step later because 8 bytes cannot hold the 16-byte message header.
TEST(SessionTcpRecv, BrokenStreamsFailPrepareRecv) {
    struct Row {
        const char* name;
        ByteVec bytes;
        std::string message;  // "%port" stands for the peer's port
    };
    const std::string invalid = "get_recv_frame function failed. Invalid packet from 127.0.0.1:%port";
    const std::vector<Row> rows = {
        {"first frame with seq 2", raw_message(2, 300, {}), invalid},
        {"seq repeated", concat({raw_message(1, 300, {}), raw_message(1, 301, {})}), invalid},
        {"seq skipping one", concat({raw_message(1, 300, {}), raw_message(3, 301, {})}), invalid},
        {"seq going back",
         concat({raw_message(1, 300, {}), raw_message(2, 301, {}), raw_message(1, 302, {})}), invalid},
        {"frame too short for a header", raw_frame(1, END, ByteVec(8, 0)),
         "prepare_recv function failed.(remain_bytes < 16). remain_bytes: 8."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawPeerSession link;
        ASSERT_NE(nullptr, link.session);
        SessionTCP* s = link.session;
        ASSERT_TRUE(link.peer.Send(row.bytes));
        std::string expect = row.message;
        // The peer's port is known only once the connection exists, so it is filled in here. The
        // row without the placeholder keeps its text.
        size_t at = expect.find("%port");
        if (at != std::string::npos)
            expect.replace(at, 5, std::to_string(link.peer.port()));
        std::string failure;
        // The bad frame is the first, second or third message depending on the row. In the row
        // that goes back, messages 1 and 2 are read normally and the third attempt fails.
        for (int i = 0; i < 3 && failure.empty(); ++i) {
            failure = failure_of([&] {
                const sc_hdr_t* hdr = nullptr;
                s->PrepareRecv(hdr);
                s->EndRecv();
            });
        }
        EXPECT_EQ(expect, failure);
        expect_closed_and_unlocked(s);
    }
}

TEST(SessionTcpRecv, TypedReadsInPlaceAndCopied) {
    RawPeerSession link;
    ASSERT_NE(nullptr, link.session);
    SessionTCP* s = link.session;
    // The reads below must follow this order exactly, since the stream carries no type marks. The
    // two raw parts are preceded by their length as a u32.
    ByteVec body = Bytes()
                       .i32(-7)
                       .text("hello")
                       .text(nullptr)
                       .text("abc")
                       .u16(0xBEEF)
                       .u32(3)
                       .raw("xyz", 3)
                       .u32(2)
                       .raw("pq", 2)
                       .vec();
    ASSERT_TRUE(link.peer.Send(raw_message(1, 400, body)));
    const sc_hdr_t* hdr = nullptr;
    s->PrepareRecv(hdr);
    int32_t n = 0;
    char* p = nullptr;
    // Starts as a non-null value, so that the check for nullptr proves the read stored it. A null
    // text arrives as a null pointer and not as an empty string.
    char* q = reinterpret_cast<char*>(1);
    char buf[8];
    uint16_t word = 0;
    byte_t raw[4] = {};
    byte_t* rp = nullptr;
    *s >> n >> &p >> &q >> buf >> word;
    // Returns the length found in the stream, 3, and not the size of the destination, 4.
    EXPECT_EQ(3, s->Read(raw, sizeof(raw)));
    // Hands out a pointer into the received frame; like p above, it is used only before EndRecv.
    EXPECT_EQ(2, s->ReadPtr(&rp));
    EXPECT_EQ(-7, n);
    EXPECT_STREQ("hello", p);
    EXPECT_EQ(nullptr, q);
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(0xBEEF, word);
    EXPECT_EQ(0, memcmp(raw, "xyz", 3));
    ASSERT_NE(nullptr, rp);
    EXPECT_EQ(0, memcmp(rp, "pq", 2));
    s->EndRecv();
}

TEST(SessionTcpRecv, EndRecvWaitsForTheRestOfTheMessage) {
    RawPeerSession link;
    ASSERT_NE(nullptr, link.session);
    SessionTCP* s = link.session;
    // Carries no end flag, so the message stays open. PrepareRecv succeeds on this first frame
    // alone.
    ASSERT_TRUE(link.peer.Send(raw_frame(1, 0, with_hdr(500, {'a'}))));
    std::atomic<int> stage{0};
    uint16_t next_code = 0;
    std::string failure;
    std::thread reader([&] {
        failure = failure_of([&] {
            const sc_hdr_t* hdr = nullptr;
            s->PrepareRecv(hdr);
            stage = 1;
            // None of the body is read, not even the 'a'. EndRecv has to discard it together with
            // the 1010 bytes still to come, or the next PrepareRecv would take them for a header.
            s->EndRecv();  // frames 2 and 3 are still missing
            stage = 2;
            s->PrepareRecv(hdr);
            next_code = hdr->code;
            s->EndRecv();
        });
    });
    while (stage.load() == 0)
        std::this_thread::yield();
    // Frames 2 and 3 have not been sent yet, so a stage of 2 would mean that EndRecv returned
    // before the message was complete.
    EXPECT_EQ(1, stage.load());
    ASSERT_TRUE(link.peer.Send(raw_frame(2, 0, pattern(1000, 1))));
    ASSERT_TRUE(link.peer.Send(raw_frame(3, END, pattern(10, 2))));
    ASSERT_TRUE(link.peer.Send(raw_message(4, 501, {})));
    // failure and next_code are plain variables written by the reader, so they may be read only
    // after the join.
    reader.join();
    EXPECT_EQ("", failure);
    EXPECT_EQ(501, next_code);
}

TEST(SessionTcpRecv, CloseFromAnotherThreadEndsAWaitingReader) {
    RawPeerSession link;
    ASSERT_NE(nullptr, link.session);
    SessionTCP* s = link.session;
    std::atomic<bool> started{false};
    std::string failure;
    std::chrono::steady_clock::time_point ended;
    std::thread reader([&] {
        failure = failure_of([&] {
            const sc_hdr_t* hdr = nullptr;
            // Set just before the call, so Close may strike before the reader waits or while it
            // waits. That is why two messages are accepted below.
            started = true;
            s->PrepareRecv(hdr);
        });
        ended = std::chrono::steady_clock::now();
    });
    while (!started.load())
        std::this_thread::yield();
    auto closed = std::chrono::steady_clock::now();
    s->Close();
    reader.join();
    // Taken before Close, the start time makes this bound cover the close as well as the reader's
    // way out.
    EXPECT_LT(ended - closed, std::chrono::milliseconds(1500));
    EXPECT_TRUE(failure == "get_recv_frame function failed(SOCKET ERROR)." ||
                failure == "get_recv_frame function failed(connection might be closed by heart beat).")
        << failure;
    expect_closed_and_unlocked(s);
    EXPECT_TRUE(link.peer.WaitClosed());
    s->Close();  // again: harmless
}

// Both failures leave the session closed and unlocked, but with different messages. Each block has
// its own connection because a failed session cannot be used again.
TEST(SessionTcpRecv, PeerCloseAndTheLoginTimeoutFailPrepareRecvAndClose) {
    {
        RawPeerSession link;
        ASSERT_NE(nullptr, link.session);
        link.peer.CloseConnection();
        const sc_hdr_t* hdr = nullptr;
        EXPECT_EQ("get_recv_frame function failed(SOCKET ERROR).",
                  failure_of([&] { link.session->PrepareRecv(hdr); }));
        expect_closed_and_unlocked(link.session);
    }
    {
        RawPeerSession link;
        ASSERT_NE(nullptr, link.session);
        // Off in a new session. With it set, a peer that sends nothing ends the wait with an error
        // of its own.
        link.session->set_timeout_exit(true);
        const sc_hdr_t* hdr = nullptr;
        EXPECT_EQ("get_recv_frame function failed(timeout when user is trying to login).",
                  failure_of([&] { link.session->PrepareRecv(hdr); }));
        expect_closed_and_unlocked(link.session);
    }
}

TEST(SessionTcpRecv, LongStreamsMoveTheTailAndStayIntact) {
    struct Row {
        const char* name;
        int buf_size;
    } rows[] = {{"one-frame buffer", 65532}, {"default buffer", SESSION_TCP_BUF_SIZE}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // In the one-frame buffer the first two frames of message 0, 148 and 65532 bytes, do not
        // fit together, so the session has to make room while a message is being read.
        RawPeerSession link(0, row.buf_size);
        ASSERT_NE(nullptr, link.session);
        SessionTCP* s = link.session;
        const int messages = 24;
        // Message i: header + unit of 100 + i in the first frame, then a full 65500 unit, then 777 bytes.
        std::thread writer([&] {
            uint64_t seq = 1;
            for (int i = 0; i < messages; ++i) {
                ByteVec first =
                    with_hdr(static_cast<uint16_t>(1000 + i), pattern(100 + i, static_cast<uint8_t>(i)));
                link.peer.Send(concat({raw_frame(seq, 0, first), raw_frame(seq + 1, 0, pattern(65500, 1)),
                                       raw_frame(seq + 2, END, pattern(777, static_cast<uint8_t>(i)))}));
                link.peer.Send(raw_message(seq + 3, 5, {}));
                // Three frames of the message and one heartbeat: message 0 uses numbers 1 to 4,
                // message 1 starts at 5.
                seq += 4;
            }
        });
        for (int i = 0; i < messages; ++i) {
            const sc_hdr_t* hdr = nullptr;
            s->PrepareRecv(hdr);
            EXPECT_EQ(1000 + i, hdr->code);
            ByteVec a(100 + i), b(65500), c(777);
            // Each read takes one whole frame's data, in keeping with the rule that a unit does
            // not cross frames.
            s->read(a.data(), static_cast<int>(a.size()));
            s->read(b.data(), static_cast<int>(b.size()));
            s->read(c.data(), static_cast<int>(c.size()));
            s->EndRecv();
            // Compared after EndRecv on purpose: the vectors hold copies, so moving data in the
            // buffer cannot change them.
            EXPECT_EQ(pattern(100 + i, static_cast<uint8_t>(i)), a) << "message " << i;
            EXPECT_EQ(pattern(65500, 1), b) << "message " << i;
            EXPECT_EQ(pattern(777, static_cast<uint8_t>(i)), c) << "message " << i;
        }
        writer.join();
        EXPECT_TRUE(s->is_valid());
    }
}

// Corrupted and truncated streams: whatever the peer sends, the reader either reads messages or fails
// with a SessionException that leaves the session closed and unlocked (memory errors show under ASan).
TEST(SessionTcpRecv, CorruptedStreamsFailCleanly) {
    // The fixed seed makes a failing round repeatable with the same standard library. The reader
    // below draws from the same generator, so a single round cannot be replayed without those
    // before it.
    std::mt19937 rng(20261222);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        ByteVec stream;
        uint64_t seq = 1;
        for (int m = pick(1, 5); m > 0; --m) {
            int frames = pick(1, 3);
            for (int f = 0; f < frames; ++f) {
                // Only the first frame of a message carries the message header. The code may come
                // out as 5, in which case the reader skips the message as a heartbeat.
                ByteVec data = f == 0 ? raw_sc_hdr(static_cast<uint16_t>(pick(0, 9000))) : ByteVec();
                ByteVec unit = pattern(static_cast<size_t>(pick(0, 300)), static_cast<uint8_t>(f));
                data.insert(data.end(), unit.begin(), unit.end());
                ByteVec frame = raw_frame(seq++, f + 1 == frames ? END : 0, data);
                stream.insert(stream.end(), frame.begin(), frame.end());
            }
        }
        for (int flips = pick(0, 3); flips > 0; --flips) {
            // XOR with 1 to 255 changes the chosen byte for certain; 0 is left out because it
            // would change nothing. The byte may lie in a header or in the data.
            stream[static_cast<size_t>(pick(0, static_cast<int>(stream.size()) - 1))] ^=
                static_cast<uint8_t>(pick(1, 255));
        }
        // One stream in four is cut at a random point, possibly down to nothing.
        if (pick(0, 3) == 0)
            stream.resize(static_cast<size_t>(pick(0, static_cast<int>(stream.size()))));

        RawPeerSession link;
        ASSERT_NE(nullptr, link.session);
        SessionTCP* s = link.session;
        ASSERT_TRUE(link.peer.Send(stream));
        // Makes sure that an undamaged stream ends in a failure too, which the check after the
        // loop depends on.
        link.peer.CloseConnection();
        std::string failure;
        // A stream holds at most 5 messages of 3 frames, so the bound of 100 only stops a reader
        // that would go on without end.
        for (int messages = 0; messages < 100 && failure.empty(); ++messages) {
            failure = failure_of([&] {
                const sc_hdr_t* hdr = nullptr;
                s->PrepareRecv(hdr);
                char buf[512];
                // Up to 320 bytes are asked for while a unit has at most 300, so reads past the
                // end happen even on intact streams. The 512-byte buffer holds the largest
                // request.
                for (int r = pick(0, 3); r > 0; --r)
                    s->read(buf, pick(1, 320));
                s->EndRecv();
            });
        }
        EXPECT_NE("", failure);
        expect_closed_and_unlocked(s);
    }
}

// The slot count is the buffer size divided by the largest frame, rounded down: 524288 / 65532
// gives 8. A request of 8388608 is not refused but reduced to 4194304, which gives 64.
TEST(SessionTcpInit, RefusesLessThanOneFrameAndCapsTheLargestBuffer) {
    struct Row {
        int requested;
        bool ok;
        int size;
        int slots;
    } rows[] = {
        {65531, false, 0, 0},         {0, false, 0, 0}, {65532, true, 65532, 1}, {524288, true, 524288, 8},
        {8388608, true, 4194304, 64},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.requested);
        SessionTCP s;
        EXPECT_EQ(row.ok, s.Initialize(row.requested));
        EXPECT_EQ(row.size, s.buf_size());
        EXPECT_EQ(row.slots, s.frame_count());
        if (!row.ok) {
            EXPECT_EQ(BASE_ERROR_SESSION_TCP, get_last_error(false)->code);
        }
        if (row.ok) {
            // The reader expects sequence number 1 first, and its position starts at 32, just
            // behind the frame header.
            EXPECT_EQ(1, s.read_info().seq_frame);
            EXPECT_EQ(32, s.read_info().pos_in_frame);
        }
        // Called twice for every row, including those whose Initialize failed: it must work
        // without a buffer and on a session already destroyed.
        s.Destroy();
        s.Destroy();
    }
}

TEST(SessionTcpInit, AllocOwnsTheSocketAndDestroyDeletesIt) {
    // The second argument turns auto_delete on, which hands the object to the session; sock must
    // not be used after Destroy.
    QOSocket* sock = new QOSocket(QOR_PROTOCOL_TCP, true);
    SessionTCP* s = alloc_session_tcp(sock);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(sock, s->socket());
    EXPECT_EQ(SESSION_TCP_BUF_SIZE, s->buf_size());
    EXPECT_EQ(0, s->send_buf().seq_send);
    s->Destroy();
    EXPECT_EQ(nullptr, s->socket());
    delete s;  // a second Destroy inside changes nothing; ASan reports a double delete otherwise

    // Lives on the stack, so auto_delete has to be off. It is declared before the session and
    // outlives it, since deleting the session still closes this socket.
    QOSocket kept(QOR_PROTOCOL_TCP, false);
    SessionTCP* t = alloc_session_tcp(&kept);
    ASSERT_NE(nullptr, t);
    delete t;  // closes but does not delete a socket without auto_delete
    EXPECT_EQ(-1, kept.os_socket());
}

}  // namespace
