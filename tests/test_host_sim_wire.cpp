// The simulator's own byte code, tested apart from its process: the frame cutter, the reassembler fed at
// awkward split points, the login parameter string parser and its MD5.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_sim_wire.h"
#include "peer_wire.h"

using namespace hostsim;

namespace {

TEST(HostSimWire, Md5KnownAnswers) {
    // RFC 1321, appendix A.5.
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& row : rows) {
        // The length is passed separately, so md5_hex needs no terminator; the empty row hashes
        // zero bytes.
        EXPECT_EQ(md5_hex(row.in, std::string(row.in).size()), row.out) << row.in;
    }
    // Lengths around the 56-byte padding boundary.
    for (size_t n : {55u, 56u, 57u, 63u, 64u, 65u})
        EXPECT_EQ(md5_hex(std::string(n, 'x').data(), n).size(), 32u);
}

TEST(HostSimWire, LoginParamsParse) {
    // A text is a count and '#', then for each value its length, '#' and that many characters,
    // with nothing between values. In "3#1#a0#3#xyz" the 0 straight after "a" is the length of an
    // empty second value. A '#' inside a value is plain data, as in "1#3#a#b". Too few values, a
    // value cut short, and text left after the last value all fail.
    const struct {
        const char* text;
        bool ok;
        std::vector<std::string> values;
    } rows[] = {
        {"0#", true, {}},
        {"3#1#a0#3#xyz", true, {"a", "", "xyz"}},
        {"4#2#150#3#abc0#", true, {"15", "", "abc", ""}},
        {"1#12#abcdefghijkl", true, {"abcdefghijkl"}},
        {"1#3#a#b", true, {"a#b"}},
        {"", false, {}},
        {"2#1#a", false, {"a"}},
        {"1#5#abc", false, {}},
        {"1#1#ab", false, {"a"}},
        {"x#", false, {}},
        {"1#-1#", false, {}},
    };
    for (const auto& row : rows) {
        LoginParams p = parse_login_params(row.text);
        EXPECT_EQ(p.ok, row.ok) << row.text << ": " << p.error;
        // The values listed for failing rows show how far a parse could get and are not compared.
        if (row.ok) {
            EXPECT_EQ(p.values, row.values) << row.text;
        }
    }
}

// Three messages (one of two frames) as one byte stream.
Bytes sample_stream(std::vector<size_t>* frame_sizes) {
    // One counter is shared by the three writers, so the frames are numbered 1 and 2 (first
    // message), 3 (heartbeat) and 4.
    uint64_t seq = 1;
    Bytes all;
    FrameWriter a(&seq, 8025, 0, 5);
    a.unit(Bytes(40, 1));
    // This unit does not fit beside the first one, so it opens a second frame. That frame carries
    // no 16-byte message header: 32 + 65500 = 65532.
    a.unit(Bytes(65500, 2));
    Bytes b = a.finish();
    all.insert(all.end(), b.begin(), b.end());
    FrameWriter hb(&seq, kCodeHeartbeat);
    b = hb.finish();
    all.insert(all.end(), b.begin(), b.end());
    FrameWriter c(&seq, 8033, 1, 0x3fff);
    c.unit(Bytes(3, 9));
    b = c.finish();
    all.insert(all.end(), b.begin(), b.end());
    *frame_sizes = {32 + 16 + 40, 65532, 48, 32 + 16 + 3};
    return all;
}

TEST(HostSimWire, FrameWriterBytes) {
    uint64_t seq = 258;
    FrameWriter w(&seq, 300, 0, 0);
    // 32 bytes of frame header, 16 of message header and 252 of body make 300.
    w.unit(Bytes(252, 0));
    Bytes f = w.finish();
    ASSERT_EQ(f.size(), 300u);
    // The word of a frame with seq 258, the end flag and size 300.
    EXPECT_EQ(to_hex(f.data() + 8, 8), "0201000000202c01");
    EXPECT_EQ(seq, 259u);
    // With the 32-byte header this unit would need 65533 bytes, one more than the largest frame.
    EXPECT_FALSE(w.unit(Bytes(65501, 0)));
}

TEST(HostSimWire, ReassemblesAtEverySplitPoint) {
    std::vector<size_t> sizes;
    Bytes all = sample_stream(&sizes);
    // Split once at each offset of the small frames and around the big frame's edges.
    std::vector<size_t> splits;
    // These cuts cover the 88-byte first frame and the start of the big one. Cut 0 makes the first
    // feed empty.
    for (size_t i = 0; i <= 200; ++i)
        splits.push_back(i);
    // The stream is 65719 bytes and the big frame ends at 65620, so these cuts cross its end, the
    // heartbeat and the last message.
    for (size_t i = all.size() - 200; i <= all.size(); ++i)
        splits.push_back(i);
    for (size_t cut : splits) {
        FrameReader r;
        std::vector<Message> got;
        Message m;
        r.feed(all.data(), cut);
        // Draining before the second feed makes the reader keep a partial frame, or a message with
        // only its first frame, across calls to next.
        while (r.next(&m))
            got.push_back(m);
        r.feed(all.data() + cut, all.size() - cut);
        while (r.next(&m))
            got.push_back(m);
        ASSERT_TRUE(r.error().empty()) << cut;
        ASSERT_EQ(got.size(), 3u) << cut;
        EXPECT_EQ(got[0].code, 8025);
        EXPECT_EQ(got[0].acc_id, 5);
        // 40 + 65500: the units of both frames are joined, without the headers.
        EXPECT_EQ(got[0].body.size(), 65540u);
        EXPECT_EQ(got[0].frame_sizes, (std::vector<size_t>{sizes[0], sizes[1]}));
        EXPECT_EQ(got[1].code, kCodeHeartbeat);
        EXPECT_EQ(got[2].status, 1);
        EXPECT_EQ(got[2].acc_id, 0x3fff);
        EXPECT_EQ(got[2].first_seq, 4u);
        EXPECT_TRUE(r.take_warnings().empty()) << cut;
    }
    // One byte at a time.
    FrameReader r;
    size_t count = 0;
    Message m;
    for (uint8_t byte : all) {
        r.feed(&byte, 1);
        // Called after each byte, next must return false until a message is complete, and give
        // each message once.
        while (r.next(&m))
            ++count;
    }
    EXPECT_EQ(count, 3u);
}

// The simulator's writer and the test peer's reader are two codecs written apart: they must agree.
TEST(HostSimWire, TheTestPeerReadsTheWritersStreamAlike) {
    std::vector<size_t> sizes;
    Bytes all = sample_stream(&sizes);
    qor_peer::WireReader reader(1, true);
    reader.Feed(all.data(), all.size());
    std::vector<qor_peer::Message> got;
    qor_peer::Message m;
    // The loop ends on any result but a message, so the error check below tells a clean end from a
    // failure.
    while (reader.Next(&m) == qor_peer::WireReader::kMessage)
        got.push_back(m);
    ASSERT_EQ(reader.error(), "");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].code, 8025);
    EXPECT_EQ(got[0].acc_id, 5);
    EXPECT_EQ(got[0].body.size(), 65540u);
    ASSERT_EQ(got[0].frames.size(), 2u);
    EXPECT_EQ(got[0].frames[0].size, sizes[0]);
    EXPECT_EQ(got[0].frames[1].size, sizes[1]);
    EXPECT_EQ(got[1].code, qor_peer::kCodeHeartbeat);
    EXPECT_EQ(got[2].status, 1);
    EXPECT_EQ(got[2].acc_id, 0x3fff);
    EXPECT_EQ(got[2].frame_seqs(), std::vector<uint64_t>{4});
    EXPECT_EQ(reader.pending(), 0u);
}

TEST(HostSimWire, RejectsBrokenFrames) {
    const struct {
        const char* name;
        uint64_t size;
        size_t data;
        bool broken;
    } rows[] = {
        {"size 31", 31, 0, true},
        {"size 65533", 65533, 0, true},
        {"size 32, no header", 32, 0, true},
        {"size 47, short header", 47, 15, true},
        {"size 48", 48, 16, false},
    };
    for (const auto& row : rows) {
        Bytes f(32 + row.data, 0);
        qor_peer::put_frame_word(f.data(), 1, qor_peer::kFlagEnd, static_cast<uint16_t>(row.size));
        // The buffer is padded to the size the frame claims, so that 65533 is refused for its size
        // and not left waiting for more bytes. The row of size 31 keeps its full 32-byte header.
        f.resize(std::max<size_t>(f.size(), row.size < 65536 ? row.size : 0));
        FrameReader r;
        r.feed(f.data(), f.size());
        Message m;
        bool got = r.next(&m);
        EXPECT_EQ(!r.error().empty(), row.broken) << row.name << ": " << r.error();
        EXPECT_EQ(got, !row.broken) << row.name;
    }
    // A gap in the sequence and a stray flag bit are warnings, not errors.
    Bytes f(48, 0);
    // The end bit is among the flags in 3, so the message still completes; a stream starting at 7
    // instead of 1 gives the other warning.
    qor_peer::put_frame_word(f.data(), 7, 3, 48);
    FrameReader r;
    r.feed(f.data(), f.size());
    Message m;
    EXPECT_TRUE(r.next(&m));
    EXPECT_EQ(r.take_warnings().size(), 2u);
}

}  // namespace
