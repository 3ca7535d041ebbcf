// The login handshake's records, the login parameter string, and the handshakes of Login (plain, older,
// name-server redirection, multi-user) against a peer that encodes and decodes the bytes itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "login_peer.h"
#include "qbase_error.h"
#include "qbase_log.h"
#include "qbase_login.h"
#include "qbase_session.h"

using namespace QOR::Base;
using login_peer::Bytes;
using login_peer::Conn;
using login_peer::get_field;
using login_peer::get_le16;
using login_peer::get_le32;
using login_peer::get_le64;
using login_peer::hex;
using login_peer::Listener;
using login_peer::Message;
using login_peer::PeerThread;

namespace {

const char kMd5Abc[] = "900150983cd24fb0d6963f7d28e17f72";    // RFC 1321 test suite: "abc"
const char kMd5Empty[] = "d41d8cd98f00b204e9800998ecf8427e";  // RFC 1321 test suite: ""
// Read from the lowest byte up: 0x01, 0x01, 0x12 (18) and 0x11 (17). That is also the order on the
// wire, where the value goes out little-endian.
const uint32_t kVersion = 0x11120101;                         // 1.1.18.17

// ---- the login parameter string ----

TEST(LoginParam, FormatsCountThenLengthAndValue) {
    // A parameter may be a null pointer, which is why the list holds C strings and not
    // std::string.
    struct Row {
        const char* name;
        std::vector<const char*> params;
        const char* expected;
    };
    // Reading "4#2#150#8#c2VhbGVk0#": the count 4, then 2#15, 0#, 8#c2VhbGVk and 0#. Nothing
    // separates one value from the next; the length alone says where it ends, so "15" followed by
    // "0#" looks like 150#. It is also why a '#' inside a value needs no escaping. A null pointer
    // and an empty string both come out as "0#".
    const Row rows[] = {
        {"none", {}, "0#"},
        {"a, null, xyz", {"a", nullptr, "xyz"}, "3#1#a0#3#xyz"},
        {"twelve characters", {"abcdefghijkl"}, "1#12#abcdefghijkl"},
        {"guest defaults", {"15", nullptr, "c2VhbGVk", nullptr}, "4#2#150#8#c2VhbGVk0#"},
        {"empty value", {""}, "1#0#"},
        {"value with hash", {"a#b"}, "1#3#a#b"},
    };
    for (const Row& row : rows) {
        char buf[128];
        // The buffer starts without a NUL, so EXPECT_STREQ matches only if the function writes the
        // terminator itself.
        memset(buf, 'X', sizeof(buf));
        // In the row without parameters data() may be a null pointer, so a count of 0 has to work
        // without looking at the array.
        int n = format_login_param(buf, sizeof(buf), static_cast<int>(row.params.size()), row.params.data());
        EXPECT_STREQ(row.expected, buf) << row.name;
        // The returned length leaves out the terminating NUL: 2 for "0#".
        EXPECT_EQ(static_cast<int>(strlen(row.expected)), n) << row.name;
    }
}

TEST(LoginParam, VariadicFormMatchesAndReplacesContent) {
    char buf[64];
    // Old text longer than the new one shows two things at once: the result starts at the buffer's
    // first byte instead of being appended, and it brings its own NUL, without which the old tail
    // would show.
    strcpy(buf, "old content that is longer than the result");
    // Arguments behind the count get no conversion to a declared parameter type, so the null is
    // cast to the pointer type the strings have.
    api_set_login_info(buf, 3, "a", static_cast<const char*>(nullptr), "xyz");
    EXPECT_STREQ("3#1#a0#3#xyz", buf);
    api_set_login_info(buf, 0);
    EXPECT_STREQ("0#", buf);
    api_set_login_info(buf, 1, "abcdefghijkl");
    EXPECT_STREQ("1#12#abcdefghijkl", buf);
}

TEST(LoginParam, BoundedFormRefusesWhatDoesNotFit) {
    const char* params[] = {"a", nullptr, "xyz"};  // 3#1#a0#3#xyz: 12 characters and the NUL
    // An exact fit: one byte less and the call below has to refuse.
    char buf[13];
    EXPECT_EQ(12, format_login_param(buf, sizeof(buf), 3, params));
    EXPECT_STREQ("3#1#a0#3#xyz", buf);
    char small[12];
    memset(small, 'X', sizeof(small));
    // Room for the 12 characters but not for the NUL counts as not fitting. The result is then -1
    // and an empty string, not the part that would have fitted, so a caller that ignores the
    // return value sees no half-written list.
    EXPECT_EQ(-1, format_login_param(small, sizeof(small), 3, params));
    EXPECT_EQ('\0', small[0]);
}

// ---- request records ----

TEST(LoginRecords, LoginRequestHoldsShortUserAndMd5Text) {
    struct Row {
        const char* name;
        std::string user;
        const char* pwd;
        std::string expected_user;
        const char* expected_pwd;
    };
    // The two lengths on either side of the limit: the user field has 32 bytes including its NUL,
    // so 31 characters fit. A name of 32 is not shortened to 31 but left out, since a cut name
    // could be another user's.
    const std::string u31(31, 'u'), u32(32, 'u');
    // A null password and an empty one differ: null leaves the digest field empty, while "" is
    // hashed like other text and gives the digest of zero bytes.
    const Row rows[] = {
        {"plain", "guest", "abc", "guest", kMd5Abc},         {"31 characters", u31, "abc", u31, kMd5Abc},
        {"32 characters", u32, "abc", "", kMd5Abc},          {"no password", "guest", nullptr, "guest", ""},
        {"empty password", "guest", "", "guest", kMd5Empty},
    };
    for (const Row& row : rows) {
        sc_login_req_t req;
        // A non-zero fill makes a byte that make_login_req leaves unwritten show up in the zero
        // checks below.
        memset(&req, 0x5a, sizeof(req));
        make_login_req(&req, row.user.c_str(), row.pwd);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&req);
        // The record is 65 bytes: the user at 0 to 31, then 33 bytes for the 32 hex digits of the
        // digest and its NUL at byte 64.
        EXPECT_EQ(row.expected_user, get_field(b, 32)) << row.name;
        EXPECT_EQ(std::string(row.expected_pwd), get_field(b + 32, 33)) << row.name;
        // Everything behind the texts is zero, including the digest's terminating byte.
        for (size_t i = row.expected_user.size(); i < 32; ++i)
            EXPECT_EQ(0, b[i]) << row.name << " user byte " << i;
        // With a digest present this loop looks at byte 64 alone (32 + 32); without a password it
        // covers the whole field from byte 32.
        for (size_t i = 32 + strlen(row.expected_pwd); i < 65; ++i)
            EXPECT_EQ(0, b[i]) << row.name << " pwd byte " << i;
    }
}

TEST(LoginRecords, QueryRequestCarriesWantedType) {
    sc_qs_req_t req;
    memset(&req, 0x5a, sizeof(req));
    // The last argument is the kind of server being looked for, not the kind that gets the query.
    // It shows up at offset 68 as the number 10.
    make_qs_req(&req, "guest", "abc", SERVER_TYPE_HOST);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&req);
    EXPECT_EQ("guest", get_field(b, 32));
    EXPECT_EQ(kMd5Abc, get_field(b + 32, 33));
    EXPECT_EQ(0, b[64]);
    // Bytes 65 to 67 lie between the 65 bytes of text and the 4-byte number at offset 68. They go
    // over the wire with the rest of the record, so they must be zero and not leftover memory.
    EXPECT_EQ(0, b[65]);
    EXPECT_EQ(0, b[66]);
    EXPECT_EQ(0, b[67]);
    EXPECT_EQ(10u, get_le32(b + 68));
}

TEST(LoginRecords, FieldTextIsCutAtTheFieldsEnd) {
    // All 16 bytes are used and there is no NUL, so code that treats the field as a C string would
    // read past its end.
    const char field[16] = {'1', '2', '7', '.', '0', '.', '0', '.', '1', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    // One byte more than the field, so a completely filled field still fits with its NUL.
    char out[17];
    copy_field_text(out, sizeof(out), field, sizeof(field));
    EXPECT_EQ(std::string(field, 16), out);
    char small[8];
    // Here the destination sets the limit: 8 bytes hold 7 characters and the NUL, which cuts the
    // text to "127.0.0".
    copy_field_text(small, sizeof(small), field, sizeof(field));
    EXPECT_STREQ("127.0.0", small);
    // A NUL inside the field ends the text even though the given size is larger: "cd" is dropped.
    copy_field_text(out, sizeof(out), "ab\0cd", 5);
    EXPECT_STREQ("ab", out);
}

// ---- handshakes over a scripted peer ----

class TestLogin : public Login {
  public:
    // The values here are the ones the peers look for in the description: id 7, the name and type
    // 0. The memset also clears the name field behind its text, as the structure's bytes are
    // compared on the wire.
    TestLogin() {
        memset(&si_, 0, sizeof(si_));
        si_.id = 7;
        si_.version.u32 = kVersion;
        strcpy(si_.name, "qor_client");
        si_.type = SERVER_TYPE_CLIENT;
    }
    // The pointer refers to this object's own member, so it is good for as long as the TestLogin
    // lives.
    const server_info_t* get_server_info() override { return &si_; }
    // Runs before the login request leaves. What it writes to the session lands at the end of that
    // request, behind the client's own fields, and the resume entries it sets go out later, in the
    // message after the server's answer. Returning false ends the login before a request is sent.
    bool on_connect(Session* session) override {
        ++connect_calls;
        if (!append.empty())
            session->write(append.data(), static_cast<int>(append.size()));
        if (!resume.empty())
            session->SetResumeSequence(static_cast<int>(resume.size()), resume.data());
        return connect_result;
    }
    using Login::on_login;
    // The single-user logins come through here once the server has accepted the user. Returning
    // false turns the accepted login into a failure.
    bool on_login(Session*, char*) override {
        ++login_calls;
        return login_result;
    }
    // The multi-user login comes through here instead; the count is kept for the test to compare.
    bool on_login(Session*, user_login_t*, int count) override {
        multi_count = count;
        return true;
    }

    server_info_t si_;
    // Extra bytes for the request; empty means on_connect writes nothing.
    std::string append;
    std::vector<push_sequence_t> resume;
    bool connect_result = true;
    bool login_result = true;
    int connect_calls = 0;
    int login_calls = 0;
    // Stays -1 until the multi-user hook runs, which no real count can be confused with.
    int multi_count = -1;
};

// The type says which kind of server the client wants in the end, not which kind listens on the
// port. The name-server tests therefore keep the default and let the peer describe itself as
// SERVER_TYPE_NAME, which is what sets off the redirection.
server_addr_t host_addr(uint16_t port, SERVERTYPE type = SERVER_TYPE_HOST) {
    return server_addr_t{1, "127.0.0.1", port, type};
}

// The description exchange as a server of kind `type` would answer it.
bool answer_description(Conn& conn, int32_t type, uint64_t id, Message* request = nullptr) {
    // The client speaks first and the reply uses the same code 6. False means the link ended,
    // another code came or the reply could not be sent; the scripts then return and drop the
    // connection. On success the connection is ready for the client's next message.
    Message m;
    if (!conn.Read(&m) || m.code != 6)
        return false;
    if (request != nullptr)
        *request = m;
    return conn.Send(6, login_peer::server_info_bytes(id, kVersion, "test_server", type));
}

TEST(LoginHandshake, HostServerGetsRequestRightAfterDescription) {
    Listener listener;
    // The peer's thread fills these through the lambda's references, so they may be looked at only
    // after peer.Join().
    Message desc, request, resume;
    bool closed = false;
    PeerThread peer([&] {
        auto conn = listener.Accept();
        if (!conn || !answer_description(*conn, SERVER_TYPE_HOST, 10, &desc))
            return;
        if (!conn->Read(&request))
            return;
        conn->Send(1, login_peer::login_answer_bytes(9, "welcome"));
        if (!conn->Read(&resume))
            return;
        // Returns once the client has dropped the link, which happens when the test deletes the
        // session.
        closed = conn->WaitClosed();
    });
    TestLogin login;
    login.append = "HOOK";
    char str[] = "3#1#a0#3#xyz";
    Session* session = login.LoginServer("guest", "abc", host_addr(listener.port()), str);
    ASSERT_NE(nullptr, session) << get_last_error(false)->msg;
    EXPECT_EQ(9, session->user_id());
    EXPECT_STREQ("guest", session->user_name());
    // The description the peer sent about itself, id 10, and not the client's own id 7.
    EXPECT_EQ(10u, session->server_info()->id);
    EXPECT_EQ(SERVER_TYPE_HOST, session->server_info()->type);
    EXPECT_EQ(1, login.connect_calls);
    EXPECT_EQ(1, login.login_calls);
    // This has to come before Join: the peer is waiting for the link to close, and deleting the
    // session closes it.
    delete session;
    peer.Join();

    // Description: id 7, version 01 01 12 11, name, type 0; frame seq 1, header all zero but the code.
    ASSERT_EQ(48u, desc.body.size());
    // The code is the 16-bit value at offset 4 of the 16-byte header.
    EXPECT_EQ("00 00 00 00 06 00 00 00 00 00 00 00 00 00 00 00", hex(desc.header.data(), 16));
    EXPECT_EQ("07 00 00 00 00 00 00 00 01 01 12 11", hex(desc.body.data(), 12));
    // Offset 12 is the 8-byte id plus the 4-byte version; the 32-byte name then puts the type at
    // 44 and the end at 48.
    EXPECT_EQ("qor_client", get_field(desc.body.data() + 12, 32));
    EXPECT_EQ(0u, get_le32(desc.body.data() + 44));
    EXPECT_EQ(std::vector<uint64_t>{1}, desc.frame_seqs());

    // Request: code 19, 65-byte record, counted string with its NUL, then what the hook appended.
    EXPECT_EQ(19, request.code);
    // 86 bytes in all: the record, the string's length, the string with its NUL, and the four
    // bytes of "HOOK".
    ASSERT_EQ(65u + 4 + 13 + 4, request.body.size());
    EXPECT_EQ("guest", get_field(request.body.data(), 32));
    EXPECT_EQ(0, request.body[5]);
    EXPECT_EQ(kMd5Abc, get_field(request.body.data() + 32, 33));
    EXPECT_EQ(0, request.body[64]);
    EXPECT_EQ(13u, get_le32(request.body.data() + 65));
    // The explicit length 13 takes the literal's NUL into the comparison; without it the
    // std::string would stop at 12 characters.
    EXPECT_EQ(std::string("3#1#a0#3#xyz", 13),
              std::string(request.body.begin() + 69, request.body.begin() + 82));
    EXPECT_EQ("HOOK", std::string(request.body.begin() + 82, request.body.end()));
    // The frame numbers run on from the description, which was frame 1, within the same
    // connection.
    EXPECT_EQ(std::vector<uint64_t>{2}, request.frame_seqs());

    // Resume list: code 12, count 0.
    EXPECT_EQ(12, resume.code);
    // An empty list is still sent as a message of its own, so the server can count on one
    // following its answer.
    EXPECT_EQ("00 00 00 00", hex(resume.body.data(), resume.body.size()));
    EXPECT_TRUE(closed);
}

TEST(LoginHandshake, NullParameterStringIsSentAsLengthZero) {
    Listener listener;
    Message request;
    PeerThread peer([&] {
        auto conn = listener.Accept();
        if (!conn || !answer_description(*conn, SERVER_TYPE_HOST, 10))
            return;
        if (!conn->Read(&request))
            return;
        conn->Send(1, login_peer::login_answer_bytes(3, ""));
        Message resume;
        conn->Read(&resume);
        conn->WaitClosed();
    });
    TestLogin login;
    // Two nulls at once: the password and the parameter string. Neither stops the login.
    Session* session = login.LoginServer("guest", nullptr, host_addr(listener.port()), nullptr);
    ASSERT_NE(nullptr, session);
    delete session;
    peer.Join();
    // 65 bytes of record and the 4-byte length. A null string has no bytes at all, not even a NUL,
    // unlike the counted string with its terminator in the test above.
    ASSERT_EQ(69u, request.body.size());
    EXPECT_EQ("", get_field(request.body.data() + 32, 33));
    EXPECT_EQ(0u, get_le32(request.body.data() + 65));
}

TEST(LoginHandshake, OlderLoginSendsOnlyTheRecordAndTheHooksBytes) {
    Listener listener;
    Message request;
    PeerThread peer([&] {
        auto conn = listener.Accept();
        if (!conn || !answer_description(*conn, SERVER_TYPE_HOST, 10))
            return;
        if (!conn->Read(&request))
            return;
        conn->Send(1, login_peer::login_answer_bytes(4, ""));
        Message resume;
        conn->Read(&resume);
        conn->WaitClosed();
    });
    TestLogin login;
    login.append = std::string(64, 'T');
    // Leaving out the fourth argument picks the older login, a separate overload, and not the
    // newer one with a null string.
    Session* session = login.LoginServer("guest", "abc", host_addr(listener.port()));
    ASSERT_NE(nullptr, session) << get_last_error(false)->msg;
    EXPECT_EQ(4, session->user_id());
    delete session;
    peer.Join();
    // The older request has code 1 where the newer one has 19. It carries no length and no string,
    // so the hook's bytes begin right at offset 65.
    EXPECT_EQ(1, request.code);
    ASSERT_EQ(65u + 64, request.body.size());
    EXPECT_EQ(kMd5Abc, get_field(request.body.data() + 32, 33));
    EXPECT_EQ(std::string(64, 'T'), std::string(request.body.begin() + 65, request.body.end()));
}

TEST(LoginHandshake, LongUserNameIsNotSentNorKept) {
    Listener listener;
    Message request;
    PeerThread peer([&] {
        auto conn = listener.Accept();
        if (!conn || !answer_description(*conn, SERVER_TYPE_HOST, 10))
            return;
        if (!conn->Read(&request))
            return;
        conn->Send(1, login_peer::login_answer_bytes(5, ""));
        Message resume;
        conn->Read(&resume);
        conn->WaitClosed();
    });
    TestLogin login;
    // One character more than the 32-byte field can hold with its NUL.
    const std::string user(32, 'n');
    Session* session = login.LoginServer(user.c_str(), "abc", host_addr(listener.port()), nullptr);
    // The login itself goes on. Whether an empty name is acceptable is left to the server, and
    // this peer answers with user 5.
    ASSERT_NE(nullptr, session);
    EXPECT_STREQ("", session->user_name());
    delete session;
    peer.Join();
    // Without this check the iterator begin() + 32 below could point past the end of a short body.
    ASSERT_GE(request.body.size(), 32u);
    EXPECT_EQ(Bytes(32, 0), Bytes(request.body.begin(), request.body.begin() + 32));
}

TEST(LoginHandshake, NameServerRedirectsToTheHostServer) {
    // Both listeners exist before the login starts, so the name server's script can hand out the
    // host server's port.
    Listener name_server, host_server;
    Message query, host_request;
    bool name_closed = false;
    PeerThread name_peer([&] {
        auto conn = name_server.Accept();
        if (!conn || !answer_description(*conn, SERVER_TYPE_NAME, 20))
            return;
        if (!conn->Read(&query))
            return;
        // The answer uses the query's own code 7 and tells the client where to connect next.
        conn->Send(7, login_peer::query_answer_bytes("127.0.0.1", host_server.port(), 1));
        name_closed = conn->WaitClosed();
    });
    PeerThread host_peer([&] {
        auto conn = host_server.Accept();
        if (!conn || !answer_description(*conn, SERVER_TYPE_HOST, 10))
            return;
        if (!conn->Read(&host_request))
            return;
        conn->Send(1, login_peer::login_answer_bytes(11, ""));
        Message resume;
        conn->Read(&resume);
        conn->WaitClosed();
    });
    TestLogin login;
    // One call covers both connections: the description exchange and query with the name server,
    // then a fresh description exchange and login with the host server.
    Session* session = login.LoginServer("guest", "abc", host_addr(name_server.port()), nullptr);
    ASSERT_NE(nullptr, session) << get_last_error(false)->msg;
    EXPECT_EQ(11, session->user_id());
    // The session describes the host server, id 10; nothing of the name server, id 20, remains in
    // it.
    EXPECT_EQ(10u, session->server_info()->id);
    delete session;
    name_peer.Join();
    host_peer.Join();
    EXPECT_EQ(7, query.code);
    // The 65 bytes of user and digest, 3 bytes of padding and the 4-byte wanted type.
    ASSERT_EQ(72u, query.body.size());
    EXPECT_EQ("guest", get_field(query.body.data(), 32));
    EXPECT_EQ(kMd5Abc, get_field(query.body.data() + 32, 33));
    EXPECT_EQ(10u, get_le32(query.body.data() + 68));
    // The connection to the name server must not stay open behind the session's back.
    EXPECT_TRUE(name_closed);
    EXPECT_EQ(19, host_request.code);
}

TEST(LoginHandshake, ResumeListCarriesTheFirstWordOfEachEntry) {
    Listener listener;
    Message resume;
    PeerThread peer([&] {
        auto conn = listener.Accept();
        if (!conn || !answer_description(*conn, SERVER_TYPE_HOST, 10))
            return;
        Message request;
        if (!conn->Read(&request))
            return;
        conn->Send(1, login_peer::login_answer_bytes(9, ""));
        conn->Read(&resume);
        conn->WaitClosed();
    });
    TestLogin login;
    push_sequence_t a{}, b{};
    // This value and the next have eight different bytes each, so a swapped byte order or a
    // mixed-up entry shows in the dump.
    a.u64 = 0x0102030405060708ull;
    a.words[1] = 0xffffffffffffffffull;  // never sent
    b.u64 = 0x1112131415161718ull;
    login.resume = {a, b};
    Session* session = login.LoginServer("guest", "abc", host_addr(listener.port()), nullptr);
    ASSERT_NE(nullptr, session);
    delete session;
    peer.Join();
    EXPECT_EQ(12, resume.code);
    // The count 2, then 8 bytes per entry with the lowest byte first: 20 bytes. Sending the second
    // words too would make it 36.
    EXPECT_EQ("02 00 00 00 08 07 06 05 04 03 02 01 18 17 16 15 14 13 12 11",
              hex(resume.body.data(), resume.body.size()));
}

TEST(LoginHandshake, TraceLinesNameTheStepsButNeverTheSecrets) {
    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/qor_login_log_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string prefix = std::string(dir) + "/base.log";
    ASSERT_TRUE(get_base_log()->Initialize(prefix.c_str(), LEVEL_TRACE, LEVEL_FATAL));
    Listener listener;
    PeerThread peer([&] {
        auto conn = listener.Accept();
        if (!conn || !answer_description(*conn, SERVER_TYPE_HOST, 10))
            return;
        Message request;
        if (!conn->Read(&request))
            return;
        conn->Send(1, login_peer::login_answer_bytes(9, ""));
        Message resume;
        conn->Read(&resume);
        conn->WaitClosed();
    });
    TestLogin login;
    char str[] = "4#2#150#12#U0VBTEVEU0VBTEVE0#";
    // The older login comes first and the one with a parameter string second, so the log holds the
    // lines of both.
    Session* session = login.LoginServer("guest", "hunter2", host_addr(listener.port()));
    ASSERT_NE(nullptr, session);
    delete session;
    peer.Join();
    session = nullptr;
    {
        Listener again;
        PeerThread peer2([&] {
            auto conn = again.Accept();
            if (!conn || !answer_description(*conn, SERVER_TYPE_HOST, 10))
                return;
            Message request;
            if (!conn->Read(&request))
                return;
            conn->Send(1, login_peer::login_answer_bytes(9, ""));
            Message resume;
            conn->Read(&resume);
            conn->WaitClosed();
        });
        session = login.LoginServer("guest", "hunter2", host_addr(again.port()), str);
        ASSERT_NE(nullptr, session);
        delete session;
    }
    // The logger outlives this test, so it is initialized again without a file name before the
    // directory is read and removed.
    get_base_log()->Initialize(nullptr, LEVEL_INFO, LEVEL_FATAL);

    std::string text;
    // The wildcard is needed because the log's name goes on behind the given prefix. If there is
    // no file, the output is empty and the search for the expected lines fails.
    std::string cmd = std::string("cat ") + dir + "/base.log.* 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
        text.append(buf, n);
    pclose(pipe);
    const char* in_order[] = {
        "In connect_server...",
        "In connect_server: connect server succeed. IP: 127.0.0.1 port: ",
        "In connect_server: alloc_session_tcp succeed.",
        "In connect_server: before PrepareSend.",
        "In connect_server: after EndSend.",
        "In connect_server: code is SC_SERVER_INFO.",
        "In connect_server: after EndRecv.",
        "In connect_server: finishe network traffic.",
        "In connect_server: after set server info.",
        "psi->type: 10.",
        "my_si->type: 0.",
        "addr.serv_type: 10.",
        "Trying to send login info...",
        "Login request sent.",
        "Trying to receive login info...",
        "phdr->code is SC_LOGIN.",
        "Receive login info finished.",
        "Ready to send resume count: 0",
        "Resume info sent.",
    };
    // Each search starts where the last line was found, which is what checks the order. A missing
    // line leaves the position alone, so the lines after it are still judged on their own.
    size_t pos = 0;
    for (const char* line : in_order) {
        size_t at = text.find(line, pos);
        EXPECT_NE(std::string::npos, at) << "missing or out of order: " << line;
        if (at != std::string::npos)
            pos = at;
    }
    // The absence of a text proves something only because the search above has shown that the log
    // was really written. The password was given to both logins, the parameter string to the
    // second.
    EXPECT_EQ(std::string::npos, text.find("hunter2"));
    EXPECT_EQ(std::string::npos, text.find("U0VBTEVE"));
    EXPECT_EQ(std::string::npos, text.find(kMd5Abc));
    std::string rm = std::string("rm -rf ") + dir;
    EXPECT_EQ(0, system(rm.c_str()));
}

// ---- failures of the handshake ----

struct FailureRow {
    const char* name;
    // Runs on the peer's thread and gets the row's own listener. When it returns, its connection
    // goes with it, which is how the rows that close the link do so.
    std::function<void(Listener&)> script;  // the server's side
    int code;                               // expected last-error code; -1: last error left unchanged
    const char* text;                       // expected in the last error's text
};

// Runs the same table through either login call. Each row gets a new listener, peer and client, so
// nothing carries over from one failure to the next.
void run_failure_rows(const std::vector<FailureRow>& rows, bool older) {
    for (const FailureRow& row : rows) {
        Listener listener;
        PeerThread peer([&] { row.script(listener); });
        // A known error set just before the login makes "left unchanged" something that can be
        // checked: 4242 and "marker" must still be there. For the other rows it shows that the
        // login replaced it.
        set_last_error(__FILE__, __LINE__, 4242, "marker");
        TestLogin login;
        Session* session = older ? login.LoginServer("guest", "abc", host_addr(listener.port()))
                                 : login.LoginServer("guest", "abc", host_addr(listener.port()), nullptr);
        EXPECT_EQ(nullptr, session) << row.name;
        // Null when the row behaves as expected. If a login succeeds by mistake, deleting the
        // session closes the link and lets the peer finish.
        delete session;
        const QOR::Base::error_t* err = get_last_error(false);
        if (row.code < 0) {
            EXPECT_EQ(4242, err->code) << row.name;
            EXPECT_NE(nullptr, strstr(err->msg, "marker")) << row.name << ": " << err->msg;
        } else {
            EXPECT_EQ(row.code, err->code) << row.name << ": " << err->msg;
            // The text starts with its own code, for example "[QOR:13]" for code 13, so the number
            // and the message cannot disagree.
            std::string prefix = "[QOR:" + std::to_string(row.code) + "]";
            EXPECT_EQ(0, strncmp(err->msg, prefix.c_str(), prefix.size())) << row.name << ": " << err->msg;
            EXPECT_NE(nullptr, strstr(err->msg, row.text)) << row.name << ": " << err->msg;
        }
        peer.Join();
    }
}

// Plays the server up to the point where the login answer is due. The request's code is not looked
// at, so the same script serves the older login (1) and the newer one (19). If `answer` does
// nothing, the function returns at once and the connection closes unanswered.
void accept_and_login_until(Listener& listener, const std::function<void(Conn&)>& answer) {
    auto conn = listener.Accept();
    if (!conn || !answer_description(*conn, SERVER_TYPE_HOST, 10))
        return;
    Message request;
    if (!conn->Read(&request))
        return;
    answer(*conn);
}

std::vector<FailureRow> handshake_failures() {
    return {
        {"description answered with code 1",
         [](Listener& l) {
             auto conn = l.Accept();
             Message m;
             if (!conn || !conn->Read(&m))
                 return;
             // The body is a proper description; just the code is wrong, 1 where 6 is expected.
             conn->Send(1, login_peer::server_info_bytes(10, kVersion, "x", SERVER_TYPE_HOST));
             conn->WaitClosed();
         },
         1, "server info incorrect."},
        {"closed during the description exchange",
         [](Listener& l) {
             auto conn = l.Accept();
             Message m;
             // Takes the client's description and returns, so the link ends while the client waits
             // for the reply.
             if (conn)
                 conn->Read(&m);
         },
         13, "get_recv_frame function failed(SOCKET ERROR)."},
        {"server of another kind",
         [](Listener& l) {
             auto conn = l.Accept();
             // Type 3 is neither the host server that was asked for nor a name server. The login
             // fails without recording an error, hence the -1.
             if (conn && answer_description(*conn, 3, 10))
                 conn->WaitClosed();
         },
         -1, ""},
        {"answer with another code",
         [](Listener& l) {
             accept_and_login_until(l, [](Conn& c) {
                 // A well-formed acceptance of user 9 under code 4: the code decides, whatever the
                 // body says.
                 c.Send(4, login_peer::login_answer_bytes(9, ""));
                 c.WaitClosed();
             });
         },
         1, "The expected message(1) has not been received"},
        {"answer with uid 0",
         [](Listener& l) {
             accept_and_login_until(l, [](Conn& c) {
                 // User id 0 is a refusal, and the server's text becomes the last error.
                 c.Send(1, login_peer::login_answer_bytes(0, "user locked"));
                 c.WaitClosed();
             });
         },
         1, "user locked"},
        {"closed before the answer", [](Listener& l) { accept_and_login_until(l, [](Conn&) {}); }, 1,
         "get_recv_frame function failed(SOCKET ERROR)."},
        {"answer shorter than its record",
         [](Listener& l) {
             accept_and_login_until(l, [](Conn& c) {
                 // Three bytes, the id 9 and one character, where the record needs 258: 2 for the
                 // id and 256 for the text.
                 c.Send(1, Bytes{9, 0, 'x'});
                 c.WaitClosed();
             });
         },
         1, "read_some function failed.(remain_bytes < total_bytes). remain_bytes: 3 total_bytes: 258."},
    };
}

TEST(LoginFailures, EveryRowFailsWithItsLastError) {
    run_failure_rows(handshake_failures(), false);
}

TEST(LoginFailures, OlderLoginFailsTheSameWay) {
    run_failure_rows(handshake_failures(), true);
}

TEST(LoginFailures, RefusedConnectionFailsWithConnectServerFailed) {
    set_last_error(__FILE__, __LINE__, 4242, "marker");
    TestLogin login;
    // A port where nobody listens, so the failure comes from connecting and no handshake takes
    // place. That error is recorded under code 1, in place of the marker.
    EXPECT_EQ(nullptr, login.LoginServer("guest", "abc", host_addr(login_peer::unused_port()), nullptr));
    EXPECT_EQ(1, get_last_error(false)->code);
    EXPECT_NE(nullptr, strstr(get_last_error(false)->msg, "connect server failed."));
}

TEST(LoginFailures, ServerTextFillingItsFieldIsCutAtTheFieldsEnd) {
    Listener listener;
    PeerThread peer([&] {
        accept_and_login_until(listener, [](Conn& c) {
            Bytes body;
            // Id 0 makes this a refusal, so the text that follows is copied into the last error.
            login_peer::put_le16(body, 0);
            body.insert(body.end(), 256, 'm');  // no NUL inside the field
            body.insert(body.end(), 16, 'z');   // bytes behind the record
            c.Send(1, body);
            c.WaitClosed();
        });
    });
    TestLogin login;
    EXPECT_EQ(nullptr, login.LoginServer("guest", "abc", host_addr(listener.port()), nullptr));
    peer.Join();
    const QOR::Base::error_t* err = get_last_error(false);
    EXPECT_EQ(1, err->code);
    std::string text = err->msg;
    // All 256 characters survive although the field has no NUL. The body is 274 bytes long, 16
    // more than the record, and a copy that ran on past the field would pick up the z's.
    EXPECT_EQ(0u, text.find("[QOR:1]" + std::string(256, 'm'))) << text;
    EXPECT_EQ(std::string::npos, text.find('z')) << text;
}

TEST(LoginFailures, ARefusingHookEndsTheLogin) {
    struct Row {
        const char* name;
        bool connect_result;
        bool login_result;
        bool request_sent;
        int code;  // -1: unchanged
    };
    // The two hooks fail differently. A refusal in on_connect comes before the request, which the
    // server then never sees, and leaves the last error alone. A refusal in on_login comes after
    // the server's acceptance and records code 1 with an empty text.
    const Row rows[] = {
        {"connect hook refuses", false, true, false, -1},
        {"login hook refuses", true, false, true, 1},
    };
    for (const Row& row : rows) {
        Listener listener;
        bool got_request = false;
        PeerThread peer([&] {
            auto conn = listener.Accept();
            if (!conn || !answer_description(*conn, SERVER_TYPE_HOST, 10))
                return;
            Message request;
            // In the first row the client hangs up instead of sending a request, so a failed read
            // is the expected result there and not a reason to leave the script.
            got_request = conn->Read(&request, 2000);
            if (got_request)
                conn->Send(1, login_peer::login_answer_bytes(9, "should be skipped"));
            conn->WaitClosed();
        });
        set_last_error(__FILE__, __LINE__, 4242, "marker");
        TestLogin login;
        login.connect_result = row.connect_result;
        login.login_result = row.login_result;
        EXPECT_EQ(nullptr, login.LoginServer("guest", "abc", host_addr(listener.port()), nullptr))
            << row.name;
        const QOR::Base::error_t* err = get_last_error(false);
        if (row.code < 0) {
            EXPECT_EQ(4242, err->code) << row.name;
        } else {
            EXPECT_EQ(row.code, err->code) << row.name;
            // An empty text: nothing but the code (and, possibly, a pending system error).
            std::string text = err->msg;
            // The server's text belongs to a login it accepted, so it must not turn up here as the
            // error.
            EXPECT_TRUE(text == "[QOR:1]" || text.rfind("[QOR:1][OS:", 0) == 0) << row.name << ": " << text;
        }
        peer.Join();
        EXPECT_EQ(row.request_sent, got_request) << row.name;
    }
}

TEST(LoginFailures, NameServerRefusalAndWrongKind) {
    // Refusal: the query's answer has status 1; nothing is recorded.
    {
        Listener name_server;
        PeerThread peer([&] {
            auto conn = name_server.Accept();
            if (!conn || !answer_description(*conn, SERVER_TYPE_NAME, 20))
                return;
            Message query;
            if (!conn->Read(&query))
                return;
            // With a status other than 0 the body may be empty; the client has to look at the
            // status before it tries to read an address.
            conn->Send(7, Bytes{}, 1);
            conn->WaitClosed();
        });
        set_last_error(__FILE__, __LINE__, 4242, "marker");
        TestLogin login;
        EXPECT_EQ(nullptr, login.LoginServer("guest", "abc", host_addr(name_server.port()), nullptr));
        EXPECT_EQ(4242, get_last_error(false)->code);
    }
    // The named server is of another kind.
    {
        Listener name_server, other;
        PeerThread name_peer([&] {
            auto conn = name_server.Accept();
            if (!conn || !answer_description(*conn, SERVER_TYPE_NAME, 20))
                return;
            Message query;
            if (!conn->Read(&query))
                return;
            conn->Send(7, login_peer::query_answer_bytes("127.0.0.1", other.port(), 1));
            conn->WaitClosed();
        });
        PeerThread other_peer([&] {
            auto conn = other.Accept();
            if (conn && answer_description(*conn, 3, 30))
                conn->WaitClosed();
        });
        TestLogin login;
        EXPECT_EQ(nullptr, login.LoginServer("guest", "abc", host_addr(name_server.port()), nullptr));
        EXPECT_EQ(1, get_last_error(false)->code);
        // The first number is the kind the server reported, the second the kind that was wanted. A
        // wrong kind reached by redirection is recorded, whereas on a direct connection it leaves
        // the last error unchanged.
        EXPECT_NE(nullptr, strstr(get_last_error(false)->msg, "server type is not consistent(3:10)."))
            << get_last_error(false)->msg;
    }
    // The name server closes instead of answering the query: the exception's code and text.
    {
        Listener name_server;
        PeerThread peer([&] {
            auto conn = name_server.Accept();
            if (!conn || !answer_description(*conn, SERVER_TYPE_NAME, 20))
                return;
            Message query;
            // After the query the script returns and the connection closes without an answer.
            conn->Read(&query);
        });
        TestLogin login;
        EXPECT_EQ(nullptr, login.LoginServer("guest", "abc", host_addr(name_server.port()), nullptr));
        // A link lost during the query keeps code 13, as in the description exchange; when it is
        // lost while waiting for the login answer, code 1 is recorded.
        EXPECT_EQ(13, get_last_error(false)->code);
        EXPECT_NE(nullptr,
                  strstr(get_last_error(false)->msg, "get_recv_frame function failed(SOCKET ERROR)."));
    }
}

// ---- bounded receives of the handshake ----

class ShortLoginTimeout : public ::testing::Test {
  protected:
    // The limit holds for the whole process and not for one Login, so TearDown must put the
    // default back, which it does even after a failed assertion. 300 ms keeps the silent cases
    // short.
    void SetUp() override { set_login_recv_timeout(300); }
    void TearDown() override { set_login_recv_timeout(LOGIN_RECV_TIMEOUT_MS); }
};

TEST_F(ShortLoginTimeout, SilentServerEndsEachStep) {
    struct Row {
        const char* name;
        int answered_steps;  // 0: silent from the start; 1: answers the description only
        int code;
    };
    // The same timeout text is recorded under two codes, depending on the step: 13 while waiting
    // for the description, 1 while waiting for the login answer.
    const Row rows[] = {{"silent after accepting", 0, 13}, {"silent after the description", 1, 1}};
    for (const Row& row : rows) {
        Listener listener;
        PeerThread peer([&] {
            auto conn = listener.Accept();
            if (!conn)
                return;
            if (row.answered_steps >= 1 && !answer_description(*conn, SERVER_TYPE_HOST, 10))
                return;
            // Keeps the link open and silent for much longer than the client's 300 ms. If the peer
            // left earlier, the client would see a closed connection instead of a timeout.
            conn->WaitClosed(10000);
        });
        TestLogin login;
        EXPECT_EQ(nullptr, login.LoginServer("guest", "abc", host_addr(listener.port()), nullptr))
            << row.name;
        const QOR::Base::error_t* err = get_last_error(false);
        EXPECT_EQ(row.code, err->code) << row.name;
        EXPECT_NE(nullptr,
                  strstr(err->msg, "get_recv_frame function failed(timeout when user is trying to login)."))
            << row.name << ": " << err->msg;
        peer.Join();
    }
}

// ---- multi-user login ----

Bytes multi_answer(const std::vector<std::pair<uint16_t, std::string>>& users, int32_t count) {
    // Builds the count, then for each user a 2-byte id, a 4-byte length that includes the NUL, and
    // the text. {21, "ok 0"} becomes 15 00, 05 00 00 00 and the five bytes of "ok 0" with its NUL:
    // 11 bytes.
    Bytes body;
    login_peer::put_le32(body, static_cast<uint32_t>(count));
    for (const auto& u : users) {
        login_peer::put_le16(body, u.first);
        login_peer::put_le32(body, static_cast<uint32_t>(u.second.size() + 1));
        login_peer::put_raw(body, u.second.c_str(), u.second.size() + 1);
    }
    return body;
}

void fill_users(user_login_t* users, int count) {
    // The fill puts junk into the fields the login has to set (user, err_msg, session), so a field
    // it leaves alone is noticed.
    memset(users, 0x5a, sizeof(user_login_t) * count);
    for (int i = 0; i < count; ++i) {
        snprintf(users[i].name, sizeof(users[i].name), "user%d", i);
        // Sixteen raw bytes, not text: user 0 gets 0 to 15, user 1 gets 16 to 31. No value occurs
        // twice among three users, so a mixed-up password shows at once.
        for (int j = 0; j < 16; ++j)
            users[i].passwd[j] = static_cast<uint8_t>(16 * i + j);
    }
}

TEST(MultiUserLogin, ThreeUsersShareOneSessionDifferingInAux) {
    Listener listener;
    Message request;
    PeerThread peer([&] {
        auto conn = listener.Accept();
        // There is no description exchange here. The first message is already the login, with the
        // client's description at its front.
        if (!conn || !conn->Read(&request))
            return;
        conn->Send(1, multi_answer({{21, "ok 0"}, {22, "ok 1"}, {23, std::string(200, 'e')}}, 3));
        conn->WaitClosed();
    });
    TestLogin login;
    user_login_t users[3];
    fill_users(users, 3);
    server_addr_t addr = host_addr(listener.port());
    Session* session = nullptr;
    // The return value is the number of users logged in, and the one shared session comes back
    // through the last argument.
    ASSERT_EQ(3, login.LoginServer(&addr, users, 3, &session)) << get_last_error(false)->msg;
    ASSERT_NE(nullptr, session);
    EXPECT_EQ(3, login.multi_count);
    EXPECT_EQ(21, users[0].user);
    EXPECT_EQ(22, users[1].user);
    EXPECT_EQ(23, users[2].user);
    EXPECT_STREQ("ok 0", users[0].err_msg);
    EXPECT_EQ(std::string(127, 'e'), users[2].err_msg);  // cut to its 128-byte field
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(static_cast<uint64_t>(i), users[i].session.aux) << i;
        // Worked on as a copy so the user's own id stays as the login set it. With aux cleared,
        // the three ids must be equal to the session's own.
        session_t without_aux = users[i].session;
        without_aux.aux = 0;
        EXPECT_EQ(session->session_id().u64, without_aux.u64) << i;
    }
    delete session;
    peer.Join();

    // Request: code 1, the 48-byte description, the count, then per user a counted name and 16 bytes.
    EXPECT_EQ(1, request.code);
    const uint8_t* b = request.body.data();
    ASSERT_GE(request.body.size(), 52u);
    EXPECT_EQ(7u, get_le64(b));
    EXPECT_EQ("qor_client", get_field(b + 12, 32));
    EXPECT_EQ(3u, get_le32(b + 48));
    // Behind the 48-byte description and the 4-byte count. Each user then takes 30 bytes, 4 + 6 +
    // 4 + 16, so three users end at 142.
    size_t off = 52;
    for (int i = 0; i < 3; ++i) {
        ASSERT_GE(request.body.size(), off + 4 + 6 + 4 + 16) << i;
        // "user0" has five characters, and the NUL is counted.
        EXPECT_EQ(6u, get_le32(b + off)) << i;
        EXPECT_EQ(std::string("user") + char('0' + i), get_field(b + off + 4, 6)) << i;
        EXPECT_EQ(0, b[off + 9]);
        off += 10;
        EXPECT_EQ(16u, get_le32(b + off)) << i;
        for (int j = 0; j < 16; ++j)
            EXPECT_EQ(16 * i + j, b[off + 4 + j]) << i << " " << j;
        off += 20;
    }
    // Nothing may follow the last user.
    EXPECT_EQ(off, request.body.size());
}

TEST(MultiUserLogin, FailuresReturnZero) {
    struct Row {
        const char* name;
        uint16_t code;
        Bytes body;
        const char* text;
    };
    // One refused user, id 0, fails the whole login, even though the other two were accepted. In
    // the last row the body ends after the count and the first byte of an id. The row with a null
    // text leaves the last error unchecked.
    const Row rows[] = {
        {"wrong code", 4, multi_answer({{1, ""}, {2, ""}, {3, ""}}, 3), "Unexcept packet recviced."},
        {"count differs", 1, multi_answer({{1, ""}, {2, ""}}, 2), "packet format error."},
        {"one user refused", 1, multi_answer({{1, ""}, {0, "bad"}, {3, ""}}, 3), nullptr},
        {"answer cut short", 1, Bytes{3, 0, 0, 0, 1}, "read_some function failed."},
    };
    for (const Row& row : rows) {
        Listener listener;
        bool closed = false;
        PeerThread peer([&] {
            auto conn = listener.Accept();
            Message request;
            if (!conn || !conn->Read(&request))
                return;
            conn->Send(row.code, row.body);
            closed = conn->WaitClosed();
        });
        set_last_error(__FILE__, __LINE__, 4242, "marker");
        TestLogin login;
        user_login_t users[3];
        fill_users(users, 3);
        server_addr_t addr = host_addr(listener.port());
        // A value that is not null and points to nothing, so the test sees whether a failed login
        // clears the caller's pointer. It must never be used or deleted.
        Session* session = reinterpret_cast<Session*>(1);
        EXPECT_EQ(0, login.LoginServer(&addr, users, 3, &session)) << row.name;
        EXPECT_EQ(nullptr, session) << row.name;
        if (row.text != nullptr) {
            EXPECT_EQ(1, get_last_error(false)->code) << row.name;
            EXPECT_NE(nullptr, strstr(get_last_error(false)->msg, row.text))
                << row.name << ": " << get_last_error(false)->msg;
        }
        peer.Join();
        // On failure the caller gets no session to delete, so the login has to close the
        // connection itself.
        EXPECT_TRUE(closed) << row.name;
    }
    TestLogin login;
    user_login_t users[1];
    server_addr_t addr = host_addr(login_peer::unused_port());
    EXPECT_EQ(0, login.LoginServer(&addr, users, 1));
    EXPECT_NE(nullptr, strstr(get_last_error(false)->msg, "connect server failed."));
    // With no users to log in the result is 0 as well.
    EXPECT_EQ(0, login.LoginServer(&addr, users, 0));
}

}  // namespace
