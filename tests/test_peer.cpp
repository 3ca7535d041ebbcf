// The test peer's codec (tests/peer), which every wire test trusts to check the library: its bytes are
// compared with literal bytes here, so that a fault in it cannot hide a fault of the library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer_wire.h"

namespace {

using qor_peer::Bytes;

// Pins the codec's headers to literal hex text, then runs encoded streams through WireReader.
// Decoding what was just encoded would miss a mistake made alike in both directions, so the header
// tests compare the text as well. The reader tests expect whole messages wherever the input is
// split, and an error that persists after a broken frame.
TEST(PeerCodec, FrameWordPutsSeqFlagAndSizeAtTheirBytes) {
    // The word is little-endian: 44 bits of seq, 4 of flag, 16 of size. For the first row, 258 is
    // 0x102 and gives 02 01 00 00 00; the sixth byte holds seq's top four bits low and flag 2
    // high, giving 20; 300 is 0x12C, giving 2c 01.
    const struct {
        uint64_t seq;
        uint8_t flag;
        uint16_t size;
        const char* word;  // bytes 8 to 15
    } rows[] = {
        {258, 2, 300, "02 01 00 00 00 20 2c 01"},
        {uint64_t(1) << 40, 0, 32, "00 00 00 00 00 01 20 00"},
        {(uint64_t(1) << 44) - 1, 0xF, 0xFFFF, "ff ff ff ff ff ff ff ff"},
        {0x0123456789AULL, 2, 65532, "9a 78 56 34 12 20 fc ff"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.word);
        // The 0xEE filler makes an unwritten byte visible: the call must itself zero bytes 0 to 7
        // and 16 to 31.
        Bytes head(32, 0xEE);
        qor_peer::put_frame_head(head.data(), row.seq, row.flag, row.size);
        EXPECT_EQ(qor_peer::hex(head, 8, 8), row.word);
        EXPECT_EQ(qor_peer::hex(head, 0, 8), "00 00 00 00 00 00 00 00");
        EXPECT_EQ(qor_peer::hex(head, 16, 16), qor_peer::hex(Bytes(16, 0)));
        qor_peer::FrameHead back = qor_peer::get_frame_head(head.data());
        EXPECT_EQ(back.seq, row.seq);
        EXPECT_EQ(back.flag, row.flag);
        EXPECT_EQ(back.size, row.size);
    }
}

TEST(PeerCodec, ServiceCallHeaderPutsEveryFieldAtItsOffset) {
    qor_peer::ScHead h;
    h.magic = 0xA1B2C3D4;
    h.code = 8021;
    h.status = 1;
    // Status and acc_id share one 16-bit field, status in the low two bits: 0x3FFF shifted left by
    // 2, plus 1, is 0xFFFD, stored as fd ff. The largest 14-bit acc_id shows that neither spills
    // into the other.
    h.acc_id = 0x3FFF;
    h.sequence = 0x0102030405060708ULL;
    Bytes out;
    qor_peer::put_sc_head(out, h);
    EXPECT_EQ(qor_peer::hex(out), "d4 c3 b2 a1 55 1f fd ff 08 07 06 05 04 03 02 01");
    qor_peer::ScHead back = qor_peer::get_sc_head(out.data());
    EXPECT_EQ(back.magic, h.magic);
    EXPECT_EQ(back.code, h.code);
    EXPECT_EQ(back.status, h.status);
    EXPECT_EQ(back.acc_id, h.acc_id);
    EXPECT_EQ(back.sequence, h.sequence);
}

// Two messages: one of three frames (the middle one empty), then a heartbeat.
Bytes sample_stream() {
    // The 16-byte header has to lie whole in the first frame. Body byte 1 travels with it and 2, 3
    // follow in frame 3, so the reader must join them across the empty frame.
    Bytes first;
    qor_peer::put_sc_head(first, qor_peer::sc_head(8025, 5));
    first.push_back(1);
    Bytes all;
    qor_peer::put_frame(all, 1, 0, first);
    qor_peer::put_frame(all, 2, 0, Bytes());
    qor_peer::put_frame(all, 3, qor_peer::kFlagEnd, Bytes{2, 3});
    qor_peer::put_message(all, 4, qor_peer::sc_head(qor_peer::kCodeHeartbeat), Bytes());
    return all;
}

TEST(PeerCodec, WireReaderGivesTheSameMessagesAtEverySplitOffset) {
    Bytes all = sample_stream();
    // Both ends are included, so one of the two feeds is empty at the first and last cut.
    for (size_t cut = 0; cut <= all.size(); ++cut) {
        SCOPED_TRACE(cut);
        qor_peer::WireReader reader(1, true);
        std::vector<qor_peer::Message> got;
        qor_peer::Message m;
        reader.Feed(all.data(), cut);
        // Draining before the second feed makes the reader keep a partial frame or unfinished
        // message between calls.
        while (reader.Next(&m) == qor_peer::WireReader::kMessage)
            got.push_back(m);
        reader.Feed(all.data() + cut, all.size() - cut);
        while (reader.Next(&m) == qor_peer::WireReader::kMessage)
            got.push_back(m);
        ASSERT_EQ(reader.error(), "");
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].code, 8025);
        EXPECT_EQ(got[0].acc_id, 5);
        EXPECT_EQ(got[0].body, (Bytes{1, 2, 3}));
        EXPECT_EQ(got[0].frame_seqs(), (std::vector<uint64_t>{1, 2, 3}));
        EXPECT_EQ(got[1].code, qor_peer::kCodeHeartbeat);
        EXPECT_EQ(reader.pending(), 0u);
    }
}

TEST(PeerCodec, WireReaderNamesEachBrokenFramingRule) {
    Bytes header;
    qor_peer::put_sc_head(header, qor_peer::sc_head(8021));
    auto frame = [](uint64_t seq, uint8_t flag, const Bytes& data, int size) {
        Bytes out;
        qor_peer::put_frame(out, seq, flag, data, size);
        return out;
    };
    // The size and length rows miss their limit by one: 31 against a 32-byte frame header, 65533
    // against 65532, 15 against a 16-byte service-call header. An explicit size replaces the true
    // one in the frame word.
    const struct {
        const char* name;
        Bytes bytes;
        const char* error;
    } rows[] = {
        {"size below the header", frame(1, 2, header, 31), "frame size 31 at seq 1"},
        {"size above the largest frame", frame(1, 2, header, 65533), "frame size 65533 at seq 1"},
        {"seq not the one due", frame(2, 2, header, -1), "frame seq 2 where 1 was due"},
        {"flag other than end of message", frame(1, 3, header, -1), "frame flag 3 at seq 1"},
        {"first frame shorter than a header", frame(1, 2, Bytes(15, 0), -1),
         "first frame of a message without a whole service-call header at seq 1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs its own reader, since a broken one stays broken.
        qor_peer::WireReader reader;
        reader.Feed(row.bytes);
        qor_peer::Message m;
        EXPECT_EQ(reader.Next(&m), qor_peer::WireReader::kBroken);
        EXPECT_EQ(reader.error(), row.error);
        EXPECT_EQ(reader.Next(&m), qor_peer::WireReader::kBroken) << "stays broken";
    }
}

}  // namespace
