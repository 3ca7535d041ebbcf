// Frame and service-call header formats: the pure encoders and the frame cutter, checked against bytes
// written out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "qbase_session_tcp.h"
#include "raw_peer.h"

using namespace QOR::Base;
using QOR::Test::ByteVec;
using QOR::Test::hex;

namespace {

// Checks the 8-byte word at offset 8 of the 32-byte frame header, the cutter that decides whether
// buffered bytes hold a whole frame, and the 16-byte service header that follows the frame header.
// Expected bytes come from literals or from the test peer's raw_ helpers, so an encoder is not
// judged by its own decoder alone. The word is little-endian, with seq in the low 44 bits, the
// flag in the next 4 and the size in the top 16. The tests share no state, and the last one joins
// both headers into a 48-byte heartbeat.
TEST(FrameWord, EncodesSeqFlagAndSizeAtOffsetEight) {
    // Seq 258, flag 2 and size 300 make the word 258 | 2 << 44 | 300 << 48. Byte 5 is shared: seq
    // bits 40 to 43 sit in its low nibble and the flag in its high one, so seq 0xA << 40 with flag
    // 2 gives 0x2a.
    struct Row {
        const char* name;
        uint64_t seq;
        uint32_t flag;
        uint32_t size;
        ByteVec word;
    } rows[] = {
        {"seq 258 size 300", 258, 0, 300, {0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x01}},
        {"seq 258 size 300 end", 258, 2, 300, {0x02, 0x01, 0x00, 0x00, 0x00, 0x20, 0x2c, 0x01}},
        {"heartbeat seq 1", 1, 2, 48, {0x01, 0x00, 0x00, 0x00, 0x00, 0x20, 0x30, 0x00}},
        {"largest seq and size",
         (uint64_t(1) << 44) - 1,
         0,
         65532,
         {0xff, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xfc, 0xff}},
        {"seq high nibble under flag",
         uint64_t(0xA) << 40,
         2,
         32,
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x2a, 0x20, 0x00}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ByteVec frame(32, 0xEE);
        frame_put_word(frame.data(), row.seq, row.flag, row.size);
        EXPECT_EQ(hex(row.word), hex(frame, 8, 8));
        // Only the word is written; the other 24 header bytes keep what the buffer held.
        EXPECT_EQ(ByteVec(8, 0xEE), ByteVec(frame.begin(), frame.begin() + 8));
        EXPECT_EQ(ByteVec(16, 0xEE), ByteVec(frame.begin() + 16, frame.end()));

        frame_info_t info = frame_get_info(frame.data());
        EXPECT_EQ(row.seq, info.seq);
        EXPECT_EQ(row.flag, info.flag);
        EXPECT_EQ(row.size, info.size);
        // The test peer's own encoder agrees.
        ByteVec peer =
            QOR::Test::raw_frame(row.seq, static_cast<uint8_t>(row.flag), {}, static_cast<int>(row.size));
        EXPECT_EQ(hex(row.word), hex(peer, 8, 8));
    }
}

// The word can be stored before flag and size are known: the later call fills in 52 (0x34) and the
// end flag (0x20 in byte 5) and must leave 77 (0x4d) in byte 0.
TEST(FrameWord, SetSizeAndFlagKeepsSeq) {
    ByteVec frame(32, 0);
    frame_put_word(frame.data(), 77, 0, 0);
    frame_set_size_flag(frame.data(), 52, FRAME_FLAG_END);
    EXPECT_EQ("4d 00 00 00 00 20 34 00", hex(frame, 8, 8));
}

TEST(FrameCut, AcceptsSizes32To65532AndWaitsForTheWholeFrame) {
    // The size is judged once the 32 header bytes are there, before completeness: 65535 with only
    // 32 bytes present is invalid, not a wait for more data.
    struct Row {
        const char* name;
        int size;      // size written in the header
        size_t avail;  // bytes present
        FRAMECUT expect;
    } rows[] = {
        {"no header yet", 48, 31, FRAME_CUT_MORE},
        {"size 31", 31, 32, FRAME_CUT_INVALID},
        {"size 0", 0, 32, FRAME_CUT_INVALID},
        {"size 32 complete", 32, 32, FRAME_CUT_READY},
        {"size 48, header only", 48, 32, FRAME_CUT_MORE},
        {"size 48, one byte short", 48, 47, FRAME_CUT_MORE},
        {"size 48 complete", 48, 48, FRAME_CUT_READY},
        {"size 48 with more behind", 48, 100, FRAME_CUT_READY},
        {"size 65532 complete", 65532, 65532, FRAME_CUT_READY},
        {"size 65532 short", 65532, 65531, FRAME_CUT_MORE},
        {"size 65533", 65533, 65533, FRAME_CUT_INVALID},
        {"size 65535", 65535, 32, FRAME_CUT_INVALID},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The size field is set to row.size whatever the payload length. The helper's frame has at
        // least its 32 header bytes, so the 31-byte row exists only through the resize below.
        ByteVec bytes =
            QOR::Test::raw_frame(9, 2, ByteVec(row.avail > 32 ? row.avail - 32 : 0, 0x5A), row.size);
        bytes.resize(row.avail);
        frame_info_t info{};
        EXPECT_EQ(row.expect, frame_cut(bytes.data(), bytes.size(), &info));
        // The info is filled in from a full header even when the result is MORE or INVALID.
        if (row.avail >= 32) {
            EXPECT_EQ(9u, info.seq);
            EXPECT_EQ(static_cast<uint32_t>(row.size & 0xFFFF), info.size);
        }
    }
}

TEST(FrameCut, ASplitFrameIsReadyOnlyAtItsLastByte) {
    ByteVec frame = QOR::Test::raw_message(3, 8022, ByteVec(20, 0x11));
    // The frame is 32 + 16 + 20 = 68 bytes: up to 31 the header is incomplete, from 32 to 67 data
    // is missing, and only the inclusive upper bound reaches the ready case.
    for (size_t avail = 0; avail <= frame.size(); ++avail) {
        frame_info_t info{};
        FRAMECUT cut = frame_cut(frame.data(), avail, &info);
        EXPECT_EQ(avail == frame.size() ? FRAME_CUT_READY : FRAME_CUT_MORE, cut) << "avail " << avail;
    }
    // The cutter reads at any alignment: the same frame behind one stray byte.
    ByteVec shifted(frame.size() + 1, 0);
    std::copy(frame.begin(), frame.end(), shifted.begin() + 1);
    frame_info_t info{};
    EXPECT_EQ(FRAME_CUT_READY, frame_cut(shifted.data() + 1, frame.size(), &info));
    EXPECT_EQ(68u, info.size);
}

TEST(ScHdr, EncodesAndDecodesWithExplicitOffsets) {
    struct Row {
        const char* name;
        uint32_t magic;
        uint16_t code;
        uint16_t status;
        uint16_t acc_id;
        uint64_t sequence;
    } rows[] = {
        {"heartbeat", 0, 5, 0, 0, 0},
        {"operate with account", 0, 8021, 0, 0x3FFF, 0},
        {"all fields", 0xA1B2C3D4, 0xBEEF, 3, 0x1234, 0x0102030405060708ULL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sc_hdr_t hdr{};
        hdr.magic = row.magic;
        hdr.code = row.code;
        hdr.status = row.status;
        hdr.acc_id = row.acc_id;
        hdr.sequence = row.sequence;
        // The filler makes a header byte the encoder fails to write show up in the comparison.
        ByteVec out(16, 0xEE);
        sc_hdr_encode(&hdr, out.data());
        ByteVec expect = QOR::Test::raw_sc_hdr(row.code, row.acc_id, static_cast<uint8_t>(row.status),
                                               row.sequence, row.magic);
        EXPECT_EQ(hex(expect), hex(out));
        // The in-memory layout is the wire layout.
        EXPECT_EQ(0, memcmp(&hdr, expect.data(), 16));
        // Decoding starts from the peer's bytes, not from out, so matching mistakes in encoder and
        // decoder cannot cancel out.
        sc_hdr_t back = sc_hdr_decode(expect.data());
        EXPECT_EQ(row.magic, back.magic);
        EXPECT_EQ(row.code, back.code);
        EXPECT_EQ(row.status, back.status);
        EXPECT_EQ(row.acc_id, back.acc_id);
        EXPECT_EQ(row.sequence, back.sequence);
    }
}

TEST(ScHdr, HeartbeatFrameMatchesTheWireExample) {
    const ByteVec expect = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                            0x00, 0x20, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The buffer must start zeroed, because frame_put_word writes only bytes 8 to 15 and the
    // expected header is zero around them.
    ByteVec frame(48, 0);
    frame_put_word(frame.data(), 1, FRAME_FLAG_END, 48);
    sc_hdr_t hdr = make_sc_hdr(SC_HEARTBEAT);
    sc_hdr_encode(&hdr, frame.data() + 32);
    EXPECT_EQ(hex(expect), hex(frame));
    EXPECT_EQ(hex(expect), hex(QOR::Test::raw_message(1, 5, {})));
}

}  // namespace
