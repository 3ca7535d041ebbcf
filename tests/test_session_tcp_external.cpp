// TCP session, large units sent from where they lie (write_external): the frames must be the same, byte
// for byte, as when the units are copied, checked by a raw peer, also when the socket takes each frame a
// few hundred bytes at a time.
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "qbase_session_tcp.h"
#include "raw_peer.h"

using namespace QOR::Base;
using QOR::Test::Bytes;
using QOR::Test::ByteVec;
using QOR::Test::hex;
using QOR::Test::RawMessage;
using QOR::Test::RawPeerSession;

namespace {

struct Unit {
    int bytes;
    bool external;
};

// Unit i's bytes: a pattern that differs from byte to byte and from unit to unit, so that bytes out of
// place or out of order show.
std::vector<char> unit_bytes(size_t i, int bytes) {
    std::vector<char> b(static_cast<size_t>(bytes));
    for (size_t k = 0; k < b.size(); ++k)
        b[k] = static_cast<char>((k * 7 + i * 31 + k / 251) & 0xFF);
    return b;
}

ByteVec expected_body(const std::vector<Unit>& units) {
    Bytes b;
    for (size_t i = 0; i < units.size(); ++i) {
        std::vector<char> u = unit_bytes(i, units[i].bytes);
        b.raw(u.data(), u.size());
    }
    return b.vec();
}

// One message of the given units; the external ones go through write_external when use_external is set,
// all others (and all of them otherwise) are copied with write.
void send_message(Session* s, const std::vector<Unit>& units, bool use_external) {
    std::vector<std::vector<char>> data;
    for (size_t i = 0; i < units.size(); ++i)
        data.push_back(unit_bytes(i, units[i].bytes));
    sc_hdr_t hdr = make_sc_hdr(8030);
    s->PrepareSend(&hdr);
    for (size_t i = 0; i < units.size(); ++i) {
        if (use_external && units[i].external) {
            s->write_external(data[i].data(), units[i].bytes);
        } else {
            s->write(data[i].data(), units[i].bytes);
        }
    }
    s->EndSend();
    // The caller may reuse its memory at once: nothing of it is sent later.
    for (std::vector<char>& d : data)
        std::fill(d.begin(), d.end(), '\x5A');
}

bool send_and_receive(RawPeerSession& link, const std::vector<Unit>& units, bool use_external,
                      RawMessage* msg) {
    bool got = false;
    std::thread sender([&] { send_message(link.session, units, use_external); });
    got = link.peer.RecvMessage(msg, 5000, false);
    sender.join();
    return got;
}

// Takes at most a few hundred bytes per send, so that every frame leaves in many pieces that end inside
// buffered bytes and inside external units alike.
class ChoppingSocket : public QOSocket {
  public:
    ChoppingSocket() : QOSocket(QOR_PROTOCOL_TCP, true) {}
    int Send(const char* data, int bytes, int timeout) override {
        int cap = next_cap();
        return QOSocket::Send(data, bytes < cap ? bytes : cap, timeout);
    }
    int SendV(const struct iovec* iov, int count, int timeout) override {
        struct iovec cut[2 * SESSION_TCP_MAX_EXTERNAL + 1];
        size_t cap = static_cast<size_t>(next_cap());
        int n = 0;
        for (int i = 0; i < count && cap > 0 && n < static_cast<int>(sizeof(cut) / sizeof(cut[0])); ++i) {
            cut[n] = iov[i];
            if (cut[n].iov_len > cap)
                cut[n].iov_len = cap;
            cap -= cut[n].iov_len;
            ++n;
        }
        ++calls_;
        return QOSocket::SendV(cut, n, timeout);
    }
    int calls() const { return calls_; }

  private:
    int next_cap() {
        step_ = (step_ + 1) % 3;
        return 301 + 256 * step_;
    }
    int step_ = 0;
    int calls_ = 0;
};

const int kCountedText = 60001;  // a 60000-character text with its NUL

struct Row {
    const char* name;
    std::vector<Unit> units;
    std::vector<std::pair<int, int>> frames;  // size and flag of each frame
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"counted 60000-character text", {{4, false}, {kCountedText, true}}, {{60053, 2}}},
        {"text that forces a new frame", {{40000, false}, {30000, true}}, {{40048, 0}, {30032, 2}}},
        {"units after the text", {{4, false}, {kCountedText, true}, {8, false}, {100, false}}, {{60161, 2}}},
        {"a unit after it that forces a new frame",
         {{kCountedText, true}, {10000, false}},
         {{60049, 0}, {10032, 2}}},
        {"two texts and a small one in one frame",
         {{20000, true}, {16, false}, {20000, true}, {100, true}},
         {{40164, 2}}},
        {"the largest unit", {{65500, true}}, {{48, 0}, {65532, 2}}},
        {"sixteen units of 4096", std::vector<Unit>(16, Unit{4096, true}), {{61488, 0}, {4128, 2}}},
        {"external units across three frames",
         {{65500, true}, {65500, true}, {10, false}},
         {{48, 0}, {65532, 0}, {65532, 0}, {42, 2}}},
    };
    return table;
}

void check_rows(RawPeerSession& link) {
    uint64_t seq = 0;
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        RawMessage copied;
        RawMessage external;
        ASSERT_TRUE(send_and_receive(link, row.units, false, &copied));
        seq += copied.frames.size();
        ASSERT_TRUE(send_and_receive(link, row.units, true, &external));
        ASSERT_EQ(row.frames.size(), external.frames.size());
        ASSERT_EQ(copied.frames.size(), external.frames.size());
        for (size_t i = 0; i < external.frames.size(); ++i) {
            EXPECT_EQ(++seq, external.frames[i].seq) << "frame " << i;
            EXPECT_EQ(row.frames[i].first, external.frames[i].size) << "frame " << i;
            EXPECT_EQ(row.frames[i].second, external.frames[i].flag) << "frame " << i;
            EXPECT_EQ(copied.frames[i].size, external.frames[i].size) << "frame " << i;
            EXPECT_EQ(copied.frames[i].flag, external.frames[i].flag) << "frame " << i;
            EXPECT_TRUE(copied.frames[i].data() == external.frames[i].data()) << "frame " << i;
        }
        EXPECT_EQ(hex(QOR::Test::raw_sc_hdr(8030)), hex(external.frames[0].bytes, 32, 16));
        EXPECT_TRUE(expected_body(row.units) == external.body);
    }
    EXPECT_EQ(static_cast<int64_t>(seq), link.session->send_buf().seq_send);
}

TEST(SessionTcpExternal, FramesAreTheSameAsForCopiedUnits) {
    RawPeerSession link;
    ASSERT_NE(nullptr, link.session);
    check_rows(link);
}

TEST(SessionTcpExternal, PartialSendsResumeInsideEveryPiece) {
    RawPeerSession link;
    ASSERT_NE(nullptr, link.session);
    QOSocket* plain = link.session->detach_socket();
    ChoppingSocket* chopping = new ChoppingSocket();
    ASSERT_TRUE(chopping->socket_attach(dup(plain->os_socket())));
    delete plain;
    link.session->set_socket(chopping);
    check_rows(link);
    EXPECT_GT(chopping->calls(), 500);  // the gathered frames left in many pieces
}

TEST(SessionTcpExternal, SmallUnitsAreCopied) {
    RawPeerSession link;
    ASSERT_NE(nullptr, link.session);
    std::vector<char> text = unit_bytes(0, SESSION_TCP_EXTERNAL_MIN - 1);
    const std::vector<char> sent = text;
    int before = 0;
    int after = 0;
    // The whole message on one thread: the write lock belongs to the thread that took it.
    std::thread sender([&] {
        sc_hdr_t hdr = make_sc_hdr(8030);
        link.session->PrepareSend(&hdr);
        before = link.session->send_buf().used_bytes;
        link.session->write_external(text.data(), static_cast<int>(text.size()));
        after = link.session->send_buf().used_bytes;
        // Overwritten before the end: the copy is what goes out.
        std::fill(text.begin(), text.end(), '\x5A');
        link.session->EndSend();
    });
    RawMessage msg;
    bool got = link.peer.RecvMessage(&msg, 5000, false);
    sender.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(before + static_cast<int>(sent.size()), after);
    EXPECT_TRUE(ByteVec(sent.begin(), sent.end()) == msg.body);
}

}  // namespace
