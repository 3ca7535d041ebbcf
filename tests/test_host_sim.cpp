// Tests of the qor-host-sim program itself: a raw client socket plays the guest, writing every frame
// from hand-built bytes and checking the simulator's answers byte for byte, while the driver reads the
// simulator's JSON lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_sim_process.h"
#include "peer_net.h"
#include "peer_wire.h"

using qor_test::Event;
using qor_test::HostSimProcess;
using qor_test::JsonValue;

namespace {

typedef std::vector<uint8_t> Bytes;

// MD5 of the driver's default password "pw1" as the guest sends it.
const char* kPw1Digest = "6e6fdf956d04289354dcf1619e28fe77";

// Two lower-case digits per byte, high nibble first, so 0x2c becomes "2c". Byte strings are
// compared through this text so that a failed check prints readable digits instead of raw vectors.
std::string hex(const Bytes& b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

// Takes the digits in pairs: "6f70" gives 0x6f, 0x70. A single digit left over at the end is
// dropped, and std::stoi throws when a pair does not start with a hex digit.
Bytes unhex(const std::string& s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

// The low n bytes of v, least significant first: le(9100, 2) gives 0x8c, 0x23. n must not exceed
// 8, since a shift by 64 or more bits is undefined. A negative 32-bit value is cast to uint32_t by
// the caller and sent with n = 4.
Bytes le(uint64_t v, int n) {
    Bytes b;
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// Starts from width zero bytes and copies at most width characters over them. Shorter text is
// therefore padded with NULs, while text that fills the field has no NUL at all:
// "sixteen_chars_name" in 16 bytes becomes "sixteen_chars_na".
Bytes fixed(const std::string& text, size_t width) {
    Bytes b(width, 0);
    memcpy(b.data(), text.data(), std::min(width, text.size()));
    return b;
}

Bytes text_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Counted text: 32-bit length with the NUL, then the bytes and the NUL.
Bytes counted(const std::string& s) {
    return cat({le(s.size() + 1, 4), text_bytes(s), Bytes(1, 0)});
}

// Reads four bytes, low byte first. The top byte is widened to uint32_t before its shift, because
// a value of 128 or more shifted by 24 would not fit an int. There is no bounds check: the caller
// must know that b holds off + 4 bytes.
uint32_t rd32(const Bytes& b, size_t off) {
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

// One frame in the test peer's own encoding (tests/peer), the end-of-message flag when `end`.
Bytes frame(uint64_t seq, bool end, const Bytes& data) {
    Bytes out;
    qor_peer::put_frame(out, seq, end ? qor_peer::kFlagEnd : 0, data);
    return out;
}

// The message header that opens the data of a message's first frame, 16 bytes long: a message with
// no body makes a 48-byte frame, 32 of them the frame's own header. Only the low 8 bits of status
// are passed on.
Bytes msg_header(uint16_t code, uint16_t status = 0, uint16_t acc_id = 0) {
    Bytes out;
    qor_peer::put_sc_head(out, qor_peer::sc_head(code, acc_id, static_cast<uint8_t>(status)));
    return out;
}

// A message put together again from its frames. body begins after the message header, whereas
// frames keep their headers, so exact-byte tests compare frames and field tests index into body.
struct RecvMsg {
    uint16_t code = 0;
    uint16_t status = 0;
    uint16_t acc_id = 0;
    Bytes body;
    std::vector<Bytes> frames;  // each whole frame as received
};

// The guest's side of a link, built by hand on the test peer's connection.
class RawGuest {
  public:
    bool Connect(uint16_t port) {
        conn_.Adopt(qor_peer::connect_loopback(port));
        return conn_.ok();
    }
    // A connection the test made itself (another address family, say).
    bool Adopt(int fd) {
        conn_.Adopt(fd);
        return conn_.ok();
    }
    void SendRaw(const Bytes& b) { ASSERT_TRUE(conn_.Send(b)); }
    // One message in one frame.
    void Send(uint16_t code, const Bytes& body, uint16_t acc_id = 0) {
        SendRaw(frame(seq_++, true, cat({msg_header(code, 0, acc_id), body})));
    }
    uint64_t NextSeq() { return seq_++; }

    bool ReadExact(uint8_t* p, size_t n, int timeout_ms) { return conn_.ReadExact(p, n, timeout_ms); }
    // Next message, heartbeats included unless `skip_heartbeats`.
    bool Read(RecvMsg* m, int timeout_ms = 3000, bool skip_heartbeats = true) {
        // The result is cleared before the read, so after a timeout or a closed link the caller
        // finds an empty message and not the one before. Tests that count or time heartbeats pass
        // false for skip_heartbeats; the others would otherwise meet one between two answers.
        qor_peer::Message got;
        *m = RecvMsg();
        if (!conn_.ReadMessage(&got, timeout_ms, skip_heartbeats))
            return false;
        m->code = got.code;
        m->status = got.status;
        m->acc_id = got.acc_id;
        m->body = got.body;
        for (const qor_peer::Frame& f : got.frames)
            m->frames.push_back(f.bytes);
        return true;
    }
    int last_errno() const { return conn_.last_errno(); }
    // True when the simulator closes the link within the time.
    bool WaitClosed(int timeout_ms) {
        // Messages still under way are read and thrown away until a read fails. That failure may
        // be a timeout or the end of the link, and closed() tells them apart. The time limit holds
        // for each read, so a peer that keeps sending messages can prolong the wait.
        RecvMsg m;
        while (Read(&m, timeout_ms)) {
        }
        return conn_.closed();
    }

  private:
    qor_peer::Connection conn_;
    uint64_t seq_ = 1;
};

// The 48-byte description: id (8), version (4), name (32), type (4). The type thus sits at offset
// 44, which is where the tests read it in the simulator's answer. The version bytes 1, 1, 18, 17
// are what the simulator reports as 01011211 in hex.
Bytes guest_info(uint64_t id = 1) {
    return cat({le(id, 8), Bytes{1, 1, 18, 17}, fixed("qor_client", 32), le(0, 4)});
}

// The 64-byte terminal record the guest appends to its login request.
Bytes terminal(const std::string& ip, const std::string& mac, const std::string& hd, bool started) {
    // 4 + 16 + 16 + 24 + 4 = 64 bytes. The started flag takes the first byte of the last four and
    // the other three stay zero, so the whole reads as a 32-bit 0 or 1.
    return cat({le(0, 4), fixed(ip, 16), fixed(mac, 16), fixed(hd, 24),
                Bytes{static_cast<uint8_t>(started), 0, 0, 0}});
}

// The base64 text of `password` and its NUL sealed to the hex public key.
std::string sealed_password(const std::string& pk_hex, const std::string& password) {
    // A sealed box can be opened only with the secret key that belongs to pk_hex, and it adds
    // crypto_box_SEALBYTES (48) bytes. For "pw1" with its NUL that makes 4 + 48 = 52 bytes, the
    // sealed_len that the handshake test expects.
    Bytes pk = unhex(pk_hex);
    std::string plain = password + std::string(1, '\0');
    Bytes box(plain.size() + crypto_box_SEALBYTES);
    EXPECT_EQ(crypto_box_seal(box.data(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                              pk.data()),
              0);
    // The encoded length from libsodium includes the terminating NUL, which is why the buffer can
    // be returned as a C string.
    std::vector<char> b64(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(b64.data(), b64.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
    return b64.data();
}

// The number of parameters, then each one behind its own length, all separated by '#': {"15", ""}
// becomes "2#2#150#". Since lengths are given, a parameter may be empty or contain a '#' itself.
std::string login_string(const std::vector<std::string>& params) {
    std::string s = std::to_string(params.size()) + "#";
    for (const auto& p : params)
        s += std::to_string(p.size()) + "#" + p;
    return s;
}

// Body of a code-19 login request: user, digest, counted login string, terminal record.
Bytes login_body(const std::string& user, const std::string& digest, const std::string& str,
                 const Bytes& extra) {
    // The digest field is 33 wide, 32 hex digits and a NUL, so user and digest take the first 65
    // bytes. extra may be empty, which gives a login without a terminal record.
    return cat({fixed(user, 32), fixed(digest, 33), counted(str), extra});
}

// The fixture holds one simulator that does not run until StartSim() is called. Tests that need
// several simulators, or one per table row, create their own HostSimProcess objects and leave sim_
// unused or stop it first.
class HostSimTest : public ::testing::Test {
  protected:
    // libsodium must be initialised before keys are made or passwords sealed. sodium_init()
    // returns 0 the first time and 1 when it was done already, so only a negative value is a
    // failure.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

    // Options are passed to the program as they stand. The public key must be known as 64 hex
    // digits (32 bytes) before a guest can seal its password, so a start without it counts as
    // failed.
    void StartSim(std::vector<std::string> args = {}) {
        std::string err;
        ASSERT_TRUE(sim_.Start(args, &err)) << err;
        ASSERT_EQ(sim_.public_key_hex().size(), 64u);
    }

    // Connects and runs the description exchange, checking nothing.
    void Describe(RawGuest& g) {
        // A fatal failure in here ends Describe() only, not its caller. On success the guest has
        // used frame number 1 and is ready to send its login.
        ASSERT_TRUE(g.Connect(sim_.port()));
        g.Send(6, guest_info());
        RecvMsg m;
        ASSERT_TRUE(g.Read(&m));
        ASSERT_EQ(m.code, 6);
    }

    // A whole guest login with the driver's password; returns the answer's uid.
    uint16_t LogIn(RawGuest& g, const std::string& user = "guest") {
        // Runs the exchange in its fixed order: description (6 answered by 6), login (19 by 1),
        // resume list (12 by 9). A function with a return value cannot use ASSERT_ macros, so
        // failures are recorded with EXPECT_ and a login answer too short for a uid returns 0,
        // which no accepted login carries.
        Describe(g);
        std::string str = login_string({"15", "", sealed_password(sim_.public_key_hex(), "pw1"), ""});
        g.Send(19, login_body(user, kPw1Digest, str, terminal("127.0.0.1", "001A2B3C4D5E", "disk-1", true)));
        RecvMsg m;
        EXPECT_TRUE(g.Read(&m));
        EXPECT_EQ(m.code, 1);
        if (m.body.size() < 2)
            return 0;
        uint16_t uid = static_cast<uint16_t>(m.body[0] | (m.body[1] << 8));
        g.Send(12, le(0, 4));
        EXPECT_TRUE(g.Read(&m));
        EXPECT_EQ(m.code, 9);
        return uid;
    }

    HostSimProcess sim_;
};

// Every read here passes false for skip_heartbeats, so a heartbeat sent during the handshake would
// show up in place of an answer. The expected frames carry the numbers 1 to 5 without a gap: three
// answers, then two heartbeats, even with an interval as short as 100 ms.
TEST_F(HostSimTest, HandshakeAnswersAreExactBytes) {
    StartSim({"--uid", "7", "--heartbeat-ms", "100"});
    RawGuest g;
    ASSERT_TRUE(g.Connect(sim_.port()));
    g.Send(6, guest_info());
    RecvMsg m;
    ASSERT_TRUE(g.Read(&m, 3000, false));
    // seq 1, end flag, 96 bytes; header code 6; id 1, version 1.1.18.17, name, type 10.
    EXPECT_EQ(hex(m.frames[0]), hex(cat({frame(1, true,
                                               cat({msg_header(6), le(1, 8), Bytes{1, 1, 18, 17},
                                                    fixed("qor-host-sim", 32), le(10, 4)}))})));

    std::string str = login_string({"15", "", sealed_password(sim_.public_key_hex(), "pw1"), ""});
    g.Send(19, login_body("guest", kPw1Digest, str, terminal("127.0.0.1", "001A2B3C4D5E", "disk-1", true)));
    ASSERT_TRUE(g.Read(&m, 3000, false));
    ASSERT_EQ(m.frames.size(), 1u);
    // An accepted login is the uid in two bytes followed by a message field of 256 zero bytes. The
    // uid is 7 because of --uid.
    EXPECT_EQ(hex(m.frames[0]), hex(frame(2, true, cat({msg_header(1), le(7, 2), Bytes(256, 0)}))));

    g.Send(12, le(0, 4));
    ASSERT_TRUE(g.Read(&m, 3000, false));
    EXPECT_EQ(hex(m.frames[0]), hex(frame(3, true, msg_header(9))));

    // The heartbeat: 48 bytes, code 5, nothing else set.
    ASSERT_TRUE(g.Read(&m, 3000, false));
    EXPECT_EQ(hex(m.frames[0]), hex(frame(4, true, msg_header(5))));
    ASSERT_TRUE(g.Read(&m, 3000, false));
    EXPECT_EQ(hex(m.frames[0]), hex(frame(5, true, msg_header(5))));

    // From here on the simulator's own report of the same exchange is checked, which shows that it
    // decoded the fields and did not just answer by code.
    JsonValue info = sim_.WaitForEvent("recv", "info");
    EXPECT_EQ(info["fields"]["name"].str(), "qor_client");
    EXPECT_EQ(info["fields"]["version_hex"].str(), "01011211");
    EXPECT_EQ(info["fields"]["id"].num(), 1);
    EXPECT_EQ(info["fields"]["type"].num(), 0);
    JsonValue login = sim_.WaitForEvent("recv", "login");
    const JsonValue& f = login["fields"];
    EXPECT_EQ(f["user"].str(), "guest");
    EXPECT_TRUE(f["digest_ok"].boolean());
    EXPECT_TRUE(f["digest_format_ok"].boolean());
    EXPECT_EQ(f["sealed"].str(), "ok");
    EXPECT_TRUE(f["sealed_nul"].boolean());
    // 3 characters of password and the NUL, plus 48 bytes that sealing adds.
    EXPECT_EQ(f["sealed_len"].num(), 52);
    EXPECT_EQ(f["heartbeat"].str(), "15");
    // The length on the wire counts the NUL behind the login string, hence one more than
    // str.size().
    EXPECT_EQ(f["param_len"].num(), static_cast<int64_t>(str.size() + 1));
    EXPECT_TRUE(f["param_nul"].boolean());
    ASSERT_EQ(f["params"].size(), 4u);
    EXPECT_EQ(f["params"][1].str(), "");
    EXPECT_EQ(f["terminal"]["local_ip"].str(), "127.0.0.1");
    EXPECT_EQ(f["terminal"]["mac_addr"].str(), "001A2B3C4D5E");
    EXPECT_EQ(f["terminal"]["hd"].str(), "disk-1");
    EXPECT_EQ(f["terminal"]["is_start"].num(), 1);
    EXPECT_EQ(f["extra_len"].num(), 64);
    EXPECT_FALSE(login.has("body"))
        << "the login body holds the digest and is shown only with --show-secrets";
    JsonValue answer = sim_.WaitForEvent("answer", "login");
    EXPECT_TRUE(answer["accepted"].boolean());
    EXPECT_EQ(answer["uid"].num(), 7);
    // The count comes from the four zero bytes sent as the body of the code 12 message: an empty
    // resume list.
    EXPECT_EQ(sim_.WaitForEvent("recv", "resume")["fields"]["count"].num(), 0);

    // Heartbeats from the guest are counted.
    g.Send(5, {});
    // Two heartbeats are sent before either is looked for. Two waits for the same event return
    // successive lines, so the counts 1 and then 2 show that none was lost or merged.
    g.Send(5, {});
    EXPECT_EQ(sim_.WaitForEvent("recv", "heartbeat")["fields"]["count"].num(), 1);
    EXPECT_EQ(sim_.WaitForEvent("recv", "heartbeat")["fields"]["count"].num(), 2);
}

TEST_F(HostSimTest, LoginRefusalsCarryTheirText) {
    // One row per reason to refuse: args go to the simulator, user, digest and password to the
    // guest's login. accepted decides whether a non-zero uid is due, and text is the exact
    // message, empty for an accepted login.
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string user, digest, password;
        bool seal_to_other_key;
        bool accepted;
        std::string text;
    };
    // Longer than the 256-byte message field, so the last part has to be cut off. The remaining
    // 256 characters fill the field to its end and leave no room for a NUL.
    std::string long_text(300, 'r');
    // The rows with a wrong digest keep the sealed password right, and the other way round, so
    // each check is seen to refuse on its own. The upper-case digest has the same value as the
    // right one and is still refused: the comparison is by character.
    const Row rows[] = {
        {"all correct", {"--user", "guest"}, "guest", kPw1Digest, "pw1", false, true, ""},
        {"other user", {"--user", "guest"}, "intruder", kPw1Digest, "pw1", false, false, "unknown user"},
        {"wrong digest",
         {},
         "guest",
         "900150983cd24fb0d6963f7d28e17f72",
         "pw1",
         false,
         false,
         "wrong password digest"},
        {"upper-case digest",
         {},
         "guest",
         "6E6FDF956D04289354DCF1619E28FE77",
         "pw1",
         false,
         false,
         "wrong password digest"},
        {"wrong sealed password", {}, "guest", kPw1Digest, "pw2", false, false, "wrong sealed password"},
        {"sealed to another key", {}, "guest", kPw1Digest, "pw1", true, false, "wrong sealed password"},
        {"refuse option",
         {"--refuse", "host is closed"},
         "guest",
         kPw1Digest,
         "pw1",
         false,
         false,
         "host is closed"},
        {"refusal text fills msg",
         {"--refuse", long_text},
         "guest",
         kPw1Digest,
         "pw1",
         false,
         false,
         long_text.substr(0, 256)},
        {"no password check", {"--no-password-check"}, "x", "", "anything", false, true, ""},
    };
    // Each row needs other options, so it gets a fresh simulator and a fresh link; nothing carries
    // over from one row to the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HostSimProcess sim;
        std::string err;
        ASSERT_TRUE(sim.Start(row.args, &err)) << err;
        RawGuest g;
        ASSERT_TRUE(g.Connect(sim.port()));
        g.Send(6, guest_info());
        RecvMsg m;
        ASSERT_TRUE(g.Read(&m));
        std::string key = sim.public_key_hex();
        // The password is right but sealed to a key pair made on the spot, which the simulator
        // cannot open. The guest is told "wrong sealed password", the same text as for a wrong
        // password.
        if (row.seal_to_other_key) {
            unsigned char pk[32], sk[32];
            crypto_box_keypair(pk, sk);
            key = hex(Bytes(pk, pk + 32));
        }
        std::string str = login_string({"15", "", sealed_password(key, row.password), ""});
        g.Send(19, login_body(row.user, row.digest, str, terminal("127.0.0.1", "", "", false)));
        ASSERT_TRUE(g.Read(&m));
        ASSERT_EQ(m.code, 1);
        // 2 bytes of uid and 256 of message, for refusals too. Comparing the whole field also
        // proves that the bytes behind a shorter text are zero.
        ASSERT_EQ(m.body.size(), 258u);
        uint16_t uid = static_cast<uint16_t>(m.body[0] | (m.body[1] << 8));
        EXPECT_EQ(uid != 0, row.accepted);
        Bytes want_msg = fixed(row.text, 256);
        EXPECT_EQ(hex(Bytes(m.body.begin() + 2, m.body.end())), hex(want_msg));
        JsonValue a = sim.WaitForEvent("answer", "login");
        EXPECT_EQ(a["accepted"].boolean(), row.accepted);
        EXPECT_EQ(a["text"].str(), row.text);
    }
}

// A name server describes itself with type 1 and answers code 7 queries by sending the guest on to
// a host server. The second half starts another simulator because the refusal depends on a start
// option.
TEST_F(HostSimTest, NameServerRedirectsOrRefuses) {
    {
        StartSim({"--name-server", "--redirect", "127.0.0.1:9100"});
        RawGuest g;
        ASSERT_TRUE(g.Connect(sim_.port()));
        g.Send(6, guest_info());
        RecvMsg m;
        ASSERT_TRUE(g.Read(&m));
        EXPECT_EQ(rd32(m.body, 44), 1u);
        // User and digest take 65 bytes, and three zero bytes bring the wanted type (10) to offset
        // 68, a multiple of four.
        g.Send(7, cat({fixed("guest", 32), fixed(kPw1Digest, 33), Bytes(3, 0), le(10, 4)}));
        ASSERT_TRUE(g.Read(&m));
        EXPECT_EQ(m.code, 7);
        EXPECT_EQ(m.status, 0);
        // The address as text in 16 bytes, the port in 2, two bytes of padding and a 32-bit value,
        // 24 bytes in all.
        EXPECT_EQ(hex(m.body), hex(cat({fixed("127.0.0.1", 16), le(9100, 2), Bytes(2, 0), le(1, 4)})));
        JsonValue q = sim_.WaitForEvent("recv", "query");
        EXPECT_EQ(q["fields"]["user"].str(), "guest");
        EXPECT_EQ(q["fields"]["wanted_type"].num(), 10);
        EXPECT_TRUE(q["fields"]["digest_ok"].boolean());
        sim_.Stop();
    }
    HostSimProcess sim;
    ASSERT_TRUE(sim.Start({"--name-server", "--refuse-query"}));
    RawGuest g;
    ASSERT_TRUE(g.Connect(sim.port()));
    g.Send(6, guest_info());
    RecvMsg m;
    ASSERT_TRUE(g.Read(&m));
    g.Send(7, cat({fixed("guest", 32), fixed(kPw1Digest, 33), Bytes(3, 0), le(10, 4)}));
    ASSERT_TRUE(g.Read(&m));
    // A refused query is told by status 1 in the message header and has no body. The frame is
    // number 2 because the description answer was number 1.
    EXPECT_EQ(hex(m.frames[0]), hex(frame(2, true, msg_header(7, 1))));
}

// Checks what each typed command puts on the wire. One link serves all rows, which works because a
// command produces exactly one message, read before the next command is sent.
TEST_F(HostSimTest, OperatorCommandsEncodeRequests) {
    StartSim();
    RawGuest g;
    ASSERT_EQ(LogIn(g), 1);
    struct Row {
        std::string command;
        uint16_t code;
        Bytes body;
    };
    // Left-out arguments have defaults: the user becomes "operator", the file length of a chunk
    // becomes the length of its text (3 for "abc"). A missing value or @null is length 0 with no
    // bytes, while "" is length 1 and a NUL, so the guest can tell null from empty.
    const Row rows[] = {
        {"start", 8022, cat({fixed("operator", 16), le(0, 4)})},
        {"stop alice", 8022, cat({fixed("alice", 16), le(1, 4)})},
        {"pause", 8022, cat({fixed("operator", 16), le(2, 4)})},
        {"resume", 8022, cat({fixed("operator", 16), le(3, 4)})},
        {"operate 7 bob", 8022, cat({fixed("bob", 16), le(7, 4)})},
        {"operate 1 sixteen_chars_name", 8022, cat({fixed("sixteen_chars_na", 16), le(1, 4)})},
        {"set speed 10", 8034, cat({counted("speed"), counted("10")})},
        {"set \"a key\" \"a value\"", 8034, cat({counted("a key"), counted("a value")})},
        {"set speed", 8034, cat({counted("speed"), le(0, 4)})},
        {"set @null 5", 8034, cat({le(0, 4), counted("5")})},
        {"set k \"\"", 8034, cat({counted("k"), counted("")})},
        {"login-check mon secret 10.1.2.3 AABBCCDDEEFF", 8024,
         cat({fixed("mon", 16), fixed("secret", 64), fixed("10.1.2.3", 16), fixed("AABBCCDDEEFF", 16)})},
        {"login-check mon secret", 8024,
         cat({fixed("mon", 16), fixed("secret", 64), fixed("127.0.0.1", 16), fixed("000000000000", 16)})},
        {"upload-chunk 1 out.txt abc", 8032,
         cat({le(1, 8), counted("out.txt"), le(3, 8), Bytes{0}, counted("abc")})},
        {"upload-chunk 2 out.txt def 6", 8032,
         cat({le(2, 8), counted("out.txt"), le(6, 8), Bytes{0}, counted("def")})},
        {"upload-end 3 out.txt 6", 8032, cat({le(3, 8), counted("out.txt"), le(6, 8), Bytes{1}})},
        {"upload-abort out.txt", 8032, cat({le(0, 8), counted("out.txt"), le(0, 8), Bytes{0}})},
        {"raw 8022 6f70 0000000000000000000000000000000000", 8022,
         unhex("6f700000000000000000000000000000000000")},
        {"raw 9", 9, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        ASSERT_TRUE(sim_.Send(row.command));
        RecvMsg m;
        ASSERT_TRUE(g.Read(&m));
        EXPECT_EQ(m.code, row.code);
        EXPECT_EQ(m.status, 0);
        // Bodies this small must share the frame with the message header.
        EXPECT_EQ(m.frames.size(), 1u);
        EXPECT_EQ(hex(m.body), hex(row.body));
    }
}

// Goes from whole files to single units: first how a file is cut into chunks, then how one chunk
// is spread over frames, then the frame limit itself at its exact borders.
TEST_F(HostSimTest, UploadCutsAFileIntoNumberedChunksAndFrames) {
    StartSim();
    RawGuest g;
    ASSERT_EQ(LogIn(g), 1);
    std::string dir = testing::TempDir();
    std::string small = dir + "/host_sim_small.txt";
    std::ofstream(small, std::ios::binary) << "abcdefghij";
    ASSERT_TRUE(sim_.Send("upload " + small + " remote/out.txt 4"));
    // Ten bytes cut by 4 leave a last chunk of two. Each chunk repeats the name and the full file
    // length of 10, and its sequence number starts at 1.
    const char* chunks[] = {"abcd", "efgh", "ij"};
    RecvMsg m;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(g.Read(&m));
        EXPECT_EQ(m.code, 8032);
        EXPECT_EQ(
            hex(m.body),
            hex(cat({le(i + 1, 8), counted("remote/out.txt"), le(10, 8), Bytes{0}, counted(chunks[i])})));
    }
    ASSERT_TRUE(g.Read(&m));
    // The closing message takes the next number, 4, sets the last flag and carries no text, not
    // even a length.
    EXPECT_EQ(hex(m.body), hex(cat({le(4, 8), counted("remote/out.txt"), le(10, 8), Bytes{1}})));

    // An empty file: a warning, and only the closing message with sequence 1.
    std::string empty = dir + "/host_sim_empty.txt";
    std::ofstream(empty, std::ios::binary).flush();
    ASSERT_TRUE(sim_.Send("upload " + empty + " e.txt"));
    ASSERT_TRUE(g.Read(&m));
    EXPECT_EQ(hex(m.body), hex(cat({le(1, 8), counted("e.txt"), le(0, 8), Bytes{1}})));
    EXPECT_NE(sim_.WaitForEvent("warning")["text"].str().find("is empty"), std::string::npos);

    // A chunk of 65499 bytes is a 65500-byte unit: it cannot share a frame with the message header, so
    // the fields travel in the first frame and the text alone in the second.
    std::string big_file = dir + "/host_sim_big.txt";
    // One full chunk and a second one of 5 bytes, which shows that the chunk after a two-frame
    // message fits in one frame again.
    std::string big(65499 + 5, 'x');
    std::ofstream(big_file, std::ios::binary) << big;
    ASSERT_TRUE(sim_.Send("upload " + big_file + " b.txt 65499"));
    ASSERT_TRUE(g.Read(&m));
    ASSERT_EQ(m.frames.size(), 2u);
    // 32 bytes of frame header, 16 of message header, then sequence, name length, "b.txt" with
    // NUL, file length, last flag and text length: 79 bytes. The text length stays with the
    // fields, apart from the text it describes.
    EXPECT_EQ(m.frames[0].size(), 32u + 16 + 8 + 4 + 6 + 8 + 1 + 4);
    // The largest frame: 32 bytes of header and the 65500-byte unit, 65499 characters and the NUL.
    EXPECT_EQ(m.frames[1].size(), 65532u);
    EXPECT_EQ(m.frames[0][13], 0x00) << "first frame without the end flag";
    EXPECT_EQ(m.frames[1][13], 0x20) << "last frame with the end flag";
    ASSERT_TRUE(g.Read(&m));
    EXPECT_EQ(m.frames.size(), 1u);
    // The end of the second chunk: the length 6, five characters and the NUL. This shows that the
    // rest of the file was sent and nothing after it.
    EXPECT_EQ(hex(Bytes(m.body.end() - 10, m.body.end())),
              hex(cat({le(6, 4), text_bytes("xxxxx"), Bytes{0}})));
    ASSERT_TRUE(g.Read(&m));
    // The last flag stands behind sequence (8), name length (4), "b.txt" with NUL (6) and file
    // length (8), at offset 26.
    EXPECT_EQ(m.body[8 + 4 + 6 + 8], 1) << "closing message";
    EXPECT_EQ(rd32(m.body, 0), 3u);

    // Units of raw messages: appended to the frame while it stays within 65532 bytes, never split.
    struct Row {
        std::vector<size_t> units;
        std::vector<size_t> frames;
    };
    // A first frame starts with 48 bytes of headers, a later one with 32. 48 + 65484 = 65532 still
    // fits, while 65485 would make 65533, so the headers leave alone and the unit follows in 32 +
    // 65485 = 65517. Three units of 30000 give 48 + 60000 and then 32 + 30000.
    const Row rows[] = {
        {{40000, 40000}, {40048, 40032}},
        {{65500}, {48, 65532}},
        {{65484}, {65532}},
        {{65485}, {48, 65517}},
        {{}, {48}},
        {{10, 65500, 10}, {58, 65532, 42}},
        {{1, 1, 1}, {51}},
        {{30000, 30000, 30000}, {60048, 30032}},
    };
    for (const Row& row : rows) {
        std::string command = "raw 4242";
        Bytes body;
        for (size_t n : row.units) {
            // Two hex digits make one byte, so n bytes need 2 * n characters; "aa" repeated gives
            // the 0xaa bytes put into the expected body.
            command += " " + std::string(2 * n, 'a');
            body.insert(body.end(), n, 0xaa);
        }
        SCOPED_TRACE(command.substr(0, 40));
        ASSERT_TRUE(sim_.Send(command));
        ASSERT_TRUE(g.Read(&m));
        std::vector<size_t> sizes;
        for (const auto& f : m.frames)
            sizes.push_back(f.size());
        EXPECT_EQ(sizes, row.frames);
        // Whatever the split, the units joined again must be the body, in order and without
        // additions.
        EXPECT_EQ(m.body, body);
    }
    // One byte more than a frame can hold beside its 32-byte header (65532 - 32 = 65500). As units
    // are never split, the command is rejected with an error event.
    ASSERT_TRUE(sim_.Send("raw 4242 " + std::string(2 * 65501, 'a')));
    EXPECT_NE(sim_.WaitForEvent("error")["error"].str().find("at most 65500 bytes"), std::string::npos);
}

// The guest answers an upload it cannot take at its first chunk (result 1: it cannot open the file):
// the upload ends there, with a last progress line that says so, and the rest of the file stays here.
TEST_F(HostSimTest, AnUploadTheGuestRefusesEndsAtItsResult) {
    StartSim({"--progress-ms", "20"});
    RawGuest g;
    ASSERT_EQ(LogIn(g), 1);
    std::string file = testing::TempDir() + "/host_sim_refused_" + std::to_string(getpid()) + ".txt";
    const size_t size = 8u << 20, chunk = 1000;
    std::ofstream(file, std::ios::binary) << std::string(size, 'q');
    ASSERT_TRUE(sim_.Send("upload " + file + " locked/out.txt 1000"));
    RecvMsg m;
    ASSERT_TRUE(g.Read(&m));
    ASSERT_EQ(m.code, 8032);
    EXPECT_EQ(rd32(m.body, 0), 1u);
    std::string text = "Cannot open file.";
    g.Send(8031, cat({counted("locked/out.txt"), le(1, 4), counted(text)}));
    JsonValue end = sim_.WaitFor(
        [](const JsonValue& v) { return v["event"].str() == "upload_progress" && v["done"].boolean(); },
        5000);
    ASSERT_FALSE(end.is_null());
    EXPECT_EQ(end["end"].str(), "refused by the guest: result 1");
    EXPECT_LT(end["bytes_sent"].num(), static_cast<int64_t>(size));
    // What was framed before the answer still arrives, then nothing of the upload: the next command's
    // request follows at once.
    ASSERT_TRUE(sim_.Send("start"));
    uint64_t chunks = 1;
    for (;;) {
        ASSERT_TRUE(g.Read(&m, 5000));
        if (m.code != 8032)
            break;
        ++chunks;
    }
    EXPECT_EQ(m.code, 8022);
    EXPECT_LT(chunks, size / chunk) << "the whole file was sent";
    unlink(file.c_str());
}

// The reverse direction: the guest sends each kind of answer and the simulator's JSON fields are
// compared. After the login the messages carry acc_id 1, the uid given by LogIn().
TEST_F(HostSimTest, DecodesTheGuestsMessagesAndReassemblesFrames) {
    StartSim();
    RawGuest g;
    ASSERT_EQ(LogIn(g), 1);
    // A log message cut into two frames: header and head in the first, length and text in the second.
    Bytes head = cat({le(2, 4), fixed("net", 32), le(static_cast<uint32_t>(-1), 4)});
    // Without the end flag the simulator has to hold the message until the next frame. The second
    // frame carries no message header, only the remaining bytes, and one log event reporting two
    // frames must come out.
    g.SendRaw(frame(g.NextSeq(), false, cat({msg_header(8025, 0, 1), head})));
    g.SendRaw(frame(g.NextSeq(), true, counted("link slow")));
    JsonValue log = sim_.WaitForEvent("recv", "log");
    EXPECT_EQ(log["frames"].num(), 2);
    EXPECT_EQ(log["acc_id"].num(), 1);
    EXPECT_EQ(log["fields"]["level"].num(), 2);
    EXPECT_EQ(log["fields"]["level_name"].str(), "WARNING");
    EXPECT_EQ(log["fields"]["topic"].str(), "net");
    EXPECT_EQ(log["fields"]["sound_index"].num(), -1);
    EXPECT_EQ(log["fields"]["text"].str(), "link slow");
    EXPECT_EQ(log["fields"]["text_len"].num(), 10);
    // The raw body is reported without the message header and without any trace of where the
    // frames were cut.
    EXPECT_EQ(log["body"].str(), hex(cat({head, counted("link slow")})));

    // A 32-character topic has no NUL; a null text has length 0.
    g.Send(8025, cat({le(3, 4), fixed(std::string(40, 't'), 32), le(0, 4), le(0, 4)}), 1);
    log = sim_.WaitForEvent("recv", "log");
    // Forty characters were given and fixed() keeps 32, so the field has no terminator. The
    // simulator must stop at the field's end and report the missing NUL instead of reading on.
    EXPECT_EQ(log["fields"]["topic"].str(), std::string(32, 't'));
    EXPECT_FALSE(log["fields"]["topic_nul"].boolean());
    EXPECT_EQ(log["fields"]["text_len"].num(), 0);

    g.Send(8021, cat({fixed("operator", 16), le(0, 4), le(5, 4)}), 1);
    JsonValue r = sim_.WaitForEvent("recv", "operate_result");
    EXPECT_EQ(r["fields"]["operate"].num(), 0);
    EXPECT_EQ(r["fields"]["error_id"].num(), 5);
    EXPECT_EQ(r["fields"]["user_name"].str(), "operator");

    g.Send(8033, cat({counted("speed"), le(3, 4)}), 1);
    r = sim_.WaitForEvent("recv", "param_result");
    EXPECT_EQ(r["fields"]["key"].str(), "speed");
    // "speed" and its NUL. The error id follows right behind them, and the absence of "trailing"
    // shows that the body was used up exactly.
    EXPECT_EQ(r["fields"]["key_len"].num(), 6);
    EXPECT_EQ(r["fields"]["error_id"].num(), 3);
    EXPECT_FALSE(r["fields"].has("trailing"));

    g.Send(8031, cat({counted("out.txt"), le(101, 4), counted("Upload file sequence is not matching.")}), 1);
    r = sim_.WaitForEvent("recv", "upload_result");
    EXPECT_EQ(r["fields"]["filename"].str(), "out.txt");
    EXPECT_EQ(r["fields"]["result"].num(), 101);
    EXPECT_EQ(r["fields"]["text"].str(), "Upload file sequence is not matching.");

    Bytes info = cat({fixed("mon", 16), fixed("pw", 64), fixed("1.2.3.4", 16), fixed("AA", 16)});
    g.Send(8023, cat({info, le(0, 4)}), 1);
    r = sim_.WaitForEvent("recv", "login_check_result");
    EXPECT_EQ(r["fields"]["user_info_hex"].str(), hex(info));
    EXPECT_EQ(r["fields"]["error_id"].num(), 0);

    // The result code behind the key is left out. The message is still reported, with an error in
    // place of the missing field, and the link stays usable for the messages that follow.
    g.Send(8033, cat({counted("speed")}), 1);
    r = sim_.WaitForEvent("recv", "param_result");
    EXPECT_EQ(r["fields"]["error"].str(), "body too short");

    // The guest's own messages must carry the uid of the login as acc_id.
    g.Send(8025, cat({le(3, 4), fixed("t", 32), le(0, 4), le(0, 4)}), 2);
    JsonValue w = sim_.WaitForEvent("warning");
    EXPECT_NE(w["text"].str().find("acc_id 2 is not the uid 1"), std::string::npos) << w.text();

    // A code the simulator does not know is reported with its number and raw body and does not end
    // the link: the logout after it is still decoded.
    g.Send(4711, Bytes{1, 2, 3});
    r = sim_.WaitForEvent("recv", "unknown");
    EXPECT_EQ(r["code"].num(), 4711);
    EXPECT_EQ(r["body"].str(), "010203");

    g.Send(2, {});
    EXPECT_FALSE(sim_.WaitForEvent("recv", "logout").is_null());
}

TEST_F(HostSimTest, WarnsAboutBytesTheGuestShouldHaveZeroed) {
    StartSim();
    RawGuest g;
    ASSERT_EQ(LogIn(g), 1);
    Bytes topic = fixed("net", 32);
    // The text "net" ends with the NUL at index 3, so index 10 lies in the padding. A guest that
    // copies an uncleared buffer would send such bytes.
    topic[10] = 'x';  // after the NUL
    g.Send(8025, cat({le(3, 4), topic, le(0, 4), le(0, 4)}), 1);
    // The login in LogIn() also went through these checks. That the first warning is about the
    // topic shows that its padded fields raised none.
    JsonValue w = sim_.WaitForEvent("warning");
    EXPECT_NE(w["text"].str().find("bytes after the text in topic"), std::string::npos) << w.text();
    JsonValue log = sim_.WaitForEvent("recv", "log");
    EXPECT_EQ(log["fields"]["unclean_fields"][0].str(), "topic");
    // A header with a non-zero sequence.
    g.SendRaw(frame(
        g.NextSeq(), true,
        cat({le(0, 4), le(8025, 2), le(1 << 2, 2), le(9, 8), le(3, 4), fixed("", 32), le(0, 4), le(0, 4)})));
    w = sim_.WaitForEvent("warning");
    EXPECT_NE(w["text"].str().find("sequence 9"), std::string::npos) << w.text();
    // A clean terminal record raises nothing; one with bytes after the address does.
    RawGuest h;
    Describe(h);
    Bytes term = terminal("10.0.0.1", "AA", "disk", false);
    term[4 + 12] = 1;
    std::string str = login_string({"15", "", sealed_password(sim_.public_key_hex(), "pw1"), ""});
    h.Send(19, login_body("guest", kPw1Digest, str, term));
    w = sim_.WaitForEvent("warning");
    EXPECT_NE(w["text"].str().find("bytes after the text in local_ip"), std::string::npos) << w.text();
}

// Two degrees of trouble: a wrong sequence number brings a warning and the link stays open, while
// a frame size that cannot be right ends it, since the start of the next frame is then unknown.
TEST_F(HostSimTest, BrokenStreamsAndSequenceGapsAreReported) {
    StartSim();
    {
        RawGuest g;
        ASSERT_TRUE(g.Connect(sim_.port()));
        g.Send(6, guest_info());
        RecvMsg m;
        ASSERT_TRUE(g.Read(&m));
        g.SendRaw(frame(5, true, msg_header(5)));  // seq 5 where 2 is due
        JsonValue w = sim_.WaitForEvent("warning");
        EXPECT_NE(w["text"].str().find("seq 5"), std::string::npos) << w.text();
    }
    // The link ended because g went out of scope. Had the simulator dropped it over the sequence
    // gap, the reason would be another one.
    EXPECT_EQ(sim_.WaitForEvent("close")["reason"].str(), "closed by the guest");
    struct Row {
        const char* name;
        uint64_t size;
    };
    // Just below the 32-byte frame header, just above the 65532-byte maximum, and zero.
    const Row rows[] = {{"size 31", 31}, {"size 65533", 65533}, {"size 0", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawGuest g;
        ASSERT_TRUE(g.Connect(sim_.port()));
        Bytes f = frame(1, true, msg_header(6));
        // Overwrites the frame's first word with the same number and flag but a false size; the
        // bytes sent stay those of a valid frame.
        qor_peer::put_frame_word(f.data(), 1, qor_peer::kFlagEnd, static_cast<uint16_t>(row.size));
        g.SendRaw(f);
        JsonValue c = sim_.WaitForEvent("close");
        EXPECT_NE(c["reason"].str().find("invalid frame size"), std::string::npos) << c.text();
        EXPECT_TRUE(g.WaitClosed(3000));
    }
}

// Walks one link through the commands that control timing, then closes it and uses a second link
// for the reset. The commands depend on the state left by those before them, so their order
// matters.
TEST_F(HostSimTest, WaitSleepCloseAndHeartbeatCommands) {
    StartSim({"--heartbeat-ms", "50"});
    RawGuest g;
    ASSERT_EQ(LogIn(g), 1);
    // wait returns once the answer arrives; the command after it runs only then.
    ASSERT_TRUE(sim_.Send("start"));
    ASSERT_TRUE(sim_.Send("wait operate_result 5000"));
    ASSERT_TRUE(sim_.Send("echo after-wait"));
    RecvMsg m;
    ASSERT_TRUE(g.Read(&m));
    ASSERT_EQ(m.code, 8022);
    // The guest answers an operate request by returning its body and adding a 32-bit result. It
    // does so only after reading the request, while the simulator is already waiting.
    g.Send(8021, cat({Bytes(m.body.begin(), m.body.end()), le(0, 4)}), 1);
    JsonValue w = sim_.WaitForEvent("wait");
    EXPECT_TRUE(w["ok"].boolean());
    EXPECT_EQ(w["matched"].str(), "operate_result");
    EXPECT_FALSE(sim_.WaitForEvent("echo").is_null());
    int wait_at = -1, echo_at = -1, i = 0;
    // The events above were looked up by name, which says nothing about their order. The first
    // position of each in the full output does.
    for (const auto& line : sim_.Lines()) {
        if (line["event"].str() == "wait" && wait_at < 0)
            wait_at = i;
        if (line["event"].str() == "echo" && echo_at < 0)
            echo_at = i;
        ++i;
    }
    EXPECT_LT(wait_at, echo_at) << "the command after a wait runs when the wait ends";

    // The guest sends no such message, so the wait has to end by itself after 100 ms with ok
    // false.
    ASSERT_TRUE(sim_.Send("wait param_result 100"));
    w = sim_.WaitForEvent("wait");
    EXPECT_FALSE(w["ok"].boolean());

    // heartbeat off: nothing arrives; once: exactly one heartbeat.
    ASSERT_TRUE(sim_.Send("heartbeat off"));
    ASSERT_TRUE(sim_.Sync());
    // Reads off the heartbeats sent before the switch took effect. At an interval of 50 ms, 200 ms
    // without a message means that they have stopped.
    while (g.Read(&m, 200, false)) {
    }
    ASSERT_TRUE(sim_.Send("heartbeat once"));
    ASSERT_TRUE(g.Read(&m, 3000, false));
    EXPECT_EQ(m.code, 5);
    // Six intervals without another one: "once" has not switched the regular heartbeat on again,
    // which the link report below confirms.
    EXPECT_FALSE(g.Read(&m, 300, false));

    ASSERT_TRUE(sim_.Send("links"));
    JsonValue link = sim_.WaitForEvent("link");
    EXPECT_EQ(link["link"].num(), 1);
    EXPECT_TRUE(link["logged_in"].boolean());
    EXPECT_FALSE(link["heartbeat_on"].boolean());

    ASSERT_TRUE(sim_.Send("close"));
    EXPECT_TRUE(g.WaitClosed(3000));
    EXPECT_EQ(sim_.WaitForEvent("close")["reason"].str(), "closed by the simulator");
    // With the link gone, a command that needs one is reported as an error and the simulator goes
    // on running, as the login of h shows.
    ASSERT_TRUE(sim_.Send("start"));
    EXPECT_EQ(sim_.WaitForEvent("error")["error"].str(), "no link");

    // A reset: the guest's next receive fails with ECONNRESET instead of seeing an orderly end.
    RawGuest h;
    ASSERT_EQ(LogIn(h), 1);
    ASSERT_TRUE(sim_.Send("close reset"));
    EXPECT_EQ(sim_.WaitForEvent("close")["reason"].str(), "reset by the simulator");
    EXPECT_TRUE(h.WaitClosed(3000));
    // Both kinds of closing satisfy WaitClosed(); the saved errno is what tells a reset from an
    // orderly end.
    EXPECT_EQ(h.last_errno(), ECONNRESET);
}

// "online" comes with the end of the resume phase, "ready" with the guest's first message after
// it. --silent keeps the simulator's own heartbeats out of the way. Two links are used because a
// link becomes ready once.
TEST_F(HostSimTest, ReadyFollowsTheGuestsFirstMessageAfterTheResumePhase) {
    StartSim({"--silent"});
    {
        RawGuest g;
        ASSERT_EQ(LogIn(g), 1);
        EXPECT_FALSE(sim_.WaitForEvent("online").is_null());
        g.Send(8025, cat({le(3, 4), fixed("t", 32), le(0, 4), le(0, 4)}), 1);
        JsonValue r = sim_.WaitForEvent("ready");
        EXPECT_EQ(r["link"].num(), 1);
        // The ready event has already happened when this wait starts, and the wait must still
        // succeed: it looks at the state of the link and does not need a new event.
        ASSERT_TRUE(sim_.Send("wait ready 100"));
        EXPECT_TRUE(sim_.WaitForEvent("wait")["ok"].boolean());
    }
    RawGuest g;
    ASSERT_EQ(LogIn(g), 1);
    EXPECT_FALSE(sim_.WaitForEvent("online").is_null());
    // A heartbeat counts once it comes a little after the resume phase.
    usleep(60 * 1000);
    g.Send(5, {});
    // The second link of the same simulator has number 2; link numbers go on after the first has
    // closed.
    EXPECT_EQ(sim_.WaitForEvent("ready")["link"].num(), 2);
}

TEST_F(HostSimTest, GuestTimeoutDropsASilentGuestAndHeartbeatGapsAreMeasured) {
    StartSim({"--guest-timeout", "1000", "--silent"});
    RawGuest g;
    ASSERT_EQ(LogIn(g), 1);
    g.Send(5, {});
    // The simulator stamps arrivals in whole milliseconds and may read the first heartbeat late, so the
    // gap it measures can be a little shorter than the pause: pause longer than the gap asserted.
    usleep(80 * 1000);
    g.Send(5, {});
    // A gap needs two heartbeats, so the first event has no such field at all.
    EXPECT_FALSE(sim_.WaitForEvent("recv", "heartbeat")["fields"].has("gap_ms"));
    JsonValue second = sim_.WaitForEvent("recv", "heartbeat");
    EXPECT_GE(second["fields"]["gap_ms"].num(), 60);
    // Then silence: the simulator closes the link.
    JsonValue c = sim_.WaitForEvent("close", "", 5000);
    // rfind with position 0 can match only at the start, so this tests the prefix; the duration
    // behind it varies.
    EXPECT_EQ(c["reason"].str().rfind("guest silent for ", 0), 0u) << c.text();
    EXPECT_GE(c["heartbeat_gap_max_ms"].num(), 60);
    EXPECT_TRUE(g.WaitClosed(3000));
}

// The end of the resume phase is held back in two ways: for good until a command sends it, then by
// a fixed delay. In the first case heartbeats are switched off too, so any message at all fails
// the read.
TEST_F(HostSimTest, ResumeEndCanBeWithheldOrLate) {
    {
        StartSim({"--no-resume-end", "--silent"});
        RawGuest g;
        Describe(g);
        std::string str = login_string({"15", "", sealed_password(sim_.public_key_hex(), "pw1"), ""});
        g.Send(19, login_body("guest", kPw1Digest, str, terminal("", "", "", false)));
        RecvMsg m;
        ASSERT_TRUE(g.Read(&m));
        g.Send(12, le(0, 4));
        EXPECT_FALSE(g.Read(&m, 500, false)) << "neither SC_RESUME_END nor a heartbeat";
        // The command makes up for the message that was withheld; the guest can then finish its
        // login on the same link.
        ASSERT_TRUE(sim_.Send("resume-end"));
        ASSERT_TRUE(g.Read(&m, 3000, false));
        EXPECT_EQ(m.code, 9);
        sim_.Stop();
    }
    HostSimProcess sim;
    ASSERT_TRUE(sim.Start({"--resume-end-delay", "400", "--silent"}));
    RawGuest g;
    ASSERT_TRUE(g.Connect(sim.port()));
    g.Send(6, guest_info());
    RecvMsg m;
    ASSERT_TRUE(g.Read(&m));
    std::string str = login_string({"15", "", sealed_password(sim.public_key_hex(), "pw1"), ""});
    g.Send(19, login_body("guest", kPw1Digest, str, terminal("", "", "", false)));
    ASSERT_TRUE(g.Read(&m));
    g.Send(12, le(0, 4));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(g.Read(&m, 5000, false));
    EXPECT_EQ(m.code, 9);
    // The clock starts after the request was sent, so the measured time can be a little shorter
    // than the delay of 400 ms. The limit of 300 ms leaves room for that and still excludes an
    // immediate answer.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

// Faults a guest has to cope with: no answer to the description, no answer to the login, and
// answers under the wrong code.
TEST_F(HostSimTest, StallsAndWrongAnswerCodes) {
    {
        StartSim({"--stall", "info"});
        RawGuest g;
        ASSERT_TRUE(g.Connect(sim_.port()));
        g.Send(6, guest_info());
        RecvMsg m;
        EXPECT_FALSE(g.Read(&m, 400));
        // The stall is reported as an answer event, so a driver can tell an intended silence from
        // a simulator that did not receive the message.
        EXPECT_TRUE(sim_.WaitForEvent("answer", "info")["stalled"].boolean());
        sim_.Stop();
    }
    {
        HostSimProcess sim;
        ASSERT_TRUE(sim.Start({"--stall", "login"}));
        RawGuest g;
        ASSERT_TRUE(g.Connect(sim.port()));
        g.Send(6, guest_info());
        RecvMsg m;
        ASSERT_TRUE(g.Read(&m));
        // Login string and terminal record are empty here because the login is not answered at all
        // in this mode.
        g.Send(19, login_body("guest", kPw1Digest, "", {}));
        EXPECT_FALSE(g.Read(&m, 400));
    }
    HostSimProcess sim;
    ASSERT_TRUE(sim.Start({"--info-code", "1", "--login-code", "3", "--server-type", "4"}));
    RawGuest g;
    ASSERT_TRUE(g.Connect(sim.port()));
    g.Send(6, guest_info());
    RecvMsg m;
    ASSERT_TRUE(g.Read(&m));
    // Only the code is wrong: the body still has the layout of a description, with the type 4 from
    // --server-type at offset 44.
    EXPECT_EQ(m.code, 1);
    EXPECT_EQ(rd32(m.body, 44), 4u);
    g.Send(19, login_body("guest", kPw1Digest, "", {}));
    ASSERT_TRUE(g.Read(&m));
    EXPECT_EQ(m.code, 3);
}

// Code 1 has two request forms: user and digest in 65 bytes, or a description followed by a list
// of users. The simulator tells them apart and reports login_old or login_multi.
TEST_F(HostSimTest, OlderAndMultiUserLogins) {
    StartSim({"--uid", "10"});
    {
        RawGuest g;
        Describe(g);
        g.Send(1, cat({fixed("guest", 32), fixed(kPw1Digest, 33)}));
        RecvMsg m;
        ASSERT_TRUE(g.Read(&m));
        EXPECT_EQ(hex(m.body), hex(cat({le(10, 2), Bytes(256, 0)})));
        EXPECT_FALSE(sim_.WaitForEvent("recv", "login_old").is_null());
    }
    RawGuest g;
    ASSERT_TRUE(g.Connect(sim_.port()));
    // The list form starts with the guest's description, so it is sent as the first message of the
    // link. The count 3 is followed, for each user, by the counted name and 16 bytes behind their
    // length.
    Bytes req = cat({guest_info(), le(3, 4)});
    for (const char* name : {"u0", "u1", "u2"})
        req = cat({req, counted(name), le(16, 4), Bytes(16, 0x11)});
    g.Send(1, req);
    RecvMsg m;
    ASSERT_TRUE(g.Read(&m));
    EXPECT_EQ(m.code, 1);
    // The answer has the count, then a uid and a counted text per user. Accepted users get 10, 11
    // and 12 and an empty text, which is length 1 and a NUL. Numbering starts at --uid again
    // although the earlier link was given 10 as well.
    Bytes want = le(3, 4);
    for (int i = 0; i < 3; ++i)
        want = cat({want, le(10 + i, 2), counted("")});
    EXPECT_EQ(hex(m.body), hex(want));
    JsonValue l = sim_.WaitForEvent("recv", "login_multi");
    ASSERT_EQ(l["fields"]["users"].size(), 3u);
    EXPECT_EQ(l["fields"]["users"][2].str(), "u2");

    // One refused user: the others keep their uids, the refused one gets 0 and a text.
    HostSimProcess sim;
    ASSERT_TRUE(sim.Start({"--uid", "10", "--refuse-user", "u1"}));
    RawGuest h;
    ASSERT_TRUE(h.Connect(sim.port()));
    h.Send(1, req);
    ASSERT_TRUE(h.Read(&m));
    // The refused user still takes up its place in the numbering: u2 gets 12, not 11. One refusal
    // is enough for the event to say accepted false.
    EXPECT_EQ(hex(m.body), hex(cat({le(3, 4), le(10, 2), counted(""), le(0, 2), counted("unknown user"),
                                    le(12, 2), counted("")})));
    EXPECT_FALSE(sim.WaitForEvent("answer", "login_multi")["accepted"].boolean());
}

TEST_F(HostSimTest, KeyFilesAndSecrets) {
    std::string key = testing::TempDir() + "/host_sim_key_" + std::to_string(getpid());
    // Files left by an earlier run would be loaded instead of created, and the checks of the new
    // files would then prove nothing.
    unlink(key.c_str());
    unlink((key + ".pub").c_str());
    std::string first;
    {
        HostSimProcess sim;
        ASSERT_TRUE(sim.Start({"--key", key, "--password", "s3cret-pw"}));
        first = sim.public_key_hex();
        struct stat st;
        ASSERT_EQ(stat(key.c_str(), &st), 0);
        // The secret key is 32 raw bytes readable by its owner alone; the public half is stored
        // beside it as hex text.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 32);
        std::string pub;
        std::ifstream(key + ".pub") >> pub;
        EXPECT_EQ(pub, first);
        // A login with the right password: neither the password nor its digest is printed.
        RawGuest g;
        ASSERT_TRUE(g.Connect(sim.port()));
        g.Send(6, guest_info());
        RecvMsg m;
        ASSERT_TRUE(g.Read(&m));
        std::string str = login_string({"15", "", sealed_password(first, "s3cret-pw"), ""});
        // md5("s3cret-pw") is not needed: a wrong digest is refused, which also must not print the password.
        g.Send(19, login_body("guest", "00000000000000000000000000000000", str, terminal("", "", "", false)));
        ASSERT_TRUE(g.Read(&m));
        // The program is stopped before its output is searched, so lines written up to its end are
        // included.
        sim.Stop();
        for (const auto& line : sim.Lines())
            EXPECT_EQ(line.text().find("s3cret"), std::string::npos) << line.text();
    }
    {
        HostSimProcess sim;
        ASSERT_TRUE(sim.Start({"--key", key}));
        EXPECT_EQ(sim.public_key_hex(), first) << "the stored key is loaded again";
    }
    {
        // --keygen replaces the pair, prints the new public key and exits.
        HostSimProcess sim;
        std::string err;
        // Start() reports failure because the program exits after writing the keys and never
        // begins to listen. That is the expected outcome here, and the files are checked instead.
        EXPECT_FALSE(sim.Start({"--keygen", key}, &err));
        std::string pub;
        std::ifstream(key + ".pub") >> pub;
        EXPECT_EQ(pub.size(), 64u);
        EXPECT_NE(pub, first);
        struct stat st;
        ASSERT_EQ(stat(key.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    unlink(key.c_str());
    unlink((key + ".pub").c_str());
}

TEST_F(HostSimTest, ShowSecretsPrintsTheDigestAndTheLoginBody) {
    StartSim({"--show-secrets"});
    RawGuest g;
    ASSERT_EQ(LogIn(g), 1);
    JsonValue login = sim_.WaitForEvent("recv", "login");
    EXPECT_EQ(login["fields"]["digest"].str(), kPw1Digest);
    ASSERT_TRUE(login.has("body"));
    // 32 bytes of user and 33 of digest are 64 + 66 hex digits. The rest of the body is left out
    // of the comparison because the sealed password differs at each run.
    EXPECT_EQ(login["body"].str().substr(0, 64 + 66), hex(cat({fixed("guest", 32), fixed(kPw1Digest, 33)})));
}

// The script is already running when the guest connects: "wait online" holds back the set command
// until the login is complete, so the guest's first message after it is the parameter. The comment
// and the blank line produce no events.
TEST_F(HostSimTest, ScriptFileRunsBeforeStandardInput) {
    std::string script = testing::TempDir() + "/host_sim_script_" + std::to_string(getpid()) + ".txt";
    std::ofstream(script)
        << "# comment line\n\necho one\nwait online 10000\nset mode \"fast run\"\necho two\n";
    StartSim({"--script", script});
    EXPECT_EQ(sim_.WaitForEvent("echo")["text"].str(), "one");
    RawGuest g;
    ASSERT_EQ(LogIn(g), 1);
    RecvMsg m;
    ASSERT_TRUE(g.Read(&m));
    EXPECT_EQ(hex(m.body), hex(cat({counted("mode"), counted("fast run")})));
    EXPECT_EQ(sim_.WaitForEvent("echo")["text"].str(), "two");
    unlink(script.c_str());
}

}  // namespace

namespace {

// Without --json the program writes for people. It is run through the shell because the driver
// class works with JSON lines. --no-stdin leaves the script as the one source of commands, and its
// quit ends the run.
TEST(HostSimReadable, PrintsOneReadableLinePerEvent) {
    std::string script = testing::TempDir() + "/host_sim_readable_" + std::to_string(getpid()) + ".txt";
    std::ofstream(script) << "echo hello there\nstart\nquit\n";
    std::string cmd = HostSimProcess::ProgramPath() + " --no-password-check --no-stdin --script " + script;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> lines;
    char buf[4096];
    while (fgets(buf, sizeof buf, p))
        lines.push_back(buf);
    // "start" without a link could not be carried out: exit status 1.
    int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    unlink(script.c_str());
    // One line each for listening, the echo, the failed start and the exit. The comment and
    // position checks below index into them, so the number is asserted first.
    ASSERT_EQ(lines.size(), 4u);
    // "[hh:mm:ss.mmm] text"
    for (const auto& l : lines) {
        // The brackets and separators of the time stamp have fixed positions: "[" at 0, ":" at 3
        // and 6, "." at 9 and "]" at 13.
        EXPECT_TRUE(l.size() > 15 && l[0] == '[' && l[3] == ':' && l[6] == ':' && l[9] == '.' && l[13] == ']')
            << l;
    }
    EXPECT_NE(lines[0].find("listening on 127.0.0.1:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("public key "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("hello there"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("error: start: no link"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("exit"), std::string::npos) << lines[3];
}

TEST(HostSimReadable, RefusesToStartWithoutAPasswordDecision) {
    // popen() hands over standard output only, so 2>&1 is needed to see the usage error.
    std::string cmd = HostSimProcess::ProgramPath() + " --no-stdin 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << out;
    EXPECT_NE(out.find("--password-file"), std::string::npos) << out;
}

}  // namespace

namespace {

// Trickle mode: the answers reach the guest in pieces of a few bytes, still whole and in order.
TEST(HostSimTrickle, SendsFramesInSmallPieces) {
    // Uses a plain socket and not RawGuest, whose reads return whole messages and would hide how
    // the bytes arrive.
    HostSimProcess sim;
    ASSERT_TRUE(sim.Start({"--send-piece", "7", "--send-pause-ms", "5", "--silent"}));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(sim.port());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Bytes info = frame(1, true, cat({msg_header(6), guest_info()}));
    ASSERT_EQ(send(fd, info.data(), info.size(), 0), static_cast<ssize_t>(info.size()));
    Bytes got;
    size_t largest = 0, reads = 0;
    // 96 bytes is the whole description answer: 32 of frame header, 16 of message header and 48 of
    // body. Each recv() may return any part of it, and the size of the largest part is kept for
    // the failure message.
    while (got.size() < 96) {
        pollfd pf = {fd, POLLIN, 0};
        ASSERT_GT(poll(&pf, 1, 3000), 0);
        uint8_t buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        largest = std::max(largest, static_cast<size_t>(n));
        ++reads;
        got.insert(got.end(), buf, buf + n);
    }
    close(fd);
    EXPECT_EQ(got.size(), 96u);
    // The code follows 4 bytes into the message header, at 32 + 4 = 36; 6 in two bytes, low byte
    // first, reads "0600".
    EXPECT_EQ(hex(Bytes(got.begin() + 36, got.begin() + 38)), "0600");
    // 14 pieces 5 ms apart: a reader would have to sleep through all of them to see one read.
    EXPECT_GE(reads, 2u) << "largest read " << largest;
    JsonValue sent = sim.WaitForEvent("sent", "info");
    EXPECT_EQ(sent["bytes"].num(), 96);
}

}  // namespace

namespace {

// The end of standard input quits the simulator after the commands queued before it, so a simulator
// whose test died does not linger.
// With --listen ::1 the simulator is the IPv6 end of a link: it answers the handshake there and names
// the peer as [address]:port.
TEST_F(HostSimTest, ListensOnAnIpv6Address) {
    int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 lo = {};
    lo.sin6_family = AF_INET6;
    lo.sin6_addr = in6addr_loopback;
    bool have_v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&lo), sizeof lo) == 0;
    if (probe >= 0)
        close(probe);
    if (!have_v6)
        GTEST_SKIP() << "this machine has no ::1 (IPv6 loopback); the IPv6 listen test does not run";
    StartSim({"--listen", "::1"});
    auto listening = sim_.Matching(Event("listening"));
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0]["host"].str(), "::1");
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    lo.sin6_port = htons(sim_.port());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&lo), sizeof lo), 0) << strerror(errno);
    RawGuest g;
    ASSERT_TRUE(g.Adopt(fd));
    g.Send(6, guest_info());
    RecvMsg m;
    ASSERT_TRUE(g.Read(&m));
    EXPECT_EQ(m.code, 6);
    JsonValue c = sim_.WaitForEvent("connect");
    EXPECT_EQ(c["peer"].str().rfind("[::1]:", 0), 0u) << c.text();
    // Its IPv4 twin is not taken: the simulator listens on IPv6 only.
    int v4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(sim_.port());
    EXPECT_NE(connect(v4, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(v4);
}

// The end of standard input quits the simulator after the commands queued before it, so a simulator
// whose test died does not linger.
TEST(HostSimReadable, EndOfInputQuitsAfterTheQueuedCommands) {
    // Standard input ends at once here, while the script still has a sleep to get through. If the
    // end of input cut the queue short, "second" would be missing.
    std::string script = testing::TempDir() + "/host_sim_eof_" + std::to_string(getpid()) + ".txt";
    std::ofstream(script) << "echo first\nsleep 100\necho second\n";
    std::string cmd =
        HostSimProcess::ProgramPath() + " --json --no-password-check --script " + script + " < /dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> events;
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) {
        JsonValue v;
        // The newline that fgets() keeps is cut off before parsing.
        ASSERT_TRUE(JsonValue::parse(std::string(buf, strcspn(buf, "\n")), &v)) << buf;
        // Events with a text are recorded as event:text, the others by name, so one comparison
        // covers order, number and content.
        events.push_back(v["event"].str() + (v.has("text") ? ":" + v["text"].str() : ""));
    }
    EXPECT_EQ(pclose(p), 0);
    unlink(script.c_str());
    EXPECT_EQ(events, (std::vector<std::string>{"listening", "echo:first", "echo:second", "exit"}));
}

}  // namespace

namespace {

// A socket the test holds is not inherited by a simulator started later: closing it ends the link.
TEST(HostSimDriver, SimulatorsDoNotInheritTheTestsSockets) {
    // The second simulator has to be started while the socket is open, because a child process
    // inherits descriptors at its start. TCP ends the connection only when the last copy is
    // closed, so a copy in the second simulator would keep the first from seeing the end.
    HostSimProcess first;
    ASSERT_TRUE(first.Start());
    int fd = socket(AF_INET, SOCK_STREAM, 0);  // deliberately without close-on-exec
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(first.port());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_FALSE(first.WaitForEvent("connect").is_null());
    HostSimProcess second;
    ASSERT_TRUE(second.Start());
    close(fd);
    JsonValue c = first.WaitForEvent("close", "", 3000);
    ASSERT_FALSE(c.is_null()) << "the second simulator holds a copy of the socket";
    EXPECT_EQ(c["reason"].str(), "closed by the guest");
}

}  // namespace

namespace {

// The default of -1 also stands for a program that could not be run or was ended by a signal, so
// it never equals one of the documented statuses.
struct RunResult {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string out;
};

// Runs the program with `args` (a shell word list) and `script` as its script file; standard input is
// /dev/null, whose end quits it after the script. Collects standard output and error.
RunResult RunSim(const std::string& args, const std::string& script = "") {
    // The name depends on the process id alone, so calls within one process must follow one
    // another.
    std::string file = testing::TempDir() + "/host_sim_run_" + std::to_string(getpid()) + ".txt";
    std::string cmd = HostSimProcess::ProgramPath() + " " + args;
    if (!script.empty()) {
        std::ofstream(file) << script;
        cmd += " --script " + file;  // the end of standard input (/dev/null) quits after it
    }
    cmd += " 2>&1 < /dev/null";
    RunResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    // Reads up to the end of the output before pclose(), so a long output cannot block the program
    // on a full pipe while this process waits for it.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (!script.empty())
        unlink(file.c_str());
    return r;
}

// A CI script reads the outcome from the exit status: 0 ran through, 1 a wait or expect not met or a
// command not carried out, 2 bad usage (outranking 1), 3 could not start.
TEST(HostSimExit, StatusTellsWhatHappened) {
    struct Row {
        const char* args;
        const char* script;
        int status;
        const char* output;  // a piece of the output
    };
    const Row rows[] = {
        {"--no-password-check", "echo a\nsleep 10\n", 0, "exit, status 0"},
        {"--no-password-check", "wait connect 50\necho after\n", 1, "wait connect: timed out"},
        {"--no-password-check", "wait 50\n", 1, "wait answer: timed out"},
        {"--no-password-check", "start\n", 1, "error: start: no link"},
        {"--no-password-check", "expect error_id=0\n", 1, "the last wait took none"},
        {"--no-password-check", "frobnicate\n", 2, "unknown command"},
        {"--no-password-check", "wait connect 50\nsleep\n", 2, "usage: sleep MS"},
        {"--no-password-check", "echo \"open\n", 2, "unterminated quote"},
        {"--no-password-check --json", "wait ready 30\n", 1, "\"event\":\"exit\",\"status\":1"},
        {"--no-password-check --frobnicate", "", 2, "unknown option --frobnicate"},
        {"", "", 2, "give the expected password"},
        {"--no-password-check --listen localhost", "", 2, "dotted IPv4 address"},
        {"--no-password-check --listen ::g", "", 2, "IPv6 address such as ::1"},
        // One decision about the password: a second option is an error that names both.
        {"--password a --password-env HOME", "", 2, "--password and --password-env both decide"},
        {"--password-env HOME --no-password-check", "", 2, "--password-env and --no-password-check both"},
        {"--no-password-check --password x", "", 2, "--no-password-check and --password both decide"},
        {"--password a --password b", "", 2, "--password and --password both decide"},
        // A file that an option names and that is not there: it cannot start, whichever option it is.
        {"--password-file /nonexistent/qor.pw --no-stdin", "", 3, "cannot read /nonexistent/qor.pw"},
        {"--no-password-check --listen 127.0.0.1 --json", "echo x\n", 0, "\"host\":\"127.0.0.1\""},
        {"--no-password-check --script /nonexistent/qor.txt --no-stdin", "", 3, "cannot read"},
        {"--no-password-check --key /nonexistent/dir/host.key --no-stdin", "", 3, "cannot create"},
        {"--version", "", 0, "qor-host-sim 1.2.0\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.args) + " / " + row.script);
        RunResult r = RunSim(row.args, row.script);
        EXPECT_EQ(r.status, row.status) << r.out;
        EXPECT_NE(r.out.find(row.output), std::string::npos) << r.out;
    }
    // --help lists every status.
    RunResult help = RunSim("--help");
    EXPECT_EQ(help.status, 0);
    size_t at = help.out.find("Exit status:");
    ASSERT_NE(at, std::string::npos);
    for (const char* code : {"\n  0  ", "\n  1  ", "\n  2  ", "\n  3  "})
        EXPECT_NE(help.out.find(code, at), std::string::npos) << code;
}

// expect looks into the decoded fields of the message the last wait took; a miss is exit status 1.
TEST_F(HostSimTest, ExpectChecksTheMessageTheLastWaitTook) {
    StartSim();
    RawGuest g;
    ASSERT_EQ(LogIn(g), 1);
    ASSERT_TRUE(sim_.Send("start \"night shift\""));
    RecvMsg m;
    ASSERT_TRUE(g.Read(&m));
    ASSERT_EQ(m.code, 8022);
    g.Send(8021, cat({Bytes(m.body.begin(), m.body.begin() + 20), le(7, 4)}), 1);
    ASSERT_TRUE(sim_.Send("wait operate_result"));
    ASSERT_TRUE(sim_.Send("expect operate=0 error_id=7"));
    JsonValue ok = sim_.WaitForEvent("expect");
    EXPECT_TRUE(ok["ok"].boolean()) << ok.text();
    // Texts are matched as the line prints them: in quotes, a blank inside them included.
    ASSERT_TRUE(sim_.Send("expect user=\"night shift\" operate=0"));
    JsonValue quoted = sim_.WaitForEvent("expect", "", 3000);
    EXPECT_FALSE(quoted.is_null()) << "expect user=\"night shift\" did not match";
    ASSERT_TRUE(sim_.Send("expect user=night"));
    JsonValue bare = sim_.WaitForEvent("error");
    EXPECT_NE(bare["error"].str().find("lacks user=night"), std::string::npos) << bare.text();
    EXPECT_EQ(bare["status"].num(), 1);
    // A whole-field match: error_id=7 is not error_id=77, and error_id=0 is missing.
    ASSERT_TRUE(sim_.Send("expect error_id=0"));
    JsonValue miss = sim_.WaitFor([](const JsonValue& v) {
        return v["event"].str() == "error" && v["command"].str() == "expect error_id=0";
    });
    EXPECT_NE(miss["error"].str().find("lacks error_id=0"), std::string::npos) << miss.text();
    EXPECT_EQ(miss["status"].num(), 1);
    int st = sim_.Stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
}

// status lists every open link with what the simulator learnt of it.
TEST_F(HostSimTest, StatusListsPeerUserClientIdLoginTimeAndCounts) {
    StartSim();
    RawGuest idle;  // connected, never described
    ASSERT_TRUE(idle.Connect(sim_.port()));
    ASSERT_FALSE(sim_.WaitForEvent("connect").is_null());
    RawGuest g;
    ASSERT_TRUE(g.Connect(sim_.port()));
    g.Send(6, guest_info(42));
    RecvMsg m;
    ASSERT_TRUE(g.Read(&m));
    std::string str = login_string({"15", "", sealed_password(sim_.public_key_hex(), "pw1"), ""});
    g.Send(19, login_body("alice", kPw1Digest, str, terminal("127.0.0.1", "001A2B3C4D5E", "d", false)));
    ASSERT_TRUE(g.Read(&m));
    g.Send(12, le(0, 4));
    ASSERT_TRUE(g.Read(&m));
    time_t before = time(nullptr);
    for (int i = 0; i < 3; ++i)
        g.Send(5, Bytes());
    g.Send(8025, cat({le(3, 4), fixed("t", 32), le(0, 4), counted("x")}), 1);
    // The log message was sent behind the three heartbeats on the same link. Once it is reported,
    // the heartbeats have been handled too and the counts in the status are final.
    ASSERT_FALSE(sim_.WaitForEvent("recv", "log").is_null());
    ASSERT_TRUE(sim_.Send("status"));
    JsonValue st = sim_.WaitForEvent("status");
    ASSERT_EQ(st["count"].num(), 2) << st.text();
    const JsonValue& a = st["links"][0];
    EXPECT_FALSE(a["logged_in"].boolean());
    // The field is present and null, which is different from a field left out; an idle link shows
    // no made-up id.
    EXPECT_TRUE(a["client_id"].is_null() && a.has("client_id")) << a.text();
    EXPECT_TRUE(a["login_time"].is_null());
    const JsonValue& b = st["links"][1];
    EXPECT_EQ(b["user"].str(), "alice");
    EXPECT_EQ(b["client_id"].num(), 42);
    EXPECT_EQ(b["uid"].num(), 1);
    // Heartbeats have a counter of their own and are not part of the message count.
    EXPECT_EQ(b["heartbeats"].num(), 3);
    // description, login, resume list, log
    EXPECT_EQ(b["messages"].num(), 4);
    EXPECT_EQ(b["peer"].str().rfind("127.0.0.1:", 0), 0u) << b["peer"].str();
    // 2026-12-24T18:40:01.234Z, within a few seconds of now
    std::string t = b["login_time"].str();
    ASSERT_EQ(t.size(), 24u) << t;
    struct tm tm = {};
    // strptime() stops before the fraction and the 'Z'. timegm() reads the result as UTC; mktime()
    // would be wrong by the offset of the local zone.
    ASSERT_NE(strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << t;
    EXPECT_LE(std::llabs(static_cast<long long>(timegm(&tm) - before)), 5) << t;
    EXPECT_EQ(t.back(), 'Z');
    EXPECT_GE(b["logged_in_ms"].num(), 0);
}

// A large upload reports bytes, chunks and rate as the socket takes them, and ends with one line.
TEST_F(HostSimTest, UploadReportsProgressUntilTheLastMessageLeft) {
    StartSim({"--progress-ms", "20"});
    RawGuest g;
    ASSERT_EQ(LogIn(g), 1);
    std::string file = testing::TempDir() + "/host_sim_progress_" + std::to_string(getpid()) + ".txt";
    const size_t size = 16u << 20, chunk = 60000;
    {
        std::ofstream out(file, std::ios::binary);
        std::string line(999, 'p');
        line += '\n';
        for (size_t n = 0; n < size; n += line.size())
            out << line.substr(0, std::min(line.size(), size - n));
    }
    ASSERT_TRUE(sim_.Send("upload " + file + " big.txt 60000"));
    // The guest reads nothing yet: the socket takes only part of the file, and the reports say so.
    JsonValue early = sim_.WaitFor(
        [](const JsonValue& v) { return v["event"].str() == "upload_progress" && !v["done"].boolean(); },
        5000);
    ASSERT_FALSE(early.is_null());
    EXPECT_LT(early["bytes_sent"].num(), static_cast<int64_t>(size));
    EXPECT_EQ(early["bytes_total"].num(), static_cast<int64_t>(size));
    EXPECT_EQ(early["chunks_total"].num(), static_cast<int64_t>((size + chunk - 1) / chunk));
    // status runs meanwhile; a command that sends waits behind the upload.
    ASSERT_TRUE(sim_.Send("status"));
    ASSERT_FALSE(sim_.WaitForEvent("status").is_null());
    ASSERT_TRUE(sim_.Send("start"));
    uint64_t bytes = 0, seq = 0;
    RecvMsg m;
    while (bytes < size) {
        ASSERT_TRUE(g.Read(&m, 5000));
        ASSERT_EQ(m.code, 8032);
        EXPECT_EQ(rd32(m.body, 0), ++seq);
        bytes += rd32(m.body, 29) - 1;  // seq 8, name 4 + 8, file_len 8, is_last 1
    }
    ASSERT_TRUE(g.Read(&m, 5000));
    EXPECT_EQ(m.code, 8032);
    EXPECT_EQ(m.body[28], 1) << "closing message";
    ASSERT_TRUE(g.Read(&m, 5000));
    EXPECT_EQ(m.code, 8022) << "the start request follows the whole upload";
    JsonValue done = sim_.WaitFor(
        [](const JsonValue& v) { return v["event"].str() == "upload_progress" && v["done"].boolean(); },
        5000);
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(done["bytes_sent"].num(), static_cast<int64_t>(size));
    EXPECT_EQ(done["percent"].num(), 100);
    EXPECT_EQ(done["chunks_sent"].num(), done["chunks_total"].num());
    EXPECT_EQ(done["end"].str(), "complete");
    EXPECT_GT(done["rate_bps"].num(), 0);
    // Reports never go backwards.
    int64_t last = -1;
    for (const auto& v : sim_.Matching(Event("upload_progress"))) {
        EXPECT_GE(v["bytes_sent"].num(), last);
        last = v["bytes_sent"].num();
    }
    unlink(file.c_str());
}

// On a terminal the progress of an upload is one line that updates in place and ends with its total.
TEST(HostSimTerminal, UploadProgressIsOneUpdatingLine) {
    ASSERT_GE(sodium_init(), 0);
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname() returns a static buffer, so the name is copied, and this is done before fork() so
    // that the child needs only the string.
    std::string slave_name = ptsname(master);
    int in_pipe[2];
    ASSERT_EQ(pipe(in_pipe), 0);
    std::string program = HostSimProcess::ProgramPath();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A new session detaches the child from the test's own terminal before it opens the
        // pseudo-terminal.
        setsid();
        int slave = open(slave_name.c_str(), O_RDWR);
        dup2(in_pipe[0], 0);
        dup2(slave, 1);
        dup2(slave, 2);
        execl(program.c_str(), program.c_str(), "--no-password-check", "--progress-ms", "20", "--port", "0",
              static_cast<char*>(nullptr));
        // Reached only when execl() fails. _exit() ends the child without running the test
        // program's exit handlers or flushing its buffers a second time.
        _exit(127);
    }
    close(in_pipe[0]);
    std::string out;
    // Collects terminal output in out until piece appears. The search covers everything read so
    // far, so text that came earlier counts at once. A timeout and the end of the terminal both
    // return false unless the piece has arrived.
    auto read_until = [&](const std::string& piece, int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.find(piece) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd pf = {master, POLLIN, 0};
            // Short waits of 100 ms let the loop look at its deadline even when the program prints
            // nothing.
            if (poll(&pf, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out.find(piece) != std::string::npos;
    };
    ASSERT_TRUE(read_until(" as host server", 10000)) << out;
    size_t at = out.find("listening on 127.0.0.1:") + strlen("listening on 127.0.0.1:");
    // With --port 0 the system chooses a free port, so it is taken from the program's first line;
    // std::stoi stops at the first character that is not a digit.
    uint16_t port = static_cast<uint16_t>(std::stoi(out.substr(at)));
    RawGuest g;
    ASSERT_TRUE(g.Connect(port));
    g.Send(6, guest_info());
    RecvMsg m;
    ASSERT_TRUE(g.Read(&m));
    // No password is checked in this run, so the sealed parameter and the terminal record can stay
    // empty.
    g.Send(19, login_body("guest", kPw1Digest, login_string({"15", "", "", ""}), Bytes()));
    ASSERT_TRUE(g.Read(&m));
    g.Send(12, le(0, 4));
    ASSERT_TRUE(g.Read(&m));
    ASSERT_TRUE(read_until(" online", 5000)) << out;
    std::string file = testing::TempDir() + "/host_sim_tty_" + std::to_string(getpid()) + ".txt";
    std::ofstream(file, std::ios::binary) << std::string(16u << 20, 'q');
    std::string cmd = "upload " + file + " tty.txt 60000\n";
    ASSERT_EQ(write(in_pipe[1], cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
    // Nothing read for a while: the line is redrawn with the same figures or a little more.
    ASSERT_TRUE(read_until("\r[", 5000)) << out;
    // With a report every 20 ms and a guest that reads nothing, half a second gives the line time
    // to be redrawn several times.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    uint64_t seq = 0;
    for (;;) {
        ASSERT_TRUE(g.Read(&m, 5000));
        ASSERT_EQ(m.code, 8032);
        ASSERT_EQ(rd32(m.body, 0), ++seq);
        // "tty.txt" with its NUL takes 8 bytes, so the last flag is at 8 + 4 + 8 + 8 = 28. The
        // closing message ends the loop; no byte count is needed.
        if (m.body[28] == 1)
            break;
    }
    EXPECT_TRUE(read_until("sent in", 5000)) << out;
    ASSERT_EQ(write(in_pipe[1], "quit\n", 5), 5);
    // Keeps reading the terminal while the program shuts down. The result is not checked because
    // the exit status below decides.
    read_until("exit, status 0", 5000);
    close(in_pipe[1]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    close(master);
    unlink(file.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    size_t first = out.find("\r[");
    size_t last = out.find("sent in");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(last, std::string::npos);
    // From the first redraw to the final total. A newline in this part would mean that a report
    // started a new line instead of replacing the old one.
    std::string line = out.substr(first, last - first);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "the progress stays on one line";
    size_t redraws = 0;
    // Each redraw begins with a carriage return followed by the time stamp's bracket; searching
    // from p + 1 counts every one once.
    for (size_t p = line.find("\r["); p != std::string::npos; p = line.find("\r[", p + 1))
        ++redraws;
    EXPECT_GE(redraws, 2u) << line;
    // The terminal sequence that erases to the end of the line, so a shorter text leaves nothing
    // of a longer one behind.
    EXPECT_NE(line.find("\033[K"), std::string::npos);
    EXPECT_NE(out.find("16777216/16777216 bytes (100%), 280/280 chunks", first), std::string::npos) << line;
}

}  // namespace
